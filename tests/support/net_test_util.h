// Helpers shared by the socket tests: free ports, unique channel names, one table of socket
// kinds that the common round-trip tests run over. Single-threaded use per test.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "support/socket.h"
#include "testutil/free_port.h"

namespace tarvo::net_test {

// A channel name that no other test (or concurrent test run) uses.
inline std::string unique_name(const char* tag) {
  static std::atomic<int> counter{0};
  char buf[128];
  snprintf(buf, sizeof buf, "nt%s-%d-%d", tag, int(getpid()), counter++);
  return buf;
}

// Deterministic test pattern: byte i of a stream seeded with `seed`.
inline std::vector<unsigned char> pattern(size_t size, uint32_t seed) {
  std::vector<unsigned char> v(size);
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < size; i++) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    v[i] = static_cast<unsigned char>(x);
  }
  return v;
}

}  // namespace tarvo::net_test
