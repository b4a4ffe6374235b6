// The one builder of stored class descriptors for tests: a descriptor from a compact field
// list, and the node class most server tests store (references, then raw bytes). Plain
// functions.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "protocol/class_descriptor_format.h"

namespace tarvo::testutil {

struct field_spec {
  uint16_t type;
  uint32_t size;
  uint32_t n_items;
  uint32_t next;  // index of the next entry of the same level, 0 at its end
  std::string name;
};

// Empty (no fields, no name) when the names are refused.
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

// A class known to the storage by its name only: no field list, `fixed_size` bytes an object.
// The storage layers below the client take it as it is.
inline dbs_class_descriptor named_class(const std::string& name, uint32_t fixed_size = 0) {
  dbs_class_descriptor d;
  d.fixed_size = fixed_size;
  d.names.assign(name.c_str(), name.c_str() + name.size() + 1);
  return d;
}

// A class whose objects start with `refs` references ("r0", "r1", ...) and end with raw
// bytes ("data", varying).
inline dbs_class_descriptor node_descriptor(const std::string& name, uint32_t refs) {
  std::vector<field_spec> fields;
  for (uint32_t i = 0; i < refs; i++) {
    fields.push_back({fld_reference, 6, 1, i + 1, "r" + std::to_string(i)});
  }
  fields.push_back({fld_raw_binary, 1, 0, 0, "data"});
  return make_descriptor(name, 6 * refs, 1, refs, 0, fields);
}

}  // namespace tarvo::testutil
