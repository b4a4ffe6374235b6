// The one free-port helper of the tests: a TCP port of the loopback interface that nobody
// listens on right now. Ports are drawn at random below the system's range of ephemeral
// ports, so neither an outgoing connection nor another process's bind to port 0 can take
// one between this check and the caller's bind; two tests drawing the same port at the same
// moment remain possible but rare. Safe from any thread.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <random>

namespace tarvo::testutil {

// Whether 127.0.0.1:port can be bound now (0: binds any port and reports it in `port`).
inline bool loopback_port_bindable(uint16_t& port) {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  socklen_t len = sizeof a;
  const bool ok = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0;
  if (ok) port = ntohs(a.sin_port);
  ::close(s);
  return ok;
}

// First port of the system's ephemeral range (32768 when it cannot be read).
inline unsigned ephemeral_port_start() {
  unsigned low = 32768, high = 60999;
  if (FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    if (std::fscanf(f, "%u %u", &low, &high) != 2) low = 32768;
    std::fclose(f);
  }
  return low;
}

// A free port of 127.0.0.1, or 0 when none could be had.
inline uint16_t free_port() {
  const unsigned first = 10000, end = ephemeral_port_start();
  if (end > first + 1000) {
    thread_local std::minstd_rand draw(std::random_device{}() ^ unsigned(::getpid()));
    std::uniform_int_distribution<unsigned> pick(first, end - 1);
    for (int attempt = 0; attempt < 200; attempt++) {
      uint16_t port = static_cast<uint16_t>(pick(draw));
      if (loopback_port_bindable(port)) return port;
    }
  }
  uint16_t any = 0;
  return loopback_port_bindable(any) ? any : 0;
}

}  // namespace tarvo::testutil
