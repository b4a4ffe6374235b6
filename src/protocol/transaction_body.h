// Body of cmd_transaction / cmd_subtransaction: object records, followed for a transaction of
// n > 1 servers by the n participating storage identifiers (u16 each, big-endian), and the
// checksum carried in the header. Plain values and pure functions: safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "protocol/dbs_request.h"
#include "protocol/object_record.h"

namespace tarvo {

// Record flags of a commit, set by the client library per object.
constexpr uint32_t trf_modified = 0x01;   // data follows: the object is written
constexpr uint32_t trf_lock = 0x02;       // take a commit-time lock and check the copy
constexpr uint32_t trf_unlock = 0x04;     // release the client's lock after the commit
constexpr uint32_t trf_downgrade = 0x08;  // make the client's lock shared after the commit
constexpr uint32_t trf_class = 0x20;      // the object is a class descriptor

struct transaction_body_view {
  std::vector<object_record_view> records;  // pointing into the decoded buffer
  std::vector<uint16_t> participants;       // empty for a transaction of one server
};

// Splits a received body. n_servers is byte 1 of the header; for n_servers > 1 the last
// 2 * n_servers bytes are the participants and the records must fill the rest exactly.
// Errors: ps_truncated (body shorter than the list, or a record cut short).
[[nodiscard]] protocol_status parse_transaction_body(const uint8_t* body, size_t length,
                                                     uint8_t n_servers,
                                                     transaction_body_view& out);

// Appends the participant list to a body whose records are already in place.
void append_participants(std::vector<uint8_t>& body, const std::vector<uint16_t>& sids);

// Header of a commit request for body: cmd, byte 1 = number of servers, u32 at 4 = length,
// u32 at 12 = CRC-32 of the body. REQUIRES: body.size() fits in 32 bits.
[[nodiscard]] dbs_request make_transaction_request(const std::vector<uint8_t>& body,
                                                   uint8_t n_servers,
                                                   dbs_command cmd = cmd_transaction);

// Whether the checksum in u32 at 12 matches the body that was read.
[[nodiscard]] bool transaction_checksum_ok(const dbs_request& h, const uint8_t* body,
                                           size_t length) noexcept;

}  // namespace tarvo
