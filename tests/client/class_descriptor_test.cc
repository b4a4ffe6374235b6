// Class descriptors: the stored form built from program classes, pack/unpack round trips of
// every field type, scalar conversions and records stored with an older class layout.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstring>
#include <new>

#include "protocol/byte_order.h"
#include "protocol/object_record.h"
#include "tarvo/class.h"
#include "tarvo/database.h"

// Persistent classes derive from object (which has virtual functions); their field offsets
// are those of single inheritance, which the compiler supports.
#pragma GCC diagnostic ignored "-Winvalid-offsetof"

namespace tarvo {
namespace {

// Offsets count from the start of the whole object, so the inherited part of object is included.
// Fields of a nested struct use plain offsetof on that struct, because their offsets are relative
// to one element of it.
#define OFF(T, m) std::ptrdiff_t(offsetof(T, m))

// A storage without connection that only owns handles, for resolving references.
struct detached_storage {
  obj_storage* s;
  // No connection is opened, so the storage's own reference and its count are set by hand. The
  // default sid 4 is the one the packed references below are expected to carry.
  explicit detached_storage(sid_t sid = 4) : s(new obj_storage(nullptr, sid)) {
    s->own_reference = true;
    s->ref_count = 1;
  }
  ~detached_storage() { s->close(); }
  // The lambda captures the storage pointer by value, not this, so it may be copied freely but
  // must not be called once the storage is closed. A reference to another sid resolves to null,
  // and a matching one adds 1 to the handle's access count.
  reference_resolver resolver() {
    obj_storage* st = s;
    return [st](sid_t sid, opid_t opid) -> hnd* {
      return sid == st->sid ? find_or_create_handle(st, opid, 1) : nullptr;
    };
  }
};

// In memory the pointer's alignment leaves a gap after a. In a record one element takes 2 + 6
// bytes, with the reference stored apart from the integer.
struct inner {
  std::int16_t a;
  hnd* r;
};

// Has a member for each field type, plus a scalar array and an array of structs that hold
// references. The test never assigns null_s and empty_b, so they cover the null string and the
// binary without data.
class all_types : public object {
 public:
  std::int8_t i8;
  std::int16_t i16;
  std::int32_t i32;
  std::int64_t i64;
  std::uint8_t u8;
  std::uint16_t u16;
  std::uint32_t u32;
  std::uint64_t u64;
  float f;
  double d;
  db_string null_s, empty_s, text_s;
  db_binary empty_b, bytes_b;
  std::uint8_t raw[5];
  std::int32_t arr[3];
  inner in[2];
  struct hnd* ref1;
};

// Each entry gives name, item size, item count, offset, type and, for a structure, its nested
// fields. Strings, binaries and references give their in-memory size here, which differs from what
// they take in a record. The order of the list decides the order of the stored bytes, so moving an
// entry changes the positions the test computes.
std::vector<field_descriptor> all_type_fields() {
  using T = all_types;
  return {
      {"i8", 1, 1, OFF(T, i8), fld_signed_integer},
      {"i16", 2, 1, OFF(T, i16), fld_signed_integer},
      {"i32", 4, 1, OFF(T, i32), fld_signed_integer},
      {"i64", 8, 1, OFF(T, i64), fld_signed_integer},
      {"u8", 1, 1, OFF(T, u8), fld_unsigned_integer},
      {"u16", 2, 1, OFF(T, u16), fld_unsigned_integer},
      {"u32", 4, 1, OFF(T, u32), fld_unsigned_integer},
      {"u64", 8, 1, OFF(T, u64), fld_unsigned_integer},
      {"f", 4, 1, OFF(T, f), fld_real},
      {"d", 8, 1, OFF(T, d), fld_real},
      {"null_s", sizeof(db_string), 1, OFF(T, null_s), fld_string},
      {"empty_s", sizeof(db_string), 1, OFF(T, empty_s), fld_string},
      {"text_s", sizeof(db_string), 1, OFF(T, text_s), fld_string},
      {"empty_b", sizeof(db_binary), 1, OFF(T, empty_b), fld_raw_binary},
      {"bytes_b", sizeof(db_binary), 1, OFF(T, bytes_b), fld_raw_binary},
      {"raw", 1, 5, OFF(T, raw), fld_unsigned_integer},
      {"arr", 4, 3, OFF(T, arr), fld_signed_integer},
      {"in", sizeof(inner), 2, OFF(T, in),
       std::vector<field_descriptor>{{"a", 2, 1, offsetof(inner, a), fld_signed_integer},
                                     {"r", sizeof(hnd*), 1, offsetof(inner, r), fld_reference}}},
      {"ref1", sizeof(hnd*), 1, OFF(T, ref1), fld_reference},
  };
}

// Builds a full record: a 16-byte header, then as many body bytes as packed_size reports for this
// very object, since strings and varying elements change the length. The object needs its desc
// set. The callback would be called for a transient reference; FAIL marks the test as failed but
// does not stop the packing.
std::vector<std::uint8_t> pack_object(object* obj) {
  std::vector<std::uint8_t> rec(16 + obj->desc->packed_size(obj));
  obj->desc->pack(rec.data(), obj->hnd, [](hnd*, hnd*) { FAIL() << "no transient reference"; });
  return rec;
}

TEST(ClassDescriptor, EveryFieldTypeSurvivesPackAndUnpack) {
  class_descriptor desc("all_types", sizeof(all_types), nullptr, &construct_instance<all_types>,
                        all_type_fields());
  // The constructor registers the descriptor under its name, so it can be found as soon as it
  // exists.
  EXPECT_EQ(class_descriptor::find("all_types"), &desc);
  EXPECT_TRUE(desc.has_strings);
  // Two references come from the two elements of in, one from ref1.
  EXPECT_EQ(desc.n_fixed_refs, 3u);
  detached_storage st;
  // Counted before the objects exist and compared again after the block has released them, so a
  // reference that is not given back shows up as an extra entry.
  std::size_t handles_before = get_handle_table_stats().entries;
  {
    ref keep(create_object(&desc));
    all_types* o = static_cast<all_types*>(keep.get());
    // The signed values are negative, and the unsigned ones have their top bit set, so a missing
    // or unwanted sign extension changes the result. The 64-bit values need more than 32 bits,
    // which shows a lost upper half.
    o->i8 = -2;
    o->i16 = -300;
    o->i32 = -70000;
    o->i64 = -(std::int64_t(1) << 40);
    o->u8 = 200;
    o->u16 = 60000;
    o->u32 = 4000000000u;
    o->u64 = 0xF123456789ABCDEFull;
    o->f = 1.5f;
    o->d = -2.25;
    set_string(o->empty_s, u"");
    set_string(o->text_s, u"h\u00e9llo");
    const std::uint8_t bytes[] = {0, 1, 255};
    set_binary(o->bytes_b, bytes, 3);
    std::memcpy(o->raw, "abcde", 5);
    o->arr[0] = 1, o->arr[1] = -1, o->arr[2] = 3;
    o->in[0].a = 11;
    o->in[1].a = -12;
    object_lock_guard guard;
    // in[0].r is left null, so the first packed reference has to be the empty one while the second
    // is real.
    o->in[1].r = find_or_create_handle(st.s, 0x10001, 1);
    o->ref1 = find_or_create_handle(st.s, 0x10002, 1);

    std::vector<std::uint8_t> rec = pack_object(o);
    // The size in the header counts the body alone, without the 16 header bytes.
    object_record_header rh = object_record_header::unpack(rec.data());
    // References first (in[0].r null, in[1].r, ref1), then the other bytes in field order.
    const std::uint8_t* data = rec.data() + 16;
    // A packed reference takes 6 bytes, so the three lie at 0, 6 and 12, and the other fields
    // begin at 18.
    EXPECT_EQ(object_reference::unpack(data), (object_reference{}));
    EXPECT_EQ(object_reference::unpack(data + 6), (object_reference{4, 0x10001}));
    EXPECT_EQ(object_reference::unpack(data + 12), (object_reference{4, 0x10002}));
    // Packed scalars have no alignment gaps: the ten numbers take 1 + 2 + 4 + 8 + 1 + 2 + 4 + 8 +
    // 4 + 8 = 42 bytes, which puts the first string at 18 + 42 = 60.
    const std::uint8_t* strings = data + 18 + 1 + 2 + 4 + 8 + 1 + 2 + 4 + 8 + 4 + 8;
    // A string starts with a 2-byte character count. 0xFFFF marks null, which keeps it distinct
    // from an empty string with count 0.
    EXPECT_EQ(get_be16(strings), 0xFFFF) << "null string";
    EXPECT_EQ(get_be16(strings + 2), 0) << "empty string";
    EXPECT_EQ(get_be16(strings + 4), 5) << "characters without terminator";
    // The fixed size already includes the length prefixes of strings and binaries. Only contents
    // are added: five characters of 2 bytes each and the three bytes of bytes_b.
    EXPECT_EQ(rh.size, desc.packed_fixed_size + 2 * 5 + 3);

    object* back = nullptr;
    hnd* h2 = new_handle();
    // The 9 is the class id the record is said to have; the new object must carry it as its cpid.
    ASSERT_EQ(desc.unpack(data, rh.size, 9, h2, st.resolver(), &back), record_status::ok);
    h2->obj = back;
    // adopt takes over a reference that already exists, so the access count is set to 1 by hand to
    // stand for keep2. When keep2 goes out of scope, the copy and the references it holds are
    // released.
    ref keep2 = ref::adopt(h2);
    h2->access = 1;
    all_types* b = static_cast<all_types*>(back);
    EXPECT_EQ(b->cpid, 9);
    EXPECT_EQ(b->i8, -2);
    EXPECT_EQ(b->i16, -300);
    EXPECT_EQ(b->i32, -70000);
    EXPECT_EQ(b->i64, o->i64);
    EXPECT_EQ(b->u8, 200);
    EXPECT_EQ(b->u16, 60000);
    EXPECT_EQ(b->u32, 4000000000u);
    EXPECT_EQ(b->u64, o->u64);
    // 1.5 and -2.25 are exact in binary, so comparing for equality is right here.
    EXPECT_EQ(b->f, 1.5f);
    EXPECT_EQ(b->d, -2.25);
    EXPECT_EQ(b->null_s.chars, nullptr);
    EXPECT_EQ(b->null_s.length, 0u);
    // In memory the length counts the terminator, so an empty string has characters and length 1,
    // while a null string has no characters and length 0.
    ASSERT_NE(b->empty_s.chars, nullptr);
    EXPECT_EQ(b->empty_s.length, 1u);
    EXPECT_EQ(string_value(b->text_s), u"h\u00e9llo");
    // The terminator is not part of the record, so unpacking has to add it after the fifth
    // character.
    EXPECT_EQ(b->text_s.chars[5], 0);
    EXPECT_EQ(b->empty_b.data, nullptr);
    ASSERT_EQ(b->bytes_b.length, 3u);
    EXPECT_EQ(std::memcmp(b->bytes_b.data, bytes, 3), 0);
    EXPECT_EQ(std::memcmp(b->raw, "abcde", 5), 0);
    EXPECT_EQ(b->arr[1], -1);
    EXPECT_EQ(b->in[0].a, 11);
    EXPECT_EQ(b->in[0].r, nullptr);
    EXPECT_EQ(b->in[1].a, -12);
    EXPECT_EQ(b->in[1].r, o->in[1].r) << "the same handle, counted once more";
    // One count comes from the original object and one from the unpacked copy, whose resolver call
    // found the same handle by its opid.
    EXPECT_EQ(o->ref1->access, 2);
    // The copy must pack to the same length, which would fail if a null string had come back as
    // something longer or a string had gained its terminator.
    EXPECT_EQ(pack_object(b).size(), rec.size());
  }
  // Both copies are gone and their references released: the referenced handles went too.
  EXPECT_EQ(get_handle_table_stats().entries, handles_before);
}

// Packs to 4 + 6 = 10 bytes, which is the varying size the test expects for one element.
struct point {
  std::int32_t x;
  hnd* to;
};

class polyline : public object {
 public:
  std::int32_t n;
  // The declared single element only marks where the varying part begins. The descriptor gives its
  // count as 0, and the real number is chosen when the object is created.
  point pts[1];  // varying part
};

TEST(ClassDescriptor, VaryingPartFollowsTheRecordSize) {
  class_descriptor desc(
      "polyline", sizeof(polyline), nullptr, &construct_instance<polyline>,
      {{"n", 4, 1, OFF(polyline, n), fld_signed_integer},
       {"pts", sizeof(point), 0, OFF(polyline, pts),
        std::vector<field_descriptor>{{"x", 4, 1, offsetof(point, x), fld_signed_integer},
                                      {"to", sizeof(hnd*), 1, offsetof(point, to), fld_reference}}}});
  // Only n belongs to the fixed part, so an object without elements packs to 4 bytes.
  EXPECT_EQ(desc.packed_fixed_size, 4u);
  EXPECT_EQ(desc.packed_varying_size, 10u);
  EXPECT_EQ(desc.n_varying_refs, 1u);
  // The fixed size in memory ends where pts starts and not at sizeof(polyline), which would count
  // the declared element as well.
  EXPECT_EQ(desc.fixed_size, std::size_t(OFF(polyline, pts)));
  detached_storage st;
  std::size_t handles_before = get_handle_table_stats().entries;
  {
    // Reserves room for three elements. Their number is worked out again from the object's size,
    // as the next check shows, so size must match what was allocated.
    ref keep(create_object(&desc, 3));
    polyline* p = static_cast<polyline*>(keep.get());
    EXPECT_EQ(desc.n_varying_of(p->size), 3u);
    object_lock_guard guard;
    p->n = 3;
    for (int i = 0; i < 3; i++) {
      p->pts[i].x = 10 * i;
      p->pts[i].to = find_or_create_handle(st.s, 0x10010 + i, 1);
    }
    std::vector<std::uint8_t> rec = pack_object(p);
    // 16 header bytes, 4 for n and three elements of 10 bytes make 50.
    EXPECT_EQ(rec.size(), 16u + 4 + 3 * 10);
    // The varying elements' references lead the record, after the fixed ones (none here).
    EXPECT_EQ(object_reference::unpack(rec.data() + 16 + 12), (object_reference{4, 0x10012}));
    object* back = nullptr;
    hnd* h2 = new_handle();
    // The body is 34 bytes. Less the 4 fixed ones it leaves 30, which at 10 bytes an element makes
    // three, so the length passed here decides how large the new object becomes.
    ASSERT_EQ(desc.unpack(rec.data() + 16, std::uint32_t(rec.size() - 16), 3, h2, st.resolver(), &back),
              record_status::ok);
    h2->obj = back;
    h2->access = 1;
    ref keep2 = ref::adopt(h2);
    polyline* q = static_cast<polyline*>(back);
    // Equal sizes show that the copy was allocated for three elements; reading pts[1] and pts[2]
    // below depends on it.
    EXPECT_EQ(back->size, p->size);
    for (int i = 0; i < 3; i++) {
      EXPECT_EQ(q->pts[i].x, 10 * i);
      EXPECT_EQ(q->pts[i].to, p->pts[i].to);
    }
  }
  EXPECT_EQ(get_handle_table_stats().entries, handles_before) << "varying references released";
}

class shape : public object {
 public:
  std::int32_t x;
};
// Adds a reference and a double to the inherited x, so its stored form needs the base as a nested
// structure followed by its own two fields.
class circle : public shape {
 public:
  struct hnd* center;
  double r;
};

TEST(ClassDescriptor, StoredFormPutsTheBaseClassFirstWhateverTheDeclarationOrder) {
  // The derived descriptor is made before its base exists (another start-up order).
  alignas(class_descriptor) unsigned char base_storage[sizeof(class_descriptor)];
  // Gives the base descriptor an address before it is constructed. The derived constructor may
  // keep this pointer but must not read through it yet.
  class_descriptor* base = reinterpret_cast<class_descriptor*>(base_storage);
  auto derived_ptr = std::make_unique<class_descriptor>(
      "circle", sizeof(circle), nullptr, &construct_instance<circle>,
      std::vector<field_descriptor>{{"center", sizeof(hnd*), 1, OFF(circle, center), fld_reference},
                                    {"r", 8, 1, OFF(circle, r), fld_real}},
      base);
  class_descriptor& derived = *derived_ptr;
  // The stored form of circle includes that of shape, so it cannot be built while shape's
  // descriptor is missing.
  EXPECT_FALSE(derived.dbs_desc);
  // Constructing the base in the reserved storage also completes the waiting derived descriptor,
  // which finds it at the address it was given earlier.
  new (base_storage) class_descriptor("shape", sizeof(shape), nullptr, &construct_instance<shape>,
                                      {{"x", 4, 1, OFF(shape, x), fld_signed_integer}}, &object_class());
  ASSERT_TRUE(derived.dbs_desc);
  const dbs_class_descriptor& d = *derived.dbs_desc;
  // x takes 4 bytes, the reference 6 and the double 8, so 18 in all, with the base's bytes counted
  // in.
  EXPECT_EQ(d.fixed_size, 4u + 6 + 8);
  EXPECT_EQ(d.n_fixed_refs, 1u);
  EXPECT_EQ(d.varying_size, 0u);
  // The last value is the index of the next field on the same level, and 0 ends the list. The
  // structure for shape is entry 0 with x inside it as entry 1, so its next is 2. x is alone on
  // its level and has 0.
  const std::vector<dbs_field_entry> entries = {
      {fld_structure, 0, 4, 1, 2}, {fld_signed_integer, 0, 4, 1, 0},
      {fld_reference, 0, 6, 1, 3}, {fld_real, 0, 8, 1, 0}};
  ASSERT_EQ(d.fields.size(), entries.size());
  for (std::size_t i = 0; i < entries.size(); i++) {
    EXPECT_EQ(d.fields[i].type, entries[i].type);
    EXPECT_EQ(d.fields[i].size, entries[i].size);
    EXPECT_EQ(d.fields[i].next, entries[i].next);
  }
  EXPECT_STREQ(d.name(), "circle");
  // The base class appears as a structure field that bears the name of the class.
  EXPECT_STREQ(d.field_name(0), "shape");
  EXPECT_STREQ(d.field_name(3), "r");
  EXPECT_EQ(d.validate(), descriptor_status::ok);
  // The derived descriptor goes first because it points to the base. The base was made with
  // placement new, so its destructor is called directly and its memory is not freed.
  derived_ptr.reset();
  base->~class_descriptor();
}

// --- Conversions ------------------------------------------------------------------------

class probe : public object {
 public:
  // Eight bytes wide, so that each scalar type and size in the conversion cases fits at this
  // offset, whatever type the descriptor declares.
  std::uint64_t v;
  std::uint64_t spare;
};

// Builds a stored layout by hand with the single field v, whose next is 0 because nothing follows.
// An array of n items takes size * n bytes, so six 1-byte items give a fixed size of 6.
dbs_class_descriptor stored_single(const char* cls, std::uint16_t type, std::uint32_t size,
                                   std::uint32_t n = 1) {
  dbs_class_descriptor d;
  d.fields.push_back(dbs_field_entry{type, 0, size, n, 0});
  d.fixed_size = size * n;
  d.n_fixed_refs = type == fld_reference ? n : 0;
  EXPECT_EQ(d.set_names(cls, {"v"}), descriptor_status::ok);
  return d;
}

// Reads `data` stored as (stype, ssize, n items) into probe::v declared as (mtype, msize).
probe* read_converted(const class_descriptor& program, const dbs_class_descriptor& stored,
                      const std::vector<std::uint8_t>& data, record_status* status = nullptr) {
  std::unique_ptr<class_descriptor> conv;
  record_status s = program.make_conversion(stored, 40, &conv);
  if (status != nullptr) *status = s;
  if (s != record_status::ok) return nullptr;
  EXPECT_EQ(conv->cpid, 40);
  object* out = nullptr;
  detached_storage st;
  // The record's own class id is given as 3, yet the result must carry 40, the id given to
  // make_conversion, so that it counts as an instance of the current layout.
  s = conv->unpack(data.data(), std::uint32_t(data.size()), 3, nullptr, st.resolver(), &out);
  if (status != nullptr) *status = s;
  if (s != record_status::ok) return nullptr;
  EXPECT_EQ(out->cpid, 40) << "instances read through a conversion get the current cpid";
  return static_cast<probe*>(out);
}

// Writes the low byte last and works towards the front, dropping bits that do not fit: 0xFED4 in 2
// bytes becomes FE D4.
std::vector<std::uint8_t> be_bytes(std::uint64_t v, std::uint32_t size) {
  std::vector<std::uint8_t> out(size);
  for (std::uint32_t i = size; i-- > 0; v >>= 8) out[i] = std::uint8_t(v);
  return out;
}

// Copying the bytes reads the bit pattern without breaking the aliasing rules, as a pointer cast
// would.
std::uint64_t bits_of(double d) {
  std::uint64_t b;
  std::memcpy(&b, &d, 8);
  return b;
}
// The 32 bits are widened with zeros, which matches how the test collects a 4-byte result in a
// cleared 64-bit variable.
std::uint64_t bits_of(float f) {
  std::uint32_t b;
  std::memcpy(&b, &f, 4);
  return b;
}

TEST(ClassConversion, ScalarsConvertBetweenTypesAndSizes) {
  struct scalar_case {
    const char* name;
    std::uint16_t stype;
    std::uint32_t ssize;
    std::uint64_t stored;  // the stored bit pattern
    std::uint16_t mtype;
    std::uint32_t msize;
    std::uint64_t expected;  // the in-memory bit pattern (low msize bytes)
  };
  // The patterns show the rules: 0xFED4 is -300 in 16 bits and must extend its sign, narrowing
  // keeps the low bytes, and -3.9 becomes -3 because the fraction is cut off. An unsigned 8-byte
  // 2^63 is a special case: it does not convert by value but gives the largest finite float or
  // double.
  const scalar_case cases[] = {
      {"signed -1 to unsigned 4", fld_signed_integer, 1, 0xFF, fld_unsigned_integer, 4, 0xFFFFFFFF},
      {"signed 2 to signed 8", fld_signed_integer, 2, 0xFED4, fld_signed_integer, 8,
       std::uint64_t(std::int64_t(-300))},
      {"unsigned 4 keeps low bytes", fld_unsigned_integer, 4, 0x12345678, fld_unsigned_integer, 2, 0x5678},
      {"unsigned 2^63 to float", fld_unsigned_integer, 8, 0x8000000000000000ull, fld_real, 4, 0x7F7FFFFF},
      {"unsigned 2^63 to double", fld_unsigned_integer, 8, 0x8000000000000000ull, fld_real, 8,
       bits_of(1.7976931348623157e308)},
      {"unsigned to double", fld_unsigned_integer, 4, 7, fld_real, 8, bits_of(7.0)},
      {"signed to double", fld_signed_integer, 4, 0xFFFFFFFB, fld_real, 8, bits_of(-5.0)},
      {"double to int truncates", fld_real, 8, bits_of(-3.9), fld_signed_integer, 4, 0xFFFFFFFD},
      {"float to double", fld_real, 4, bits_of(2.5f), fld_real, 8, bits_of(2.5)},
      {"double to float", fld_real, 8, bits_of(0.5), fld_real, 4, bits_of(0.5f)},
      {"same type and size", fld_signed_integer, 8, 0x0102030405060708ull, fld_signed_integer, 8,
       0x0102030405060708ull},
  };
  for (const scalar_case& c : cases) {
    SCOPED_TRACE(c.name);
    class_descriptor program("probe", sizeof(probe), nullptr, &construct_instance<probe>,
                             {{"v", c.msize, 1, OFF(probe, v), c.mtype}});
    probe* p = read_converted(program, stored_single("probe", c.stype, c.ssize), be_bytes(c.stored, c.ssize));
    ASSERT_NE(p, nullptr);
    // Cleared first, because only msize bytes are copied in and the rest must compare as zero.
    std::uint64_t got = 0;
    std::memcpy(&got, &p->v, c.msize);
    EXPECT_EQ(got, c.expected);
    // The object has no handle to release it and uses the program descriptor, so it must go before
    // that descriptor ends with this pass of the loop.
    p->remove();
  }
}

TEST(ClassConversion, CharacterArraysBecomeStrings) {
  class string_probe : public object {
   public:
    db_string v;
  };
  class_descriptor program("sprobe", sizeof(string_probe), nullptr, &construct_instance<string_probe>,
                           {{"v", sizeof(db_string), 1, OFF(string_probe, v), fld_string}});
  struct chars_case {
    std::uint32_t item;
    std::vector<std::uint8_t> stored;
    std::u16string expected;
    bool null;
  };
  // The string ends at the first zero, so the z after it is dropped. An array of zeros becomes a
  // null string, not an empty one. Items of 2 bytes are stored high byte first: 00 E9 is one
  // character.
  const chars_case cases[] = {
      {1, {'a', 'b', 0, 0, 'z', 0}, u"ab", false},
      {1, {0, 0, 0, 0, 0, 0}, u"", true},
      {2, {0, 'h', 0x00, 0xE9, 0, 0}, u"h\u00e9", false},
  };
  for (const chars_case& c : cases) {
    // The item count follows from the data: six bytes are six 1-byte items or three 2-byte ones.
    std::uint32_t n = std::uint32_t(c.stored.size() / c.item);
    std::unique_ptr<class_descriptor> conv;
    ASSERT_EQ(program.make_conversion(stored_single("sprobe", fld_unsigned_integer, c.item, n), 41, &conv),
              record_status::ok);
    object* out = nullptr;
    detached_storage st;
    ASSERT_EQ(conv->unpack(c.stored.data(), std::uint32_t(c.stored.size()), 3, nullptr, st.resolver(), &out),
              record_status::ok);
    string_probe* p = static_cast<string_probe*>(out);
    // string_value gives an empty text for a null string too, so the pointer has to be checked on
    // its own.
    EXPECT_EQ(p->v.chars == nullptr, c.null);
    EXPECT_EQ(string_value(p->v), c.expected);
    p->remove();
  }
}

// An object written by version 1 of a class, read by version 2: fields matched by name,
// widened, narrowed, skipped when gone and left zero when new.
class account_v1 : public object {
 public:
  struct hnd* owner;
  std::int16_t id;
  std::uint8_t name[8];
  std::int32_t legacy;
  std::int32_t hist[4];
  // The struct has no name for offsetof to use, so the descriptor in the test gives the offsets of
  // x and y as 0 and 2. They must be changed along with these members.
  struct {
    std::int16_t x, y;
  } pos;
  std::int32_t balance;
};

// Differs from version 1 in each way the conversion handles: the order is changed, id and balance
// are wider, name is a string, hist is shorter, pos has gained z, legacy is gone and added is new.
class account_v2 : public object {
 public:
  std::int64_t balance;
  std::int32_t id;
  db_string name;
  std::int32_t hist[2];
  struct pos_t {
    std::int32_t x, y, z;
  } pos;
  struct hnd* owner;
  std::int32_t added;
};

TEST(ClassConversion, ObjectStoredWithAnOlderLayoutIsReadIntoTheCurrentOne) {
  dbs_class_descriptor old_layout;
  std::vector<std::uint8_t> rec;
  // Declared outside the block because the record's owner reference is resolved again after the
  // first version's objects are gone.
  detached_storage st;
  {
    using T = account_v1;
    class_descriptor v1(
        "account", sizeof(T), nullptr, &construct_instance<T>,
        {{"owner", sizeof(hnd*), 1, OFF(T, owner), fld_reference},
         {"id", 2, 1, OFF(T, id), fld_signed_integer},
         {"name", 1, 8, OFF(T, name), fld_unsigned_integer},
         {"legacy", 4, 1, OFF(T, legacy), fld_signed_integer},
         {"hist", 4, 4, OFF(T, hist), fld_signed_integer},
         {"pos", 4, 1, OFF(T, pos),
          std::vector<field_descriptor>{{"x", 2, 1, 0, fld_signed_integer}, {"y", 2, 1, 2, fld_signed_integer}}},
         {"balance", 4, 1, OFF(T, balance), fld_signed_integer}});
    // The layout is copied because v1 and its stored form end with this block. Both versions use
    // the name account, so v1 has to be gone before v2 is made.
    old_layout = *v1.dbs_desc;
    ref keep(create_object(&v1));
    T* o = static_cast<T*>(keep.get());
    object_lock_guard guard;
    o->owner = find_or_create_handle(st.s, 0x10077, 1);
    o->id = -7;
    // Fills the whole array, and the zeros after bob mark where the converted string ends.
    std::memcpy(o->name, "bob\0\0\0\0\0", 8);
    o->legacy = 99;
    for (int i = 0; i < 4; i++) o->hist[i] = i + 1;
    o->pos.x = -1;
    o->pos.y = 2;
    o->balance = -1234567;
    rec = pack_object(o);
  }
  using T = account_v2;
  class_descriptor v2(
      "account", sizeof(T), nullptr, &construct_instance<T>,
      {{"balance", 8, 1, OFF(T, balance), fld_signed_integer},
       {"id", 4, 1, OFF(T, id), fld_signed_integer},
       {"name", sizeof(db_string), 1, OFF(T, name), fld_string},
       {"hist", 4, 2, OFF(T, hist), fld_signed_integer},
       {"pos", sizeof(T::pos_t), 1, OFF(T, pos),
        std::vector<field_descriptor>{{"x", 4, 1, offsetof(T::pos_t, x), fld_signed_integer},
                                      {"y", 4, 1, offsetof(T::pos_t, y), fld_signed_integer},
                                      {"z", 4, 1, offsetof(T::pos_t, z), fld_signed_integer}}},
       {"owner", sizeof(hnd*), 1, OFF(T, owner), fld_reference},
       {"added", 4, 1, OFF(T, added), fld_signed_integer}});
  // The two layouts must compare as different, since that difference is what calls for a
  // conversion.
  EXPECT_FALSE(old_layout == *v2.dbs_desc);
  std::unique_ptr<class_descriptor> conv;
  ASSERT_EQ(v2.make_conversion(old_layout, 12, &conv), record_status::ok);
  EXPECT_TRUE(conv->is_conversion());
  object* out = nullptr;
  object_record_header rh = object_record_header::unpack(rec.data());
  ASSERT_EQ(conv->unpack(rec.data() + 16, rh.size, 5, nullptr, st.resolver(), &out), record_status::ok);
  T* a = static_cast<T*>(out);
  EXPECT_EQ(a->desc, &v2) << "instances are made for the program class";
  EXPECT_EQ(a->cpid, 12);
  EXPECT_EQ(a->balance, -1234567);
  EXPECT_EQ(a->id, -7);
  EXPECT_EQ(string_value(a->name), u"bob");
  // Four items were stored and two are declared, so the first two are kept. The fields behind hist
  // must still be read from their right places, which the checks of pos and balance confirm.
  EXPECT_EQ(a->hist[0], 1);
  EXPECT_EQ(a->hist[1], 2);
  EXPECT_EQ(a->pos.x, -1);
  EXPECT_EQ(a->pos.y, 2);
  EXPECT_EQ(a->pos.z, 0);
  ASSERT_NE(a->owner, nullptr);
  // The reference was stored as sid and opid, so the resolver can supply a handle for it although
  // the object that was packed is gone.
  EXPECT_EQ(a->owner->opid, 0x10077u);
  EXPECT_EQ(a->added, 0);
  object_lock_guard guard;
  a->remove();
}

TEST(ClassConversion, UnreadableStoredFieldsAndRecordsAreRefused) {
  class_descriptor program("probe", sizeof(probe), nullptr, &construct_instance<probe>,
                           {{"v", 4, 1, OFF(probe, v), fld_signed_integer}});
  record_status s;
  // A stored string cannot become an integer, so making the conversion already fails and the data
  // is not read.
  EXPECT_EQ(read_converted(program, stored_single("probe", fld_string, 2), {0xFF, 0xFF}, &s), nullptr);
  EXPECT_EQ(s, record_status::incompatible_field);
  EXPECT_EQ(read_converted(program, stored_single("probe", fld_signed_integer, 3), {1, 2, 3}, &s), nullptr);
  EXPECT_EQ(s, record_status::bad_descriptor) << "a 3-byte integer";
  // This layout is valid and convertible, so the failure comes from the second step: the layout
  // needs 8 bytes and the record has 3.
  EXPECT_EQ(read_converted(program, stored_single("probe", fld_signed_integer, 8), {1, 2, 3}, &s), nullptr);
  EXPECT_EQ(s, record_status::size_mismatch);

  class string_probe : public object {
   public:
    db_string v;
  };
  class_descriptor sp("sprobe", sizeof(string_probe), nullptr, &construct_instance<string_probe>,
                      {{"v", sizeof(db_string), 1, OFF(string_probe, v), fld_string}});
  detached_storage st;
  object* out = nullptr;
  const std::uint8_t too_short[] = {0, 5, 0, 'a'};  // five characters announced, one present
  // The count of five calls for 2 + 10 bytes and only 4 are given. The length must be checked
  // before characters are copied, and out stays null so that the caller gets no half-filled
  // object.
  EXPECT_EQ(sp.unpack(too_short, 4, 2, nullptr, st.resolver(), &out), record_status::truncated);
  EXPECT_EQ(out, nullptr);
}

}  // namespace
}  // namespace tarvo
