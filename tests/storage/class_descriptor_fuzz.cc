// libFuzzer target: stored class descriptors from arbitrary bytes. Whatever unpack accepts
// must pack back to the same bytes, and every accessor the server uses on an accepted
// descriptor (names, reference counts, component paths, renaming) must stay inside it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "protocol/class_descriptor_format.h"

using tarvo::dbs_class_descriptor;
using tarvo::descriptor_status;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  dbs_class_descriptor d;
  if (dbs_class_descriptor::unpack(data, size, &d) != descriptor_status::ok) return 0;
  if (d.validate() != descriptor_status::ok) std::abort();
  const auto packed = d.pack();
  if (packed.size() != size || (size != 0 && std::memcmp(packed.data(), data, size) != 0)) {
    std::abort();
  }
  std::string path;
  for (std::size_t i = 0; i < d.fields.size(); i++) {
    const std::string name = d.field_name(i);
    const long c = d.find_component(name);
    if (c >= static_cast<long>(d.fields.size())) std::abort();
    if (i < 3) path += (i == 0 ? "" : ".") + name;
  }
  (void)d.find_component(path);
  const std::uint32_t sizes[] = {0, 5, 6, d.fixed_size, d.fixed_size + d.varying_size,
                                 0xFFFFFFFFu};
  for (std::uint32_t s : sizes) {
    if (std::uint64_t{d.number_of_references(s)} * 6 > s) std::abort();
  }
  dbs_class_descriptor r = d;
  if (r.rename_class("Renamed") == descriptor_status::ok &&
      (!d.fields.empty() ? r.rename_field(d.fields.size() - 1, "f") : descriptor_status::ok) ==
          descriptor_status::ok) {
    if (r.validate() != descriptor_status::ok) std::abort();
    const auto b = r.pack();
    dbs_class_descriptor back;
    if (dbs_class_descriptor::unpack(b.data(), b.size(), &back) != descriptor_status::ok ||
        !(back == r)) {
      std::abort();
    }
  }
  return 0;
}
