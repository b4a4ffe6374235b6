// libFuzzer target: compiles a fuzzed condition and evaluates it on fuzzed objects of a
// fuzzed class and of a fixed one (whose references lead back to the fuzzed objects, so
// paths and nested sets walk them). Input: flags, u16 text length, text, u16 descriptor
// length, stored descriptor, then the object's bytes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "query/memory_source.h"
#include "query/query_compiler.h"
#include "query/query_exception.h"

namespace {

using namespace tarvo;

const dbs_class_descriptor& fixed_class() {
  static const dbs_class_descriptor d = testing::make_descriptor(
      "fixed", {{"a", fld_reference, 6},
                {"b", fld_reference, 6},
                {"c", fld_reference, 6},
                {"d", fld_reference, 6},
                {"i", fld_signed_integer, 4},
                {"s", fld_string, 2},
                {"t", fld_signed_integer, 1, 0}});
  return d;
}

std::size_t take16(const std::uint8_t*& p, std::size_t& n) {
  if (n < 2) return 0;
  const std::size_t v = std::size_t(p[0]) << 8 | p[1];
  p += 2;
  n -= 2;
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint8_t flags = data[0];
  const std::uint8_t* p = data + 1;
  std::size_t n = size - 1;
  std::size_t text_length = take16(p, n);
  if (text_length > n) text_length = n;
  const std::string text(reinterpret_cast<const char*>(p), text_length);
  p += text_length;
  n -= text_length;
  std::size_t desc_length = take16(p, n);
  if (desc_length > n) desc_length = n;
  testing::memory_source source;
  dbs_class_descriptor fuzzed;
  if (dbs_class_descriptor::unpack(p, desc_length, &fuzzed) == descriptor_status::ok) {
    source.classes[2] = fuzzed;
  }
  p += desc_length;
  n -= desc_length;
  source.classes[3] = fixed_class();
  const std::vector<std::uint8_t> bytes(p, p + n);
  source.objects[0x10000] = {2, bytes};
  source.objects[0x10001] = {3, bytes};
  source.objects[0x10002] = {2, bytes};

  query_context c(&source, flags);
  Query::Condition* cond = nullptr;
  try {
    cond = compile(text.data(), text.size(), c);
  } catch (const CompileException&) {
    return 0;
  }
  c.set_mark();
  for (const auto& [opid, o] : source.objects) {
    try {
      c.bind_object(o.bytes.data(), o.bytes.size(), o.cpid);
      (void)cond->check(c);
    } catch (const QueryServerException&) {
    }
    c.reset();
  }
  return 0;
}
