// Client processes of the benchmarks: one forked child that reports back, or n forked
// workers released together, each reporting through a pipe of its own. A report is a plain
// struct (copied as bytes) with an `ok` member that stays 0 when the child did not report.
// Call from the benchmark's main thread.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <type_traits>
#include <vector>

namespace tarvo::bench {

using clock_type = std::chrono::steady_clock;

inline double micros_since(clock_type::time_point start) {
  return std::chrono::duration<double, std::micro>(clock_type::now() - start).count();
}

inline double seconds_since(clock_type::time_point start) {
  return std::chrono::duration<double>(clock_type::now() - start).count();
}

struct worker_report {
  int ok = 0;
  std::int64_t committed = 0;
  std::int64_t refused = 0;
  double elapsed_us = 0;
};

// Runs `fn()` in a fresh process (a client library and cache of its own) and returns the
// report it made.
template <class Fn>
auto in_child(const Fn& fn) -> std::invoke_result_t<const Fn&> {
  using report = std::invoke_result_t<const Fn&>;
  static_assert(std::is_trivially_copyable_v<report>);
  int fds[2];
  report r{};
  if (pipe(fds) != 0) return r;
  fflush(stdout);
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    report mine = fn();
    (void)!write(fds[1], &mine, sizeof mine);
    _exit(0);
  }
  close(fds[1]);
  if (pid < 0 || read(fds[0], &r, sizeof r) != sizeof r) r.ok = 0;
  close(fds[0]);
  int status = 0;
  if (pid > 0) waitpid(pid, &status, 0);
  return r;
}

// n processes run `work(index, go)`; each waits on `go` (a pipe that the parent closes when
// all are ready) and reports through a pipe of its own.
template <class Work>
auto in_processes(int n, const Work& work)
    -> std::vector<std::invoke_result_t<const Work&, int, int>> {
  using report = std::invoke_result_t<const Work&, int, int>;
  static_assert(std::is_trivially_copyable_v<report>);
  int go[2];
  std::vector<report> reports(static_cast<size_t>(n));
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
      report r = work(i, go[0]);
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
  close(go[1]);  // every worker's read of `go` returns: start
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
