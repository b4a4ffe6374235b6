// query_context: bindings and the binding of stored objects' fields.
#include "query/query_context.h"

#include <cstring>
#include <string>

#include "query/query_exception.h"
#include "query/query_text.h"

namespace tarvo {

namespace {

// A shift-and-fold hash: the top four bits are folded into the low ones and cleared, so the result
// stays below 2^28. "ab" gives 0x61, then 0x610 + 0x62 = 0x672, which is bucket 34 of 101. The
// cast makes bytes above 0x7F hash alike whether char is signed or not.
std::uint32_t name_hash(const char* name, std::size_t length) {
  std::uint32_t h = 0;
  for (std::size_t i = 0; i < length; i++) {
    h = (h << 4) + static_cast<unsigned char>(name[i]);
    const std::uint32_t g = h & 0xF0000000u;
    if (g != 0) h ^= g >> 24;
    h &= ~g;
  }
  return h;
}

// Reads n bytes, most significant first: 01 02 gives 258. Beyond eight bytes the leading ones
// would be shifted out, and the caller must have checked the range.
std::uint64_t get_be(const std::uint8_t* p, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; i++) v = (v << 8) | p[i];
  return v;
}

}  // namespace

// Where binding stands in the object's bytes: references come first, the other fields
// follow them in declaration order.
struct query_context::cursor {
  const std::uint8_t* data;
  std::size_t size;
  std::uint16_t cpid;
  std::size_t ref_at;   // next reference
  std::size_t ref_end;  // end of the references
  std::size_t at;       // next other field

  // REQUIRES nothing: a read past the end raises ObjectFormatException.
  void need(std::uint64_t bytes) const {
    // Comparing with the remainder, not adding to at, keeps a huge byte count from wrapping
    // around. It relies on at never passing size, so callers advance only after this check.
    if (bytes > size - at) throw ObjectFormatException(cpid, unsigned(size));
  }
};

query_context::query_context(query_object_source* source, std::uint8_t flags)
    : source_(source), flags_(flags) {}

query_context::~query_context() = default;

wide_text query_context::make_text(const char16_t* chars, std::size_t n) {
  auto* p = static_cast<char16_t*>(allocate(n * sizeof(char16_t)));
  if (n != 0) std::memcpy(p, chars, n * sizeof(char16_t));
  return wide_text{p, n};
}

// Null means that the query does not use the name; binding then passes over the field without
// making a value. Hash and length are compared first, so memcmp sees only names of equal length.
binding* query_context::find(const char* name, std::size_t length) const {
  const std::uint32_t h = name_hash(name, length);
  for (binding* b = buckets_[h % n_buckets]; b != nullptr; b = b->next) {
    if (b->hash == h && b->length == length && std::memcmp(b->name, name, length) == 0) return b;
  }
  return nullptr;
}

// The flags accumulate: a text with both "a" and "a.b" leaves one binding for "a" that is leaf and
// path. Bindings live in the arena, so they must be entered before set_mark; otherwise reset would
// free memory that the buckets still point to.
binding* query_context::enter(const char* name, std::size_t length, bool leaf) {
  binding* b = find(name, length);
  if (b == nullptr) {
    b = make<binding>();
    char* copy = static_cast<char*>(allocate(length + 1));
    std::memcpy(copy, name, length);
    copy[length] = '\0';
    b->name = copy;
    b->length = length;
    b->hash = name_hash(name, length);
    b->value = NullValue::instance();
    b->next = buckets_[b->hash % n_buckets];
    buckets_[b->hash % n_buckets] = b;
    b->next_leaf = all_;
    all_ = b;
  }
  if (leaf) {
    b->leaf = true;
  } else {
    b->path = true;
  }
  return b;
}

// The nested context shares source and flags but has its own arena and names. Holding it by
// unique_ptr keeps the returned pointer valid when the vector grows.
query_context* query_context::make_nested() {
  nested_.push_back(std::make_unique<query_context>(source_, flags_));
  return nested_.back().get();
}

// The loaded list and the bound values may point into the arena memory just freed, so both are
// cleared here. The bindings themselves lie before the mark and serve the next object.
void query_context::reset() {
  arena_.reset();
  loaded_first_ = loaded_last_ = nullptr;
  for (binding* b = all_; b != nullptr; b = b->next_leaf) b->value = NullValue::instance();
}

// n counts characters, not bytes; wide ones are stored as big-endian pairs. Lowering the case here
// matches the literals, which the compiler treats under the same flag.
const Value* query_context::make_string(const std::uint8_t* chars, std::size_t n, bool wide) {
  std::u16string s;
  if (wide) {
    s.resize(n);
    for (std::size_t i = 0; i < n; i++) s[i] = char16_t(get_be(chars + 2 * i, 2));
  } else {
    bytes_to_utf16(reinterpret_cast<const char*>(chars), n, s);
  }
  if (ignore_case()) {
    for (char16_t& c : s) c = lower_char(c);
  }
  return make<StringValue>(make_text(s.data(), s.size()));
}

void query_context::bind_object(const std::uint8_t* data, std::size_t size, std::uint16_t cpid) {
  if (all_ == nullptr) return;
  // One buffer serves the whole recursion: each level writes behind its own prefix, and lengths,
  // not a terminator, mark where a name ends.
  char name[max_name + 2];
  bind_object_at(data, size, cpid, name, 0, 0);
}

// Entered with an empty prefix for the object itself and from follow_path with a prefix such as
// "a.". Without a source, descriptor or fields nothing is bound, and the names keep the null
// value.
void query_context::bind_object_at(const std::uint8_t* data, std::size_t size,
                                   std::uint16_t cpid, char* name, std::size_t prefix,
                                   int depth) {
  if (depth > max_bind_depth) throw QueryLimitException("depth");
  const dbs_class_descriptor* d = source_ != nullptr ? source_->get_descriptor(cpid) : nullptr;
  if (d == nullptr || d->fields.empty()) return;
  const std::size_t refs_end =
      std::size_t(d->number_of_references(std::uint32_t(size))) * reference_size;
  // Two cursors run side by side: with two references, ref_at starts at 0 and at starts at 2 *
  // reference_size.
  cursor cur{data, size, cpid, 0, refs_end, refs_end};
  bind_fields(*d, 0, cur, name, prefix, true, depth);
}

void query_context::bind_fields(const dbs_class_descriptor& d, std::size_t first, cursor& cur,
                                char* name, std::size_t prefix, bool named, int depth) {
  if (depth > max_bind_depth) throw QueryLimitException("depth");
  for (std::size_t i = first;;) {
    bind_field(d, i, cur, name, prefix, named, depth);
    const std::size_t next = d.fields[i].next;
    if (next == 0) return;
    // Sibling indexes must grow and stay in range, so a malformed descriptor cannot make this loop
    // run forever.
    if (next <= i || next >= d.fields.size()) throw ObjectFormatException(cur.cpid, unsigned(cur.size));
    i = next;
  }
}

// Consumes one field and sets its binding if it has one. Unnamed fields still move the cursors,
// because the position of each later field depends on them.
void query_context::bind_field(const dbs_class_descriptor& d, std::size_t i, cursor& cur,
                               char* name, std::size_t prefix, bool named, int depth) {
  const dbs_field_entry& f = d.fields[i];
  binding* b = nullptr;
  std::size_t length = prefix;
  if (named) {
    const char* field = d.field_name(i);
    const std::size_t n = std::strlen(field);
    // A longer name cannot have a binding; the field is then only consumed.
    if (prefix + n <= max_name) {
      std::memcpy(name + prefix, field, n);
      length = prefix + n;
      b = find(name, length);
    }
  }
  // A varying component is last: nothing after it needs the cursors.
  const bool varying = f.n_items == 0;
  switch (f.type) {
    case fld_structure: {
      // Components follow the structure's entry; one whose items take no bytes has none.
      if (varying || f.size == 0 || i + 1 >= d.fields.size()) return;
      // Each item takes its size in bytes (references included): an array that the object
      // cannot hold is refused before it is walked.
      if (std::uint64_t(f.size) * f.n_items > cur.size) {
        throw ObjectFormatException(cur.cpid, unsigned(cur.size));
      }
      for (std::uint32_t k = 0; k < f.n_items; k++) {
        // Only a single structure that some identifier continues passes names down. For "a" the
        // dot goes to index 1 and component names start at 2; otherwise the components are walked
        // just to move the cursors.
        const bool names = f.n_items == 1 && b != nullptr && b->path && length + 1 <= max_name;
        if (names) name[length] = '.';
        bind_fields(d, i + 1, cur, name, names ? length + 1 : 0, names, depth + 1);
      }
      return;
    }
    case fld_reference: {
      if (varying) return;
      for (std::uint32_t k = 0; k < f.n_items; k++) {
        if (cur.ref_end - cur.ref_at < reference_size) {
          throw ObjectFormatException(cur.cpid, unsigned(cur.size));
        }
        const std::uint16_t sid = std::uint16_t(get_be(cur.data + cur.ref_at, 2));
        const std::uint32_t opid = std::uint32_t(get_be(cur.data + cur.ref_at + 2, 4));
        cur.ref_at += reference_size;
        if (f.n_items != 1 || b == nullptr) continue;
        // Storage id in the high half: sid 1 with opid 5 gives 4294967301. The contains condition
        // takes the low 32 bits back as the owner.
        b->value = make<IntValue>(std::int64_t((std::uint64_t(sid) << 32) | opid));
        if (b->path && opid != 0 && source_ != nullptr && sid == source_->storage_id()) {
          follow_path(opid, name, length, depth);
        }
      }
      return;
    }
    case fld_signed_integer:
    case fld_unsigned_integer:
    case fld_real: {
      const bool is_int = f.type != fld_real;
      if (varying) {
        // Narrow text: up to its terminating zero or the object's end.
        if (b != nullptr && f.type == fld_signed_integer && f.size == 1) {
          const std::uint8_t* p = cur.data + cur.at;
          const std::size_t left = cur.size - cur.at;
          const void* zero = std::memchr(p, 0, left);
          const std::size_t n = zero != nullptr ? std::size_t(static_cast<const std::uint8_t*>(zero) - p) : left;
          b->value = make_string(p, n, false);
        }
        return;
      }
      const std::uint64_t bytes = std::uint64_t(f.size) * f.n_items;
      cur.need(bytes);
      const std::uint8_t* p = cur.data + cur.at;
      cur.at += std::size_t(bytes);
      if (b == nullptr) return;
      if (f.n_items == 1) {
        const std::uint64_t raw = f.size <= 8 ? get_be(p, f.size) : 0;
        if (f.type == fld_signed_integer && (f.size == 1 || f.size == 2 || f.size == 4 || f.size == 8)) {
          // Moves the value's sign bit to bit 63, so that the shift back extends it: the byte 0xFF
          // is shifted by 56 and comes out as -1.
          const unsigned shift = unsigned(64 - 8 * f.size);
          b->value = make<IntValue>(std::int64_t(raw << shift) >> shift);
        } else if (f.type == fld_unsigned_integer && (f.size == 1 || f.size == 2 || f.size == 4 || f.size == 8)) {
          // 8-byte unsigned values keep their bits: those above 2^63 compare as negative.
          b->value = make<IntValue>(std::int64_t(raw));
        } else if (f.type == fld_real && f.size == 4) {
          const std::uint32_t bits = std::uint32_t(raw);
          float v;
          std::memcpy(&v, &bits, 4);
          b->value = make<RealValue>(double(v));
        } else if (f.type == fld_real && f.size == 8) {
          double v;
          std::memcpy(&v, &raw, 8);
          b->value = make<RealValue>(v);
        }
      } else if (is_int && (f.size == 1 || f.size == 2)) {
        // Fixed arrays of small integers hold text up to the first zero element.
        std::size_t n = 0;
        while (n < f.n_items && get_be(p + n * f.size, f.size) != 0) n++;
        b->value = make_string(p, n, f.size == 2);
      }
      return;
    }
    case fld_string: {
      if (varying) return;
      for (std::uint32_t k = 0; k < f.n_items; k++) {
        cur.need(2);
        std::size_t n = std::size_t(get_be(cur.data + cur.at, 2));
        cur.at += 2;
        // No characters follow this length, and the name is bound to an empty string, not to the
        // null value.
        if (n == 0xFFFF) n = 0;  // the null string
        cur.need(std::uint64_t(n) * 2);
        if (f.n_items == 1 && b != nullptr) b->value = make_string(cur.data + cur.at, n, true);
        cur.at += n * 2;
      }
      return;
    }
    // Skipped by its 4-byte length; a name for such a field keeps the null value.
    case fld_raw_binary: {
      if (varying) return;
      for (std::uint32_t k = 0; k < f.n_items; k++) {
        cur.need(4);
        const std::uint64_t n = get_be(cur.data + cur.at, 4);
        cur.at += 4;
        cur.need(n);
        cur.at += std::size_t(n);
      }
      return;
    }
    default:
      // The length of an unknown type cannot be told, so the fields after it could not be located.
      throw ObjectFormatException(cur.cpid, unsigned(cur.size));
  }
}

// Reference cycles end by themselves: each step needs a longer identifier prefix among the
// bindings.
void query_context::follow_path(std::uint32_t opid, char* name, std::size_t length, int depth) {
  if (length + 1 > max_name) return;
  // Checked before the read, so an object too deep is neither loaded nor listed.
  if (depth + 1 > max_bind_depth) throw QueryLimitException("depth");
  std::uint16_t cpid = 0;
  if (!source_->read_object(opid, 0, cpid, scratch_)) return;  // a dangling reference
  auto* lo = make<loaded_object>();
  lo->opid = opid;
  lo->cpid = cpid;
  lo->size = std::uint32_t(scratch_.size());
  // The copy is needed because a deeper path reads into scratch_ again while this object's fields
  // are still being walked.
  auto* copy = static_cast<std::uint8_t*>(allocate(scratch_.size()));
  if (!scratch_.empty()) std::memcpy(copy, scratch_.data(), scratch_.size());
  lo->data = copy;
  if (loaded_last_ != nullptr) {
    loaded_last_->next = lo;
  } else {
    loaded_first_ = lo;
  }
  loaded_last_ = lo;
  name[length] = '.';
  bind_object_at(copy, lo->size, cpid, name, length + 1, depth + 1);
}

}  // namespace tarvo
