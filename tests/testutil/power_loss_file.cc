// power_loss_disk: pending-write bookkeeping and crash-state construction.
#include "testutil/power_loss_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>

namespace tarvo::testing {

namespace {
// Sector boundaries are counted from the start of the file, not from the start of a write, so an
// unaligned write is split at multiples of this size.
constexpr uint64_t sector_size = 512;
}

// One open (or closed) file of a power_loss_disk. Not a system file: it only moves bytes
// between the caller and the disk's images.
class power_loss_file : public file {
 public:
  power_loss_file(power_loss_disk* disk, std::string name) : disk_(disk), name_(std::move(name)) {}

  char* get_error_text(int code, char* buffer, size_t buffer_size) const override {
    return file_error_text(code, buffer, buffer_size);
  }

  // The position moves only after a full read. A read cut short by the end of the file returns
  // end_of_file and leaves the position where it was, although bytes were copied.
  int read(void* buffer, size_t size) override {
    int rc = read(position_, buffer, size);
    if (rc == ok) position_ += size;
    return rc;
  }

  // Reads see the current content, synced or not. With 10 bytes in the file, reading 8 at position
  // 6 copies 4 bytes and returns end_of_file; a read of zero bytes succeeds even at or past the
  // end.
  int read(uint64_t position, void* buffer, size_t size) override {
    std::lock_guard<std::mutex> guard(disk_->mtx_);
    if (!opened_) return not_opened;
    const bytes& content = disk_->files_[name_].current;
    if (position >= content.size()) return size == 0 ? ok : end_of_file;
    size_t n = std::min<uint64_t>(size, content.size() - position);
    std::memcpy(buffer, content.data() + position, n);
    return n == size ? ok : end_of_file;
  }

  int write(const void* buffer, size_t size) override {
    int rc = write(position_, buffer, size);
    if (rc == ok) position_ += size;
    return rc;
  }

  int write(uint64_t position, const void* buffer, size_t size) override {
    {
      std::lock_guard<std::mutex> guard(disk_->mtx_);
      if (!opened_) return not_opened;
      auto& st = disk_->files_[name_];
      // Checked before anything changes, so a failed write alters neither content nor pending
      // list, and the observer is not called.
      if (st.fail_error != 0) return st.fail_error;
      power_loss_disk::pending_op op{name_, power_loss_disk::op_kind::write, position,
                                     bytes(static_cast<const uint8_t*>(buffer),
                                           static_cast<const uint8_t*>(buffer) + size)};
      // Must come before the move into the pending list below, which empties op.
      power_loss_disk::apply(st.current, op);
      if (open_flags_ & fo_sync) {
        // A write-through write returns once it and everything written to the file before
        // it are on the device, as a data sync would.
        st.durable = st.current;
        disk_->drop_pending(name_);
      } else {
        disk_->pending_.push_back(std::move(op));
      }
    }
    // Called after the lock is released: the mutex is not recursive, so an observer that calls
    // crash_state from here would otherwise deadlock.
    disk_->notify(name_, power_loss_disk::op_kind::write);
    return ok;
  }

  int set_position(uint64_t position) override {
    if (!opened_) return not_opened;
    position_ = position;
    return ok;
  }

  int get_position(uint64_t& position) override {
    if (!opened_) return not_opened;
    position = position_;
    return ok;
  }

  // Commits the file's whole current content, including writes made through other objects of the
  // same name. Pending operations of other files stay pending.
  int flush() override {
    {
      std::lock_guard<std::mutex> guard(disk_->mtx_);
      if (!opened_) return not_opened;
      auto& st = disk_->files_[name_];
      if (st.fail_error != 0) return st.fail_error;
      st.durable = st.current;
      disk_->drop_pending(name_);
    }
    disk_->notify(name_, power_loss_disk::op_kind::flush);
    return ok;
  }

  // The access mode is ignored. Reopening starts again at position 0 but keeps an error set by
  // fail_writes, because that belongs to the disk's entry for the name.
  int open(int, int open_flags) override {
    std::lock_guard<std::mutex> guard(disk_->mtx_);
    auto& st = disk_->files_[name_];
    if (!st.exists && !(open_flags & fo_create)) return ENOENT;
    // Creating a file is a metadata change that a real file system makes durable lazily;
    // the tests treat the empty file as durable, which is what a journaling file system gives.
    st.exists = true;
    if (open_flags & fo_truncate) {
      st.current.clear();
      st.durable.clear();
    }
    opened_ = true;
    open_flags_ = open_flags;
    position_ = 0;
    return ok;
  }

  // Unsynced operations stay in the disk's pending list, and a later open still reads the current
  // content.
  int close() override {
    opened_ = false;
    return ok;
  }

  // Removal is durable at once: a crash state built afterwards holds neither the file nor its
  // earlier writes. An error set by fail_writes goes with it.
  int remove() override {
    std::lock_guard<std::mutex> guard(disk_->mtx_);
    opened_ = false;
    disk_->files_.erase(name_);
    disk_->drop_pending(name_);
    return ok;
  }

  const char* get_name() const override { return name_.c_str(); }

  // Renaming is refused; the disk's states and pending operations are keyed by name.
  int set_name(const char*) override { return EINVAL; }

  int get_size(uint64_t& size) override {
    std::lock_guard<std::mutex> guard(disk_->mtx_);
    if (!opened_) return not_opened;
    size = disk_->files_[name_].current.size();
    return ok;
  }

  // Stays pending even on a file opened with fo_sync, until a flush or a later write-through write
  // commits the whole content.
  int set_size(uint64_t size) override {
    {
      std::lock_guard<std::mutex> guard(disk_->mtx_);
      if (!opened_) return not_opened;
      auto& st = disk_->files_[name_];
      if (st.fail_error != 0) return st.fail_error;
      power_loss_disk::pending_op op{name_, power_loss_disk::op_kind::set_size, size, {}};
      power_loss_disk::apply(st.current, op);
      disk_->pending_.push_back(std::move(op));
    }
    disk_->notify(name_, power_loss_disk::op_kind::set_size);
    return ok;
  }

  // The clone shares the content through the disk but starts closed, with its own position.
  std::unique_ptr<file> clone() const override {
    return std::make_unique<power_loss_file>(disk_, name_);
  }

  void dump() override {}

 private:
  power_loss_disk* disk_;
  std::string name_;
  bool opened_ = false;
  int open_flags_ = 0;
  uint64_t position_ = 0;
};

std::unique_ptr<file> power_loss_disk::make_file(const std::string& name) {
  return std::make_unique<power_loss_file>(this, name);
}

// remove_if keeps the remaining operations in issue order, which keep_prefix and random_sectors
// rely on when they replay them.
void power_loss_disk::drop_pending(const std::string& name) {
  pending_.erase(std::remove_if(pending_.begin(), pending_.end(),
                                [&](const pending_op& op) { return op.name == name; }),
                 pending_.end());
}

void power_loss_disk::set_observer(observer obs) {
  std::lock_guard<std::mutex> guard(mtx_);
  observer_ = std::move(obs);
}

// The observer is copied under the lock and called outside it, so set_observer may replace it
// meanwhile; a call already under way still uses the old one.
void power_loss_disk::notify(const std::string& name, op_kind kind) {
  observer obs;
  {
    std::lock_guard<std::mutex> guard(mtx_);
    obs = observer_;
  }
  if (obs) obs(name, kind);
}

// Serves both live content and crash images, so a replayed operation has the same effect as the
// original. Gaps are zero-filled: writing 4 bytes at 20 into a 10-byte file gives 24 bytes, with
// 10 to 19 zero.
void power_loss_disk::apply(bytes& content, const pending_op& op) {
  if (op.kind == op_kind::set_size) {
    content.resize(op.position, 0);
    return;
  }
  if (content.size() < op.position + op.data.size()) content.resize(op.position + op.data.size(), 0);
  std::copy(op.data.begin(), op.data.end(), content.begin() + op.position);
}

// Every image starts from the durable content, and the kind decides what is added. The disk itself
// is unchanged, and the same seed over the same state gives the same image.
disk_image power_loss_disk::crash_state(crash_kind kind, uint64_t seed, size_t prefix) const {
  std::lock_guard<std::mutex> guard(mtx_);
  disk_image image;
  for (const auto& [name, st] : files_) image[name] = st.durable;
  std::mt19937_64 rng(seed);
  switch (kind) {
    case crash_kind::drop_unsynced:
      break;
    case crash_kind::keep_prefix:
      for (size_t i = 0; i < prefix && i < pending_.size(); i++) apply(image[pending_[i].name], pending_[i]);
      break;
    case crash_kind::random_sectors:
      for (const auto& op : pending_) {
        if (op.kind == op_kind::set_size) {
          if (rng() & 1) apply(image[op.name], op);
          continue;
        }
        // A write reaches the device sector by sector, each one either whole or not at all.
        uint64_t begin = op.position, end = op.position + op.data.size();
        // A write of 600 bytes at 500 is split into 500-511, 512-1023 and 1024-1099, each kept or
        // lost by its own draw. If a later piece is kept beyond the image's end, apply fills the
        // lost part before it with zeros.
        for (uint64_t s = begin; s < end; s = (s / sector_size + 1) * sector_size) {
          uint64_t e = std::min(end, (s / sector_size + 1) * sector_size);
          if (!(rng() & 1)) continue;
          pending_op piece{op.name, op_kind::write, s,
                           bytes(op.data.begin() + (s - begin), op.data.begin() + (e - begin))};
          apply(image[op.name], piece);
        }
      }
      break;
    case crash_kind::garbage_tail:
    case crash_kind::zero_tail:
      for (const auto& [name, st] : files_) {
        bytes& content = image[name];
        // Only growth leaves a tail. With 100 durable and 160 current bytes, bytes 100 to 159 are
        // filled; a file that shrank or kept its size stays as last synced.
        if (st.current.size() <= content.size()) continue;
        size_t old_size = content.size();
        content.resize(st.current.size(), 0);
        if (kind == crash_kind::garbage_tail) {
          for (size_t i = old_size; i < content.size(); i++) content[i] = static_cast<uint8_t>(rng());
        }
      }
      break;
  }
  return image;
}

size_t power_loss_disk::pending_operations() const {
  std::lock_guard<std::mutex> guard(mtx_);
  return pending_.size();
}

// Also clears errors set by fail_writes. File objects that are open stay open and find the new
// content by name.
void power_loss_disk::load(const disk_image& image) {
  std::lock_guard<std::mutex> guard(mtx_);
  files_.clear();
  pending_.clear();
  for (const auto& [name, content] : image) {
    auto& st = files_[name];
    st.durable = st.current = content;
    st.exists = true;
  }
}

disk_image power_loss_disk::current() const {
  std::lock_guard<std::mutex> guard(mtx_);
  disk_image image;
  for (const auto& [name, st] : files_) image[name] = st.current;
  return image;
}

// May be called before the file is opened, since the entry is created on demand. Size changes fail
// as well, while reads go on working.
void power_loss_disk::fail_writes(const std::string& name, int error) {
  std::lock_guard<std::mutex> guard(mtx_);
  files_[name].fail_error = error;
}

}  // namespace tarvo::testing
