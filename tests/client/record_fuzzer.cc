// Fuzz target: a stored class descriptor and an object record as a server could send them,
// read through a conversion descriptor into two program classes (one with strings, one with
// a varying part). Whatever the bytes, reading must end with a status, never an assertion.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "tarvo/class.h"
#include "tarvo/database.h"

#pragma GCC diagnostic ignored "-Winvalid-offsetof"

namespace tarvo {
namespace {

// Each input is read twice as the same record bytes: first with the program class's own
// descriptor, then through a conversion built from a stored descriptor. Two control bytes come
// first. The low bit of the first picks the class, its next bit picks between mutating that
// class's layout and unpacking a descriptor from the input, and the second byte sets where
// descriptor bytes end and record bytes begin. The class descriptors and the storage behind the
// handles are built once and live on across inputs.
struct pair_t {
  std::int16_t a;
  struct hnd* r;
};

class with_strings : public object {
 public:
  struct hnd* next;
  std::int32_t n;
  db_string name;
  db_binary blob;
  pair_t pairs[2];
  std::uint8_t chars[6];
};

class with_varying : public object {
 public:
  std::int64_t count;
  pair_t items[1];
};

// Offsets here count from the start of pair_t, not of the enclosing class, so both classes can
// share this list for their arrays.
std::vector<field_descriptor> pair_fields() {
  return {{"a", 2, 1, std::ptrdiff_t(offsetof(pair_t, a)), fld_signed_integer},
          {"r", sizeof(hnd*), 1, std::ptrdiff_t(offsetof(pair_t, r)), fld_reference}};
}

class_descriptor& strings_class() {
  using T = with_strings;
  static class_descriptor d(
      "fuzz_a", sizeof(T), nullptr, &construct_instance<T>,
      {{"next", sizeof(hnd*), 1, std::ptrdiff_t(offsetof(T, next)), fld_reference},
       {"n", 4, 1, std::ptrdiff_t(offsetof(T, n)), fld_signed_integer},
       {"name", sizeof(db_string), 1, std::ptrdiff_t(offsetof(T, name)), fld_string},
       {"blob", sizeof(db_binary), 1, std::ptrdiff_t(offsetof(T, blob)), fld_raw_binary},
       {"pairs", sizeof(pair_t), 2, std::ptrdiff_t(offsetof(T, pairs)), pair_fields()},
       {"chars", 1, 6, std::ptrdiff_t(offsetof(T, chars)), fld_unsigned_integer}});
  return d;
}

class_descriptor& varying_class() {
  using T = with_varying;
  // An item count of 0 marks items as the varying part; the one-element array in the struct
  // supplies its offset.
  static class_descriptor d("fuzz_b", sizeof(T), nullptr, &construct_instance<T>,
                            {{"count", 8, 1, std::ptrdiff_t(offsetof(T, count)), fld_real},
                             {"items", sizeof(pair_t), 0, std::ptrdiff_t(offsetof(T, items)), pair_fields()}});
  return d;
}

void read_one(const class_descriptor& desc, const std::uint8_t* data, std::size_t size,
              const reference_resolver& resolve) {
  object* out = nullptr;
  if (desc.unpack(data, std::uint32_t(size), 2, nullptr, resolve, &out) == record_status::ok) {
    object_lock_guard guard;
    (void)desc.program->packed_size(out);
    out->remove();
  }
}

}  // namespace
}  // namespace tarvo

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvo;
  if (size < 3) return 0;
  static obj_storage* storage = [] {
    obj_storage* s = new obj_storage(nullptr, 1);
    s->own_reference = true;
    s->ref_count = 1;
    return s;
  }();
  reference_resolver resolve = [](sid_t sid, opid_t opid) -> hnd* {
    // Only storage 1 resolves to a handle; a reference naming another storage reads as null.
    return sid == 1 ? find_or_create_handle(storage, opid, 1) : nullptr;
  };
  class_descriptor& program = (data[0] & 1) ? varying_class() : strings_class();
  std::size_t split = std::size_t(data[1]) << 1;
  data += 2;
  size -= 2;
  // With 13 input bytes and a second byte of 10, split is 20 but 11 bytes remain, so all 11 go to
  // the descriptor and the record is empty.
  if (split > size) split = size;
  read_one(program, data + split, size - split, resolve);
  dbs_class_descriptor stored;
  if (data[-2] & 2) {
    // Mutate the program's own layout with the descriptor bytes: nearly valid descriptors
    // reach the conversion far more often than random ones.
    stored = *program.dbs_desc;
    // Three bytes make one change: 1, 5, 9 selects entry 1 (modulo the field count), then 5 % 4 =
    // 1 sets its size to 9. One or two leftover bytes are ignored.
    for (std::size_t i = 0; i + 3 <= split; i += 3) {
      dbs_field_entry& e = stored.fields[data[i] % stored.fields.size()];
      switch (data[i + 1] % 4) {
        case 0: e.type = std::uint16_t(data[i + 2] % 8); break;
        case 1: e.size = data[i + 2]; break;
        case 2: e.n_items = data[i + 2]; break;
        default: stored.fixed_size = data[i + 2]; break;
      }
    }
    if (stored.validate() != descriptor_status::ok) return 0;
  } else if (dbs_class_descriptor::unpack(data, split, &stored) != descriptor_status::ok) {
    return 0;
  }
  std::unique_ptr<class_descriptor> conv;
  if (program.make_conversion(stored, 3, &conv) != record_status::ok) return 0;
  read_one(*conv, data + split, size - split, resolve);
  return 0;
}
