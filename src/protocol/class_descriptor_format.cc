// Conversion of class descriptors between the stored big-endian form and the host image, with
// the checks that keep malformed bytes from a client or a damaged file out of the server.
// Stateless functions over values; safe from any thread on distinct objects.
#include "protocol/class_descriptor_format.h"

#include <cstring>

namespace tarvo {

namespace {

// The bytes are promoted to int before the shift, so the high byte is not lost: bytes 01 02 give
// 0x0102 = 258.
std::uint16_t get16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}
std::uint32_t get32(const std::uint8_t* p) {
  // Each byte is widened to an unsigned 32-bit value first; as a plain int, a top byte of 0x80 or
  // more shifted by 24 would reach the sign bit.
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}
void put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
void put32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

// The checks shared by unpack and validate. `entries_bytes` is 16 * number of entries.
descriptor_status check(const dbs_class_descriptor& d) {
  // A final NUL in the area is what lets name() and field_name() hand out plain C strings: a
  // string starting at any offset inside the area ends at that byte at the latest.
  if (d.names.empty() || d.names.back() != '\0') return descriptor_status::unterminated_names;
  // The products are taken in 64 bits because a 32-bit one could wrap and pass: 715827883
  // references * 6 is 4294967298, which would shrink to 2.
  if (std::uint64_t{d.n_fixed_refs} * reference_size > d.fixed_size ||
      std::uint64_t{d.n_varying_refs} * reference_size > d.varying_size) {
    return descriptor_status::bad_reference_count;
  }
  const std::uint64_t n = d.fields.size();
  // Name offsets count from the first entry, not from the names area, so the entries themselves
  // shift the valid range: with 2 entries and 10 name bytes, offsets 32 to 41 are accepted.
  const std::uint64_t names_begin = n * descriptor_field_size;
  const std::uint64_t names_end = names_begin + d.names.size();
  for (std::uint64_t i = 0; i < n; i++) {
    const dbs_field_entry& f = d.fields[i];
    if (f.type > fld_last_type) return descriptor_status::bad_field_type;
    if (f.name_offset < names_begin || f.name_offset >= names_end) {
      return descriptor_status::bad_name_offset;
    }
    // Entries of one level follow each other, so a next index always points forward; this
    // also guarantees that walking a level ends.
    if (f.next != 0 && (f.next <= i || f.next >= n)) return descriptor_status::bad_next_index;
  }
  return descriptor_status::ok;
}

}  // namespace

const char* descriptor_status_text(descriptor_status s) {
  switch (s) {
    case descriptor_status::ok: return "ok";
    case descriptor_status::too_short: return "descriptor shorter than its header";
    case descriptor_status::size_mismatch: return "descriptor size does not match its counts";
    case descriptor_status::bad_field_type: return "descriptor has an unknown field type";
    case descriptor_status::bad_name_offset:
      return "descriptor field name lies outside the names area";
    case descriptor_status::unterminated_names: return "descriptor names area is not terminated";
    case descriptor_status::bad_next_index:
      return "descriptor field entry links outside the entries";
    case descriptor_status::bad_reference_count:
      return "descriptor has more references than bytes";
    case descriptor_status::name_area_too_large: return "descriptor names area too large";
    case descriptor_status::no_such_field: return "no such field in descriptor";
  }
  // Reached only by a value outside the enumeration, since every enumerator returns above; the
  // result is therefore never null.
  return "unknown descriptor status";
}

descriptor_status dbs_class_descriptor::unpack(const void* data, std::size_t size,
                                               dbs_class_descriptor* out) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  if (size < descriptor_header_size) return descriptor_status::too_short;
  // Parsing fills a local descriptor that is moved to *out only after check() passes, which is how
  // a refused input leaves the caller's object untouched.
  dbs_class_descriptor d;
  d.fixed_size = get32(p);
  d.varying_size = get32(p + 4);
  d.n_fixed_refs = get32(p + 8);
  d.n_varying_refs = get32(p + 12);
  // Both counts are held in 64 bits so the sum below cannot wrap, even with n near 2^32 (16 * n
  // stays under 2^36).
  const std::uint64_t n = get32(p + 16);
  const std::uint64_t names_size = get32(p + 20);
  // Exact equality is tested before anything is allocated or read past the header. It ties n to
  // bytes really present, so the resize and the loop below stay within the input: n = 2 with 10
  // name bytes needs exactly 24 + 32 + 10 = 66.
  if (descriptor_header_size + n * descriptor_field_size + names_size != size) {
    return descriptor_status::size_mismatch;
  }
  d.fields.resize(n);
  const std::uint8_t* e = p + descriptor_header_size;
  for (auto& f : d.fields) {
    f.type = get16(e);
    f.name_offset = get16(e + 2);
    f.size = get32(e + 4);
    f.n_items = get32(e + 8);
    f.next = get32(e + 12);
    e += descriptor_field_size;
  }
  // After the loop e stands just past the last entry, which is where the names area begins.
  d.names.assign(reinterpret_cast<const char*>(e), reinterpret_cast<const char*>(e) + names_size);
  descriptor_status s = check(d);
  if (s == descriptor_status::ok) *out = std::move(d);
  return s;
}

descriptor_status dbs_class_descriptor::validate() const {
  // check() does not look at the overall size; this limit also makes the 32-bit casts of the two
  // counts in pack() lossless.
  if (total_size() > UINT32_MAX) return descriptor_status::size_mismatch;
  return check(*this);
}

std::uint64_t dbs_class_descriptor::total_size() const {
  return descriptor_header_size + std::uint64_t{fields.size()} * descriptor_field_size +
         names.size();
}

void dbs_class_descriptor::pack(void* out) const {
  auto* p = static_cast<std::uint8_t*>(out);
  put32(p, fixed_size);
  put32(p + 4, varying_size);
  put32(p + 8, n_fixed_refs);
  put32(p + 12, n_varying_refs);
  put32(p + 16, static_cast<std::uint32_t>(fields.size()));
  put32(p + 20, static_cast<std::uint32_t>(names.size()));
  std::uint8_t* e = p + descriptor_header_size;
  for (const auto& f : fields) {
    put16(e, f.type);
    put16(e + 2, f.name_offset);
    put32(e + 4, f.size);
    put32(e + 8, f.n_items);
    put32(e + 12, f.next);
    e += descriptor_field_size;
  }
  // An empty vector may return a null data(), which memcpy must not be given even for zero bytes.
  if (!names.empty()) std::memcpy(e, names.data(), names.size());
}

std::vector<std::uint8_t> dbs_class_descriptor::pack() const {
  std::vector<std::uint8_t> out(total_size());
  pack(out.data());
  return out;
}

const char* dbs_class_descriptor::field_name(std::size_t i) const {
  // Rebases the stored offset from the start of the entries to the start of names: with 2 entries,
  // offset 40 is names[8]. It depends on fields.size(), so adding or removing entries invalidates
  // every offset until set_names() runs.
  return names.data() + (fields[i].name_offset - fields.size() * descriptor_field_size);
}

std::uint32_t dbs_class_descriptor::number_of_references(std::uint32_t object_size) const {
  std::uint64_t n = n_fixed_refs;
  // The tests guard the next line: a zero varying_size would divide by zero, and an object shorter
  // than its fixed part would make the unsigned subtraction wrap.
  if (n_varying_refs != 0 && varying_size != 0 && object_size > fixed_size) {
    // The division drops a partial last element. With fixed_size 12, varying_size 8, 2 fixed and 1
    // varying reference, a 30-byte object has (30 - 12) / 8 = 2 elements, so n = 2 + 2 = 4, under
    // the cap of 30 / 6 = 5.
    n += std::uint64_t{(object_size - fixed_size) / varying_size} * n_varying_refs;
  }
  const std::uint64_t fit = object_size / reference_size;
  return static_cast<std::uint32_t>(n < fit ? n : fit);
}

descriptor_status dbs_class_descriptor::set_names(const std::string& class_name,
                                                  const std::vector<std::string>& field_names) {
  if (field_names.size() != fields.size()) return descriptor_status::no_such_field;
  const std::uint64_t base = std::uint64_t{fields.size()} * descriptor_field_size;
  // The new area and offsets are built aside, so an early return leaves names and fields as they
  // were.
  std::vector<char> area(class_name.begin(), class_name.end());
  area.push_back('\0');
  std::vector<std::uint16_t> offsets(fields.size());
  for (std::size_t i = 0; i < fields.size(); i++) {
    const std::uint64_t off = base + area.size();
    // Only where a name starts must fit in 16 bits; the last name may run beyond 65535. With 3
    // fields and class name "Point", the first field name starts at 48 + 6 = 54.
    if (off > UINT16_MAX) return descriptor_status::name_area_too_large;
    offsets[i] = static_cast<std::uint16_t>(off);
    area.insert(area.end(), field_names[i].begin(), field_names[i].end());
    area.push_back('\0');
  }
  if (area.size() > UINT32_MAX - base - descriptor_header_size) {
    return descriptor_status::name_area_too_large;
  }
  names = std::move(area);
  for (std::size_t i = 0; i < fields.size(); i++) fields[i].name_offset = offsets[i];
  return descriptor_status::ok;
}

descriptor_status dbs_class_descriptor::rename_class(const std::string& new_name) {
  // The names are copied out first because field_name() points into the area that set_names()
  // replaces.
  std::vector<std::string> field_names;
  field_names.reserve(fields.size());
  for (std::size_t i = 0; i < fields.size(); i++) field_names.emplace_back(field_name(i));
  return set_names(new_name, field_names);
}

descriptor_status dbs_class_descriptor::rename_field(std::size_t index,
                                                     const std::string& new_name) {
  if (index >= fields.size()) return descriptor_status::no_such_field;
  std::vector<std::string> field_names;
  field_names.reserve(fields.size());
  for (std::size_t i = 0; i < fields.size(); i++) {
    field_names.emplace_back(i == index ? new_name : std::string(field_name(i)));
  }
  // name() is converted to a temporary string for this call, so it stays valid while set_names()
  // replaces the area it came from.
  return set_names(name(), field_names);
}

long dbs_class_descriptor::find_component(const std::string& path) const {
  std::size_t i = 0;  // first entry of the level being searched
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = path.find('.', start);
    const std::string part = path.substr(start, dot == std::string::npos ? dot : dot - start);
    // Covers a descriptor without entries, and a structure that is the last entry and so has
    // nothing after it to search.
    if (i >= fields.size()) return -1;
    // Walks one level through the next links, skipping the components nested in between. For
    // entries a (structure), b, c, with b linking to 2, the path "a.c" matches a at 0, steps to b
    // at 1, follows the link to 2 and returns 2.
    while (part != field_name(i)) {
      if (fields[i].next == 0) return -1;
      i = fields[i].next;  // validated: always forward and inside the entries
    }
    if (dot == std::string::npos) return static_cast<long>(i);
    if (fields[i].type != fld_structure) return -1;
    i++;  // a structure's components follow its entry directly
    start = dot + 1;
  }
}

std::uint32_t elf_hash(const char* name) {
  std::uint32_t h = 0;
  // Bytes are read as unsigned so that names with bytes above 127 hash alike whether char is
  // signed or not.
  for (const auto* p = reinterpret_cast<const unsigned char*>(name); *p != 0; p++) {
    h = (h << 4) + *p;
    // The top four bits are folded into bits 4 to 7 and then cleared, so h stays below 2^28 and
    // the next shift loses nothing. For "ab", h goes from 97 to 97 * 16 + 98 = 1650.
    const std::uint32_t g = h & 0xF0000000u;
    if (g != 0) h ^= g >> 24;
    h &= ~g;
  }
  return h;
}

}  // namespace tarvo
