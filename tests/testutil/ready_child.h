// ready_child: a forked child process that prepares something (a session holding a lock, a
// reader that stopped reading, a foreign listener), tells the parent it is ready and then
// stays until it is killed, as a client process that dies mid-request does. The parent
// constructs it and learns whether the preparation succeeded; the destructor kills the child
// with SIGKILL. One test thread per object; the child runs only `prepare` and `idle`.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace tarvo::testutil {

class ready_child {
 public:
  // `prepare` runs in the child: false ends it with exit code 1 before it is ready. Once
  // ready, the child calls `idle` over and over (or just waits when there is none).
  explicit ready_child(const std::function<bool()>& prepare,
                       const std::function<void()>& idle = nullptr) {
    int ready[2];
    if (pipe(ready) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      char one = 1;
      if (!prepare() || write(ready[1], &one, 1) != 1) _exit(1);
      for (;;) {
        if (idle) {
          idle();
        } else {
          pause();
        }
      }
    }
    close(ready[1]);
    char got = 0;
    ready_ = pid_ > 0 && read(ready[0], &got, 1) == 1;
    close(ready[0]);
  }
  ~ready_child() { kill_now(); }
  ready_child(const ready_child&) = delete;
  ready_child& operator=(const ready_child&) = delete;

  // True when the child got through `prepare`.
  bool ready() const { return ready_; }

  // Kills the child with SIGKILL and waits for its end; nothing of it closes politely.
  void kill_now() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
};

}  // namespace tarvo::testutil
