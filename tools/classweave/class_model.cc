// Class-name table and small lookups of the class model. Single-threaded, like the model.
#include "class_model.h"

namespace tarvo::classweave {

// Static methods never match, even with the same name and descriptor. The result points into
// `methods`, so it stays valid only while that vector is not resized.
const method_record* class_record::find_own_method(std::string_view n, std::string_view d) const {
  for (const method_record& m : methods)
    if (!m.is_static && m.name == n && m.descriptor == d) return &m;
  return nullptr;
}

uint32_t class_table::elf_hash(std::string_view s) {
  uint32_t h = 0;
  for (unsigned char c : s) {
    h = (h << 4) + c;
    uint32_t g = h & 0xF0000000u;
    if (g) h ^= g >> 24;
    // Clearing the top four bits keeps h below 2^28, so the next 4-bit shift loses nothing. For
    // "ab", 97 * 16 + 98 = 1650, which lands in bucket 1650 % 117 = 12.
    h &= ~g;
  }
  return h;
}

class_record* class_table::add(std::unique_ptr<class_record> c) {
  class_record* r = c.get();
  classes_.push_back(std::move(c));
  auto& chain = buckets_[elf_hash(r->name) % bucket_count];
  // The front position makes `find` return the newest of several classes with one name.
  chain.insert(chain.begin(), r);
  return r;
}

class_record* class_table::find(std::string_view name) const {
  for (class_record* c : buckets_[elf_hash(name) % bucket_count])
    if (c->name == name) return c;
  return nullptr;
}

std::vector<class_record*> class_table::in_list_order() const {
  std::vector<class_record*> v;
  v.reserve(classes_.size());
  for (auto it = classes_.rbegin(); it != classes_.rend(); ++it) v.push_back(it->get());
  return v;
}

}  // namespace tarvo::classweave
