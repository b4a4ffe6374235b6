// bitmap_file_memory_manager: the space map as one bit per 32-byte quantum of the data file,
// kept in a mapped ".map" file and searched a byte at a time with four lookup tables; next-fit
// cursors for normal, page-aligned and BLOB allocations, growth by doubling within the size
// limit. Not thread-safe: callers hold the memory manager's main mutex; remap, flush and
// close also take the map's own mutex.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "storage/file_memory_manager.h"

namespace tarvo {

class mmap_file;

// Counters shown by dump.
struct space_map_statistics {
  uint64_t clustered_objects = 0;
  uint64_t cluster_faults = 0;      // clustering requests that found no room in the page
  uint64_t total_clustered = 0;     // bytes, rounded to quanta
  uint64_t total_aligned = 0;       // bytes, rounded to quanta
  uint64_t total_aligned_pages = 0; // bytes, rounded to pages
};

class bitmap_file_memory_manager : public file_memory_manager {
 public:
  // Byte tables over a map byte b (bit 0 = lowest quantum).
  static uint8_t low_free(uint8_t b);        // zero bits starting at bit 0
  static uint8_t high_free(uint8_t b);       // zero bits ending at bit 7
  static uint8_t max_run(uint8_t b);         // longest run of zero bits
  static uint8_t max_run_offset(uint8_t b);  // first bit of the first longest run (0 for 255)

  // `map_file`: the ".map" mapped file, not owned, unopened. Sizes in bytes.
  bitmap_file_memory_manager(mmap_file* map_file, uint64_t max_data_file_size = 0,
                             uint64_t extension_quantum = 0, uint64_t blob_size = 0,
                             uint64_t blob_offset = 0);
  ~bitmap_file_memory_manager() override;

  bitmap_file_memory_manager(const bitmap_file_memory_manager&) = delete;
  bitmap_file_memory_manager& operator=(const bitmap_file_memory_manager&) = delete;

  [[nodiscard]] bool alloc(uint64_t size, uint64_t& pos, int flags) override;
  bool out_of_disk() const override { return map_failed_; }
  [[nodiscard]] bool realloc(uint64_t new_size, uint64_t& pos, uint64_t old_size) override;
  bool free(uint64_t pos, uint64_t size) override;
  void rewind_cursor() override;
  [[nodiscard]] bool mark_allocated(uint64_t size, uint64_t pos) override;
  void clear() override;
  [[nodiscard]] bool init(uint64_t used_size) override;
  int check_location(uint64_t pos, uint64_t size) override;
  void flush() override;
  void dump(std::string& out) override;
  [[nodiscard]] bool backup(file* f) override;
  void stop_backup() override;
  [[nodiscard]] bool restore(file* f) override;
  uint64_t get_used_extent() override;
  unsigned get_allocation_quantum() override;
  void set_max_data_file_size(uint64_t bytes) override;
  void set_extension_quantum(uint64_t bytes) override;
  void set_blob_size(uint64_t bytes) override;
  void set_blob_offset(uint64_t bytes) override;
  [[nodiscard]] bool open(unsigned page_bits) override;
  void close() override;

  // Inspection, for dump, tests and the repair tools.
  space_map_statistics get_statistics() const { return stats_; }
  uint64_t get_map_size() const { return uint64_t(end_ - beg_); }  // bitmap bytes
  uint64_t get_low_watermark() const { return low_watermark_; }
  uint64_t get_normal_cursor() const { return normal_cursor_; }    // map bytes
  uint64_t get_aligned_cursor() const { return aligned_cursor_; }  // map bytes
  uint64_t get_blob_cursor() const { return blob_cursor_; }        // map bytes, in the area
  const uint8_t* get_bitmap() const { return beg_; }

 private:
  enum class kind { normal, aligned, blob };

  bool find_hole(uint64_t n, uint64_t from, uint64_t to, uint64_t& pos);
  bool find_aligned_hole(uint64_t n, uint64_t from, uint64_t to, uint64_t& pos);
  bool extend(uint64_t n, uint64_t size, uint64_t& pos, kind k);
  void update_cursors(uint64_t size, uint64_t pos, kind k);
  void advance_low_watermark(uint64_t limit);
  void set_bits(uint64_t first_quantum, uint64_t count);
  void clear_bits(uint64_t first_quantum, uint64_t count);
  // Marks `count` quanta from `first_quantum` used; returns their data-file position.
  uint64_t claim(uint64_t first_quantum, uint64_t count);
  bool resize_map(uint64_t need, uint64_t want);
  void refresh_mapping();
  uint64_t search_end() const;
  uint64_t page_map_bytes() const { return uint64_t(1) << (page_bits_ - 8); }

  mmap_file* file_;
  bool map_failed_ = false;  // the last growth of the map failed on disk
  uint8_t* beg_ = nullptr;  // mapped bitmap
  uint8_t* end_ = nullptr;  // beg_ + size rounded down to a multiple of 8
  uint64_t low_watermark_ = 0;  // data-file bytes below which every quantum is allocated
  std::mutex mutex_;            // held while the map is remapped, flushed or closed
  uint64_t max_data_file_size_;
  uint64_t blob_size_;
  uint64_t blob_start_;  // map bytes before the BLOB area
  uint64_t extension_quantum_;
  uint64_t blob_cursor_ = 0;     // map bytes, relative to blob_start_
  uint64_t normal_cursor_ = 0;   // map bytes
  uint64_t aligned_cursor_ = 0;  // map bytes
  unsigned page_bits_ = 12;
  uint64_t blob_allocated_ = 0;     // bytes since the last rewind
  uint64_t non_blob_allocated_ = 0;
  space_map_statistics stats_;
  bool opened_ = false;
};

}  // namespace tarvo
