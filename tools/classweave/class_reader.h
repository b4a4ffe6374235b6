// Parses a Java class file into a class_record, checking every offset, index and length
// against the bytes so that truncated or corrupt input is reported, never trusted.
// Stateless functions: safe from any thread on distinct inputs.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "class_model.h"

namespace tarvo::classweave {

enum class read_status {
  ok,           // `record` holds the class
  not_a_class,  // no 0xCAFEBABE magic
  interface,    // an interface or module: read, but not part of the model
  malformed,    // `error` says what is wrong
};

struct read_result {
  read_status status = read_status::malformed;
  std::unique_ptr<class_record> record;
  std::string error;
};

// Parses `bytes` (moved into the record). With `make_fields_public` the access flags of
// every field are rewritten in the bytes to public (private and protected cleared).
[[nodiscard]] read_result read_class(std::vector<uint8_t> bytes, bool make_fields_public);

}  // namespace tarvo::classweave
