// Body of cmd_transaction / cmd_subtransaction: object records, followed for a transaction of
// n > 1 servers by the n participating storage identifiers (u16 each, big-endian), and the
// fields of the header that describe it (number of servers, length, checksum, coordinator
// and global identifier). The client builds commits with it, the session checks them with it
// and the transaction manager walks them with it. Plain values and pure functions: safe from
// any thread.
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

// The two sections of a received body, pointing into it; nothing is copied or allocated.
struct transaction_body_parts {
  const uint8_t* records = nullptr;
  size_t records_length = 0;
  const uint8_t* participants = nullptr;  // n_participants big-endian u16 values
  size_t n_participants = 0;              // 0 for a transaction of one server

  [[nodiscard]] uint16_t participant(size_t i) const noexcept;
};

// Splits a body of `length` bytes: for n_servers > 1 the last 2 * n_servers bytes are the
// participants, the records fill the rest. ps_truncated (out left empty) when the body is
// shorter than the list. The records themselves are checked as they are read
// (object_record_reader).
[[nodiscard]] protocol_status split_transaction_body(const uint8_t* body, size_t length,
                                                     uint8_t n_servers,
                                                     transaction_body_parts& out) noexcept;

struct transaction_body_view {
  std::vector<object_record_view> records;  // pointing into the decoded buffer
  std::vector<uint16_t> participants;       // empty for a transaction of one server
};

// Splits and decodes a whole received body (split_transaction_body, then every record).
// Errors: ps_truncated (body shorter than the list, or a record cut short).
[[nodiscard]] protocol_status parse_transaction_body(const uint8_t* body, size_t length,
                                                     uint8_t n_servers,
                                                     transaction_body_view& out);

// Appends the participant list to a body whose records are already in place.
void append_participants(std::vector<uint8_t>& body, const uint16_t* sids, size_t n);
inline void append_participants(std::vector<uint8_t>& body, const std::vector<uint16_t>& sids) {
  append_participants(body, sids.data(), sids.size());
}

// Fills the header fields that describe the body: byte 1 = number of servers, u32 at 4 =
// length, u32 at 12 = CRC-32 of the body. cmd, arg2 and arg8 are left as they are.
// REQUIRES: length fits in 32 bits.
void seal_transaction_request(dbs_request& h, const uint8_t* body, size_t length,
                              uint8_t n_servers) noexcept;

// Header of a commit request for body (seal_transaction_request on a fresh header).
[[nodiscard]] dbs_request make_transaction_request(const std::vector<uint8_t>& body,
                                                   uint8_t n_servers,
                                                   dbs_command cmd = cmd_transaction);

// Whether the checksum in u32 at 12 matches the body that was read.
[[nodiscard]] bool transaction_checksum_ok(const dbs_request& h, const uint8_t* body,
                                           size_t length) noexcept;

// What a storage learns about its part of a commit from the request header.
struct transaction_part {
  uint8_t n_servers = 1;     // servers taking part; the body lists them when above 1
  uint16_t coordinator = 0;  // storage identifier of the coordinating server
  uint32_t tid = 0;          // global identifier of a participant's part; 0 otherwise
  uint32_t length = 0;       // bytes of body
};

// The part described by a cmd_transaction (the receiving storage `own_sid` coordinates; the
// coordinator hands out the global identifier) or cmd_subtransaction header (coordinator in
// u16 at 2, identifier in u32 at 8).
[[nodiscard]] transaction_part transaction_part_of(const dbs_request& h,
                                                   uint16_t own_sid) noexcept;

}  // namespace tarvo
