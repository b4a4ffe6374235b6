// Object record and reference coding. No shared state.
#include "protocol/object_record.h"

#include <cstring>

#include "protocol/byte_order.h"

namespace tarvo {

// Converts object records and references between structs and big-endian bytes. Writing appends a
// packed header and its data to a growing vector; reading walks a buffer with
// object_record_reader, which decode_object_records drives until at_end. Decoded records borrow
// their data from the input, so that buffer has to outlive them.
void object_record_header::pack(uint8_t* out) const noexcept {
  put_be32(out, flags);
  put_be32(out + 4, opid);
  put_be16(out + 8, cpid);
  put_be16(out + 10, 0);
  put_be32(out + 12, size);
}

object_record_header object_record_header::unpack(const uint8_t* in) noexcept {
  object_record_header h;
  h.flags = get_be32(in);
  h.opid = get_be32(in + 4);
  h.cpid = get_be16(in + 8);
  h.size = get_be32(in + 12);
  return h;
}

void append_object_record(std::vector<uint8_t>& out, const object_record_header& header,
                          const void* data) {
  size_t at = out.size();
  // The start is kept as an offset because resize may move the vector's storage.
  out.resize(at + object_record_header::wire_size + header.size);
  header.pack(out.data() + at);
  if (header.size != 0) {
    std::memcpy(out.data() + at + object_record_header::wire_size, data, header.size);
  }
}

protocol_status object_record_reader::next(object_record_view& record) noexcept {
  if (remaining() < object_record_header::wire_size) return ps_truncated;
  object_record_header h = object_record_header::unpack(pos_);
  // The check above keeps this subtraction from wrapping: with 20 bytes left, a size of 4 passes
  // and 5 is refused, and the reader has not moved.
  if (h.size > remaining() - object_record_header::wire_size) return ps_truncated;
  record.header = h;
  record.data = pos_ + object_record_header::wire_size;
  pos_ += object_record_header::wire_size + h.size;
  return ps_ok;
}

protocol_status decode_object_records(const uint8_t* data, size_t length,
                                      std::vector<object_record_view>& out) {
  out.clear();
  object_record_reader reader(data, length);
  while (!reader.at_end()) {
    object_record_view r;
    protocol_status s = reader.next(r);
    // Records decoded before the damaged one remain in out.
    if (s != ps_ok) return s;
    out.push_back(r);
  }
  return ps_ok;
}

void object_reference::pack(uint8_t* out) const noexcept {
  put_be16(out, sid);
  put_be32(out + 2, opid);
}

object_reference object_reference::unpack(const uint8_t* in) noexcept {
  return object_reference{get_be16(in), get_be32(in + 2)};
}

}  // namespace tarvo
