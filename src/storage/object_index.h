// Object index file (".idx"): an array of 12-byte big-endian entries, entry number = opid,
// used in place through a mapped file. Entries 0 and 1 hold the storage-wide header.
// Not synchronised: the memory manager calls everything under its main mutex, and growing or
// closing also under its remap mutex (the view may move).
#pragma once

#include <cstddef>
#include <cstdint>

#include "protocol/class_descriptor_format.h"
#include "storage/external_blob.h"

namespace tarvo {

class mmap_file;

using opid_t = std::uint32_t;

// opid 0 and 1: header; 2..65535: class descriptors (opid = cpid); 65536: the storage root.
inline constexpr opid_t ROOT_OPID = 0x10000;
// Reserved position of an object of size 0 (it takes no space).
inline constexpr std::uint64_t empty_object_position = 0xEEEEEEEE;
// Positions are 48-bit; bit 0 of a stored position is the restored flag and bit 1 the
// unwritten flag (positions are multiples of 32, so the bits are free). The two reserved
// positions have bit 1 set: they never carry the unwritten flag.
inline constexpr std::uint64_t index_position_mask = (std::uint64_t{1} << 48) - 1;
inline constexpr std::uint64_t restored_flag = 1;
// Set by allocation, cleared by the first index entry that a commit or a replay records: the
// object's space still holds whatever an earlier object left there, so it reads as zeros.
inline constexpr std::uint64_t unwritten_flag = 2;

// The position field of a new allocation at `pos`: flagged unwritten when it takes space.
inline std::uint64_t unwritten(std::uint64_t pos, std::uint32_t size) {
  return size == 0 || pos == empty_object_position || pos == external_blob_position
             ? pos
             : pos | unwritten_flag;
}

// One index entry exactly as stored:
//   +0 u16 cpid (0 = free entry), +2 u16 position bits 32..47, +4 u32 position bits 0..31
//   (bit 0 = restored flag, bit 1 = unwritten flag), +8 u32 size.
// A free entry has cpid 0 and size 0; its word at +4 links to the next free opid (0 ends).
struct index_entry {
  std::uint8_t b[12];

  cpid_t get_cpid() const { return static_cast<cpid_t>((b[0] << 8) | b[1]); }
  // Position with the flags masked off.
  std::uint64_t get_pos() const {
    const std::uint64_t pos = get_raw_pos() & ~restored_flag;
    return is_reserved(pos) ? pos : pos & ~unwritten_flag;
  }
  // The 48-bit position field including the flags.
  std::uint64_t get_raw_pos() const {
    return (std::uint64_t{get16(2)} << 32) | get32(4);
  }
  bool is_restored() const { return (get32(4) & restored_flag) != 0; }
  bool is_unwritten() const {
    const std::uint64_t pos = get_raw_pos() & ~restored_flag;
    return !is_reserved(pos) && (pos & unwritten_flag) != 0;
  }
  std::uint32_t get_size() const { return get32(8); }
  bool is_free() const { return get_cpid() == 0; }
  // Link word of a free entry (also the free-list head in entry 0).
  opid_t get_next() const { return get32(4); }

  void set_cpid(cpid_t cpid) { put16(0, cpid); }
  void set_raw_pos(std::uint64_t pos) {
    put16(2, static_cast<std::uint16_t>(pos >> 32));
    put32(4, static_cast<std::uint32_t>(pos));
  }
  void set_size(std::uint32_t size) { put32(8, size); }
  void set_next(opid_t next) { put32(4, next); }
  void set(cpid_t cpid, std::uint64_t raw_pos, std::uint32_t size) {
    set_cpid(cpid);
    set_raw_pos(raw_pos);
    set_size(size);
  }
  // A free entry whose link is `next`.
  void set_free(opid_t next) {
    set(0, 0, 0);
    set_next(next);
  }
  bool same(cpid_t cpid, std::uint64_t raw_pos, std::uint32_t size) const {
    return get_cpid() == cpid && get_raw_pos() == raw_pos && get_size() == size;
  }

 private:
  static bool is_reserved(std::uint64_t pos) {
    return pos == empty_object_position || pos == external_blob_position;
  }
  std::uint16_t get16(int o) const { return static_cast<std::uint16_t>((b[o] << 8) | b[o + 1]); }
  std::uint32_t get32(int o) const {
    return (std::uint32_t{b[o]} << 24) | (std::uint32_t{b[o + 1]} << 16) |
           (std::uint32_t{b[o + 2]} << 8) | std::uint32_t{b[o + 3]};
  }
  void put16(int o, std::uint16_t v) {
    b[o] = static_cast<std::uint8_t>(v >> 8);
    b[o + 1] = static_cast<std::uint8_t>(v);
  }
  void put32(int o, std::uint32_t v) {
    b[o] = static_cast<std::uint8_t>(v >> 24);
    b[o + 1] = static_cast<std::uint8_t>(v >> 16);
    b[o + 2] = static_cast<std::uint8_t>(v >> 8);
    b[o + 3] = static_cast<std::uint8_t>(v);
  }
};
static_assert(sizeof(index_entry) == 12, "index entries are 12 bytes");

// The mapped index file and its header fields:
//   entry 0: cpid field = max_cpid, word at +4 = free-list head, size field = max_opid;
//   entry 1: position field (48 bits) = total used space in bytes.
class object_index {
 public:
  static constexpr std::size_t entry_size = 12;
  // An index smaller than this is extended to new_index_size at open.
  static constexpr std::uint64_t min_index_size = 786445;
  static constexpr std::uint64_t new_index_size = 3145728;

  // `f`: the ".idx" mapped file, not owned, unopened.
  explicit object_index(mmap_file* f) : file_(f) {}

  // Opens (creating when missing) the file and maps it, extending a short index. On failure
  // returns the file's error code and `what` names the step: "Failed to open index file:
  // %s\n", "Failed to get index size: %s\n" or "Failed to extend index file: %s\n".
  [[nodiscard]] int open(const char** what);
  // Writes the view back; returns the file's result code.
  [[nodiscard]] int flush();
  // Unmaps and closes; returns the file's result code.
  [[nodiscard]] int close();
  // Grows the view so that `opid` lies inside it, preferring twice the present size.
  // Returns the file's result code; on success begin()/end() may have moved.
  [[nodiscard]] int grow(opid_t opid);
  // Shortens the file and the view to `n_entries` entries (fewer than it has). Returns the
  // file's result code; on success begin()/end() may have moved.
  [[nodiscard]] int shrink(std::uint64_t n_entries);

  bool is_open() const { return begin_ != nullptr; }
  index_entry* begin() const { return begin_; }
  index_entry* end() const { return begin_ + n_entries_; }
  // Number of whole entries in the view (last_opid); never above 2^32.
  std::uint64_t size() const { return n_entries_; }
  bool contains(std::uint64_t opid) const { return opid < n_entries_; }
  index_entry& operator[](opid_t opid) const { return begin_[opid]; }
  mmap_file* get_file() const { return file_; }

  cpid_t get_max_cpid() const { return begin_[0].get_cpid(); }
  opid_t get_free_head() const { return begin_[0].get_next(); }
  opid_t get_max_opid() const { return begin_[0].get_size(); }
  std::uint64_t get_used_space() const { return begin_[1].get_raw_pos(); }
  void set_max_cpid(cpid_t v) { begin_[0].set_cpid(v); }
  void set_free_head(opid_t v) { begin_[0].set_next(v); }
  void set_max_opid(opid_t v) { begin_[0].set_size(v); }
  void set_used_space(std::uint64_t v) { begin_[1].set_raw_pos(v & index_position_mask); }

 private:
  void refresh();
  // Resizes the file (at least `need` bytes, `want` if it can) and maps the entries again.
  [[nodiscard]] int resize(std::uint64_t need, std::uint64_t want);

  mmap_file* file_;
  index_entry* begin_ = nullptr;
  std::uint64_t n_entries_ = 0;
};

}  // namespace tarvo
