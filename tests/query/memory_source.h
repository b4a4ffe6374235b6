// Test helpers for the query engine: objects and class descriptors held in memory, a
// builder of object bytes, and a builder of flat descriptors. One thread per object.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "protocol/class_descriptor_format.h"
#include "query/query_object_source.h"

namespace tarvo::testing {

class memory_source : public query_object_source {
 public:
  struct object {
    std::uint16_t cpid = 0;
    std::vector<std::uint8_t> bytes;
  };

  explicit memory_source(std::uint16_t sid = 0) : sid_(sid) {}
  std::uint16_t storage_id() override { return sid_; }
  bool read_object(std::uint32_t opid, int, std::uint16_t& cpid,
                   std::vector<std::uint8_t>& data) override {
    reads++;
    auto it = objects.find(opid);
    if (it == objects.end()) return false;
    cpid = it->second.cpid;
    data = it->second.bytes;
    return true;
  }
  const dbs_class_descriptor* get_descriptor(std::uint16_t cpid) override {
    auto it = classes.find(cpid);
    return it == classes.end() ? nullptr : &it->second;
  }

  std::map<std::uint32_t, object> objects;
  std::map<std::uint16_t, dbs_class_descriptor> classes;
  int reads = 0;

 private:
  std::uint16_t sid_;
};

// Object bytes: references first, then the other fields, big-endian.
class object_bytes {
 public:
  object_bytes& ref(std::uint16_t sid, std::uint32_t opid) {
    put(refs_, sid, 2);
    put(refs_, opid, 4);
    return *this;
  }
  object_bytes& integer(std::uint64_t v, int size) {
    put(data_, v, size);
    return *this;
  }
  object_bytes& real(double v) {
    std::uint64_t bits;
    static_assert(sizeof bits == sizeof v);
    __builtin_memcpy(&bits, &v, 8);
    return integer(bits, 8);
  }
  object_bytes& text(const std::u16string& s) {
    put(data_, s.size(), 2);
    for (char16_t c : s) put(data_, c, 2);
    return *this;
  }
  object_bytes& null_text() { return integer(0xFFFF, 2); }
  object_bytes& raw(const std::string& s) {
    data_.insert(data_.end(), s.begin(), s.end());
    return *this;
  }
  std::vector<std::uint8_t> bytes() const {
    std::vector<std::uint8_t> all = refs_;
    all.insert(all.end(), data_.begin(), data_.end());
    return all;
  }

 private:
  static void put(std::vector<std::uint8_t>& out, std::uint64_t v, int size) {
    for (int i = size - 1; i >= 0; i--) out.push_back(std::uint8_t(v >> (8 * i)));
  }
  std::vector<std::uint8_t> refs_;
  std::vector<std::uint8_t> data_;
};

struct field_spec {
  std::string name;
  std::uint16_t type;
  std::uint32_t size;
  std::uint32_t n_items = 1;
  int components = 0;  // a structure's entries that follow it directly
};

// A descriptor from entries in stored order; each level is chained through `next`.
inline dbs_class_descriptor make_descriptor(const std::string& class_name,
                                            const std::vector<field_spec>& fields) {
  dbs_class_descriptor d;
  std::vector<std::string> names;
  // Entries of one level: link each to the next entry after its components.
  std::vector<std::size_t> span(fields.size(), 1);
  for (std::size_t i = fields.size(); i-- > 0;) {
    for (int k = 0, j = int(i) + 1; k < fields[i].components; k++) {
      span[i] += span[std::size_t(j)];
      j += int(span[std::size_t(j)]);
    }
  }
  std::uint32_t refs = 0, bytes = 0;
  for (std::size_t i = 0; i < fields.size(); i++) {
    dbs_field_entry e;
    e.type = fields[i].type;
    e.size = fields[i].size;
    e.n_items = fields[i].n_items;
    d.fields.push_back(e);
    names.push_back(fields[i].name);
    if (e.type == fld_reference) refs += e.n_items;
    if (e.type != fld_structure) bytes += e.size * (e.n_items == 0 ? 1 : e.n_items);
  }
  // Chain the levels: the structure at i holds entries i+1 ... i+span-1.
  struct walker {
    const std::vector<field_spec>& f;
    const std::vector<std::size_t>& span;
    dbs_class_descriptor& d;
    void level(std::size_t first, int count) {
      std::size_t i = first;
      for (int k = 0; k < count; k++) {
        const std::size_t next = i + span[i];
        if (k + 1 < count) d.fields[i].next = std::uint32_t(next);
        if (f[i].components != 0) level(i + 1, f[i].components);
        i = next;
      }
    }
  };
  int top = 0;
  for (std::size_t i = 0; i < fields.size(); i += span[i]) top++;
  walker{fields, span, d}.level(0, top);
  d.fixed_size = bytes;
  d.n_fixed_refs = refs;
  if (d.set_names(class_name, names) != descriptor_status::ok) return {};
  return d;
}

}  // namespace tarvo::testing
