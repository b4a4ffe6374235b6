// Fuzz target: objlens's page rendering from any class descriptor and any record. The input
// is a 2-byte descriptor length, the descriptor's stored form and then the record's bytes.
#include <cstddef>
#include <cstdint>

#include "tools/objlens/object_page.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t n = std::size_t(data[0]) << 8 | data[1];
  if (n > size - 2) return 0;
  tarvo::dbs_class_descriptor desc;
  if (tarvo::dbs_class_descriptor::unpack(data + 2, n, &desc) != tarvo::descriptor_status::ok) {
    return 0;
  }
  const tarvo::objlens::link_base links{"h", "/s", "db"};
  (void)tarvo::objlens::render_object_page(links, 0, 0x10000, desc, data + 2 + n, size - 2 - n);
  return 0;
}
