// Client processes of the server benchmarks: n forked workers released together, each
// reporting its counts through a pipe of its own. Call from the benchmark's main thread.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <vector>

namespace tarvo::bench {

using clock_type = std::chrono::steady_clock;

inline double micros_since(clock_type::time_point start) {
  return std::chrono::duration<double, std::micro>(clock_type::now() - start).count();
}

struct worker_report {
  int ok = 0;
  std::int64_t committed = 0;
  std::int64_t refused = 0;
  double elapsed_us = 0;
};

// n processes run `work(index, go)`; each waits on `go` (a pipe that the parent closes when
// all are ready) and reports through a pipe of its own.
inline std::vector<worker_report> in_processes(
    int n, const std::function<worker_report(int, int)>& work) {
  int go[2];
  std::vector<worker_report> reports(static_cast<size_t>(n));
  if (pipe(go) != 0) return reports;
  std::vector<int> inputs;
  std::vector<pid_t> pids;
  fflush(stdout);
  for (int i = 0; i < n; i++) {
    int fds[2];
    if (pipe(fds) != 0) break;
    const pid_t pid = fork();
    if (pid == 0) {
      close(go[1]);
      close(fds[0]);
      worker_report r = work(i, go[0]);
      (void)!write(fds[1], &r, sizeof r);
      _exit(0);
    }
    close(fds[1]);
    if (pid < 0) {
      close(fds[0]);
      break;
    }
    inputs.push_back(fds[0]);
    pids.push_back(pid);
  }
  close(go[0]);
  close(go[1]);
  for (size_t i = 0; i < inputs.size(); i++) {
    if (read(inputs[i], &reports[i], sizeof reports[i]) != sizeof reports[i]) reports[i].ok = 0;
    close(inputs[i]);
  }
  for (pid_t pid : pids) {
    int status = 0;
    waitpid(pid, &status, 0);
  }
  return reports;
}

// Blocks until the parent closes the start pipe.
inline void wait_for_start(int go) {
  char c;
  while (read(go, &c, 1) > 0) {
  }
}

}  // namespace tarvo::bench
