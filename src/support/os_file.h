// os_file: a plain operating-system file with positioned (pread/pwrite, lock-free) and
// sequential transfers, and its write_combiner, which joins concurrent sequential writes to a
// write-through file into shared physical writes. Positioned transfers and sequential writes
// may come from many threads at once; open, close, rename and resize must not race with
// transfers on the same object (callers hold their own locks).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "support/file.h"
#include "support/sync.h"

namespace tarvo {

class os_file;

// Joins concurrent sequential writes of at most one system page into batches, with two
// buffers of two system pages each alternating: one collects the next batch while the batch
// of the other is written. Batches reach the file one at a time and in order. Waiting writers
// sleep on futex words and are woken once, when their batch is on the file; the buffer of a
// written batch is free at once, whether or not its writers have been scheduled since. All
// state is guarded by the combiner's mutex except the wake-up words.
class write_combiner {
 public:
  struct statistics {
    uint64_t batches = 0;       // number of synchronous (batched) writes
    uint64_t joined_sum = 0;    // requests that joined another writer's batch, in total
    uint64_t max_joined = 0;    // largest number of requests joined to one batch
  };

  // Points in the combining protocol that tests can observe (hooks run without the
  // combiner's mutex held, in the writing thread).
  enum class hook_point {
    leader_waits,    // a batch leader waits for the batch before it to reach the file
    joined,          // a writer appended its data to another writer's batch
    before_write,    // a batch of `length` bytes is about to be written
    joined_done,     // a joined writer learnt its batch's result and is about to return
    lingers,         // a writer that found the file idle waits for the last batch's writers
  };
  using hook = std::function<void(hook_point point, size_t length)>;

  explicit write_combiner();
  ~write_combiner();
  write_combiner(const write_combiner&) = delete;
  write_combiner& operator=(const write_combiner&) = delete;

  // Resets the buffers at open: enabled for files opened with fo_sync. Statistics survive.
  void reset(bool enabled);
  bool enabled() const { return enabled_; }
  size_t buf_size() const { return buf_size_; }
  statistics get_statistics();
  // Installs a test hook (null removes it). Not for use while writes are in progress.
  void set_hook(hook h);

 private:
  friend class os_file;

  // A writer of the collecting batch, on its own stack; the batch's leader is the first.
  struct member {
    member* next = nullptr;
    int rc = 0;
    std::atomic<uint32_t> done{0};  // set (release) once rc holds the batch's result
    bool closed = false;  // (leader) its batch was closed by another thread; guarded by mtx_
  };
  // A batch taken out of the collecting buffer to be written by its leader.
  struct closed_batch {
    const char* data;
    size_t length;
    member* members;  // the leader first
    uint64_t number;
    size_t count;     // members, the leader included
  };

  // REQUIRES: mtx_ held, no batch on its way, a batch collecting. Closes it: the other
  // buffer collects from here on.
  closed_batch close_batch();
  // REQUIRES: mtx_ not held; `b` was closed by this thread, which leads it. Writes it and
  // wakes its members; then writes the batch that collected meanwhile too (at most
  // max_takeovers times in a row: the file need not wait for that batch's leader to wake up),
  // or hands the file to its leader. The result of the write of `b`.
  int write_batch(int fd, const closed_batch& b, const hook& h);
  // Stores `rc` in the members of `b` (its leader too unless `skip_leader`) and wakes them.
  void finish(const closed_batch& b, int rc, bool skip_leader);
  // Blocks while `word` still holds `seen`, at most `timeout_us` microseconds when positive.
  static void sleep_on(std::atomic<uint32_t>& word, uint32_t seen, int64_t timeout_us = 0);
  // REQUIRES: mtx_ held, the file idle, nothing collecting. How long a writer should wait
  // for the writers of the last batch to come back before it writes alone (0: not at all).
  int64_t linger_us() const;
  static void wake_all(std::atomic<uint32_t>& word);

  mutex mtx_;
  size_t buf_size_;
  char* block_ = nullptr;  // both buffers, page-aligned
  char* buf_[2];
  int collect_ = 0;         // the buffer collecting the next batch
  size_t used_ = 0;         // bytes collected in it
  member* first_ = nullptr; // its writers, in order of arrival
  member** last_ = &first_;
  bool writing_ = false;    // a batch is on its way to the file
  uint64_t batch_number_ = 0;  // batches closed so far
  int space_waiters_ = 0;      // writers waiting for the collecting buffer to be closed
  size_t members_ = 0;         // writers of the collecting batch
  // The collecting batch's leader waits, with the file idle, until it has this many members.
  size_t linger_target_ = 0;
  // The last batch written: its writers, and when its write started and ended (steady
  // clock, microseconds).
  size_t last_count_ = 0;
  int64_t last_start_us_ = 0;
  int64_t last_end_us_ = 0;
  bool enabled_ = false;
  statistics stats_;
  hook hook_;
  // Futex words, changed after the state they announce: the members of batches of each
  // parity learn their result here, the next leader its turn, and writers that found the
  // collecting buffer full that it was closed.
  std::atomic<uint32_t> done_word_[2] = {0, 0};
  std::atomic<uint32_t> turn_word_{0};
  std::atomic<uint32_t> closed_word_{0};
};

class os_file : public file {
 public:
  // Mode of the files this process creates (before the umask). Owner-only by default: the
  // files hold the data, the log and the credentials. Any thread; takes effect at the next
  // creation.
  static constexpr int default_creation_mode = 0600;
  static void set_creation_mode(int mode);
  static int creation_mode();

  // Stores a copy of the name (null: no name); the file is not opened.
  explicit os_file(const char* name);
  ~os_file() override;

  char* get_error_text(int code, char* buffer, size_t buffer_size) const override;
  [[nodiscard]] int read(void* buffer, size_t size) override;
  [[nodiscard]] int read(uint64_t position, void* buffer, size_t size) override;
  // Writes of at most one system page to an fo_sync file go through the write combiner;
  // larger ones (and all writes to other files) go out directly in pieces of at most 16 MiB.
  [[nodiscard]] int write(const void* buffer, size_t size) override;
  [[nodiscard]] int write(uint64_t position, const void* buffer, size_t size) override;
  [[nodiscard]] int set_position(uint64_t position) override;
  [[nodiscard]] int get_position(uint64_t& position) override;
  [[nodiscard]] int flush() override;
  [[nodiscard]] int open(int access_mode, int open_flags) override;
  [[nodiscard]] int close() override;
  [[nodiscard]] int remove() override;
  const char* get_name() const override;
  [[nodiscard]] int set_name(const char* new_name) override;
  [[nodiscard]] int get_size(uint64_t& size) override;
  [[nodiscard]] int set_size(uint64_t size) override;
  // posix_fallocate; a file system that cannot allocate ahead is taken as it is.
  [[nodiscard]] int allocate(uint64_t size) override;
  std::unique_ptr<file> clone() const override;
  // Prints "Number of synchronous writes: %d\nAverage number of parallel requests: %6.3lf\n
  // Maximal number of parallel requests: %d\n" when at least one batch was counted.
  void dump() override;

  // Creates and opens (fa_write, fo_create|fo_largefile) a new file named
  // "<temporary directory>/QMX_XXXXXX" with the X's made unique. True on success.
  bool open_temporary();

  bool is_opened() const { return opened_; }
  // The system descriptor (-1 when closed); for callers that need a system call of their own.
  int get_fd() const { return fd_; }
  int get_access_mode() const { return access_mode_; }
  int get_open_flags() const { return open_flags_; }
  // True when fo_directio was asked for and the file system accepted O_DIRECT.
  bool is_direct() const { return direct_; }
  write_combiner& combiner() { return *combiner_; }

 protected:
  int access_mode_ = fa_read;
  int open_flags_ = 0;
  int fd_ = -1;
  std::unique_ptr<char[]> name_;
  bool opened_ = false;
  std::unique_ptr<write_combiner> combiner_;
  bool direct_ = false;
  int fd_buffered_ = -1;  // second, cached descriptor of a direct file for unaligned transfers

 private:
  int fd_for(const void* buffer, uint64_t position, size_t size) const;
  int write_direct(const void* buffer, size_t size);
  int write_combined(const void* buffer, size_t size);
  int pwrite_all(uint64_t position, const void* buffer, size_t size);
  // `done`: the bytes read, also when the read fails.
  int pread_all(uint64_t position, void* buffer, size_t size, size_t& done);
};

}  // namespace tarvo
