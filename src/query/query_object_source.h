// query_object_source: where a query context finds the objects and classes of its storage
// while it binds paths and walks nested sets. The storage server's session implements it on
// behalf of one client; tests and the fuzzer use an in-memory one. Used by one thread.
#pragma once

#include <cstdint>
#include <vector>

#include "protocol/class_descriptor_format.h"

namespace tarvo {

class query_object_source {
 public:
  virtual ~query_object_source() = default;
  // The storage whose objects the query reads; references to others are not followed.
  virtual std::uint16_t storage_id() = 0;
  // Reads object opid (load flags as for a client load) into cpid and data. False when no
  // such object exists.
  [[nodiscard]] virtual bool read_object(std::uint32_t opid, int load_flags, std::uint16_t& cpid,
                                         std::vector<std::uint8_t>& data) = 0;
  // The descriptor of cpid, or null for the raw class and unknown classes. It stays valid as
  // long as the source.
  virtual const dbs_class_descriptor* get_descriptor(std::uint16_t cpid) = 0;
};

}  // namespace tarvo
