// Transaction body coding. No shared state.
#include "protocol/transaction_body.h"

#include "protocol/byte_order.h"
#include "support/crc32.h"

namespace tarvo {

protocol_status parse_transaction_body(const uint8_t* body, size_t length, uint8_t n_servers,
                                       transaction_body_view& out) {
  out.records.clear();
  out.participants.clear();
  size_t records_end = length;
  if (n_servers > 1) {
    size_t list = size_t(n_servers) * 2;
    if (length < list) return ps_truncated;
    records_end = length - list;
    out.participants.reserve(n_servers);
    for (size_t i = 0; i < n_servers; i++) {
      out.participants.push_back(get_be16(body + records_end + 2 * i));
    }
  }
  return decode_object_records(body, records_end, out.records);
}

void append_participants(std::vector<uint8_t>& body, const std::vector<uint16_t>& sids) {
  size_t at = body.size();
  body.resize(at + 2 * sids.size());
  for (size_t i = 0; i < sids.size(); i++) put_be16(body.data() + at + 2 * i, sids[i]);
}

dbs_request make_transaction_request(const std::vector<uint8_t>& body, uint8_t n_servers,
                                     dbs_command cmd) {
  dbs_request h;
  h.cmd = cmd;
  h.arg1 = n_servers;
  h.arg4 = uint32_t(body.size());
  h.arg12 = crc32(body.data(), body.size());
  return h;
}

bool transaction_checksum_ok(const dbs_request& h, const uint8_t* body, size_t length) noexcept {
  return crc32(body, length) == h.arg12;
}

}  // namespace tarvo
