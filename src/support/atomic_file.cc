// Whole-file read and atomic replacement over POSIX calls.
#include "support/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tarvo {

namespace {

// Writes all of `data`, retrying short writes and interrupted calls.
int write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(size_t(n));
  }
  return 0;
}

std::string folder_of(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

int read_whole_file(const std::string& path, size_t max_size, std::string& out) {
  out.clear();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  char buffer[8192];
  int result = 0;
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      result = errno;
      break;
    }
    if (n == 0) break;
    if (out.size() + size_t(n) > max_size) {
      result = EFBIG;
      break;
    }
    out.append(buffer, size_t(n));
  }
  ::close(fd);
  if (result != 0) out.clear();
  return result;
}

int replace_file(const std::string& path, std::string_view data, int mode) {
  const std::string temporary = path + ".tmp";
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return errno;
  // An older temporary file keeps its mode when truncated: set it again.
  int result = fchmod(fd, mode_t(mode)) != 0 ? errno : 0;
  if (result == 0) result = write_all(fd, data);
  if (result == 0 && fsync(fd) != 0) result = errno;
  if (::close(fd) != 0 && result == 0) result = errno;
  if (result == 0 && ::rename(temporary.c_str(), path.c_str()) != 0) result = errno;
  if (result != 0) {
    ::unlink(temporary.c_str());
    return result;
  }
  // The rename itself must reach the device, or a crash could bring the old file back.
  int dir = ::open(folder_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    (void)fsync(dir);
    ::close(dir);
  }
  return 0;
}

}  // namespace tarvo
