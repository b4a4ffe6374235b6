// file_memory_manager: the abstract space map that decides where object bodies live in the
// data file. Not thread-safe by itself: the memory manager calls every operation under its
// main mutex (implementations add their own lock only around remapping, flushing, closing).
#pragma once

#include <cstdint>
#include <string>

#include "storage/data_file_position.h"

namespace tarvo {

class file;

class file_memory_manager {
 public:
  // Every position handed out is a multiple of this many bytes.
  static constexpr unsigned allocation_quantum = 32;

  // Flags of alloc.
  enum alloc_flags : int {
    aligned = 1,    // start on a page boundary
    clustered = 2,  // place in the page of the object at the `pos` given as input
  };

  // Finds and marks ceil(size / 32) quanta; sets `pos` to the position. `pos` is read only
  // for clustering. Returns false when there is no room within the data-file size limit
  // (a normal outcome: the caller waits for the collector) or when `size` cannot be placed
  // below the largest data-file position.
  [[nodiscard]] virtual bool alloc(uint64_t size, uint64_t& pos, int flags) = 0;

  // Whether the last alloc failed because the map could not grow on disk (a full disk):
  // waiting for the collector does not help then.
  virtual bool out_of_disk() const { return false; }

  // True at once when new_size still fits in the quanta of old_size (the object stays);
  // otherwise alloc(new_size, pos, 0). The old space is not released here.
  [[nodiscard]] virtual bool realloc(uint64_t new_size, uint64_t& pos, uint64_t old_size) = 0;

  // Releases the quanta of (pos, size), keeping a partly used first quantum. Returns false,
  // changing nothing, when the range overflows or lies beyond the map.
  virtual bool free(uint64_t pos, uint64_t size) = 0;

  // Moves the normal cursor back to the low watermark (after every sweep).
  virtual void rewind_cursor() = 0;

  // Marks the quanta of (pos, size) allocated (recovery). Returns false, changing nothing,
  // when the range overflows or lies beyond the map.
  [[nodiscard]] virtual bool mark_allocated(uint64_t size, uint64_t pos) = 0;

  // Zeroes the whole bitmap and the low watermark.
  virtual void clear() = 0;

  // Marks everything below used_size allocated and everything above free (growing the map
  // when it does not reach used_size), moves the normal cursor to the end of the used part
  // and flushes. Returns false, changing nothing, when used_size is beyond the largest
  // data-file position.
  [[nodiscard]] virtual bool init(uint64_t used_size) = 0;

  // 1 when every quantum of (pos, size) is allocated, 0 when all are free, -1 when mixed
  // (also for a range that overflows or runs past the end of the map).
  virtual int check_location(uint64_t pos, uint64_t size) = 0;

  // Writes the map back to its file; failure is fatal.
  virtual void flush() = 0;

  // Appends the statistics and the hole histogram to `out`.
  virtual void dump(std::string& out) = 0;

  // Writes the map section of a backup (8-byte big-endian length, then the bitmap) to `f`.
  // Returns false, with a message, when a write fails.
  [[nodiscard]] virtual bool backup(file* f) = 0;
  virtual void stop_backup() = 0;
  // Rewrites the map file from a map section written by backup, read from `f`. A closed
  // map is opened for this and closed again; an open map stays open over the restored
  // bitmap (closed on failure). Returns false, with a message, on a failure or a length
  // beyond what a data file can need.
  [[nodiscard]] virtual bool restore(file* f) = 0;

  // Byte position just past the last non-zero 32-bit map word: a multiple of 1024, and 1024
  // when the map is empty.
  virtual uint64_t get_used_extent() = 0;
  virtual unsigned get_allocation_quantum() = 0;

  virtual void set_max_data_file_size(uint64_t bytes) = 0;  // 0 = unlimited
  virtual void set_extension_quantum(uint64_t bytes) = 0;   // 0 = off
  virtual void set_blob_size(uint64_t bytes) = 0;           // 0 = no BLOB area
  virtual void set_blob_offset(uint64_t bytes) = 0;         // kept rounded up to map bytes

  // Opens (creating when missing) the map file. `page_bits` is the page pool's
  // get_page_bits(); `server` is kept for messages and may be null. Returns false, with a
  // message, when the file cannot be opened or sized.
  [[nodiscard]] virtual bool open(unsigned page_bits) = 0;

  // Closes the map; failure is fatal.
  virtual void close() = 0;

  virtual ~file_memory_manager() = default;
};

}  // namespace tarvo
