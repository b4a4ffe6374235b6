// storage_lock: the exclusive claim of one process on a storage, an flock(2) lock on a small
// file beside the storage's files that also records the holder's process id. The lock lives as
// long as the object (or the process); one object per lock file, used by one thread.
#pragma once

#include <sys/types.h>

#include <string>

namespace tarvo {

class storage_lock {
 public:
  enum class result {
    acquired,  // this object holds the lock now
    held,      // another process holds it; holder() tells which, when it wrote its id
    failed,    // the lock file could not be created or locked; error_text() says why
  };

  storage_lock() = default;
  ~storage_lock();  // releases the lock
  storage_lock(const storage_lock&) = delete;
  storage_lock& operator=(const storage_lock&) = delete;

  // Opens or creates `path` (mode 0600) and tries to lock it without waiting. On success the
  // file holds this process's id. Never truncates or writes a file that another process
  // holds. Calling it again on a held object releases the earlier lock first.
  [[nodiscard]] result acquire(const std::string& path);
  // Empties the file and drops the lock; the file itself stays, so that a process waiting to
  // open it never locks an unlinked copy.
  void release();

  bool held_by_us() const { return fd_ >= 0; }
  const std::string& path() const { return path_; }
  // After `held`: the process id the holder wrote, 0 when it wrote none (yet).
  pid_t holder() const { return holder_; }
  // After `failed`: what went wrong, with the system's error text.
  const std::string& error_text() const { return error_; }

 private:
  int fd_ = -1;
  std::string path_;
  pid_t holder_ = 0;
  std::string error_;
};

}  // namespace tarvo
