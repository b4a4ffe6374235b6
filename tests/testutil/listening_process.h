// Waiting for a server process that a test started (a web server, say) to accept
// connections. A plain function; call it from the thread that started the process.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/socket.h"

namespace tarvo::testutil {

// True once `pid` accepts TCP connections on `address` (within five seconds). False when it
// ended first (it could not bind, for one) or never listened: it is killed and waited for
// then, so nothing of it is left.
inline bool wait_until_listening(pid_t pid, const std::string& address) {
  for (int i = 0; i < 100; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return false;
    auto s = socket_t::connect(address, sck_global, 1, 0);
    if (s->is_ok()) {
      s->close();
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return false;
}

}  // namespace tarvo::testutil
