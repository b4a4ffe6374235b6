// os_file: a plain operating-system file with positioned (pread/pwrite, lock-free) and
// sequential transfers, and its write_combiner, which joins concurrent sequential writes to a
// write-through file into shared physical writes. Positioned transfers and sequential writes
// may come from many threads at once; open, close, rename and resize must not race with
// transfers on the same object (callers hold their own locks).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "support/file.h"
#include "support/sync.h"

namespace tarvo {

class os_file;

// Joins concurrent sequential writes of at most one system page into batches, with two
// buffers of two system pages each alternating: one collects while the other is written.
// All state is guarded by the combiner's mutex.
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
    leader_waits,    // a batch leader waits for the other buffer to become free
    joined,          // a writer appended its data to another writer's batch
    before_write,    // a batch of `length` bytes is about to be written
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

  mutex mtx_;
  size_t buf_size_;
  char* block_ = nullptr;  // both buffers, page-aligned
  char* buf_[2];
  event write_done_[2];
  event buffer_free_[2];
  size_t buf_used_[2] = {0, 0};
  int bi_ = 0;
  int result_[2] = {0, 0};
  bool ready_[2] = {true, true};
  bool enabled_ = false;
  statistics stats_;
  uint64_t joined_now_ = 0;  // requests joined to the batch now collecting
  hook hook_;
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
