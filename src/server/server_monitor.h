// server_monitor: the periodical state listing of the administrator's `monitor` command. One
// monitor per process; the main thread (the dialog) changes its period and categories while
// the monitor thread reads them, so both are guarded by the monitor's mutex.
#pragma once

#include <cstdint>
#include <string>

#include "support/sync.h"

namespace tarvo {

class dbs_server;

class server_monitor {
 public:
  server_monitor() = default;
  ~server_monitor();  // stops the thread first
  server_monitor(const server_monitor&) = delete;
  server_monitor& operator=(const server_monitor&) = delete;

  // Sets the period in seconds (0 stops the monitor) and the categories handed to the
  // server's `show`. Starts the monitor thread when it is not running and the period is not
  // 0; otherwise wakes it so that the change counts at once. With period 0 returns only after
  // the thread has stopped. `server` must stay valid while the monitor runs. Main thread.
  void change(dbs_server* server, uint64_t period_seconds, const std::string& categories);
  // change(..., 0, ...) when running.
  void stop();
  bool running();

 private:
  static void thread_body(void* self);
  void loop();

  mutex lock_;
  uint64_t period_ = 0;      // guarded by lock_; 0 = not running
  std::string categories_;   // guarded by lock_
  dbs_server* server_ = nullptr;  // guarded by lock_
  bool running_ = false;     // guarded by lock_
  semaphore wake_;
  event stopped_{true};
};

// The monitor of this process, shared by every dialog (console or telnet session).
server_monitor& process_monitor();

// The counters part of a listing: the `show stats` line when the categories name "stats",
// the operator's block under "Statistics:" with the default categories, else nothing.
void show_statistics(const std::string& categories);

}  // namespace tarvo
