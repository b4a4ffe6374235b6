// Running a program of the build from a test and collecting its standard output: start it
// (the output on a pipe), then finish it (read to the end, wait), or both in one call. Plain
// functions; the caller owns the pipe until it finishes the program.
#pragma once

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace tarvo::testutil {

// Starts `program` with `args`, its standard output on a pipe whose read end goes to
// `*out_fd`; -1 when it could not start.
inline pid_t start_program(const std::string& program, const std::vector<std::string>& args,
                           int* out_fd) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    close(fds[1]);
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  close(fds[1]);
  if (pid < 0) {
    close(fds[0]);
    return -1;
  }
  *out_fd = fds[0];
  return pid;
}

// Collects the output of a program started by start_program and waits for its end: its exit
// code, 128 + the signal that ended it, or -1 when it could not be waited for.
inline int finish_program(pid_t pid, int fd, std::string* out) {
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out->append(buf, size_t(n));
  close(fd);
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Runs `program` to its end: its exit code (as finish_program gives it) and its output.
inline int run_program(const std::string& program, const std::vector<std::string>& args,
                       std::string* out) {
  int fd = -1;
  const pid_t pid = start_program(program, args, &fd);
  return pid < 0 ? -1 : finish_program(pid, fd, out);
}

}  // namespace tarvo::testutil
