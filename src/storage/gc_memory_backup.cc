// gc_memory_manager, backup and restore of the object index and space map sections.
// Locking rules are in gc_memory_manager.h.
#include "storage/gc_memory_manager.h"

#include <cinttypes>
#include <cstdio>
#include <vector>

#include "storage/bitmap_file_memory_manager.h"
#include "storage/class_manager.h"
#include "storage/gc_memory_internal.h"
#include "storage/pool_manager.h"
#include "storage/storage_host.h"
#include "support/console.h"
#include "support/file.h"
#include "support/mmap_file.h"

namespace tarvo {

using namespace memmgr_detail;

// ---------------------------------------------------------------------------------------
// Backup of the index and map sections

bool gc_memory_manager::backup(file* f) {
  const std::uint32_t err = trace_class::error | trace_class::time_stamp;
  {
    // Only the remap mutex is held while the index is copied. It stops grow_index from changing
    // the mapping under the write, while requests that need no growth can go on, so entries may
    // still change during the copy.
    scoped_lock remap(remap_mutex_);
    if (index_.is_open()) {
      const std::uint64_t length = index_.size() * object_index::entry_size;
      std::uint8_t header[8];
      // The length goes out in bytes, high byte first, so restore can read it as two 4-byte words.
      // A length of 0x12345678 becomes 00 00 00 00 12 34 56 78.
      for (int i = 0; i < 8; i++) header[i] = static_cast<std::uint8_t>(length >> (56 - 8 * i));
      int rc = f->write(header, sizeof header);
      if (rc == file::ok) rc = f->write(index_.begin(), length);
      if (rc != file::ok) {
        console_message(err, "Failed to copy %s information to backup file: %s\n",
                        "object index", f->error_text(rc).c_str());
        return false;
      }
    }
  }
  // Taken only after the remap mutex is released. grow_index takes the two in the order main,
  // remap; the reverse nesting here could deadlock with it.
  scoped_lock guard(main_mutex_);
  return fmm_->backup(f);
}

// Runs without the main mutex, because backup holds that mutex for the whole copy of the space map
// and a lock here would wait for the copy to end.
void gc_memory_manager::stop_backup() { fmm_->stop_backup(); }

bool gc_memory_manager::restore(file* f) {
  scoped_lock guard(main_mutex_);
  const std::uint32_t err = trace_class::error | trace_class::time_stamp;
  if (opened_) {
    console_message(err, "Cannot restore the object index of an open storage\n");
    return false;
  }
  const char* what = "object index";
  std::uint8_t word[4];
  int rc = f->read(word, 4);
  std::uint64_t length = 0;
  if (rc == file::ok) {
    length = (std::uint64_t{word[0]} << 24) | (word[1] << 16) | (word[2] << 8) | word[3];
    // A first word above 1023 is an older 4-byte length.
    if (length <= 1023) {
      // The first word was the high half. Words 00 00 00 01 and 00 00 00 10 give (1 << 32) | 16 =
      // 4294967312.
      rc = f->read(word, 4);
      length = (length << 32) |
               ((std::uint64_t{word[0]} << 24) | (word[1] << 16) | (word[2] << 8) | word[3]);
    }
  }
  if (rc != file::ok) {
    console_message(err, "Failed to read %s information from backup file: %s\n", what,
                    f->error_text(rc).c_str());
    return false;
  }
  // No index holds more than 2^32 entries; a larger length is a damaged stream.
  if (length > (std::uint64_t{1} << 32) * object_index::entry_size) {
    console_message(err, "Invalid %s section length %" PRIu64 " in backup file\n", what, length);
    return false;
  }
  // The length is checked before this point because opening with fo_truncate discards the present
  // index; a failure from here on cannot bring it back.
  mmap_file* target = index_.get_file();
  rc = target->open(file::fa_readwrite, file::fo_truncate | file::fo_create);
  if (rc != file::ok) {
    console_message(err, "Failed to open %s file: %s\n", what, target->error_text(rc).c_str());
    return false;
  }
  rc = target->set_size(length);
  if (rc != file::ok) {
    console_message(err, "Failed to expand %s file: %s\n", what, target->error_text(rc).c_str());
    (void)target->close();
    return false;
  }
  rc = length != 0 ? f->read(target->get_base(), length) : file::ok;
  if (rc != file::ok) {
    console_message(err, "Failed to read %s information from backup file: %s\n", what,
                    f->error_text(rc).c_str());
    (void)target->close();
    return false;
  }
  rc = target->flush();
  // The file is closed even when the flush failed, and the flush error is the one reported if both
  // fail.
  const int crc = target->close();
  if (rc != file::ok || crc != file::ok) {
    console_message(err, "Failed to expand %s file: %s\n", what,
                    target->error_text(rc != file::ok ? rc : crc).c_str());
    return false;
  }
  // The space map section follows the index in the stream, so it can be read only after exactly
  // `length` bytes were consumed above.
  return fmm_->restore(f);
}

}  // namespace tarvo
