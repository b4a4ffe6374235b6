// The monitor thread of the `monitor` command.
#include "server/server_monitor.h"

#include "server/admin_dialog.h"
#include "support/console.h"
#include "txn/dbs_server.h"
#include "txn/server_stats.h"

namespace tarvo {

server_monitor::~server_monitor() {
  stop();
  // The thread signals the stopped event under the lock: once the lock is ours it is done.
  scoped_lock guard(lock_);
}

void show_statistics(const std::string& categories) {
  if (categories.find("stats") != std::string::npos) {
    console_output("%s", format_stats_line(process_stats().take()).c_str());
  } else if (categories == default_show_categories) {
    console_output("%s", format_stats_text(process_stats().take()).c_str());
  }
}

server_monitor& process_monitor() {
  static server_monitor* monitor = new server_monitor();  // lives as long as the process
  return *monitor;
}

bool server_monitor::running() { return locked_copy(lock_, running_); }

void server_monitor::change(dbs_server* server, uint64_t period_seconds,
                            const std::string& categories) {
  bool start = false;
  {
    scoped_lock guard(lock_);
    server_ = server;
    categories_ = categories;
    period_ = period_seconds;
    if (!running_ && period_seconds != 0) {
      running_ = true;
      start = true;
      stopped_.reset();
    }
  }
  if (start) {
    start_thread(thread_body, this, pri_normal, 256 * 1024);
    return;
  }
  wake_.signal();
  if (period_seconds == 0) stopped_.wait();
}

void server_monitor::stop() {
  bool was_running;
  {
    scoped_lock guard(lock_);
    was_running = running_;
  }
  if (was_running) change(nullptr, 0, std::string());
}

void server_monitor::thread_body(void* self) { static_cast<server_monitor*>(self)->loop(); }

void server_monitor::loop() {
  for (;;) {
    uint64_t period;
    {
      scoped_lock guard(lock_);
      period = period_;
      if (period == 0) {
        running_ = false;
        // Signalled under the lock so that a new start cannot reset it before this thread
        // is done with the object's state.
        stopped_.signal();
        return;
      }
    }
    if (wake_.wait_for(period)) continue;  // the period or the categories changed
    std::string categories;
    dbs_server* server;
    {
      scoped_lock guard(lock_);
      categories = categories_;
      server = server_;
    }
    if (server == nullptr) continue;
    // The blank lines push the previous listing off a terminal screen.
    console_output("\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n");
    console_message(trace_class::always | trace_class::time_stamp, "Monitoring: %s\n",
                    categories.c_str());
    server->show(categories.c_str());
    show_statistics(categories);
  }
}

}  // namespace tarvo
