// Builds class descriptors for tests from a compact field list. Plain functions.
#pragma once

#include <string>
#include <vector>

#include "protocol/class_descriptor_format.h"

namespace tarvo::memmgr_test {

struct field_spec {
  uint16_t type;
  uint32_t size;
  uint32_t n_items;
  uint32_t next;
  std::string name;
};

inline dbs_class_descriptor make_descriptor(const std::string& class_name, uint32_t fixed_size,
                                            uint32_t varying_size, uint32_t fixed_refs,
                                            uint32_t varying_refs,
                                            const std::vector<field_spec>& fields = {}) {
  dbs_class_descriptor d;
  d.fixed_size = fixed_size;
  d.varying_size = varying_size;
  d.n_fixed_refs = fixed_refs;
  d.n_varying_refs = varying_refs;
  std::vector<std::string> names;
  for (const auto& f : fields) {
    dbs_field_entry e;
    e.type = f.type;
    e.size = f.size;
    e.n_items = f.n_items;
    e.next = f.next;
    d.fields.push_back(e);
    names.push_back(f.name);
  }
  if (d.set_names(class_name, names) != descriptor_status::ok) return {};
  return d;
}

// A class with a structure "a" holding "b" and "c", then a top-level "b":
//   0 a (structure) -> next 3;  1 a.b -> next 2;  2 a.c (end);  3 b (reference, end)
inline dbs_class_descriptor nested_descriptor(const std::string& class_name = "Nested") {
  return make_descriptor(class_name, 14, 0, 1, 0,
                         {{fld_structure, 8, 1, 3, "a"},
                          {fld_signed_integer, 4, 1, 2, "b"},
                          {fld_unsigned_integer, 4, 1, 0, "c"},
                          {fld_reference, 6, 1, 0, "b"}});
}

}  // namespace tarvo::memmgr_test
