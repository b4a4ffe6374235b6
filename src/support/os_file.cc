// os_file and write_combiner over POSIX descriptors. Positioned transfers use pread/pwrite and
// take no lock; sequential writes to an fo_sync file are batched by the combiner, whose state
// is guarded by its own mutex.
#include "support/os_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <new>

#include "support/console.h"

namespace tarvo {

namespace {

// Largest piece of one direct (uncombined) sequential write.
constexpr size_t max_write_piece = 16777216;
// Transfers on an O_DIRECT descriptor must be aligned to the device's logical block; a page
// is a safe multiple of every block size in use.
constexpr uint64_t direct_alignment = 4096;

std::unique_ptr<char[]> copy_name(const char* name) {
  if (name == nullptr) return nullptr;
  size_t n = strlen(name) + 1;
  auto copy = std::make_unique<char[]>(n);
  memcpy(copy.get(), name, n);
  return copy;
}

// Moves `size` bytes in as many calls of `step(done, left)` as it takes; a step moves at
// most `left` bytes after the first `done` ones and answers as read(2) and write(2) do.
// Interrupted calls are repeated; a step that moves nothing is an early end of file.
// `done` counts the bytes moved, also when the transfer fails.
template <class Step>
int transfer_all(size_t size, size_t& done, Step step) {
  done = 0;
  while (done < size) {
    ssize_t n = step(done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return file::end_of_file;
    done += size_t(n);
  }
  return file::ok;
}

// Writes all of buffer at the descriptor's position.
int write_all(int fd, const void* buffer, size_t size) {
  const char* p = static_cast<const char*>(buffer);
  size_t done;
  return transfer_all(size, done, [&](size_t at, size_t n) { return ::write(fd, p + at, n); });
}

}  // namespace

// ---- write_combiner

write_combiner::write_combiner() : buf_size_(2 * system_page_size()) {
  void* block = nullptr;
  if (posix_memalign(&block, system_page_size(), 2 * buf_size_) != 0) throw std::bad_alloc();
  block_ = static_cast<char*>(block);
  buf_[0] = block_;
  buf_[1] = block_ + buf_size_;
}

write_combiner::~write_combiner() { free(block_); }

void write_combiner::reset(bool enabled) {
  scoped_lock guard(mtx_);
  bi_ = 0;
  buf_used_[0] = buf_used_[1] = 0;
  ready_[0] = ready_[1] = true;
  enabled_ = enabled;
}

write_combiner::statistics write_combiner::get_statistics() {
  scoped_lock guard(mtx_);
  return stats_;
}

void write_combiner::set_hook(hook h) {
  scoped_lock guard(mtx_);
  hook_ = std::move(h);
}

// ---- os_file

os_file::os_file(const char* name)
    : name_(copy_name(name)), combiner_(std::make_unique<write_combiner>()) {}

os_file::~os_file() { (void)os_file::close(); }

char* os_file::get_error_text(int code, char* buffer, size_t buffer_size) const {
  return file_error_text(code, buffer, buffer_size);
}

int os_file::fd_for(const void* buffer, uint64_t position, size_t size) const {
  if (!direct_) return fd_;
  uint64_t misalign = (reinterpret_cast<uintptr_t>(buffer) | position | size) % direct_alignment;
  return misalign == 0 ? fd_ : fd_buffered_;
}

int os_file::open(int access_mode, int open_flags) {
  int rc = close();
  if (rc != ok) return rc;
  TARVO_ASSERT_TEXT(name_ != nullptr, "name != NULL");

  int oflags = O_CLOEXEC;
  switch (access_mode) {
    case fa_read: oflags |= O_RDONLY; break;
    case fa_write: oflags |= O_WRONLY; break;
    default: oflags |= O_RDWR; break;
  }
  if (open_flags & fo_create) oflags |= O_CREAT;
  if (open_flags & fo_truncate) oflags |= O_TRUNC;
  if (open_flags & fo_sync) oflags |= O_DSYNC;

  int fd = -1;
  bool direct = false;
  if (open_flags & fo_directio) {
    fd = ::open(name_.get(), oflags | O_DIRECT, mode_t(creation_mode()));
    // tmpfs and some other file systems refuse O_DIRECT: fall back to cached transfers.
    if (fd >= 0) {
      direct = true;
    } else if (errno != EINVAL) {
      return errno;
    }
  }
  if (fd < 0) {
    fd = ::open(name_.get(), oflags, mode_t(creation_mode()));
    if (fd < 0) return errno;
  }
  int buffered = -1;
  if (direct) {
    // A cached twin for transfers that do not suit direct I/O (the kernel keeps both coherent).
    buffered = ::open(name_.get(), (oflags & ~(O_CREAT | O_TRUNC)));
    if (buffered < 0) {
      int err = errno;
      ::close(fd);
      return err;
    }
  }
  (void)posix_fadvise(fd, 0, 0,
                      (open_flags & fo_random) ? POSIX_FADV_RANDOM : POSIX_FADV_SEQUENTIAL);

  access_mode_ = access_mode;
  open_flags_ = open_flags;
  fd_ = fd;
  fd_buffered_ = buffered;
  direct_ = direct;
  opened_ = true;
  combiner_->reset((open_flags & fo_sync) != 0);
  return ok;
}

int os_file::close() {
  if (!opened_) return ok;
  opened_ = false;
  int rc = ok;
  if (fd_buffered_ >= 0 && ::close(fd_buffered_) != 0) rc = errno;
  if (::close(fd_) != 0 && rc == ok) rc = errno;
  fd_ = -1;
  fd_buffered_ = -1;
  direct_ = false;
  return rc;
}

int os_file::pread_all(uint64_t position, void* buffer, size_t size, size_t& done) {
  char* p = static_cast<char*>(buffer);
  const int fd = fd_for(buffer, position, size);
  return transfer_all(size, done, [&](size_t at, size_t n) {
    return ::pread(fd, p + at, n, off_t(position + at));
  });
}

int os_file::pwrite_all(uint64_t position, const void* buffer, size_t size) {
  const char* p = static_cast<const char*>(buffer);
  const int fd = fd_for(buffer, position, size);
  size_t done;
  return transfer_all(size, done, [&](size_t at, size_t n) {
    return ::pwrite(fd, p + at, n, off_t(position + at));
  });
}

int os_file::read(void* buffer, size_t size) {
  if (!opened_) return not_opened;
  if (direct_) {
    // Through the position so that unaligned reads can take the cached descriptor.
    off_t pos = lseek(fd_, 0, SEEK_CUR);
    if (pos < 0) return errno;
    size_t done;
    int rc = pread_all(uint64_t(pos), buffer, size, done);
    if (lseek(fd_, pos + off_t(done), SEEK_SET) < 0 && rc == ok) rc = errno;
    return rc;
  }
  char* p = static_cast<char*>(buffer);
  size_t done;
  return transfer_all(size, done, [&](size_t at, size_t n) { return ::read(fd_, p + at, n); });
}

int os_file::read(uint64_t position, void* buffer, size_t size) {
  if (!opened_) return not_opened;
  size_t done;
  return pread_all(position, buffer, size, done);
}

int os_file::write(uint64_t position, const void* buffer, size_t size) {
  if (!opened_) return not_opened;
  return pwrite_all(position, buffer, size);
}

int os_file::write(const void* buffer, size_t size) {
  if (!opened_) return not_opened;
  if (combiner_->enabled_ && size <= combiner_->buf_size_ / 2 && !direct_) {
    return write_combined(buffer, size);
  }
  return write_direct(buffer, size);
}

int os_file::write_direct(const void* buffer, size_t size) {
  write_combiner& wc = *combiner_;
  if (wc.enabled_) {
    scoped_lock guard(wc.mtx_);
    wc.stats_.batches += 1;
  }
  if (direct_) {
    off_t pos = lseek(fd_, 0, SEEK_CUR);
    if (pos < 0) return errno;
    int rc = pwrite_all(uint64_t(pos), buffer, size);
    if (rc == ok && lseek(fd_, pos + off_t(size), SEEK_SET) < 0) rc = errno;
    return rc;
  }
  const char* p = static_cast<const char*>(buffer);
  while (size != 0) {
    size_t piece = std::min(size, max_write_piece);
    int rc = write_all(fd_, p, piece);
    if (rc != ok) return rc;
    p += piece;
    size -= piece;
  }
  return ok;
}

// Two buffers alternate: writers collect in buffer bi while the batch of the other buffer is
// being written. The first writer of a batch leads it: it waits until the other buffer is
// free (so that batches reach the file in order), closes the batch by switching bi, and
// writes it with one call; the writers that joined wait for its result, and the last of them
// to leave frees the buffer.
int os_file::write_combined(const void* buffer, size_t size) {
  write_combiner& wc = *combiner_;
  wc.mtx_.lock();
  while (wc.buf_used_[wc.bi_] + size > wc.buf_size_) {
    int full = wc.bi_;
    wc.mtx_.unlock();
    wc.buffer_free_[full].wait();
    wc.mtx_.lock();
  }
  const int i = wc.bi_;

  if (wc.buf_used_[i] != 0) {
    // Join the batch that another writer leads.
    memcpy(wc.buf_[i] + wc.buf_used_[i], buffer, size);
    wc.buf_used_[i] += size;
    wc.joined_now_ += 1;
    write_combiner::hook h = wc.hook_;
    wc.mtx_.unlock();
    if (h) h(write_combiner::hook_point::joined, size);
    wc.write_done_[i].wait();
    wc.mtx_.lock();
    int rc = wc.result_[i];
    wc.buf_used_[i] -= size;
    if (wc.buf_used_[i] == 0) {
      wc.ready_[i] = true;
      wc.buffer_free_[i].signal();
    }
    wc.mtx_.unlock();
    return rc;
  }

  // Lead a new batch; the leader's data takes the start of the buffer.
  wc.buf_used_[i] = size;
  wc.write_done_[i].reset();
  wc.buffer_free_[i].reset();
  wc.ready_[i] = false;
  wc.joined_now_ = 0;
  wc.stats_.batches += 1;
  if (!wc.ready_[1 - i]) {
    write_combiner::hook h = wc.hook_;
    wc.mtx_.unlock();
    if (h) h(write_combiner::hook_point::leader_waits, size);
    wc.buffer_free_[1 - i].wait();
    wc.mtx_.lock();
    TARVO_ASSERT_TEXT(wc.ready_[1 - i], "ready[1-i]");
  }
  TARVO_ASSERT_TEXT(i == wc.bi_ && wc.buf_used_[1 - i] == 0,
                    "i == bi && buf_used[1-i] == 0");

  const uint64_t joined = wc.joined_now_;
  const char* data = static_cast<const char*>(buffer);
  if (joined != 0) {
    memcpy(wc.buf_[i], buffer, size);
    data = wc.buf_[i];
    wc.stats_.max_joined = std::max(wc.stats_.max_joined, joined);
    wc.stats_.joined_sum += joined;
  }
  wc.bi_ = 1 - i;
  const size_t length = wc.buf_used_[i];
  wc.buf_used_[i] -= size;
  write_combiner::hook h = wc.hook_;
  wc.mtx_.unlock();

  if (h) h(write_combiner::hook_point::before_write, length);
  int rc = write_all(fd_, data, length);

  wc.mtx_.lock();
  if (joined == 0) {
    wc.ready_[i] = true;
    wc.buffer_free_[i].signal();
  } else {
    wc.result_[i] = rc;
    wc.write_done_[i].signal();
  }
  wc.mtx_.unlock();
  return rc;
}

int os_file::set_position(uint64_t position) {
  if (!opened_) return not_opened;
  if (lseek(fd_, off_t(position), SEEK_SET) < 0) return errno;
  return ok;
}

int os_file::get_position(uint64_t& position) {
  if (!opened_) return not_opened;
  off_t pos = lseek(fd_, 0, SEEK_CUR);
  if (pos < 0) return errno;
  position = uint64_t(pos);
  return ok;
}

int os_file::flush() {
  if (!opened_) return not_opened;
  if (fdatasync(fd_) != 0) return errno;
  return ok;
}

int os_file::remove() {
  int rc = close();
  if (rc != ok) return rc;
  if (name_ == nullptr) return ENOENT;
  if (unlink(name_.get()) != 0) return errno;
  return ok;
}

const char* os_file::get_name() const { return name_.get(); }

int os_file::set_name(const char* new_name) {
  int rc = close();
  if (rc != ok) return rc;
  if (new_name == nullptr) {
    name_.reset();
    return ok;
  }
  if (name_ != nullptr) {
    if (strcmp(name_.get(), new_name) == 0) return ok;
    if (rename(name_.get(), new_name) != 0) return errno;
  }
  name_ = copy_name(new_name);
  return ok;
}

int os_file::get_size(uint64_t& size) {
  if (!opened_) return not_opened;
  struct stat st;
  if (fstat(fd_, &st) != 0) return errno;
  size = uint64_t(st.st_size);
  return ok;
}

int os_file::set_size(uint64_t size) {
  if (!opened_) return not_opened;
  if (size > uint64_t(INT64_MAX)) return EFBIG;
  while (ftruncate(fd_, off_t(size)) != 0) {
    if (errno != EINTR) return errno;
  }
  return ok;
}

namespace {
std::atomic<int> file_creation_mode{os_file::default_creation_mode};
}  // namespace

void os_file::set_creation_mode(int mode) { file_creation_mode.store(mode & 0666); }

int os_file::creation_mode() { return file_creation_mode.load(); }

int os_file::allocate(uint64_t size) {
  if (!opened_) return not_opened;
  if (size > uint64_t(INT64_MAX)) return EFBIG;
  int rc;
  while ((rc = posix_fallocate(fd_, 0, off_t(size))) == EINTR) {
  }
  return rc == EOPNOTSUPP || rc == EINVAL ? int(ok) : rc;
}

std::unique_ptr<file> os_file::clone() const { return std::make_unique<os_file>(get_name()); }

void os_file::dump() {
  write_combiner::statistics s = combiner_->get_statistics();
  if (s.batches == 0) return;
  console_output(
      "Number of synchronous writes: %" PRIu64 "\nAverage number of parallel requests: %6.3lf\n"
      "Maximal number of parallel requests: %" PRIu64 "\n",
      s.batches, double(s.batches + s.joined_sum) / double(s.batches), s.max_joined + 1);
}

bool os_file::open_temporary() {
  const char* dir = getenv("TMPDIR");
  if (dir == nullptr || *dir == '\0') dir = P_tmpdir;
  std::string path = std::string(dir) + "/QMX_XXXXXX";
  // mkstemp creates the file exclusively (mode 0600), so no other user can slip a file or a
  // link in under the chosen name between choosing it and opening it.
  int fd = mkstemp(path.data());
  if (fd < 0) return false;
  ::close(fd);
  if (set_name(path.c_str()) != ok) return false;
  return open(fa_write, fo_create | fo_largefile) == ok;
}

}  // namespace tarvo
