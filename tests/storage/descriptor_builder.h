// Class descriptors of the memory manager tests, built with the shared builder. Plain
// functions.
#pragma once

#include <string>
#include <vector>

#include "protocol/class_descriptor_format.h"
#include "testutil/class_builder.h"

namespace tarvo::memmgr_test {

using testutil::field_spec;
using testutil::make_descriptor;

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
