// Signal handling over signalfd: no code runs in a signal handler, so shutting down and
// reopening files happen on the main thread with every lock free to take.
#include "support/process_signals.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace tarvo {

namespace {

std::atomic<int> the_signal_fd{-1};

}  // namespace

void open_missing_standard_streams() {
  for (int fd = 0; fd <= 2; fd++) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free descriptor is `fd` itself, since the lower ones are open.
    const int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened >= 0 && opened != fd) close(opened);
  }
}

bool install_process_signals() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, nullptr);
  sigaction(SIGTTIN, &ignore, nullptr);
  sigaction(SIGTTOU, &ignore, nullptr);
  if (the_signal_fd.load() >= 0) return true;

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  const int fd = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
  if (fd < 0) return false;
  // Blocked only once the fd exists, so that a failure leaves the default actions in place.
  if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) {
    close(fd);
    return false;
  }
  the_signal_fd.store(fd);
  return true;
}

int process_signal_fd() { return the_signal_fd.load(); }

process_signal take_process_signal() {
  const int fd = the_signal_fd.load();
  if (fd < 0) return process_signal::none;
  signalfd_siginfo info;
  for (;;) {
    const ssize_t n = read(fd, &info, sizeof info);
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(sizeof info)) return process_signal::none;
    switch (info.ssi_signo) {
      case SIGTERM:
      case SIGINT:
        return process_signal::terminate;
      case SIGHUP:
        return process_signal::hangup;
      default:
        continue;
    }
  }
}

bool wait_for_process_signal(int timeout_ms) {
  const int fd = the_signal_fd.load();
  if (fd < 0) {
    if (timeout_ms < 0) {
      for (;;) pause();
    }
    usleep(useconds_t(timeout_ms) * 1000);
    return false;
  }
  pollfd p{fd, POLLIN, 0};
  int rc;
  do {
    rc = poll(&p, 1, timeout_ms);
  } while (rc < 0 && errno == EINTR);
  return rc > 0;
}

}  // namespace tarvo
