// os_file and write_combiner over POSIX descriptors. Positioned transfers use pread/pwrite and
// take no lock; sequential writes to an fo_sync file are batched by the combiner, whose state
// is guarded by its own mutex.
#include "support/os_file.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <climits>
#include <new>

#include "support/console.h"
#include "support/private_futex.h"

namespace tarvo {

namespace {

// Largest piece of one direct (uncombined) sequential write.
constexpr size_t max_write_piece = 16777216;
// Transfers on an O_DIRECT descriptor must be aligned to the device's logical block; a page
// is a safe multiple of every block size in use.
constexpr uint64_t direct_alignment = 4096;
// A writer that finds the file idle after a shared batch waits half the last write's time,
// within these bounds, for that batch's writers to come back.
constexpr int64_t min_linger_us = 50;
constexpr int64_t max_linger_us = 1000;
// Batches a writer writes for others after its own before it hands the file on: each one
// delays its own return by a write.
constexpr int max_takeovers = 2;

int64_t steady_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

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
  collect_ = 0;
  used_ = 0;
  first_ = nullptr;
  last_ = &first_;
  writing_ = false;
  members_ = 0;
  linger_target_ = 0;
  last_count_ = 0;
  enabled_ = enabled;
}

void write_combiner::sleep_on(std::atomic<uint32_t>& word, uint32_t seen, int64_t timeout_us) {
  // A change of the word between the caller's check and the system call makes it return at
  // once; spurious returns are taken care of by the callers' loops.
  futex_sleep(word, seen, timeout_us);
}

// Writers of a shared batch usually come back together (a server's sessions after their
// replies): the first of them to find the file idle would write alone, and the rest would
// wait for that write and then their own. Waiting a little for them, when the last batch was
// shared, gives one write for all. After a lone write nobody waits, so a single writer never
// does, and a writer alone after a crowd waits once.
int64_t write_combiner::linger_us() const {
  if (last_count_ < 2) return 0;
  return std::clamp<int64_t>((last_end_us_ - last_start_us_) / 2, min_linger_us, max_linger_us);
}

void write_combiner::wake_all(std::atomic<uint32_t>& word) {
  word.fetch_add(1, std::memory_order_release);
  futex_wake_all(word);
}

write_combiner::closed_batch write_combiner::close_batch() {
  closed_batch b{buf_[collect_], used_, first_, batch_number_++, members_};
  first_->closed = true;
  collect_ = 1 - collect_;
  used_ = 0;
  members_ = 0;
  linger_target_ = 0;
  first_ = nullptr;
  last_ = &first_;
  writing_ = true;
  uint64_t joined = 0;
  for (member* m = b.members->next; m != nullptr; m = m->next) joined++;
  stats_.batches += 1;
  stats_.joined_sum += joined;
  stats_.max_joined = std::max(stats_.max_joined, joined);
  return b;
}

int write_combiner::write_batch(int fd, const closed_batch& b, const hook& h) {
  closed_batch current = b;
  int own_rc = 0;
  for (int taken = 0;; taken++) {
    if (h) h(hook_point::before_write, current.length);
    const int64_t started = steady_us();
    const int rc = write_all(fd, current.data, current.length);
    const int64_t ended = steady_us();
    closed_batch next{};
    bool take = false, hand_over = false, space_waiters = false;
    {
      scoped_lock guard(mtx_);
      writing_ = false;
      last_count_ = current.count;
      last_start_us_ = started;
      last_end_us_ = ended;
      if (first_ != nullptr && taken < max_takeovers) {
        next = close_batch();
        take = true;
        space_waiters = space_waiters_ != 0;
      } else {
        hand_over = first_ != nullptr || file_waiters_ != 0;
      }
    }
    // The next batch's leader first: the file is idle until it writes.
    if (hand_over) wake_all(turn_word_);
    if (space_waiters) wake_all(closed_word_);
    finish(current, rc, taken == 0);
    if (taken == 0) own_rc = rc;
    if (!take) return own_rc;
    current = next;
  }
}

void write_combiner::finish(const closed_batch& b, int rc, bool skip_leader) {
  member* m = skip_leader ? b.members->next : b.members;
  if (m == nullptr) return;
  while (m != nullptr) {
    // A member may return as soon as it sees done: nothing of it is touched afterwards.
    member* next = m->next;
    m->rc = rc;
    m->done.store(1, std::memory_order_release);
    m = next;
  }
  wake_all(done_word_[b.number % 2]);
  // A leader whose batch another thread wrote waits on the turn word.
  if (!skip_leader) wake_all(turn_word_);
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
  if (!wc.enabled_) return write_pieces(buffer, size);
  // One write at a time, as for batches: a write acknowledged while an earlier part of the
  // file is still being written could lie behind a torn record after a crash, where
  // recovery never reaches it.
  wc.mtx_.lock();
  while (wc.writing_) {
    const uint32_t seen = wc.turn_word_.load(std::memory_order_acquire);
    wc.file_waiters_ += 1;
    wc.mtx_.unlock();
    write_combiner::sleep_on(wc.turn_word_, seen);
    wc.mtx_.lock();
    wc.file_waiters_ -= 1;
  }
  wc.writing_ = true;
  wc.stats_.batches += 1;
  wc.mtx_.unlock();
  const int rc = write_pieces(buffer, size);
  bool hand_over;
  {
    scoped_lock guard(wc.mtx_);
    wc.writing_ = false;
    wc.last_count_ = 1;
    hand_over = wc.first_ != nullptr || wc.file_waiters_ != 0;
  }
  if (hand_over) write_combiner::wake_all(wc.turn_word_);
  return rc;
}

int os_file::write_pieces(const void* buffer, size_t size) {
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

// Writers collect in one buffer while the batch of the other is on its way to the file. A
// writer that finds nothing collecting and nothing being written writes its data at once, from
// its own buffer. Otherwise it appends to the collecting batch; the first to do so leads it:
// it waits until the batch before has been written, closes its batch (the other buffer, free
// by then, collects the next one) and writes it with one call. The other writers sleep until
// the leader has stored the result in their member records.
int os_file::write_combined(const void* buffer, size_t size) {
  write_combiner& wc = *combiner_;
  write_combiner::member self;
  wc.mtx_.lock();
  while (wc.used_ + size > wc.buf_size_) {
    // The collecting buffer is full: wait until its leader closes it.
    const uint32_t seen = wc.closed_word_.load(std::memory_order_acquire);
    wc.space_waiters_ += 1;
    const bool lingering = wc.linger_target_ != 0;
    wc.mtx_.unlock();
    if (lingering) write_combiner::wake_all(wc.turn_word_);
    write_combiner::sleep_on(wc.closed_word_, seen);
    wc.mtx_.lock();
    wc.space_waiters_ -= 1;
  }
  int64_t linger = 0;
  int64_t now = 0;
  if (wc.first_ == nullptr && !wc.writing_) {
    linger = wc.linger_us();
    if (linger != 0) now = steady_us();
  }
  if (wc.first_ == nullptr && !wc.writing_ && linger == 0) {
    // Alone: straight to the file.
    self.next = nullptr;
    write_combiner::closed_batch b{static_cast<const char*>(buffer), size, &self,
                                   wc.batch_number_++, 1};
    wc.writing_ = true;
    wc.stats_.batches += 1;
    const write_combiner::hook h = wc.hook_;
    wc.mtx_.unlock();
    return wc.write_batch(fd_, b, h);
  }

  memcpy(wc.buf_[wc.collect_] + wc.used_, buffer, size);
  wc.used_ += size;
  const bool leader = wc.first_ == nullptr;
  *wc.last_ = &self;
  wc.last_ = &self.next;
  wc.members_ += 1;
  write_combiner::hook h = wc.hook_;

  if (!leader) {
    // The last writer a lingering leader waits for tells it.
    const bool complete = wc.linger_target_ != 0 && wc.members_ == wc.linger_target_;
    // The collecting batch gets the next number when it is closed; its members share the
    // word of that number's parity (only the batch before it can finish meanwhile).
    std::atomic<uint32_t>& word = wc.done_word_[wc.batch_number_ % 2];
    wc.mtx_.unlock();
    if (complete) write_combiner::wake_all(wc.turn_word_);
    if (h) h(write_combiner::hook_point::joined, size);
    for (;;) {
      const uint32_t seen = word.load(std::memory_order_acquire);
      if (self.done.load(std::memory_order_acquire) != 0) break;
      write_combiner::sleep_on(word, seen);
    }
    if (h) h(write_combiner::hook_point::joined_done, size);
    return self.rc;
  }

  if (linger != 0) {
    // The file is idle and stays so: the batch is written when the last batch's writers are
    // all back in it, its buffer is full or the time is up, whichever comes first.
    wc.linger_target_ = wc.last_count_;
    const int64_t deadline = now + linger;
    bool told = false;
    while (wc.members_ < wc.linger_target_ && wc.space_waiters_ == 0 &&
           (now = steady_us()) < deadline) {
      const uint32_t seen = wc.turn_word_.load(std::memory_order_acquire);
      wc.mtx_.unlock();
      if (!told && h) h(write_combiner::hook_point::lingers, size);
      told = true;
      write_combiner::sleep_on(wc.turn_word_, seen, deadline - now);
      wc.mtx_.lock();
    }
    wc.linger_target_ = 0;
  }

  // Lead the collecting batch: wait for the one on its way, then close and write this one,
  // unless the writer of the one before took it along.
  bool told = false;
  while (wc.writing_ && !self.closed) {
    const uint32_t seen = wc.turn_word_.load(std::memory_order_acquire);
    wc.mtx_.unlock();
    if (!told && h) h(write_combiner::hook_point::leader_waits, size);
    told = true;
    write_combiner::sleep_on(wc.turn_word_, seen);
    wc.mtx_.lock();
  }
  if (self.closed) {
    wc.mtx_.unlock();
    for (;;) {
      const uint32_t seen = wc.turn_word_.load(std::memory_order_acquire);
      if (self.done.load(std::memory_order_acquire) != 0) break;
      write_combiner::sleep_on(wc.turn_word_, seen);
    }
    return self.rc;
  }
  const write_combiner::closed_batch b = wc.close_batch();
  const bool space_waiters = wc.space_waiters_ != 0;
  wc.mtx_.unlock();
  if (space_waiters) write_combiner::wake_all(wc.closed_word_);
  return wc.write_batch(fd_, b, h);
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
