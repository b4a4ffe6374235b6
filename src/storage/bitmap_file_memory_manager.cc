// bitmap_file_memory_manager: first-fit searches over the mapped bitmap a byte at a time,
// with next-fit cursors and growth by doubling. Not thread-safe: see the header.
#include "storage/bitmap_file_memory_manager.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

#include "storage/pool_manager.h"
#include "support/console.h"
#include "support/mmap_file.h"

namespace tarvo {

namespace {

// Built at compile time, so a search step costs table lookups instead of bit loops. For b = 0x16
// (bits 1, 2 and 4 set) low_free is 1, high_free is 3, max_run is 3 and max_run_offset is 5, the
// run being bits 5 to 7. For b = 0 the first three are 8 and the offset is 0.
struct byte_tables {
  std::array<uint8_t, 256> low_free, high_free, max_run, max_run_offset;
  constexpr byte_tables() : low_free(), high_free(), max_run(), max_run_offset() {
    for (int b = 0; b < 256; b++) {
      int lo = 0;
      while (lo < 8 && !(b & (1 << lo))) lo++;
      int hi = 0;
      while (hi < 8 && !(b & (0x80 >> hi))) hi++;
      int best = 0, best_at = 0, run = 0;
      for (int i = 0; i < 8; i++) {
        if (b & (1 << i)) {
          // The comparison is strict, so of two equally long runs the lower one keeps its place,
          // which makes the search first-fit inside a byte too.
          run = 0;
        } else if (++run > best) {
          best = run;
          best_at = i - run + 1;
        }
      }
      low_free[b] = uint8_t(lo);
      high_free[b] = uint8_t(hi);
      max_run[b] = uint8_t(best);
      max_run_offset[b] = uint8_t(best_at);
    }
  }
};

constexpr byte_tables tables;

// Map bytes that cover every data-file position below max_data_file_position.
constexpr uint64_t max_map_bytes = max_data_file_position / 256;

const char* const map_what = "memory mapping";

// Sets (used) or clears `count` bits of the map from bit `q` on: the partial bytes bit by
// bit, the whole bytes between them at once.
void fill_bits(uint8_t* map, uint64_t q, uint64_t count, bool used) {
  // Handles one quantum and moves q and count along, so the two loops around the memset share
  // their position with it.
  const auto mark = [&] {
    const uint8_t bit = uint8_t(1 << (q & 7));
    map[q >> 3] = used ? uint8_t(map[q >> 3] | bit) : uint8_t(map[q >> 3] & ~bit);
    q++;
    count--;
  };
  while (count > 0 && (q & 7) != 0) mark();
  // q is on a byte boundary here, or count is already 0. With q = 5 and count = 14, three single
  // bits finish byte 0, the memset fills byte 1, and bits 0 to 2 of byte 2 are left for the last
  // loop.
  if (count >= 8) {
    std::memset(map + (q >> 3), used ? 0xFF : 0, count >> 3);
    q += count & ~uint64_t(7);
    count &= 7;
  }
  while (count > 0) mark();
}

}  // namespace

uint8_t bitmap_file_memory_manager::low_free(uint8_t b) { return tables.low_free[b]; }
uint8_t bitmap_file_memory_manager::high_free(uint8_t b) { return tables.high_free[b]; }
uint8_t bitmap_file_memory_manager::max_run(uint8_t b) { return tables.max_run[b]; }
uint8_t bitmap_file_memory_manager::max_run_offset(uint8_t b) {
  return tables.max_run_offset[b];
}

// The BLOB area starts on a whole map byte, that is 256 bytes of data file, so the offset is
// rounded up: 1000 gives map byte 4, data position 1024. set_blob_offset repeats the same formula,
// and the two must stay in step.
bitmap_file_memory_manager::bitmap_file_memory_manager(mmap_file* map_file,
                                                       uint64_t max_data_file_size,
                                                       uint64_t extension_quantum,
                                                       uint64_t blob_size, uint64_t blob_offset)
    : file_(map_file),
      max_data_file_size_(max_data_file_size),
      blob_size_(blob_size),
      blob_start_(std::min(blob_offset, max_data_file_position) / 256 +
                  (blob_offset % 256 != 0 ? 1 : 0)),
      extension_quantum_(extension_quantum) {}

bitmap_file_memory_manager::~bitmap_file_memory_manager() = default;

// Must follow whatever may move or drop the mapping, since beg_ and end_ are raw pointers into it.
// With no mapping both become null, get_map_size returns 0, and the bounds checks and searches see
// an empty map.
void bitmap_file_memory_manager::refresh_mapping() {
  if (file_->get_base() == nullptr) {
    beg_ = end_ = nullptr;
    return;
  }
  beg_ = reinterpret_cast<uint8_t*>(file_->get_base());
  end_ = beg_ + (file_->get_mapped_size() & ~uint64_t(7));
}

// A map byte covers 8 quanta of 32 bytes, hence the division by 256. A size limit of 0 means no
// limit. Otherwise the division rounds down, so a map byte that the limit cuts through is not
// searched.
uint64_t bitmap_file_memory_manager::search_end() const {
  uint64_t end = get_map_size();
  if (max_data_file_size_ != 0 && max_data_file_size_ / 256 < end) end = max_data_file_size_ / 256;
  return end;
}

void bitmap_file_memory_manager::set_bits(uint64_t q, uint64_t count) {
  fill_bits(beg_, q, count, true);
}

void bitmap_file_memory_manager::clear_bits(uint64_t q, uint64_t count) {
  fill_bits(beg_, q, count, false);
}

// The caller has already found these quanta free; nothing is checked here.
uint64_t bitmap_file_memory_manager::claim(uint64_t q, uint64_t count) {
  set_bits(q, count);
  return q * 32;
}

// Looks for n free quanta in map bytes [from, to) and claims the first fit. With n = 10 and bytes
// 0x0F, 0x00, the first byte leaves a hole of 4, the second makes it 12, and the claim starts at
// quantum 8 * 1 - 4 = 4. Free quanta before `from` are not counted. On failure pos is left as it
// was.
bool bitmap_file_memory_manager::find_hole(uint64_t n, uint64_t from, uint64_t to,
                                           uint64_t& pos) {
  uint64_t hole = 0;  // free quanta that end just before byte i
  for (uint64_t i = from; i < to; i++) {
    uint8_t b = beg_[i];
    // The hole carried in from earlier bytes is tried before a run inside this byte because it
    // lies lower in the file.
    if (hole + low_free(b) >= n) {
      pos = claim(8 * i - hole, n);
      return true;
    }
    if (max_run(b) >= n) {
      pos = claim(8 * i + max_run_offset(b), n);
      return true;
    }
    // A byte with a used bit cuts the hole, so just its free high bits carry over; an entirely
    // free byte lengthens it.
    hole = b == 0 ? hole + 8 : high_free(b);
  }
  return false;
}

// Like find_hole, but a hole counts only from a page boundary, so `from` must be a multiple of
// page_map_bytes or equal to `to`. The hole may run on over several pages.
bool bitmap_file_memory_manager::find_aligned_hole(uint64_t n, uint64_t from, uint64_t to,
                                                   uint64_t& pos) {
  uint64_t ppb = page_map_bytes();
  uint64_t hole = 0;  // free quanta from the page boundary where the hole started
  uint64_t i = from;
  while (i < to) {
    uint8_t b = beg_[i];
    if (hole + low_free(b) >= n) {
      pos = claim(8 * i - hole, n);
      return true;
    }
    if (b == 0) {
      hole += 8;
      i++;
    } else {
      // No aligned hole can start in the rest of this page, so the scan jumps to the next one:
      // with 16 map bytes per page, i = 18 goes to 32.
      hole = 0;
      i = (i / ppb + 1) * ppb;
    }
  }
  return false;
}

// Raises the watermark over map bytes that are completely used. It keeps the rule that nothing
// below low_watermark_ is free, which lets alloc skip that prefix.
void bitmap_file_memory_manager::advance_low_watermark(uint64_t limit) {
  uint64_t i = low_watermark_ / 256;
  uint64_t size = get_map_size();
  if (limit > size) limit = size;
  while (i < limit && beg_[i] == 0xFF) i++;
  // free can leave the watermark in the middle of a map byte. The scan starts from that byte's
  // beginning, so without this test it could move the watermark backwards.
  if (i * 256 > low_watermark_) low_watermark_ = i * 256;
}

// Sets where the next search of this kind begins. Once the bytes allocated since the last rewind
// reach extension_quantum_, the cursors return to the start so that freed holes are tried before
// the file grows further. BLOBs have their own counter; normal and aligned objects share one.
void bitmap_file_memory_manager::update_cursors(uint64_t size, uint64_t pos, kind k) {
  if (extension_quantum_ != 0) {
    uint64_t& counter = k == kind::blob ? blob_allocated_ : non_blob_allocated_;
    counter += size;
    if (counter >= extension_quantum_) {
      counter = 0;
      if (k == kind::blob) {
        blob_cursor_ = 0;
      } else {
        advance_low_watermark(get_map_size());
        normal_cursor_ = low_watermark_ / 256;
        aligned_cursor_ = 0;
      }
      return;
    }
  }
  // Rounded down, so a map byte that the allocation used partly is looked at again next time.
  uint64_t e = (pos + size) / 256;
  uint64_t ppb = page_map_bytes();
  if (k == kind::blob) {
    blob_cursor_ = e > blob_start_ ? e - blob_start_ : 0;
    return;
  }
  if (k == kind::aligned) {
    // Up to the next page boundary: with ppb = 16, e = 18 gives 32.
    aligned_cursor_ = (e + ppb - 1) / ppb * ppb;
  } else {
    normal_cursor_ = e;
  }
  // Keep ordinary objects out of the page the next aligned object wants.
  if (normal_cursor_ >= aligned_cursor_ && normal_cursor_ < aligned_cursor_ + ppb) {
    // With the aligned cursor at 32 and 16 map bytes per page, a normal cursor of 35 moves to 48.
    // The skipped space is not lost, as a later wrapped search can still reach it.
    normal_cursor_ = aligned_cursor_ + ppb;
  }
}

// Takes mutex_ itself, so the caller must not hold it. `want` is the size hoped for and `need` the
// least that will do; if the larger size fails, the smaller one is tried before giving up.
bool bitmap_file_memory_manager::resize_map(uint64_t need, uint64_t want) {
  std::lock_guard<std::mutex> guard(mutex_);
  int rc = file_->resize(need, std::max(need, want));
  if (rc != file::ok && want > need) rc = file_->resize(need, need);
  if (rc != file::ok) {
    // A full disk: the map keeps its size (when the old view survived) and the allocation
    // that needed more is refused.
    char text[256];
    file_->get_error_text(rc, text, sizeof text);
    console_message(trace_class::error | trace_class::time_stamp,
                    "Failed to reallocate memory map: %s\n", text);
    if (file_->get_base() == nullptr) {
      console_error("Memory map is lost: %s\n", text);
    }
    // Needed after a failure as well, because the old view may have moved or gone.
    refresh_mapping();
    // This is what out_of_disk reports; the next successful resize clears it.
    map_failed_ = true;
    return false;
  }
  refresh_mapping();
  map_failed_ = false;
  return true;
}

// Grows the map and places the object at the start of the new part. With old = 4096 and n = 100,
// need is 4109, rounded to 4112, and want is 8192. Under a size limit of 1572864 bytes want drops
// to 6144. Returns false without touching the map when need is over a limit.
bool bitmap_file_memory_manager::extend(uint64_t n, uint64_t size, uint64_t& pos, kind k) {
  uint64_t old = get_map_size();
  uint64_t need = old + (n + 7) / 8;
  uint64_t want = 2 * old;
  if (need > max_map_bytes) return false;
  if (max_data_file_size_ != 0) {
    if (need * 256 > max_data_file_size_) return false;
    if (want > need && 2 * old * 256 > max_data_file_size_) want = max_data_file_size_ / 256;
  }
  // refresh_mapping drops an incomplete group of 8 map bytes, so a size that is not a multiple of
  // 8 could leave the new quanta outside the usable map.
  need = (need + 7) & ~uint64_t(7);
  if (!resize_map(need, want)) return false;
  // Free quanta at the very end of the old map stay free.
  set_bits(8 * old, n);
  pos = old * 256;
  update_cursors(size, pos, k);
  return true;
}

// Tries the BLOB area, then the clustering page, then aligned or normal space, and grows the map
// when the chosen search fails. Sizes round up to quanta: 33 bytes take 2. With `clustered`, pos
// is also an input, the position of the object to be near.
bool bitmap_file_memory_manager::alloc(uint64_t size, uint64_t& pos, int flags) {
  if (!opened_ || size > max_data_file_position) return false;
  uint64_t n = (size + 31) / 32;
  uint64_t end = search_end();

  // A large enough object goes to the BLOB area whatever the flags say. A blob_size_ of 0 turns
  // this off, and if the area starts beyond the searchable map the object is placed as an ordinary
  // one.
  if (blob_size_ != 0 && size >= blob_size_ && blob_start_ < end) {
    uint64_t cur = std::min(blob_start_ + blob_cursor_, end);
    // The search runs from the cursor to the end, then from the start of the area to the cursor.
    // Wrapping round counts as a rewind, so the comma expression resets the counter before the
    // second search.
    if (find_hole(n, cur, end, pos) || (blob_allocated_ = 0, find_hole(n, blob_start_, cur, pos))) {
      update_cursors(size, pos, kind::blob);
      return true;
    }
    return extend(n, size, pos, kind::blob);
  }

  if (flags & clustered) {
    uint64_t ppb = page_map_bytes();
    // First map byte of the page holding pos. With 4096-byte pages, pos = 70000 is in page 17, so
    // map bytes 272 to 287 are searched. A hit leaves the cursors alone, and a miss falls through
    // to the aligned or normal search.
    uint64_t page = (pos >> page_bits_) * ppb;
    if (pos < max_data_file_position && page < end &&
        find_hole(n, page, std::min(page + ppb, end), pos)) {
      non_blob_allocated_ += size;
      stats_.clustered_objects++;
      stats_.total_clustered += n * 32;
      return true;
    }
    stats_.cluster_faults++;
  }

  if (flags & aligned) {
    uint64_t page_size = uint64_t(1) << page_bits_;
    stats_.total_aligned += n * 32;
    stats_.total_aligned_pages += (size + page_size - 1) / page_size * page_size;
    uint64_t cur = std::min(aligned_cursor_, end);
    if (find_aligned_hole(n, cur, end, pos) ||
        (non_blob_allocated_ = 0, find_aligned_hole(n, 0, cur, pos))) {
      update_cursors(size, pos, kind::aligned);
      return true;
    }
    return extend(n, size, pos, kind::aligned);
  }

  uint64_t cur = std::min(normal_cursor_, end);
  if (find_hole(n, cur, end, pos)) {
    update_cursors(size, pos, kind::normal);
    return true;
  }
  non_blob_allocated_ = 0;
  // Everything from cur on has just failed, so the second search covers the part before it, with
  // the fully used prefix skipped. The watermark may lie beyond cur, hence the min below.
  advance_low_watermark(cur);
  if (find_hole(n, std::min(low_watermark_ / 256, cur), cur, pos)) {
    update_cursors(size, pos, kind::normal);
    return true;
  }
  return extend(n, size, pos, kind::normal);
}

// Stays in place while the quantum count does not grow: 33 to 64 bytes is 2 quanta both times.
// Shrinking clears no bits. When new space is taken, pos changes but the old quanta remain marked,
// and copying and freeing are left to the caller.
bool bitmap_file_memory_manager::realloc(uint64_t new_size, uint64_t& pos, uint64_t old_size) {
  if ((new_size + 31) / 32 <= (old_size + 31) / 32) return true;
  return alloc(new_size, pos, 0);
}

bool bitmap_file_memory_manager::free(uint64_t pos, uint64_t size) {
  // A start inside a quantum is rounded up, because that quantum still holds the bytes before pos.
  // For pos = 40 and size = 100, skip is 24, and the 3 quanta from position 64 are cleared. A
  // range that ends within the skipped part frees nothing and still succeeds.
  uint64_t skip = (32 - pos % 32) % 32;
  if (skip >= size) return true;
  if (pos >= max_data_file_position || size > max_data_file_position - pos) return false;
  uint64_t start = pos + skip;
  uint64_t count = (size - skip + 31) / 32;
  if (start / 32 + count > 8 * get_map_size()) return false;
  // Without this the wrapped search in alloc would start above the new hole and miss it.
  if (start < low_watermark_) low_watermark_ = start;
  clear_bits(start / 32, count);
  return true;
}

void bitmap_file_memory_manager::rewind_cursor() { normal_cursor_ = low_watermark_ / 256; }

// Does not grow the map: a range beyond its end is refused before a bit is touched.
bool bitmap_file_memory_manager::mark_allocated(uint64_t size, uint64_t pos) {
  if (size == 0) return true;
  if (pos >= max_data_file_position || size > max_data_file_position - pos) return false;
  uint64_t count = (size + 31) / 32;
  if (pos / 32 + count > 8 * get_map_size()) return false;
  set_bits(pos / 32, count);
  return true;
}

// The cursors stay where they are, which does no harm because the searches wrap round.
void bitmap_file_memory_manager::clear() {
  if (beg_ != nullptr) std::memset(beg_, 0, get_map_size());
  low_watermark_ = 0;
}

// Makes the first used_size bytes allocated and the rest free. For 10000 bytes that is 313 quanta,
// which need 40 map bytes.
bool bitmap_file_memory_manager::init(uint64_t used_size) {
  if (!opened_ || used_size > max_data_file_position) return false;
  uint64_t quanta = (used_size + 31) / 32;
  uint64_t need = ((quanta + 7) / 8 + 7) & ~uint64_t(7);
  if (need > get_map_size()) resize_map(need, need);
  clear();
  set_bits(0, quanta);
  // The cursor rounds up and the watermark down: 313 quanta give cursor 40 but watermark 9984 (39
  // full map bytes), since the last map byte still has free quanta.
  normal_cursor_ = (quanta + 7) / 8;
  low_watermark_ = quanta / 8 * 256;
  flush();
  return true;
}

// Returns 1 when the whole range is allocated, 0 when it is all free, and -1 when it is mixed or
// outside the map. Partly covered quanta count at both ends: pos = 40 with size = 60 checks quanta
// 1 to 3.
int bitmap_file_memory_manager::check_location(uint64_t pos, uint64_t size) {
  if (pos >= max_data_file_position || size > max_data_file_position - pos) return -1;
  uint64_t first = pos / 32;
  uint64_t last = (pos + size + 31) / 32;  // one past the last covered quantum
  if (last > 8 * get_map_size()) return -1;
  bool any_set = false, any_clear = false;
  for (uint64_t q = first; q < last; q++) {
    if ((q & 7) == 0 && q + 8 <= last) {
      uint8_t b = beg_[q >> 3];
      any_set |= b != 0;
      any_clear |= b != 0xFF;
      // Together with the loop's own increment this steps over the whole byte just tested.
      q += 7;
    } else if (beg_[q >> 3] & (1 << (q & 7))) {
      any_set = true;
    } else {
      any_clear = true;
    }
    if (any_set && any_clear) return -1;
  }
  return any_clear ? 0 : 1;
}

// Locks mutex_, which is not recursive, so it must not be called with that mutex held. A failed
// sync is reported on the console but not returned.
void bitmap_file_memory_manager::flush() {
  std::lock_guard<std::mutex> guard(mutex_);
  if (!opened_) return;
  int rc = file_->flush();
  if (rc != file::ok) {
    char text[256];
    file_->get_error_text(rc, text, sizeof text);
    console_error("Failed to sync mmaped file: %s\n", text);
  }
}

void bitmap_file_memory_manager::dump(std::string& out) {
  uint64_t size = get_map_size();
  // The free tail of the map is cut off, so space after the last used map byte does not show up as
  // a huge hole.
  uint64_t walked = size;
  while (walked > 0 && beg_[walked - 1] == 0) walked--;
  uint64_t free_quanta = 0, max_hole = 0, holes = 0, hole = 0;
  uint64_t histogram[64] = {};
  // Closes the current hole and files it by the power of two of its quanta: 5 quanta go to bucket
  // 2, printed as 128 to 255 bytes. The test for 0 is also required because __builtin_clzll is
  // undefined for 0.
  auto end_hole = [&]() {
    if (hole == 0) return;
    holes++;
    free_quanta += hole;
    max_hole = std::max(max_hole, hole);
    int i = 63 - __builtin_clzll(hole);
    histogram[i]++;
    hole = 0;
  };
  for (uint64_t i = 0; i < walked; i++) {
    uint8_t b = beg_[i];
    if (b == 0) {
      hole += 8;
    } else if (b == 0xFF) {
      end_hole();
    } else {
      for (int bit = 0; bit < 8; bit++) {
        if (b & (1 << bit)) {
          end_hole();
        } else {
          hole++;
        }
      }
    }
  }
  end_hole();
  uint64_t allocated = walked * 256;
  char line[512];
  std::snprintf(line, sizeof line,
                "Memory map size: %ld, allocated memory %llu, used memory %llu, max hole size "
                "%llu, average hole size %llu, number of holes %u\n"
                "Clustered objects: %ld, cluster faults: %ld, total clustered: %ld, total "
                "aligned objects %ld, total aligned pages %ld\n",
                long(size), (unsigned long long)allocated,
                (unsigned long long)(allocated - 32 * free_quanta),
                (unsigned long long)(32 * max_hole),
                (unsigned long long)(holes != 0 ? 32 * free_quanta / holes : 0), unsigned(holes),
                long(stats_.clustered_objects), long(stats_.cluster_faults),
                long(stats_.total_clustered), long(stats_.total_aligned),
                long(stats_.total_aligned_pages));
  out += line;
  for (int i = 0; i < 64; i++) {
    if (histogram[i] == 0) continue;
    unsigned long long lo = 32ULL << i;
    // From i = 58 on the upper bound would need a shift past 64 bits, so the largest value stands
    // in.
    unsigned long long hi = i < 58 ? (32ULL << (i + 1)) - 1 : ~0ULL;
    std::snprintf(line, sizeof line, "Number of holes of size [%llu, %llu] = %d\n", lo, hi,
                  int(histogram[i]));
    out += line;
  }
}

// Writes the length as 8 bytes, most significant first, then the bitmap; restore reads the same
// layout. Holding mutex_ keeps the map from being remapped or closed during the write.
bool bitmap_file_memory_manager::backup(file* f) {
  std::lock_guard<std::mutex> guard(mutex_);
  uint64_t len = get_map_size();
  uint8_t head[8];
  for (int i = 0; i < 8; i++) head[i] = uint8_t(len >> (56 - 8 * i));
  int rc = f->write(head, 8);
  if (rc == file::ok && len != 0) rc = f->write(beg_, len);
  if (rc != file::ok) {
    char text[256];
    console_message(trace_class::error | trace_class::time_stamp,
                    "Failed to copy %s information to backup file: %s\n", map_what,
                    f->get_error_text(rc, text, sizeof text));
    return false;
  }
  return true;
}

void bitmap_file_memory_manager::stop_backup() {}

bool bitmap_file_memory_manager::restore(file* f) {
  char text[256];
  uint8_t b[4];
  int rc = f->read(b, 4);
  uint64_t len = uint64_t(b[0]) << 24 | uint64_t(b[1]) << 16 | uint64_t(b[2]) << 8 | b[3];
  if (rc == file::ok && len <= 1023) {
    // Current form: an 8-byte length whose first half is small; an older form had 4 bytes.
    rc = f->read(b, 4);
    len = len << 32 | uint64_t(b[0]) << 24 | uint64_t(b[1]) << 16 | uint64_t(b[2]) << 8 | b[3];
  }
  if (rc != file::ok) {
    console_message(trace_class::error, "Failed to read %s information from backup file: %s\n",
                    map_what, f->get_error_text(rc, text, sizeof text));
    return false;
  }
  // Checked before the map file is truncated, so a bad length leaves the current map intact.
  if (len > max_map_bytes) {
    console_message(trace_class::error, "Invalid %s section length %llu in backup file\n",
                    map_what, (unsigned long long)len);
    return false;
  }
  std::lock_guard<std::mutex> guard(mutex_);
  bool was_open = opened_;
  // Reopening with truncation ends the old view, so the pointers are dropped first. A failure from
  // here on leaves the manager closed, even if it was open before.
  opened_ = false;
  beg_ = end_ = nullptr;
  rc = file_->open(file::fa_readwrite, file::fo_truncate | file::fo_create);
  if (rc != file::ok) {
    console_message(trace_class::error, "Failed to open %s file: %s\n", map_what,
                    file_->get_error_text(rc, text, sizeof text));
    return false;
  }
  rc = file_->set_size(len);
  if (rc != file::ok) {
    console_message(trace_class::error, "Failed to expand %s file: %s\n", map_what,
                    file_->get_error_text(rc, text, sizeof text));
    (void)file_->close();
    return false;
  }
  // The bitmap is read straight into the mapping, which set_size has just made len bytes long.
  rc = len != 0 ? f->read(file_->get_base(), size_t(len)) : int(file::ok);
  if (rc != file::ok) {
    console_message(trace_class::error, "Failed to read %s information from backup file: %s\n",
                    map_what, f->get_error_text(rc, text, sizeof text));
  }
  if (was_open && rc == file::ok) {
    // Opened before: stay open over the restored bitmap, the cursors back at the start.
    refresh_mapping();
    // The old watermark says nothing about the restored bitmap; 0 holds for any content.
    low_watermark_ = 0;
    blob_cursor_ = normal_cursor_ = aligned_cursor_ = 0;
    return true;
  }
  // Reached when the manager was not open before or the read failed. In the first case the
  // restored bitmap stays in the file for a later open.
  int crc = file_->close();
  opened_ = false;
  beg_ = end_ = nullptr;
  return rc == file::ok && crc == file::ok;
}

// Scans back by 4 map bytes, each group covering 1024 bytes of data file, to the last one with a
// used quantum. If that quantum is in map byte 9, the third group, the result is 3072. An empty
// map gives 1024, not 0.
uint64_t bitmap_file_memory_manager::get_used_extent() {
  uint64_t words = get_map_size() / 4;
  while (words > 0) {
    const uint8_t* w = beg_ + 4 * (words - 1);
    if (w[0] | w[1] | w[2] | w[3]) break;
    words--;
  }
  return words == 0 ? 1024 : words * 1024;
}

unsigned bitmap_file_memory_manager::get_allocation_quantum() { return allocation_quantum; }

void bitmap_file_memory_manager::set_max_data_file_size(uint64_t b) { max_data_file_size_ = b; }
void bitmap_file_memory_manager::set_extension_quantum(uint64_t b) { extension_quantum_ = b; }
void bitmap_file_memory_manager::set_blob_size(uint64_t b) { blob_size_ = b; }
void bitmap_file_memory_manager::set_blob_offset(uint64_t b) {
  blob_start_ = std::min(b, max_data_file_position) / 256 + (b % 256 != 0 ? 1 : 0);
}

bool bitmap_file_memory_manager::open(unsigned page_bits) {
  // A page must fill at least one map byte (32-byte quanta, 8 to a byte), or the shift in
  // page_map_bytes would go negative.
  TARVO_ASSERT(page_bits >= 5 + 3);
  std::lock_guard<std::mutex> guard(mutex_);
  opened_ = false;
  int rc = file_->open(file::fa_readwrite, file::fo_create | file::fo_random);
  char text[256];
  if (rc != file::ok) {
    console_message(trace_class::error, "Failed to open map file: %s\n",
                    file_->get_error_text(rc, text, sizeof text));
    return false;
  }
  uint64_t size;
  rc = file_->get_size(size);
  if (rc != file::ok) {
    console_message(trace_class::error, "Failed to get file size: %s\n",
                    file_->get_error_text(rc, text, sizeof text));
    (void)file_->close();
    return false;
  }
  page_bits_ = page_bits;
  refresh_mapping();
  // Watermark and cursors are not stored in the file. Starting from 0 is correct for any bitmap;
  // the first searches just pass over more used bytes.
  low_watermark_ = 0;
  blob_cursor_ = normal_cursor_ = aligned_cursor_ = 0;
  blob_allocated_ = non_blob_allocated_ = 0;
  stats_ = space_map_statistics{};
  opened_ = true;
  return true;
}

void bitmap_file_memory_manager::close() {
  std::lock_guard<std::mutex> guard(mutex_);
  if (!opened_) return;
  int rc = file_->close();
  if (rc != file::ok) {
    char text[256];
    file_->get_error_text(rc, text, sizeof text);
    console_error("Failed to close mmaped file: %s\n", text);
  }
  // Done even if closing the file failed. The null pointers make the map size 0, so later range
  // checks refuse instead of touching the old view.
  opened_ = false;
  beg_ = end_ = nullptr;
}

}  // namespace tarvo
