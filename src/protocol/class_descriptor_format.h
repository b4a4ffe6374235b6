// Stored class descriptor: the big-endian byte form in which a class layout is kept in a
// storage (the body of object opid = cpid) and sent on the wire, and its host-order image.
// A dbs_class_descriptor is a plain value: not synchronised, one thread at a time per object.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tarvo {

using cpid_t = std::uint16_t;

// cpid 0 marks a free index entry; 1 is the built-in raw class (no references).
inline constexpr cpid_t RAW_CPID = 1;
inline constexpr cpid_t MIN_CPID = 2;
inline constexpr cpid_t MAX_CPID = 65535;

// Field types as stored in a field entry.
enum field_type : std::uint16_t {
  fld_structure = 0,
  fld_reference = 1,
  fld_signed_integer = 2,
  fld_unsigned_integer = 3,
  fld_real = 4,
  fld_string = 5,
  fld_raw_binary = 6,
};
inline constexpr std::uint16_t fld_last_type = fld_raw_binary;

// Byte layout of the stored form (all integers big-endian):
//   header, six u32: fixed size, varying element size, fixed refs, varying refs,
//                    number of field entries n, names area size
//   n entries of 16 bytes at 24 + 16*i:
//     +0 u16 type, +2 u16 name offset (from byte 24), +4 u32 item size,
//     +8 u32 number of items (0 = varying component), +12 u32 next entry at this level (0 ends)
//   names area at 24 + 16*n: class name, then every field name, each NUL-terminated.
inline constexpr std::size_t descriptor_header_size = 24;
inline constexpr std::size_t descriptor_field_size = 16;
inline constexpr std::size_t reference_size = 6;  // u16 sid + u32 opid

// Why a stored descriptor was refused. Values are stable; never renumber.
enum class descriptor_status : int {
  ok = 0,
  too_short = 1,             // fewer than 24 bytes
  size_mismatch = 2,         // 24 + 16*n + names size differs from the byte count
  bad_field_type = 3,        // a type above fld_raw_binary
  bad_name_offset = 4,       // a name offset outside the names area
  unterminated_names = 5,    // empty names area, or its last byte is not NUL
  bad_next_index = 6,        // a next index that does not point forward inside the entries
  bad_reference_count = 7,   // more references than bytes (6 each) in the fixed/varying part
  name_area_too_large = 8,   // rebuilt names would need a name offset above 65535
  no_such_field = 9,         // field index out of range (renaming)
};

// Text for a status, e.g. "descriptor names area is not terminated".
const char* descriptor_status_text(descriptor_status s);

// One field entry in host byte order.
struct dbs_field_entry {
  std::uint16_t type = 0;
  std::uint16_t name_offset = 0;  // counted from the start of the entries (byte 24)
  std::uint32_t size = 0;         // stored size of one item
  std::uint32_t n_items = 0;      // 1 for a plain field, 0 for the varying component
  std::uint32_t next = 0;         // index of the next entry at the same level, 0 ends the level

  bool operator==(const dbs_field_entry&) const = default;
};

// Host-order image of a stored class descriptor. Header words and entry numbers are in host
// order; the names area is kept byte for byte. Two descriptors are equal exactly when their
// stored forms are equal.
class dbs_class_descriptor {
 public:
  std::uint32_t fixed_size = 0;      // stored size of the fixed part (6 bytes per reference)
  std::uint32_t varying_size = 0;    // stored size of one varying element, 0 without one
  std::uint32_t n_fixed_refs = 0;    // references in the fixed part
  std::uint32_t n_varying_refs = 0;  // references in one varying element
  std::vector<dbs_field_entry> fields;
  std::vector<char> names;           // names area: class name first, each name NUL-terminated

  // Parses a stored (big-endian) descriptor of exactly `size` bytes into *out, checking every
  // count, offset and index against the bytes. On any status but ok, *out is unchanged.
  [[nodiscard]] static descriptor_status unpack(const void* data, std::size_t size,
                                                dbs_class_descriptor* out);

  // Checks a host-order descriptor with the same rules as unpack.
  [[nodiscard]] descriptor_status validate() const;

  // Writes the stored form: total_size() bytes at out. REQUIRES: validate() == ok.
  void pack(void* out) const;
  std::vector<std::uint8_t> pack() const;

  // 24 + 16*n + names size.
  std::uint64_t total_size() const;

  // The class name (start of the names area). REQUIRES: a validated descriptor.
  const char* name() const { return names.data(); }
  // Name of field entry i. REQUIRES: validated, i < fields.size().
  const char* field_name(std::size_t i) const;

  // References held by an object of this class with `object_size` bytes: the fixed ones plus
  // those of every whole varying element. Never more than fit in the object (object_size / 6),
  // so a short or malformed object cannot make a reader run past its end.
  std::uint32_t number_of_references(std::uint32_t object_size) const;

  // Replaces the names area by the class name followed by the given field names (one per
  // entry, in entry order) and recomputes every name offset. Fails with name_area_too_large
  // when an offset would not fit in 16 bits; the descriptor is then unchanged.
  [[nodiscard]] descriptor_status set_names(const std::string& class_name,
                                            const std::vector<std::string>& field_names);

  // The same descriptor with another class name / with field i renamed.
  [[nodiscard]] descriptor_status rename_class(const std::string& new_name);
  [[nodiscard]] descriptor_status rename_field(std::size_t i, const std::string& new_name);

  // Finds the entry named by a dotted path ("a.b"): the first part among the top-level
  // entries, each further part among the components of the structure found before it.
  // Returns the entry index, or -1 when some part is missing. REQUIRES: validated.
  long find_component(const std::string& path) const;

  bool operator==(const dbs_class_descriptor&) const = default;
};

// ELF hash of a NUL-terminated name (bytes taken as unsigned).
std::uint32_t elf_hash(const char* name);

}  // namespace tarvo
