// Object records, stored references and transaction bodies, including input cut short.
#include "protocol/object_record.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "protocol/transaction_body.h"
#include "support/crc32.h"

namespace tarvo {
namespace {

TEST(ObjectRecord, HeaderLayoutAndRoundTrip) {
  object_record_header h{trf_modified | trf_lock, 0x00010203, 0x0405, 0x06070809};
  uint8_t b[16];
  memset(b, 0xEE, sizeof b);
  h.pack(b);
  const uint8_t expected[16] = {0, 0, 0, 3, 0x00, 0x01, 0x02, 0x03,
                                0x04, 0x05, 0, 0, 0x06, 0x07, 0x08, 0x09};
  EXPECT_EQ(0, memcmp(b, expected, 16));
  EXPECT_EQ(object_record_header::unpack(b), h);

  object_reference r{0x8001, 0xDEADBEEF};
  uint8_t rb[6];
  r.pack(rb);
  const uint8_t rexp[6] = {0x80, 0x01, 0xDE, 0xAD, 0xBE, 0xEF};
  EXPECT_EQ(0, memcmp(rb, rexp, 6));
  EXPECT_EQ(object_reference::unpack(rb), r);
  EXPECT_TRUE(object_reference{}.is_null());
}

std::vector<uint8_t> three_records() {
  std::vector<uint8_t> out;
  append_object_record(out, {trf_modified, 0x10001, 7, 5}, "hello");
  append_object_record(out, {trf_lock, 0x10002, 7, 0}, nullptr);
  append_object_record(out, {0, 0x10003, 9, 3}, "abc");
  return out;
}

TEST(ObjectRecord, ReaderWalksRecordsAndRefusesEveryCut) {
  std::vector<uint8_t> buf = three_records();
  ASSERT_EQ(buf.size(), 16u * 3 + 8);
  std::vector<object_record_view> recs;
  ASSERT_EQ(decode_object_records(buf.data(), buf.size(), recs), ps_ok);
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[0].header.opid, 0x10001u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(recs[0].data), 5), "hello");
  EXPECT_EQ(recs[1].header.size, 0u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(recs[2].data), 3), "abc");

  // Only the complete-record boundaries decode; every other cut is refused.
  for (size_t cut = 0; cut < buf.size(); cut++) {
    bool boundary = cut == 0 || cut == 21 || cut == 37;
    EXPECT_EQ(decode_object_records(buf.data(), cut, recs), boundary ? ps_ok : ps_truncated)
        << cut;
  }
}

TEST(ObjectRecord, AnnouncedSizeBeyondBufferIsRefused) {
  for (uint32_t size : {6u, 0x7FFFFFFFu, 0xFFFFFFF0u, 0xFFFFFFFFu}) {
    std::vector<uint8_t> buf(16 + 5);
    object_record_header{0, 0x10001, 7, size}.pack(buf.data());
    object_record_reader reader(buf.data(), buf.size());
    object_record_view r;
    EXPECT_EQ(reader.next(r), ps_truncated) << size;
    EXPECT_EQ(reader.remaining(), buf.size());  // a refused record is not consumed
  }
}

TEST(TransactionBody, ParticipantsAtTheEndForMoreThanOneServer) {
  std::vector<uint8_t> body = three_records();
  const size_t records = body.size();
  append_participants(body, {0, 2, 5});
  ASSERT_EQ(body.size(), records + 6);

  transaction_body_view v;
  ASSERT_EQ(parse_transaction_body(body.data(), body.size(), 3, v), ps_ok);
  EXPECT_EQ(v.participants, (std::vector<uint16_t>{0, 2, 5}));
  ASSERT_EQ(v.records.size(), 3u);
  EXPECT_EQ(v.records[2].header.opid, 0x10003u);

  // The same bytes read as a one-server body leave 6 stray bytes: refused, not misread.
  EXPECT_EQ(parse_transaction_body(body.data(), body.size(), 1, v), ps_truncated);
  ASSERT_EQ(parse_transaction_body(body.data(), records, 1, v), ps_ok);
  EXPECT_TRUE(v.participants.empty());
  ASSERT_EQ(parse_transaction_body(body.data(), records, 0, v), ps_ok);
  // A body shorter than its participant list.
  EXPECT_EQ(parse_transaction_body(body.data(), 9, 5, v), ps_truncated);
  // Records that stop short of the participant list.
  EXPECT_EQ(parse_transaction_body(body.data(), records + 4, 3, v), ps_truncated);
}

TEST(TransactionBody, RequestCarriesLengthAndChecksum) {
  std::vector<uint8_t> body = three_records();
  append_participants(body, {1, 4});
  dbs_request h = make_transaction_request(body, 2, cmd_subtransaction);
  EXPECT_EQ(h.cmd, cmd_subtransaction);
  EXPECT_EQ(h.arg1, 2);
  EXPECT_EQ(h.arg4, body.size());
  EXPECT_EQ(h.arg12, crc32(body.data(), body.size()));
  EXPECT_TRUE(transaction_checksum_ok(h, body.data(), body.size()));
  body[20] ^= 0x01;  // one flipped bit in transit
  EXPECT_FALSE(transaction_checksum_ok(h, body.data(), body.size()));

  dbs_request empty = make_transaction_request({}, 1);
  EXPECT_EQ(empty.arg12, 0u);
  EXPECT_TRUE(transaction_checksum_ok(empty, nullptr, 0));
}

// What the client seals into a header is what the receiving storage's commit is told: a
// subtransaction names its coordinator and identifier, a transaction makes the receiver the
// coordinator of a part without identifier.
TEST(TransactionBody, HeaderFieldsBecomeTheStoragesPart) {
  std::vector<uint8_t> body = three_records();
  append_participants(body, {1, 4});
  dbs_request sub;
  sub.cmd = cmd_subtransaction;
  sub.arg2 = 1;
  sub.arg8 = 0x1234;
  seal_transaction_request(sub, body.data(), body.size(), 2);
  EXPECT_EQ(sub.arg2, 1);  // sealing leaves the coordinator and identifier alone
  EXPECT_EQ(sub.arg8, 0x1234u);
  EXPECT_TRUE(transaction_checksum_ok(sub, body.data(), body.size()));
  transaction_part p = transaction_part_of(sub, 4);
  EXPECT_EQ(p.n_servers, 2);
  EXPECT_EQ(p.coordinator, 1);
  EXPECT_EQ(p.tid, 0x1234u);
  EXPECT_EQ(p.length, body.size());

  sub.cmd = cmd_transaction;
  p = transaction_part_of(sub, 4);
  EXPECT_EQ(p.coordinator, 4);
  EXPECT_EQ(p.tid, 0u);

  transaction_body_parts parts;
  ASSERT_EQ(split_transaction_body(body.data(), body.size(), 2, parts), ps_ok);
  EXPECT_EQ(parts.records_length, body.size() - 4);
  ASSERT_EQ(parts.n_participants, 2u);
  EXPECT_EQ(parts.participant(0), 1);
  EXPECT_EQ(parts.participant(1), 4);
  // Too short for its list: nothing is left pointing into the body.
  EXPECT_EQ(split_transaction_body(body.data(), 3, 2, parts), ps_truncated);
  EXPECT_EQ(parts.n_participants, 0u);
  EXPECT_EQ(parts.records, nullptr);
}

}  // namespace
}  // namespace tarvo
