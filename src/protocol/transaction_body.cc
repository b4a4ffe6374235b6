// Transaction body coding. No shared state.
#include "protocol/transaction_body.h"

#include "protocol/byte_order.h"
#include "support/crc32.h"

namespace tarvo {

// Builds, describes and takes apart the body of a commit. A sender appends records, then the
// participant list, and seals last, since length and checksum cover both sections. A receiver
// checks the checksum, splits the list off the end and decodes the records, either into vectors or
// in place through transaction_body_parts. Views point into the received body.
uint16_t transaction_body_parts::participant(size_t i) const noexcept {
  return get_be16(participants + 2 * i);
}

protocol_status split_transaction_body(const uint8_t* body, size_t length, uint8_t n_servers,
                                       transaction_body_parts& out) noexcept {
  out = transaction_body_parts{};
  size_t records_end = length;
  if (n_servers > 1) {
    // The list is found by counting back from the end: 3 servers and 100 bytes put the records in
    // bytes 0 to 93 and the list in 94 to 99.
    const size_t list = size_t(n_servers) * 2;
    if (length < list) return ps_truncated;
    records_end = length - list;
    out.participants = body + records_end;
    out.n_participants = n_servers;
  }
  out.records = body;
  out.records_length = records_end;
  return ps_ok;
}

protocol_status parse_transaction_body(const uint8_t* body, size_t length, uint8_t n_servers,
                                       transaction_body_view& out) {
  out.records.clear();
  out.participants.clear();
  transaction_body_parts parts;
  protocol_status st = split_transaction_body(body, length, n_servers, parts);
  if (st != ps_ok) return st;
  out.participants.reserve(parts.n_participants);
  for (size_t i = 0; i < parts.n_participants; i++) out.participants.push_back(parts.participant(i));
  // On a cut record, out keeps the participants and the records decoded so far.
  return decode_object_records(parts.records, parts.records_length, out.records);
}

void append_participants(std::vector<uint8_t>& body, const uint16_t* sids, size_t n) {
  const size_t at = body.size();
  body.resize(at + 2 * n);
  for (size_t i = 0; i < n; i++) put_be16(body.data() + at + 2 * i, sids[i]);
}

void seal_transaction_request(dbs_request& h, const uint8_t* body, size_t length,
                              uint8_t n_servers) noexcept {
  h.arg1 = n_servers;
  h.arg4 = uint32_t(length);
  // Any later change to the body, such as appending participants, requires sealing again.
  h.arg12 = crc32(body, length);
}

dbs_request make_transaction_request(const std::vector<uint8_t>& body, uint8_t n_servers,
                                     dbs_command cmd) {
  dbs_request h;
  h.cmd = cmd;
  // The checksum covers the body only, so a caller may still set arg2 and arg8 afterwards.
  seal_transaction_request(h, body.data(), body.size(), n_servers);
  return h;
}

bool transaction_checksum_ok(const dbs_request& h, const uint8_t* body, size_t length) noexcept {
  return crc32(body, length) == h.arg12;
}

transaction_part transaction_part_of(const dbs_request& h, uint16_t own_sid) noexcept {
  transaction_part p;
  p.n_servers = h.arg1;
  p.length = h.arg4;
  // Only a subtransaction header carries the coordinator and identifier; for other commands arg2
  // and arg8 are ignored.
  const bool participant = h.cmd == cmd_subtransaction;
  p.coordinator = participant ? h.arg2 : own_sid;
  p.tid = participant ? h.arg8 : 0;
  return p;
}

}  // namespace tarvo
