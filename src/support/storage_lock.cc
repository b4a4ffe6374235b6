// The storage lock over flock(2). flock locks belong to the open file description, so a
// second open of the same file in this process, or a child process that execs, cannot share
// the claim by accident (the descriptor is close-on-exec).
#include "support/storage_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tarvo {

namespace {

std::string errno_text(int code) {
  char buf[256];
  // The GNU variant returns the text, which may or may not be `buf`.
  const char* text = strerror_r(code, buf, sizeof buf);
  return text;
}

// The decimal process id at the start of the file; 0 when there is none.
pid_t read_holder(int fd) {
  char buf[32] = {};
  const ssize_t n = pread(fd, buf, sizeof buf - 1, 0);
  if (n <= 0) return 0;
  char* end = nullptr;
  const long pid = std::strtol(buf, &end, 10);
  return pid > 0 && end != buf ? static_cast<pid_t>(pid) : 0;
}

}  // namespace

storage_lock::~storage_lock() { release(); }

storage_lock::result storage_lock::acquire(const std::string& path) {
  release();
  path_ = path;
  holder_ = 0;
  error_.clear();
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    error_ = errno_text(errno);
    return result::failed;
  }
  int rc;
  do {
    rc = flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int code = errno;
    if (code == EWOULDBLOCK) {
      holder_ = read_holder(fd);
      ::close(fd);
      return result::held;
    }
    error_ = errno_text(code);
    ::close(fd);
    return result::failed;
  }
  char text[32];
  const int len = std::snprintf(text, sizeof text, "%ld\n", static_cast<long>(getpid()));
  if (ftruncate(fd, 0) != 0 || pwrite(fd, text, size_t(len), 0) != len) {
    // The lock itself holds; only the note of who holds it is missing.
    error_ = errno_text(errno);
  }
  fd_ = fd;
  return result::acquired;
}

void storage_lock::release() {
  if (fd_ < 0) return;
  // Emptied while still locked, so that nobody reads a stale id as a live holder.
  (void)ftruncate(fd_, 0);
  ::close(fd_);  // closing the last descriptor of the description drops the lock
  fd_ = -1;
}

}  // namespace tarvo
