// Request header, command table, announced lengths, batches and the small request bodies.
#include "protocol/dbs_request.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "protocol/request_bodies.h"

namespace tarvo {
namespace {

// The values make misplaced or swapped bytes visible: arg2 = 258 is 0x0102 and must appear as 01
// 02 at offset 2, and arg4 = 5 as 00 00 00 05 at offset 4.
TEST(DbsRequest, PacksBigEndianAtFixedOffsets) {
  dbs_request h;
  h.cmd = cmd_lock;
  h.arg1 = 2;
  h.arg2 = 258;
  h.arg4 = 5;
  h.arg8 = 0x01020304;
  h.arg12 = 0xA1B2C3D4;
  uint8_t b[16];
  h.pack(b);
  const uint8_t expected[16] = {0x0A, 0x02, 0x01, 0x02, 0x00, 0x00, 0x00, 0x05,
                                0x01, 0x02, 0x03, 0x04, 0xA1, 0xB2, 0xC3, 0xD4};
  EXPECT_EQ(0, memcmp(b, expected, 16));
  EXPECT_EQ(dbs_request::unpack(b), h);
}

TEST(DbsRequest, EveryCommandRoundTrips) {
  for (unsigned c = 0; c < cmd_count; c++) {
    // Each field gets a different pattern per command, including set high bits. From c = 16 on,
    // 0xFFFFFFF0u + c wraps round to small numbers, which is well defined for unsigned values, so
    // arg4 is tried at both ends of its range.
    dbs_request h{uint8_t(c), uint8_t(c * 3), uint16_t(0xF00D + c), 0xFFFFFFF0u + c,
                  0x80000000u | c, c * 0x01010101u};
    uint8_t b[16];
    h.pack(b);
    EXPECT_EQ(b[0], c);
    EXPECT_EQ(dbs_request::unpack(b), h) << command_table()[c].name;
  }
}

// The numbers cross the wire: this pins every code to its name.
TEST(DbsRequest, CommandNumbersAreFixed) {
  // The position in this list is the code: cmd_lock stands at index 10, the 0x0A of the packing
  // test. Reordering entries to make the test pass would accept a changed protocol.
  const char* names[] = {
      "cmd_load", "cmd_object", "cmd_forget", "cmd_throw", "cmd_invalidate", "cmd_get_class",
      "cmd_class", "cmd_put_class", "cmd_class_id", "cmd_modify_class", "cmd_lock",
      "cmd_lock_result", "cmd_unlock", "cmd_transaction", "cmd_subtransaction",
      "cmd_transaction_status", "cmd_tm_sync", "cmd_login", "cmd_logout", "cmd_server_login",
      "cmd_bye", "cmd_ok", "cmd_refused", "cmd_alloc", "cmd_location", "cmd_free",
      "cmd_bulk_alloc", "cmd_opids", "cmd_gc_sync", "cmd_get_size", "cmd_standby_connect",
      "cmd_user_msg", "cmd_forget_sync", "cmd_throw_sync", "cmd_modify_class_sync",
      "cmd_lock_sync", "cmd_unlock_sync", "cmd_free_sync", "cmd_done", "cmd_lock_ack",
      "cmd_gc_request", "cmd_gc_started", "cmd_ping", "cmd_ping_ack", "cmd_add_user",
      "cmd_del_user", "cmd_query", "cmd_query_result"};
  // A command added to the enumeration without a name here stops the build.
  static_assert(sizeof names / sizeof names[0] == cmd_count);
  for (unsigned c = 0; c < cmd_count; c++) {
    ASSERT_NE(find_command(uint8_t(c)), nullptr);
    EXPECT_STREQ(find_command(uint8_t(c))->name, names[c]) << c;
  }
  // The first number past the table and the largest byte must both give null and not an entry.
  EXPECT_EQ(find_command(cmd_count), nullptr);
  EXPECT_EQ(find_command(255), nullptr);
}

TEST(DbsRequest, SendersOfRemoteAndClientCommands) {
  std::set<unsigned> remote;
  // Goes through all 256 byte values, not just the known commands, so the exact set below also
  // shows that unknown numbers are refused to remote senders.
  for (unsigned c = 0; c < 256; c++) {
    if (may_send(uint8_t(c), from_remote)) remote.insert(c);
  }
  EXPECT_EQ(remote, (std::set<unsigned>{cmd_tm_sync, cmd_server_login, cmd_bye, cmd_gc_sync,
                                        cmd_ping, cmd_ping_ack}));
  EXPECT_TRUE(may_send(cmd_transaction, from_client));
  EXPECT_TRUE(may_send(cmd_user_msg, from_client));
  EXPECT_FALSE(may_send(cmd_invalidate, from_client));
  EXPECT_FALSE(may_send(cmd_ping, from_client));
  EXPECT_FALSE(may_send(200, from_client));
  EXPECT_TRUE(may_send(cmd_standby_connect, from_standby));
}

TEST(DbsRequest, TailLengthFollowsEachLayoutAndRefusesOversize) {
  struct tcase {
    dbs_request h;
    protocol_status status;
    size_t length;
  };
  // The cases step just past both limits: an object of (1 << 20) + 1 bytes and a cmd_load
  // announcing 1001 further headers are refused.
  const wire_limits limits{1 << 20, 1000};
  // Which field gives the length depends on the command. cmd_invalidate with arg8 = 2 announces 2
  // * 16 = 32 bytes, cmd_add_user adds 6 + 4 = 10, cmd_query takes 12 from arg2. Three bulk
  // allocations need 3 * 6 = 18 bytes, or 3 * 10 = 30 with the cluster flag. The 0xFFFFFFFF rows
  // must be refused, not wrapped to a small length.
  const tcase cases[] = {
      {{cmd_lock, 2, 1, 77, 5, 9}, ps_ok, 0},
      {{cmd_transaction_status, 1, 0, 4096, 0, 0}, ps_ok, 0},  // echo of a header, no body
      {{cmd_done, 0, 0, 500, 0, 0}, ps_ok, 0},
      {{cmd_transaction, 1, 0, 300, 0, 0}, ps_ok, 300},
      {{cmd_class, 0, 0, 0, 0, 0}, ps_ok, 0},  // unknown class: no descriptor follows
      {{cmd_object, 0, 0, (1 << 20) + 1, 0, 0}, ps_too_large, 0},
      {{cmd_invalidate, 0, 0, 1, 2, 0}, ps_ok, 32},
      {{cmd_load, 0, 0, 1, 1001, 0}, ps_too_large, 0},
      {{cmd_login, 0, 0, 254, 0, 0}, ps_ok, 254},
      {{cmd_login, 0, 0, 255, 0, 0}, ps_too_large, 0},
      {{cmd_server_login, 0, 3, 0xFFFFFFFF, 0, 0}, ps_too_large, 0},
      {{cmd_query, 0, 12, 0x10000, 4096, 100}, ps_ok, 12},
      {{cmd_add_user, 0, 0, 6, 4, 0}, ps_ok, 10},
      {{cmd_add_user, 0, 0, 0xFFFFFFFF, 0xFFFFFFFF, 0}, ps_too_large, 0},
      {{cmd_bulk_alloc, 0, 0, 3, 3, 0}, ps_ok, 18},
      {{cmd_bulk_alloc, bulk_alloc_flag_cluster, 0, 3, 3, 0}, ps_ok, 30},
      {{cmd_bulk_alloc, 0, 0, 0xFFFFFFFF, 0, 0}, ps_too_large, 0},
      {{cmd_gc_sync, gcc_refs, 0, 1024, 0, 0}, ps_ok, 4096},
      {{cmd_gc_sync, gcc_refs, 0, 1025, 0, 0}, ps_too_large, 0},
      {{cmd_gc_sync, gcc_finish, 0, 6, 0, 0}, ps_ok, 24},
      {{cmd_gc_sync, gcc_mark, 0, 99, 0, 0}, ps_ok, 0},
      {{48, 0, 0, 0, 0, 0}, ps_bad_command, 0},
      {{255, 0, 0, 0, 0, 0}, ps_bad_command, 0},
  };
  for (const tcase& t : cases) {
    // The odd starting value shows that tail_length sets the length in every case, including to 0
    // when it refuses the header.
    size_t length = 12345;
    EXPECT_EQ(tail_length(t.h, limits, length), t.status) << int(t.h.cmd) << " " << t.h.arg4;
    EXPECT_EQ(length, t.length) << int(t.h.cmd);
  }
}

TEST(DbsRequest, BatchCarriesCountInFirstHeader) {
  std::vector<dbs_request> in = {{cmd_invalidate, 0, 0, 0x10001, 0, 0},
                                 {cmd_invalidate, 0, 0, 0x10002, 0, 0},
                                 {cmd_invalidate, 0, 0, 0x10003, 0, 0}};
  std::vector<uint8_t> wire = encode_batch(in);
  ASSERT_EQ(wire.size(), 48u);
  dbs_request first = dbs_request::unpack(wire.data());
  // The count is of the headers that follow, not of the whole batch: 3 headers make 48 bytes and a
  // count of 2.
  EXPECT_EQ(first.arg8, 2u);

  std::vector<dbs_request> out;
  // The first header is passed in already unpacked, so the data holds only the other 32 bytes; the
  // result still includes the first one.
  ASSERT_EQ(decode_batch(first, wire.data() + 16, 32, 100, out), ps_ok);
  ASSERT_EQ(out.size(), 3u);
  for (size_t i = 0; i < 3; i++) EXPECT_EQ(out[i].arg4, in[i].arg4);

  // One byte less than two headers. The three entries left in `out` by the previous call must be
  // gone after the failure.
  EXPECT_EQ(decode_batch(first, wire.data() + 16, 31, 100, out), ps_truncated);
  EXPECT_TRUE(out.empty());
  std::vector<uint8_t> longer(wire.begin() + 16, wire.end());
  longer.push_back(0);
  EXPECT_EQ(decode_batch(first, longer.data(), longer.size(), 100, out), ps_trailing_bytes);
  // The announced count of 2 exceeds the limit of 1, even though the bytes themselves are
  // complete.
  EXPECT_EQ(decode_batch(first, wire.data() + 16, 32, 1, out), ps_too_large);
  EXPECT_TRUE(encode_batch({}).empty());
}

TEST(RequestBodies, BulkAllocRoundTripsWithAndWithoutClusterArray) {
  for (bool cluster : {false, true}) {
    bulk_alloc_body in;
    in.sizes = {100, 0, 0xFFFFFFFF};
    in.cpids = {2, 0xFFFF, 7};
    // An empty cluster_with means a body without that array; no separate switch is passed to the
    // encoder.
    if (cluster) in.cluster_with = {0x10000, 0, 0x12345678};
    dbs_request h;
    std::vector<uint8_t> body;
    encode_bulk_alloc(in, 5, h, body);
    size_t tail = 0;
    // Ties the encoder to the length rule: the header it fills in must announce exactly the bytes
    // it produced, or a receiver would lose its place in the stream.
    ASSERT_EQ(tail_length(h, wire_limits{}, tail), ps_ok);
    ASSERT_EQ(tail, body.size());
    EXPECT_EQ(h.arg8, 5u);

    bulk_alloc_body out;
    ASSERT_EQ(decode_bulk_alloc(h, body.data(), body.size(), out), ps_ok);
    EXPECT_EQ(out.sizes, in.sizes);
    // In the run without clusters this also requires the decoded array to be empty.
    EXPECT_EQ(out.cluster_with, in.cluster_with);
    EXPECT_EQ(out.cpids, in.cpids);
    EXPECT_EQ(decode_bulk_alloc(h, body.data(), body.size() - 1, out), ps_truncated);
    body.push_back(0);
    EXPECT_EQ(decode_bulk_alloc(h, body.data(), body.size(), out), ps_trailing_bytes);
  }
}

TEST(RequestBodies, OpidListAndTexts) {
  std::vector<uint32_t> opids = {1, 0x10000, 0xFFFFFFFF};
  std::vector<uint8_t> wire = encode_u32_list(opids);
  std::vector<uint32_t> back;
  ASSERT_EQ(decode_u32_list(wire.data(), wire.size(), back), ps_ok);
  EXPECT_EQ(back, opids);
  // 11 bytes cannot be a whole number of 4-byte values.
  EXPECT_EQ(decode_u32_list(wire.data(), 11, back), ps_bad_count);

  struct tcase {
    std::string bytes;
    protocol_status status;
    std::string text;
  };
  // The explicit lengths keep zero bytes that a plain literal would cut off. A valid text has
  // exactly one zero, as its last byte, so "b\0b\0" is refused although it ends in one.
  const tcase texts[] = {
      {std::string("bob\0", 4), ps_ok, "bob"},
      {std::string("\0", 1), ps_ok, ""},
      {"", ps_truncated, ""},
      {"bob", ps_not_terminated, ""},
      {std::string("b\0b\0", 4), ps_not_terminated, ""},
  };
  for (const tcase& t : texts) {
    // The old contents must not survive a refusal: each failing case expects an empty string.
    std::string s = "junk";
    EXPECT_EQ(decode_terminated_text(reinterpret_cast<const uint8_t*>(t.bytes.data()),
                                     t.bytes.size(), s),
              t.status);
    EXPECT_EQ(s, t.text);
  }

  // 13 bytes: "alice" and "secret" with a zero each, 6 + 7, matching arg4 and arg8 below.
  std::string body("alice\0secret\0", 13);
  dbs_request h{cmd_add_user, 0, 0, 6, 7, 0};
  std::string login, password;
  const auto* p = reinterpret_cast<const uint8_t*>(body.data());
  ASSERT_EQ(decode_add_user(h, p, body.size(), login, password), ps_ok);
  EXPECT_EQ(login, "alice");
  EXPECT_EQ(password, "secret");
  EXPECT_EQ(decode_add_user(h, p, 12, login, password), ps_truncated);
  h.arg4 = 5;  // the login's zero now falls into the password
  h.arg8 = 8;
  // 5 + 8 is still 13, so the total length fits and the refusal comes from the login part, which
  // no longer ends in a zero.
  EXPECT_EQ(decode_add_user(h, p, body.size(), login, password), ps_not_terminated);
}

}  // namespace
}  // namespace tarvo
