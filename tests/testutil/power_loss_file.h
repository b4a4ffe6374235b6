// power_loss_disk and power_loss_file: an in-memory disk whose files remember which writes
// reached the device, so that a test can build the states a power loss may leave behind.
// A write to a file opened with fo_sync is durable when it returns, and so is everything
// written to that file before it; any other write or size change stays pending until the
// file's flush. Closing a file never counts as a sync.
// One disk and its files may be used from several threads; every call takes the disk's lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/file.h"

namespace tarvo::testing {

using bytes = std::vector<uint8_t>;
// File name -> content.
using disk_image = std::map<std::string, bytes>;

class power_loss_disk {
 public:
  // What a crash keeps of the writes that were not synced yet.
  enum class crash_kind {
    drop_unsynced,   // nothing
    keep_prefix,     // the first `prefix` pending operations, in the order they were issued
    random_sectors,  // a random subset of the pending 512-byte sectors and size changes
    garbage_tail,    // nothing, but the unsynced tail beyond the durable end holds random bytes
    zero_tail,       // the same with zeros
  };

  enum class op_kind { write, set_size, flush };
  // Called after every write, size change and flush, outside the disk's lock.
  using observer = std::function<void(const std::string& name, op_kind kind)>;

  // A new file object bound to `name` on this disk (the file need not exist yet).
  std::unique_ptr<file> make_file(const std::string& name);

  void set_observer(observer obs);

  // The state a power loss would leave now. `seed` drives random_sectors and garbage_tail.
  disk_image crash_state(crash_kind kind, uint64_t seed = 0, size_t prefix = 0) const;
  // Number of operations that are not durable yet, over all files.
  size_t pending_operations() const;

  // Replaces everything with `image`, all of it durable.
  void load(const disk_image& image);
  // The current content (what a reader sees now) of every file.
  disk_image current() const;

  // Makes every later write and flush of `name` fail with `error` (0 stops the failures).
  void fail_writes(const std::string& name, int error);

 private:
  friend class power_loss_file;

  struct pending_op {
    std::string name;
    op_kind kind;
    uint64_t position = 0;  // write: where; set_size: the new size
    bytes data;
  };
  struct file_state {
    bytes durable;
    bytes current;
    bool exists = false;
    int fail_error = 0;
  };

  static void apply(bytes& content, const pending_op& op);
  // REQUIRES: mtx_ held.
  void drop_pending(const std::string& name);
  void notify(const std::string& name, op_kind kind);

  mutable std::mutex mtx_;
  std::map<std::string, file_state> files_;
  std::vector<pending_op> pending_;  // every pending operation of every file, in issue order
  observer observer_;
};

}  // namespace tarvo::testing
