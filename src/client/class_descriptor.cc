// Class descriptors: registry, stored descriptor, packing, unpacking and conversion of
// records stored with an older class layout. The registry is filled at start-up; pack and
// unpack run under the global object lock.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <string>

#include "protocol/byte_order.h"
#include "protocol/object_record.h"
#include "support/console.h"
#include "tarvo/class.h"
#include "tarvo/database.h"
#include "tarvo/metaobject.h"

namespace tarvo {

namespace {

// Each bucket is a singly linked list threaded through class_descriptor::chain. The registry holds
// plain pointers and frees nothing, so a descriptor takes itself out of the buckets and both
// vectors in its destructor.
struct registry {
  class_descriptor* buckets[class_descriptor::registry_buckets] = {};
  // The first class registered gets index 1, and each registration raises the counter by one.
  std::uint32_t next_index = 1;
  // Descriptors whose stored form is built: a derived class built before its base (other
  // translation unit, other start-up order) waits in `pending` until the base is.
  std::vector<const class_descriptor*> built;
  std::vector<class_descriptor*> pending;
  // Compares addresses only and never looks into d, so it may be asked about a base whose
  // constructor has not run yet.
  bool is_built(const class_descriptor* d) const {
    for (const class_descriptor* b : built)
      if (b == d) return true;
    return false;
  }
};

// A local static exists by the time the first descriptor of any translation unit registers. Its
// construction also finishes inside that descriptor's constructor, so at exit it outlives the
// static descriptors, whose destructors still use it.
registry& the_registry() {
  static registry r;
  return r;
}

// Judges every type other than fld_real as an integer, so callers sort out structures, references,
// strings and raw binaries first.
bool valid_scalar_size(std::uint16_t type, std::uint32_t size) {
  if (type == fld_real) return size == 4 || size == 8;
  return size == 1 || size == 2 || size == 4 || size == 8;
}

// The result is zero-extended: the bytes FF FE give 65534 and not -2. A caller that needs a signed
// value extends the sign itself, as convert_scalar does.
std::uint64_t get_be(const std::uint8_t* p, std::uint32_t size) {
  std::uint64_t v = 0;
  for (std::uint32_t i = 0; i < size; i++) v = (v << 8) | p[i];
  return v;
}

// Fills from the last byte back to the first, so bits of v above the given size are dropped.
void put_be(std::uint8_t* p, std::uint64_t v, std::uint32_t size) {
  for (std::uint32_t i = size; i-- > 0;) {
    p[i] = std::uint8_t(v);
    v >>= 8;
  }
}

// Zero-extends like get_be. The memcpy lets the field lie at any address; a size other than 1, 2
// or 4 reads eight bytes, so sizes must have passed valid_scalar_size.
std::uint64_t load_host(const std::uint8_t* p, std::uint32_t size) {
  switch (size) {
    case 1: return *p;
    case 2: { std::uint16_t v; std::memcpy(&v, p, 2); return v; }
    case 4: { std::uint32_t v; std::memcpy(&v, p, 4); return v; }
    default: { std::uint64_t v; std::memcpy(&v, p, 8); return v; }
  }
}

// Keeps the low bytes only: 300 stored with size 1 leaves 44.
void store_host(std::uint8_t* p, std::uint64_t v, std::uint32_t size) {
  switch (size) {
    case 1: *p = std::uint8_t(v); break;
    case 2: { std::uint16_t x = std::uint16_t(v); std::memcpy(p, &x, 2); break; }
    case 4: { std::uint32_t x = std::uint32_t(v); std::memcpy(p, &x, 4); break; }
    default: std::memcpy(p, &v, 8); break;
  }
}

// Real to integer, truncated toward zero; values outside the target range saturate (the
// plain conversion would be undefined there), NaN gives 0.
std::uint64_t real_to_integer(double d, bool is_signed) {
  // Must come before the comparisons: each of them is false for NaN, which would then reach a cast
  // with an undefined result.
  if (std::isnan(d)) return 0;
  d = std::trunc(d);
  if (is_signed) {
    // As a double this constant rounds up to 2^63, the first value that no longer fits, so the
    // test with >= leaves only values the cast can represent.
    if (d >= 9223372036854775807.0) return std::uint64_t(std::numeric_limits<std::int64_t>::max());
    if (d <= -9223372036854775808.0) return std::uint64_t(std::numeric_limits<std::int64_t>::min());
    return std::uint64_t(std::int64_t(d));
  }
  if (d <= 0) return std::uint64_t(std::int64_t(d < -9223372036854775808.0 ? -9223372036854775808.0 : d));
  if (d >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return std::uint64_t(d);
}

// Converts one stored scalar (big-endian, stored type and size) into the in-memory field.
void convert_scalar(const std::uint8_t* src, std::uint16_t src_type, std::uint32_t src_size,
                    std::uint8_t* dst, std::uint16_t dst_type, std::uint32_t dst_size) {
  std::uint64_t raw = get_be(src, src_size);
  // With equal type and size only the byte order changes, so a real keeps its exact bits, NaN
  // patterns included.
  if (src_type == dst_type && src_size == dst_size) {
    store_host(dst, raw, dst_size);
    return;
  }
  if (src_type == fld_real) {
    double d;
    if (src_size == 4) {
      float f;
      std::uint32_t bits = std::uint32_t(raw);
      std::memcpy(&f, &bits, 4);
      d = f;
    } else {
      std::memcpy(&d, &raw, 8);
    }
    if (dst_type == fld_real) {
      if (dst_size == 4) {
        float f = float(d);
        std::memcpy(dst, &f, 4);
      } else {
        std::memcpy(dst, &d, 8);
      }
    } else {
      store_host(dst, real_to_integer(d, dst_type == fld_signed_integer), dst_size);
    }
    return;
  }
  std::uint64_t v = raw;
  bool neg = false;
  if (src_type == fld_signed_integer && src_size < 8) {
    // Extends the sign to 64 bits. For the two bytes FF FE, sign is 0x8000, the mask sets every
    // bit from 16 up, and v becomes -2 in two's complement.
    std::uint64_t sign = std::uint64_t(1) << (src_size * 8 - 1);
    if (v & sign) {
      v |= ~((sign << 1) - 1);
      neg = true;
    }
  } else if (src_type == fld_signed_integer) {
    neg = (v >> 63) != 0;
  }
  // Integer to integer stores the low bytes of the extended value. A stored two-byte -2 therefore
  // becomes FFFFFFFE in a four-byte field, while a narrower field loses the high bytes.
  if (dst_type != fld_real) {
    store_host(dst, v, dst_size);
    return;
  }
  double d;
  if (src_type == fld_signed_integer) {
    d = double(std::int64_t(v));
    (void)neg;
  } else if (v >= (std::uint64_t(1) << 63)) {
    // Unsigned values from 2^63 up become the largest real of the field's size.
    if (dst_size == 4) {
      std::uint32_t bits = 0x7F7FFFFF;
      std::memcpy(dst, &bits, 4);
    } else {
      d = 1.7976931348623157e308;
      std::memcpy(dst, &d, 8);
    }
    return;
  } else {
    d = double(v);
  }
  if (dst_size == 4) {
    float f = float(d);
    std::memcpy(dst, &f, 4);
  } else {
    std::memcpy(dst, &d, 8);
  }
}

// --- std::string fields --------------------------------------------------------------------

// The longest string a record can hold: its count is 16 bits and 0xFFFF marks a null string.
constexpr std::size_t max_stored_chars = 0xFFFE;

// Both kinds of string field share the type fld_string and the same stored form; the flag alone
// tells which object lies in memory. Code that touches a string field has to ask this before it
// copies the bytes as a db_string, since a std::string must not be handled as raw bytes.
bool is_std_string(const field_descriptor& f) {
  return f.type == fld_string && (f.flags & fld_std_string) != 0;
}

// A live std::string must already stand at p. When unpacking, the instance constructor has run
// before the fields are decoded, so decoding assigns to an existing string.
std::string& std_string_at(std::uint8_t* p) { return *std::launder(reinterpret_cast<std::string*>(p)); }
const std::string& std_string_at(const std::uint8_t* p) {
  return *std::launder(reinterpret_cast<const std::string*>(p));
}

// UTF-8 to 16-bit characters; a byte that does not start a valid sequence becomes U+FFFD.
std::u16string utf8_to_utf16(const std::string& s) {
  std::u16string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    std::uint32_t cp = 0xFFFD;
    // The lead byte gives the length of the sequence: 0xC3 shifted right by 5 is 6, so two bytes.
    // A continuation byte (0x80 to 0xBF) matches no case and gives 0, which is treated as invalid.
    std::size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    bool ok = len != 0 && i + len <= s.size();
    if (ok) {
      cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
      for (std::size_t k = 1; k < len && ok; k++) {
        unsigned char c = static_cast<unsigned char>(s[i + k]);
        ok = (c & 0xC0) == 0x80;
        cp = (cp << 6) | (c & 0x3F);
      }
      // The smallest code point each length may encode. C0 80 decodes to 0, which is below 0x80,
      // so this overlong form is refused, as are surrogates and values above 0x10FFFF.
      static constexpr std::uint32_t least[5] = {0, 0, 0x80, 0x800, 0x10000};
      ok = ok && cp >= least[len] && cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF);
    }
    if (!ok) {
      out.push_back(u'\uFFFD');
      // Only one byte is skipped after an error, so a valid character that starts right after the
      // bad byte is still found.
      i++;
      continue;
    }
    // Code points beyond 16 bits become a surrogate pair: U+1F600 less 0x10000 is 0xF600, whose
    // upper bits give D83D and whose lower ten bits give DE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(char16_t(0xD800 + (cp >> 10)));
      out.push_back(char16_t(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(char16_t(cp));
    }
    i += len;
  }
  // The cut is made here so that dynamic_size and pack_field, which both call this function, agree
  // on the length, and so that the count never reaches the null marker.
  if (out.size() > max_stored_chars) out.resize(max_stored_chars);
  return out;
}

// Works on a counted length, so zero characters inside the text are kept. A valid pair is joined
// into one code point: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600, written as four bytes.
std::string utf16_to_utf8(const char16_t* s, std::size_t n) {
  std::string out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; i++) {
    std::uint32_t cp = s[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < n && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      i++;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;  // a lone surrogate
    }
    if (cp < 0x80) {
      out.push_back(char(cp));
    } else if (cp < 0x800) {
      out.push_back(char(0xC0 | (cp >> 6)));
      out.push_back(char(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(char(0xE0 | (cp >> 12)));
      out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(char(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(char(0xF0 | (cp >> 18)));
      out.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(char(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

// --- Building the stored descriptor ------------------------------------------------------

// Sets loc and n_refs of f (recursively); returns whether f holds strings or raw binary.
bool measure(field_descriptor& f) {
  bool strings = false;
  switch (f.type) {
    case fld_structure: {
      std::uint32_t bytes = 0, refs = 0;
      for (field_descriptor& c : f.components) {
        TARVO_ASSERT_TEXT(c.n_items != 0, "Varying component should be the last compoennt of the class without string components");
        strings |= measure(c);
        // Sizes are those of the packed form, without padding. A structure of one 4-byte integer
        // and an array of three references gets 4 + 3 * reference_size bytes and 3 references.
        bytes += c.loc.size * c.n_items;
        refs += c.n_refs * c.n_items;
      }
      f.loc.size = bytes;
      f.n_refs = refs;
      break;
    }
    case fld_reference:
      f.loc.size = reference_size;
      f.n_refs = 1;
      break;
    case fld_string:
      // Only the 16-bit count in front of the characters is of fixed size; dynamic_size adds the
      // characters for each object. Raw binary works the same way with its 4-byte length.
      f.loc.size = 2;
      strings = true;
      break;
    case fld_raw_binary:
      f.loc.size = 4;
      strings = true;
      break;
    case fld_signed_integer:
    case fld_unsigned_integer:
    case fld_real:
      TARVO_ASSERT(valid_scalar_size(f.type, f.size));
      f.loc.size = f.size;
      break;
    default:
      TARVO_ASSERT_TEXT(false, "False");
  }
  f.loc.type = f.type;
  f.loc.n_items = f.n_items;
  return strings;
}

// Writes the field tree in preorder and links siblings through next; 0 means no further sibling,
// which is unambiguous because entry 0 can never follow another. For A{x, y} and then B, the
// entries are A, x, y, B, where A.next is 3 and x.next is 2. Needs the sizes that measure has set.
void flatten(const field_descriptor& f, std::vector<dbs_field_entry>& entries,
             std::vector<std::string>& names) {
  std::size_t me = entries.size();
  entries.push_back(dbs_field_entry{f.type, 0, f.loc.size, f.n_items, 0});
  names.push_back(f.f_name);
  std::size_t prev = SIZE_MAX;
  for (const field_descriptor& c : f.components) {
    std::size_t at = entries.size();
    // Reached by index and not by a kept reference, because the recursive calls append to the
    // vector and may move its storage.
    if (prev != SIZE_MAX) entries[prev].next = std::uint32_t(at);
    flatten(c, entries, names);
    prev = at;
  }
  (void)me;
}

// --- Packing -----------------------------------------------------------------------------

struct pack_cursor {
  // A record's body has two regions: all references first, then all other data. Fields are visited
  // in declaration order and each item advances just the cursor of its own region; unpack_cursor
  // reads them back in the same way.
  std::uint8_t* refs;
  std::uint8_t* data;
};

hnd* load_word(const std::uint8_t* p) {
  hnd* h;
  std::memcpy(&h, p, sizeof h);
  return h;
}

// Overwrites the field without releasing the handle it held, so release_field reads the old handle
// first.
void store_word(std::uint8_t* p, hnd* h) { std::memcpy(p, &h, sizeof h); }

// Packs n items of f found at base. The count is passed apart from f because a varying field has
// n_items 0 and its real count depends on the object. For a structure, each item becomes the base
// of its components, whose offsets are relative to it.
void pack_field(const field_descriptor& f, const std::uint8_t* base, std::size_t n,
                pack_cursor& c, hnd* self, const persist_function& persist) {
  if (f.type == fld_unsigned_integer || f.type == fld_signed_integer) {
    // Single-byte integers have no byte order, so the whole array is copied at once.
    if (f.size == 1 && f.loc.size == 1) {
      std::memcpy(c.data, base + f.offset, n);
      c.data += n;
      return;
    }
  }
  for (std::size_t i = 0; i < n; i++) {
    const std::uint8_t* p = base + f.offset + i * f.size;
    switch (f.type) {
      case fld_structure:
        for (const field_descriptor& comp : f.components) pack_field(comp, p, comp.n_items, c, self, persist);
        break;
      case fld_reference: {
        hnd* r = load_word(p);
        if (r == nullptr) {
          TARVO_ASSERT(!(f.flags & fld_not_null));
          // An opid of 0 reads back as a null reference, since decode_field resolves a reference
          // only when its opid is not 0.
          std::memset(c.refs, 0, reference_size);
        } else {
          // The record needs the target's opid, so an object that has none goes through persist
          // before the reference is written. self names the object being packed.
          if (r->opid == 0) persist(r, self);
          if (r->opid == 0 || r->storage == nullptr) {
            // No opid from the server (a refusal, a broken connection, a reply it did not
            // expect): persist told its caller, which drops the whole record.
            std::memset(c.refs, 0, reference_size);
          } else {
            put_be16(c.refs, r->storage->sid);
            put_be32(c.refs + 2, r->opid);
          }
        }
        c.refs += reference_size;
        break;
      }
      case fld_string: {
        if (is_std_string(f)) {
          std::u16string text = utf8_to_utf16(std_string_at(p));
          // The size is at most 0xFFFE, so it cannot be taken for the null marker. An empty
          // std::string is stored with count 0 and not as null.
          put_be16(c.data, std::uint16_t(text.size()));
          c.data += 2;
          for (char16_t ch : text) {
            put_be16(c.data, ch);
            c.data += 2;
          }
          break;
        }
        db_string s;
        std::memcpy(&s, p, sizeof s);
        // The length of a db_string includes its terminating zero, so 0 means null and 1 means
        // empty. A text of three characters has length 4 and is stored with count 3.
        if (s.length == 0) {
          put_be16(c.data, 0xFFFF);
          c.data += 2;
        } else {
          // A longer string would not fit the 16-bit count: keep what fits.
          std::uint32_t count = std::min<std::uint32_t>(s.length - 1, max_stored_chars);
          put_be16(c.data, std::uint16_t(count));
          c.data += 2;
          for (std::uint32_t k = 0; k < count; k++, c.data += 2) put_be16(c.data, s.chars[k]);
        }
        break;
      }
      case fld_raw_binary: {
        db_binary b;
        std::memcpy(&b, p, sizeof b);
        put_be32(c.data, b.length);
        c.data += 4;
        // An empty binary has a null data pointer (see set_binary), which must not be handed to
        // memcpy.
        if (b.length != 0) std::memcpy(c.data, b.data, b.length);
        c.data += b.length;
        break;
      }
      default:
        put_be(c.data, load_host(p, f.size), f.size);
        c.data += f.size;
        break;
    }
  }
}

// Counts the bytes beyond the fixed prefixes that measure has counted: two per stored character,
// and one per byte of raw binary. It has to apply the same limits as pack_field, because
// packed_size uses it and pack checks that the bytes written match that size.
std::uint64_t dynamic_size(const field_descriptor& f, const std::uint8_t* base, std::size_t n) {
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < n; i++) {
    const std::uint8_t* p = base + f.offset + i * f.size;
    if (f.type == fld_structure) {
      for (const field_descriptor& comp : f.components) total += dynamic_size(comp, p, comp.n_items);
    } else if (is_std_string(f)) {
      total += 2 * std::uint64_t(utf8_to_utf16(std_string_at(p)).size());
    } else if (f.type == fld_string) {
      db_string s;
      std::memcpy(&s, p, sizeof s);
      if (s.length != 0) total += 2 * std::min<std::uint64_t>(s.length - 1, max_stored_chars);
    } else if (f.type == fld_raw_binary) {
      db_binary b;
      std::memcpy(&b, p, sizeof b);
      total += b.length;
    } else {
      // Scalars and references have no dynamic part. All items of a field share one type, so
      // nothing has been added to total when this is reached.
      return 0;
    }
  }
  return total;
}

// --- Unpacking ---------------------------------------------------------------------------

struct unpack_cursor {
  // refs runs through the references at the start of the record and data through everything after
  // them, each with its own end. record_size bounds the item counts a stored descriptor may ask
  // for.
  const std::uint8_t* refs;
  const std::uint8_t* refs_end;
  const std::uint8_t* data;
  const std::uint8_t* end;
  std::uint64_t record_size;
  bool take(std::size_t n, const std::uint8_t** at) {
    // Compares n with what is left instead of advancing first, so a huge length from the record
    // cannot carry the pointer past the end. On failure the cursor stays where it was.
    if (std::size_t(end - data) < n) return false;
    *at = data;
    data += n;
    return true;
  }
};

record_status decode_field(const field_descriptor& f, std::uint8_t* base, std::size_t stored_n,
                           std::size_t mem_n, unpack_cursor& c, const reference_resolver& resolve);

// A string field read from a stored array of 1- or 2-byte integers: characters up to the
// first 0; an empty result is a null string.
record_status decode_chars(const field_descriptor& f, std::uint8_t* p, std::size_t stored_n,
                           unpack_cursor& c) {
  const std::uint8_t* at;
  // The whole array is taken even when the field is not kept or the text ends early, so the cursor
  // stands at the next field.
  if (!c.take(stored_n * f.loc.size, &at)) return record_status::truncated;
  if (p == nullptr) return record_status::ok;
  std::size_t len = 0;
  while (len < stored_n && get_be(at + len * f.loc.size, f.loc.size) != 0) len++;
  // Each stored integer becomes one 16-bit character; bytes are not read as UTF-8. A byte 0xE9
  // becomes U+00E9, which a std::string field then holds as two UTF-8 bytes.
  if (is_std_string(f)) {
    std::u16string chars(len, u'\0');
    for (std::size_t k = 0; k < len; k++) chars[k] = char16_t(get_be(at + k * f.loc.size, f.loc.size));
    std_string_at(p) = utf16_to_utf8(chars.data(), chars.size());
    return record_status::ok;
  }
  db_string s;
  if (len != 0) {
    // One more place for the terminator, which length also counts: the items h, i, 0, x give two
    // characters and length 3.
    s.chars = new char16_t[len + 1];
    for (std::size_t k = 0; k < len; k++) s.chars[k] = char16_t(get_be(at + k * f.loc.size, f.loc.size));
    s.chars[len] = 0;
    s.length = std::uint32_t(len + 1);
  }
  std::memcpy(p, &s, sizeof s);
  return record_status::ok;
}

// f.loc describes the stored form, while type, size and offset describe the field in memory. All
// stored_n items are read, but only the first mem_n are kept: with four stored and two in the
// program, the last two are only stepped over. With fewer stored than in memory, the rest keeps
// what the constructor gave it.
record_status decode_field(const field_descriptor& f, std::uint8_t* base, std::size_t stored_n,
                           std::size_t mem_n, unpack_cursor& c, const reference_resolver& resolve) {
  // An offset of -1 marks a stored field that the program no longer has. A null base says the same
  // of a whole enclosing structure; the bytes are still consumed to keep both cursors in step.
  bool present = base != nullptr && f.offset >= 0;
  // Nothing stored (a structure without components); and no count may promise more bytes
  // than the record has, so a stored descriptor cannot make this loop run for nothing.
  if (f.loc.size == 0) return record_status::ok;
  if (std::uint64_t(stored_n) * f.loc.size > c.record_size) return record_status::truncated;
  if (f.type == fld_string && (f.loc.type == fld_signed_integer || f.loc.type == fld_unsigned_integer))
    return decode_chars(f, present ? base + f.offset : nullptr, stored_n, c);
  for (std::size_t i = 0; i < stored_n; i++) {
    bool keep = present && i < mem_n;
    std::uint8_t* p = keep ? base + f.offset + i * f.size : nullptr;
    switch (f.loc.type) {
      case fld_structure:
        for (const field_descriptor& comp : f.components) {
          // The component has two counts of its own, stored and in memory. When this item is not
          // kept, p is null and the entire subtree is skipped.
          record_status s = decode_field(comp, p, comp.loc.n_items, comp.n_items, c, resolve);
          if (s != record_status::ok) return s;
        }
        break;
      case fld_reference: {
        if (std::size_t(c.refs_end - c.refs) < reference_size) return record_status::truncated;
        object_reference r = object_reference::unpack(c.refs);
        c.refs += reference_size;
        // Only kept references are resolved, so a dropped field that points to a storage outside
        // the database does not make the record fail.
        if (keep && r.opid != 0) {
          hnd* h = resolve(r.sid, r.opid);
          if (h == nullptr) return record_status::unknown_storage;
          store_word(p, h);
        }
        break;
      }
      case fld_string: {
        const std::uint8_t* at;
        if (!c.take(2, &at)) return record_status::truncated;
        std::uint16_t count = get_be16(at);
        if (count == 0xFFFF) break;  // null string: the field stays zero
        // The characters are checked to be present before memory is allocated for them.
        if (!c.take(std::size_t(count) * 2, &at)) return record_status::truncated;
        if (keep && is_std_string(f)) {
          std::u16string chars(count, u'\0');
          for (std::uint32_t k = 0; k < count; k++) chars[k] = get_be16(at + 2 * k);
          std_string_at(p) = utf16_to_utf8(chars.data(), chars.size());
        } else if (keep) {
          db_string s;
          s.chars = new char16_t[count + 1];
          for (std::uint32_t k = 0; k < count; k++) s.chars[k] = get_be16(at + 2 * k);
          s.chars[count] = 0;
          // The terminator is counted, so a stored empty string gets length 1 and stays distinct
          // from null when packed again.
          s.length = count + 1u;
          std::memcpy(p, &s, sizeof s);
        }
        break;
      }
      case fld_raw_binary: {
        const std::uint8_t* at;
        if (!c.take(4, &at)) return record_status::truncated;
        std::uint32_t len = get_be32(at);
        // Checked against the bytes left before the allocation below, so a large length in a short
        // record ends in truncated and allocates nothing.
        if (!c.take(len, &at)) return record_status::truncated;
        if (keep && len != 0) {
          db_binary b;
          b.data = new std::uint8_t[len];
          std::memcpy(b.data, at, len);
          b.length = len;
          std::memcpy(p, &b, sizeof b);
        }
        break;
      }
      default: {
        const std::uint8_t* at;
        if (!c.take(f.loc.size, &at)) return record_status::truncated;
        if (keep) convert_scalar(at, f.loc.type, f.loc.size, p, f.type, f.size);
        break;
      }
    }
  }
  return record_status::ok;
}

// Frees what the fields own and zeroes them, so a second pass over the same instance finds nothing
// to free.
void release_field(const field_descriptor& f, std::uint8_t* base, std::size_t n) {
  if (IS_SCALAR(f.type)) return;
  for (std::size_t i = 0; i < n; i++) {
    std::uint8_t* p = base + f.offset + i * f.size;
    switch (f.type) {
      case fld_structure:
        for (const field_descriptor& comp : f.components) release_field(comp, p, comp.n_items);
        break;
      case fld_reference: {
        hnd* h = load_word(p);
        // The field is cleared before the handle is released, so the instance no longer refers to
        // it while release_handle runs.
        store_word(p, nullptr);
        if (h != nullptr) release_handle(h);
        break;
      }
      case fld_string: {
        if (is_std_string(f)) break;  // the instance's own destructor has freed it
        db_string s;
        std::memcpy(&s, p, sizeof s);
        delete[] s.chars;
        std::memset(p, 0, sizeof s);
        break;
      }
      case fld_raw_binary: {
        db_binary b;
        std::memcpy(&b, p, sizeof b);
        delete[] b.data;
        std::memset(p, 0, sizeof b);
        break;
      }
      default:
        break;
    }
  }
}

// Looks at the top level only: a structure counts as holding something even when all its
// components are scalars. That costs release_fields a walk but misses nothing.
bool fields_hold_anything(const std::vector<field_descriptor>& fields) {
  for (const field_descriptor& f : fields)
    if (!IS_SCALAR(f.type)) return true;
  return false;
}

// --- Conversion --------------------------------------------------------------------------

bool compatible(const field_descriptor& program, const dbs_field_entry& stored) {
  // Three cases pass: equal types, two scalars of whatever kind (convert_scalar handles them), and
  // a string field fed from 1- or 2-byte integers, each of which fits one 16-bit character
  // (decode_chars).
  return program.type == stored.type || (IS_SCALAR(program.type) && IS_SCALAR(stored.type)) ||
         (program.type == fld_string &&
          (stored.type == fld_unsigned_integer || stored.type == fld_signed_integer) &&
          stored.size <= 2);
}

// Shared by all levels of the recursion, because the rules concern the whole descriptor: a string
// inside an earlier structure also rules out a varying field at the top level.
struct conversion_state {
  const dbs_class_descriptor& sd;
  bool has_strings = false;
  bool varying_seen = false;
  int depth = 0;
};

// Deepest nesting of structures a stored descriptor may have.
constexpr int max_structure_depth = 32;

// Builds the fields of the stored entries in [first, end) at one level, matching them by
// name against the program's fields of that level.
record_status convert_level(conversion_state& st, std::size_t first, std::size_t end,
                            const std::vector<field_descriptor>* program, bool top,
                            std::vector<field_descriptor>& out) {
  std::size_t idx = first;
  while (idx < end) {
    const dbs_field_entry& e = st.sd.fields[idx];
    // An entry and its components fill [idx, span_end). In the sequence A{x, y}, B, entry 0 has
    // next 3, so its components are entries 1 and 2; B has next 0 and reaches to the end of the
    // level.
    std::size_t span_end = e.next != 0 ? e.next : end;
    // A link must lead forward and stay within the level. Otherwise the loop might never end or
    // might read entries that belong to another structure.
    if (span_end <= idx || span_end > end) return record_status::bad_descriptor;
    const char* name = st.sd.field_name(idx);
    const field_descriptor* match = nullptr;
    // Fields are matched by name and not by position, so reordering them in the program is
    // harmless. A renamed field has no match: its stored value is skipped and the new field keeps
    // its constructed value.
    if (program != nullptr)
      for (const field_descriptor& f : *program)
        if (f.f_name == name) { match = &f; break; }
    // The sizes have to be those that decode_field assumes: a 2-byte count, a 4-byte length, a
    // packed reference, or a scalar size that get_be and convert_scalar can handle.
    switch (e.type) {
      case fld_reference: if (e.size != reference_size) return record_status::bad_descriptor; break;
      case fld_string: if (e.size != 2) return record_status::bad_descriptor; break;
      case fld_raw_binary: if (e.size != 4) return record_status::bad_descriptor; break;
      case fld_structure: break;
      default: if (!valid_scalar_size(e.type, e.size)) return record_status::bad_descriptor; break;
    }
    if (st.varying_seen) return record_status::bad_descriptor;  // the varying part is last
    if (e.n_items == 0) {
      // A varying field takes its count from the record's size, which works only if it is the last
      // field of the top level and no string of unknown length comes before it.
      if (!top || st.has_strings || e.next != 0) return record_status::bad_descriptor;
      st.varying_seen = true;
    }
    if (e.type == fld_string || e.type == fld_raw_binary) st.has_strings = true;
    // A match supplies the type, size, offset and flags in memory. Without one, offset -1 makes
    // decode_field read past the data.
    field_descriptor fd = match != nullptr ? *match
                                           : field_descriptor(name, e.size, e.n_items, -1, e.type);
    if (match != nullptr && !compatible(*match, e)) return record_status::incompatible_field;
    // The components are rebuilt in stored order, since decoding follows the record and not the
    // program's layout.
    fd.components.clear();
    fd.loc = field_location{e.type, e.size, e.n_items};
    if (e.type == fld_structure) {
      if (++st.depth > max_structure_depth) return record_status::bad_descriptor;
      record_status s = convert_level(st, idx + 1, span_end,
                                      match != nullptr ? &match->components : nullptr, false,
                                      fd.components);
      st.depth--;
      if (s != record_status::ok) return s;
      if (st.varying_seen && e.n_items != 0) return record_status::bad_descriptor;
      // Summed in 64 bits and checked before narrowing: 65536 items of 65536 bytes make 2^32,
      // which would become 0 in 32 bits, and decode_field would take the structure for an empty
      // one.
      std::uint64_t bytes = 0, refs = 0;
      for (const field_descriptor& c : fd.components) {
        bytes += std::uint64_t(c.loc.size) * c.loc.n_items;
        refs += std::uint64_t(c.n_refs) * c.loc.n_items;
      }
      if (bytes > 0xFFFFFFFFu || refs > 0xFFFFFFFFu) return record_status::bad_descriptor;
      fd.loc.size = std::uint32_t(bytes);
      fd.n_refs = std::uint32_t(refs);
    } else if (idx + 1 != span_end) {
      return record_status::bad_descriptor;  // only structures have components
    } else {
      fd.n_refs = e.type == fld_reference ? 1 : 0;
    }
    out.push_back(std::move(fd));
    idx = span_end;
  }
  return record_status::ok;
}

}  // namespace

// Returns string literals, so the caller frees nothing. A value outside the enumerators gets the
// last text.
const char* record_status_text(record_status s) {
  switch (s) {
    case record_status::ok: return "ok";
    case record_status::truncated: return "object record is truncated";
    case record_status::size_mismatch: return "object size does not fit its class";
    case record_status::bad_descriptor: return "stored class descriptor is malformed";
    case record_status::incompatible_field: return "stored field cannot be converted";
    case record_status::unknown_class: return "class is unknown to the server or the program";
    case record_status::unknown_storage: return "reference to a storage outside the database";
    case record_status::transport_failed: return "request to the server failed";
  }
  return "unknown record status";
}

// Frees the old text, so s must be initialised. An empty text gives length 1, which is an empty
// string and not a null one; set_null_string makes the null.
void set_string(db_string& s, const std::u16string& text) {
  delete[] s.chars;
  s.chars = new char16_t[text.size() + 1];
  std::memcpy(s.chars, text.data(), text.size() * 2);
  s.chars[text.size()] = 0;
  s.length = std::uint32_t(text.size() + 1);
}

void set_null_string(db_string& s) {
  delete[] s.chars;
  s.chars = nullptr;
  s.length = 0;
}

// Null and empty both come back as an empty text. The test also keeps length - 1 from wrapping
// around at 0.
std::u16string string_value(const db_string& s) {
  return s.length == 0 ? std::u16string() : std::u16string(s.chars, s.length - 1);
}

// data must not point into b's own buffer, which is freed before the copy. The fields are cleared
// first, so b is a valid empty binary if the allocation throws.
void set_binary(db_binary& b, const void* data, std::uint32_t length) {
  delete[] b.data;
  b.data = nullptr;
  b.length = 0;
  if (length != 0) {
    b.data = new std::uint8_t[length];
    std::memcpy(b.data, data, length);
    b.length = length;
  }
}

// The stored location starts out equal to the memory layout; measure sets the packed size later,
// or convert_level puts in what the stored descriptor says.
field_descriptor::field_descriptor(std::string name, std::uint32_t size, std::uint32_t n_items,
                                   std::ptrdiff_t offset, std::uint16_t type, std::uint32_t flags)
    : f_name(std::move(name)), type(type), size(size), n_items(n_items), offset(offset),
      flags(flags) {
  loc = field_location{type, size, n_items};
}

// The packed size of a structure is unknown here and stays 0 until measure adds up its components.
field_descriptor::field_descriptor(std::string name, std::uint32_t size, std::uint32_t n_items,
                                   std::ptrdiff_t offset, std::vector<field_descriptor> comps,
                                   std::uint32_t flags)
    : components(std::move(comps)), f_name(std::move(name)), type(fld_structure), size(size),
      n_items(n_items), offset(offset), flags(flags) {
  loc = field_location{fld_structure, 0, n_items};
}

// Shifts in four bits per character and folds the top four bits back, so the result stays below
// 2^28. For "ab" it is 97 * 16 + 98 = 1650. Reading the bytes as signed char gives the same hash
// on platforms where plain char is unsigned.
std::uint32_t class_descriptor::hash_name(const char* name) {
  std::uint32_t h = 0;
  for (const signed char* p = reinterpret_cast<const signed char*>(name); *p != 0; p++) {
    h = (h << 4) + std::uint32_t(std::int32_t(*p));
    std::uint32_t g = h & 0xF0000000u;
    if (g != 0) h ^= g >> 24;
    h &= ~g;
  }
  return h;
}

// The hash only picks the bucket and the full name decides. Returns null when no class of that
// name is registered.
class_descriptor* class_descriptor::find(const char* name) {
  registry& r = the_registry();
  for (class_descriptor* d = r.buckets[hash_name(name) % registry_buckets]; d != nullptr; d = d->chain)
    if (d->cls_name == name) return d;
  return nullptr;
}

class_descriptor::class_descriptor(std::string name, std::size_t instance_size,
                                   metaobject* default_mop, instance_constructor ctor,
                                   std::vector<field_descriptor> own_fields,
                                   class_descriptor* base, std::uint32_t class_flags)
    : cls_name(std::move(name)), base_class(base), constructor(ctor), mop(default_mop),
      flags(class_flags), fixed_size(instance_size), fields(std::move(own_fields)) {
  TARVO_ASSERT(!dbs_desc);
  // Names must be unique, because find returns the first match in the bucket and a second class of
  // the same name would hide the first.
  TARVO_ASSERT(find(cls_name.c_str()) == nullptr);
  registry& r = the_registry();
  index = r.next_index++;
  class_descriptor*& bucket = r.buckets[hash_name(cls_name.c_str()) % registry_buckets];
  chain = bucket;
  bucket = this;
  registered_ = true;
  // The base object may not be constructed yet: only its address is used until it is built.
  if (base_class == nullptr || r.is_built(base_class)) build_stored_descriptor();
  else r.pending.push_back(this);
}

class_descriptor::~class_descriptor() {
  if (!registered_) return;
  registry& r = the_registry();
  for (class_descriptor** p = &r.buckets[hash_name(cls_name.c_str()) % registry_buckets]; *p != nullptr;
       p = &(*p)->chain) {
    if (*p == this) {
      *p = chain;
      break;
    }
  }
  for (std::size_t i = 0; i < r.built.size(); i++) {
    if (r.built[i] == this) {
      r.built.erase(r.built.begin() + std::ptrdiff_t(i));
      break;
    }
  }
  for (std::size_t i = 0; i < r.pending.size(); i++) {
    if (r.pending[i] == this) {
      r.pending.erase(r.pending.begin() + std::ptrdiff_t(i));
      break;
    }
  }
  // A descriptor joins its base's list of derived classes only once it is built, which dbs_desc
  // shows. One still pending has no link to remove.
  if (base_class != nullptr && dbs_desc) {
    for (class_descriptor** p = &base_class->derived; *p != nullptr; p = &(*p)->next_sibling) {
      if (*p == this) {
        *p = next_sibling;
        break;
      }
    }
  }
}

// Completes the fields, measures them, writes the stored descriptor, and then builds the classes
// that waited for this one. The base must be built already, since its fields are copied here.
void class_descriptor::build_stored_descriptor() {
  TARVO_ASSERT(base_class == nullptr || fields.empty() || base_class->varying_size == 0);
  // The base's fields become one structure at offset 0, named after the base. With C derived from
  // B and B from A, the first field of C is B, whose first component is A. The null test must come
  // first: object_class() itself gets here while its static is being initialised, and calling it
  // again then would re-enter that initialisation.
  if (base_class != nullptr && base_class != &object_class()) {
    fields.insert(fields.begin(),
                  field_descriptor(base_class->cls_name, std::uint32_t(base_class->fixed_size), 1,
                                   0, base_class->fields));
  }
  std::uint32_t pf = 0, pv = 0, rf = 0, rv = 0;
  for (std::size_t i = 0; i < fields.size(); i++) {
    field_descriptor& f = fields[i];
    bool strings = measure(f);
    if (strings)
      TARVO_ASSERT_TEXT(varying == nullptr, "Varying components can not be used in class with strings or raw binary fields");
    if (f.n_items == 0) {
      TARVO_ASSERT_TEXT(varying == nullptr && i + 1 == fields.size() && !has_strings && !strings,
                        "Varying component should be the last compoennt of the class without string components");
      // Points into the vector, so fields must not grow or be reordered from here on; the base was
      // inserted before the loop for that reason too.
      varying = &f;
      pv = f.loc.size;
      rv = f.n_refs;
      // From here on fixed_size is the part of an instance before the varying items, and
      // varying_size is the size of one item; n_varying_of relies on both.
      fixed_size = std::size_t(f.offset);
      varying_size = f.size;
    } else {
      pf += f.loc.size * f.n_items;
      rf += f.n_refs * f.n_items;
    }
    has_strings |= strings;
  }
  packed_fixed_size = pf;
  packed_varying_size = pv;
  n_fixed_refs = rf;
  n_varying_refs = rv;

  auto d = std::make_unique<dbs_class_descriptor>();
  d->fixed_size = pf;
  d->varying_size = pv;
  d->n_fixed_refs = rf;
  d->n_varying_refs = rv;
  std::vector<std::string> names;
  std::size_t prev = SIZE_MAX;
  // Links the top-level entries just as flatten links the components of a structure.
  for (const field_descriptor& f : fields) {
    std::size_t at = d->fields.size();
    if (prev != SIZE_MAX) d->fields[prev].next = std::uint32_t(at);
    flatten(f, d->fields, names);
    prev = at;
  }
  descriptor_status s = d->set_names(cls_name, names);
  TARVO_ASSERT(s == descriptor_status::ok);
  dbs_desc = std::move(d);
  registry& r = the_registry();
  r.built.push_back(this);
  if (base_class != nullptr) {
    next_sibling = base_class->derived;
    base_class->derived = this;
  }
  // The waiting classes are moved out before any is built, because each build searches and shrinks
  // r.pending itself and would upset an index into it.
  std::vector<class_descriptor*> waiting;
  for (std::size_t i = 0; i < r.pending.size();) {
    if (r.pending[i]->base_class == this) {
      waiting.push_back(r.pending[i]);
      r.pending.erase(r.pending.begin() + std::ptrdiff_t(i));
    } else {
      i++;
    }
  }
  for (class_descriptor* c : waiting) c->build_stored_descriptor();
}

// Recovers the item count from the instance size: with fixed_size 24 and items of 8 bytes, a size
// of 64 gives 5. The guards avoid a division by zero and a subtraction that wraps around.
std::size_t class_descriptor::n_varying_of(std::size_t size) const {
  if (varying == nullptr || varying_size == 0 || size <= fixed_size) return 0;
  return (size - fixed_size) / varying_size;
}

// Gives the size of the record body without its header: 12 fixed bytes and three items of 8 make
// 36. Strings and binaries are measured in the object itself, so a change between this call and
// pack alters the result.
std::uint32_t class_descriptor::packed_size(const object* obj) const {
  std::size_t n_var = n_varying_of(obj->size);
  std::uint64_t total = packed_fixed_size + std::uint64_t(n_var) * packed_varying_size;
  if (has_strings) {
    const std::uint8_t* base = reinterpret_cast<const std::uint8_t*>(obj);
    for (const field_descriptor& f : fields) total += dynamic_size(f, base, f.n_items);
  }
  TARVO_ASSERT(total <= 0xFFFFFFF0u);
  return std::uint32_t(total);
}

// The buffer must hold object_record_header::wire_size plus packed_size bytes. The object's copy
// has to be in memory, and objects it refers to that have no opid yet go through persist on the
// way.
void class_descriptor::pack(std::uint8_t* out, hnd* h, const persist_function& persist) const {
  TARVO_ASSERT(copy_present(h));
  const object* obj = static_cast<const object*>(h->obj);
  std::uint32_t size = packed_size(obj);
  // The caller sets the record's flags.
  object_record_header{0, h->opid, obj->cpid, size}.pack(out);
  std::size_t n_var = n_varying_of(obj->size);
  std::uint8_t* data = out + object_record_header::wire_size;
  // The data region starts after all references: two fixed ones and three items with one each
  // leave room for five.
  pack_cursor c{data, data + (n_fixed_refs + n_var * n_varying_refs) * reference_size};
  const std::uint8_t* base = reinterpret_cast<const std::uint8_t*>(obj);
  for (const field_descriptor& f : fields)
    pack_field(f, base, f.n_items == 0 ? n_var : f.n_items, c, h, persist);
  // Shows that measuring and writing agree; a field type treated differently in dynamic_size and
  // pack_field would be caught here.
  TARVO_ASSERT(c.data == data + size);
}

record_status class_descriptor::unpack(const std::uint8_t* data, std::uint32_t data_size,
                                       cpid_t record_cpid, hnd* h,
                                       const reference_resolver& resolve, object** out) const {
  *out = nullptr;
  // The record size is the only source for the item count, so it must cover the fixed part before
  // it is subtracted below.
  if (data_size < packed_fixed_size) return record_status::size_mismatch;
  std::size_t n_var = 0;
  if (varying != nullptr && packed_varying_size != 0)
    n_var = (data_size - packed_fixed_size) / packed_varying_size;
  std::uint64_t ref_bytes =
      (std::uint64_t(n_fixed_refs) + std::uint64_t(n_var) * n_varying_refs) * reference_size;
  if (ref_bytes > data_size) return record_status::size_mismatch;
  // The instance is laid out by the program's class. If that class has a varying field but the
  // stored layout has none, room for one item is made; if it has none itself, stored items are
  // read but not kept.
  std::size_t n_alloc = program->varying != nullptr ? (varying != nullptr ? n_var : 1) : 0;
  if (std::uint64_t(program->fixed_size) + std::uint64_t(n_alloc) * program->varying_size > 0xFFFFFFF0u)
    return record_status::size_mismatch;
  class_descriptor* prog = const_cast<class_descriptor*>(program);
  object* obj = prog->constructor(h, prog, n_alloc);
  // A conversion carries the current class id, so the object is marked with the layout it now has
  // in memory and not with the one it was stored in.
  obj->cpid = cpid != 0 ? cpid : record_cpid;
  unpack_cursor c{data, data + ref_bytes, data + ref_bytes, data + data_size, data_size};
  std::uint8_t* base = reinterpret_cast<std::uint8_t*>(obj);
  for (const field_descriptor& f : fields) {
    std::size_t stored_n = f.loc.n_items == 0 ? n_var : f.loc.n_items;
    std::size_t mem_n = f.n_items == 0 ? n_alloc : f.n_items;
    record_status s = decode_field(f, base, stored_n, mem_n, c, resolve);
    if (s != record_status::ok) {
      obj->hnd = nullptr;  // not the handle's copy: the destructor only frees the fields
      obj->remove();
      return s;
    }
  }
  *out = obj;
  return record_status::ok;
}

// Takes the item count from the object's own size and leaves at once for classes of plain scalars.
void class_descriptor::release_fields(object* obj) const {
  if (!fields_hold_anything(fields)) return;
  std::size_t n_var = n_varying_of(obj->size);
  std::uint8_t* base = reinterpret_cast<std::uint8_t*>(obj);
  for (const field_descriptor& f : fields) release_field(f, base, f.n_items == 0 ? n_var : f.n_items);
}

record_status class_descriptor::make_conversion(const dbs_class_descriptor& stored,
                                                cpid_t current_cpid,
                                                std::unique_ptr<class_descriptor>* out) const {
  // Comes first because convert_level indexes the entries and reads their names directly.
  if (stored.validate() != descriptor_status::ok) return record_status::bad_descriptor;
  // Owned from the start, so each early return frees the unfinished conversion and leaves *out
  // untouched.
  std::unique_ptr<class_descriptor> conv(new class_descriptor(conversion_tag{}));
  conv->cls_name = cls_name;
  conv->index = index;
  conv->base_class = base_class;
  conv->constructor = constructor;
  conv->mop = mop;
  conv->flags = flags;
  // Packed sizes and reference counts come from the stored descriptor, since unpack uses them to
  // split an old record. The constructor and program belong to the current class, which the new
  // instance is made for.
  conv->packed_fixed_size = stored.fixed_size;
  conv->packed_varying_size = stored.varying_size;
  conv->n_fixed_refs = stored.n_fixed_refs;
  conv->n_varying_refs = stored.n_varying_refs;
  conv->cpid = current_cpid;
  conv->program = this;
  // The conversion keeps its own copy, so it does not depend on how long the caller's descriptor
  // lives.
  conv->dbs_desc = std::make_unique<dbs_class_descriptor>(stored);
  conversion_state st{stored};
  record_status s = convert_level(st, 0, stored.fields.size(), &fields, true, conv->fields);
  if (s != record_status::ok) return s;
  conv->has_strings = st.has_strings;
  if (st.varying_seen) {
    // Safe to point into the vector only because convert_level has finished and nothing is added
    // to it afterwards.
    conv->varying = &conv->fields.back();
    conv->fixed_size = fixed_size;
    conv->varying_size = varying_size;
  } else {
    // Without a stored varying field, unpack allocates at most one item, which counts as part of
    // the fixed size here. With varying_size 0, n_varying_of then returns 0.
    conv->fixed_size = fixed_size + varying_size;
    conv->varying_size = 0;
  }
  *out = std::move(conv);
  return record_status::ok;
}

// Plain objects are optimistic; the root is locked by whoever reads it, until the commit.
class_descriptor& object_class() {
  static class_descriptor d("object", sizeof(object), &mop::optimistic, &construct_instance<object>, {});
  return d;
}

class_descriptor& storage_root_class() {
  // The call to object_class() in the arguments builds the base before this constructor runs, so
  // the root class never has to wait in pending.
  static class_descriptor d("storage_root", sizeof(storage_root), &mop::pessimistic_rr,
                            &construct_instance<storage_root>, {}, &object_class());
  return d;
}

}  // namespace tarvo
