// query_object_source: where a query context finds the objects and classes of its storage
// while it binds paths and walks nested sets. The storage server's session implements it on
// behalf of one client; tests and the fuzzer use an in-memory one. Used by one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "protocol/class_descriptor_format.h"
#include "protocol/object_record.h"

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

// The layout of a stored set, which set queries and contains walk: the owner's first two
// references are the first and the last element; an element's are the next and the previous
// element, and its fourth is the member object.
namespace set_layout {
inline constexpr std::uint32_t owner_references = 3;              // at least, in an owner
inline constexpr std::uint32_t element_references = 4;            // at least, in an element
inline constexpr std::size_t first = 0, last = 1;                 // in the owner
inline constexpr std::size_t next = 0, previous = 1, member = 3;  // in an element
}  // namespace set_layout

// The number of references at the front of an object of class cpid: 0 when the class is
// unknown.
inline std::uint32_t references_of(query_object_source& source, std::uint16_t cpid,
                                   const std::vector<std::uint8_t>& bytes) {
  const dbs_class_descriptor* d = source.get_descriptor(cpid);
  return d != nullptr ? d->number_of_references(std::uint32_t(bytes.size())) : 0;
}

// Reference i of an object. REQUIRES: i < references_of the object.
inline object_reference reference_at(const std::vector<std::uint8_t>& bytes, std::size_t i) {
  return object_reference::unpack(bytes.data() + i * object_reference::wire_size);
}

}  // namespace tarvo
