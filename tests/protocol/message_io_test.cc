// Whole messages over a connection: one write per message, tails read by their layout, and
// announcements that must not make the reader allocate or read anything.
#include "protocol/message_io.h"

#include <gtest/gtest.h>

#include <cstring>

#include "protocol/object_record.h"
#include "protocol/transaction_body.h"
#include "support/socket.h"

namespace tarvo {
namespace {

// A connection over a byte string: writes append, reads consume; reading past the end fails
// like a closed peer.
class memory_socket : public socket_t {
 public:
  // Everything written stays here and is never removed, so messages queue up and are read back in
  // the order they were sent.
  std::vector<uint8_t> bytes;
  // Never passes bytes.size(), because a read that would go beyond it is refused; that keeps the
  // unsigned subtraction in read() from wrapping.
  size_t pos = 0;
  int writes = 0;

  // All or nothing: when fewer than size bytes are left, neither the buffer nor pos changes.
  bool read(void* buffer, size_t size) override {
    if (bytes.size() - pos < size) return false;
    std::memcpy(buffer, bytes.data() + pos, size);
    pos += size;
    return true;
  }
  // Always fails, so a message can be read only through the exact-size overload above.
  ptrdiff_t read(void*, size_t, size_t, int64_t) override { return -1; }
  bool write(const void* buffer, size_t size) override {
    const auto* p = static_cast<const uint8_t*>(buffer);
    bytes.insert(bytes.end(), p, p + size);
    writes += 1;
    return true;
  }
  void get_error_text(char* buffer, size_t size) override { snprintf(buffer, size, "memory"); }
  std::unique_ptr<socket_t> accept() override { return nullptr; }
  bool cancel_accept() override { return false; }
  bool shutdown() override { return true; }
  bool close() override { return true; }
  std::string get_peer_name(int*) override { return "memory"; }
  int get_handle() override { return -1; }
};

TEST(MessageIo, MessagesRoundTripInOneWriteEach) {
  memory_socket s;
  std::vector<uint8_t> body;
  // The size field, 3, matches the data "abc"; with its 16-byte header the record makes a body of
  // 19 bytes.
  append_object_record(body, {trf_modified, 0x10001, 7, 3}, "abc");
  dbs_request commit = make_transaction_request(body, 1);
  ASSERT_TRUE(write_message(s, commit, body.data(), body.size()));
  std::vector<uint8_t> batch =
      encode_batch({{cmd_load, 0, 2, 0x10001, 0, 0}, {cmd_load, 0, 0, 0x10002, 0, 0}});
  // The first request of the batch doubles as the message header, so the tail starts 16 bytes in.
  dbs_request first = dbs_request::unpack(batch.data());
  ASSERT_TRUE(write_message(s, first, batch.data() + 16, batch.size() - 16));
  ASSERT_TRUE(write_message(s, {cmd_logout, 0, 0, 0, 0, 0}, nullptr, 0));
  // Two of the three messages have a tail, so header and tail must have left in a single write
  // call.
  EXPECT_EQ(s.writes, 3);

  dbs_request h;
  std::vector<uint8_t> tail;
  ASSERT_EQ(read_message(s, wire_limits{}, h, tail), ps_ok);
  EXPECT_EQ(h, commit);
  EXPECT_EQ(tail, body);
  EXPECT_TRUE(transaction_checksum_ok(h, tail.data(), tail.size()));
  ASSERT_EQ(read_message(s, wire_limits{}, h, tail), ps_ok);
  std::vector<dbs_request> loads;
  ASSERT_EQ(decode_batch(h, tail.data(), tail.size(), 10, loads), ps_ok);
  // The header's own request takes index 0; index 1 comes from the tail.
  EXPECT_EQ(loads[1].arg4, 0x10002u);
  ASSERT_EQ(read_message(s, wire_limits{}, h, tail), ps_ok);
  EXPECT_EQ(h.cmd, cmd_logout);
  // tail still held the batch's bytes before this call, so read_message must clear it for a
  // message without one.
  EXPECT_TRUE(tail.empty());
  EXPECT_EQ(read_message(s, wire_limits{}, h, tail), ps_io_error);  // peer gone
}

TEST(MessageIo, RefusedAnnouncementsReadNothingMore) {
  struct tcase {
    dbs_request h;
    protocol_status status;
  };
  // The login's 300 is below both limits passed to read_message, so that command has a tighter
  // bound of its own.
  const tcase cases[] = {
      {{cmd_transaction, 1, 0, 0xFFFFFFFF, 0, 0}, ps_too_large},
      {{cmd_login, 0, 0, 300, 0, 0}, ps_too_large},
      {{cmd_user_msg, 0, 0, 0, 0xFFFFFFFF, 0}, ps_too_large},
      {{99, 0, 0, 16, 0, 0}, ps_bad_command},
  };
  for (const tcase& t : cases) {
    memory_socket s;
    ASSERT_TRUE(write_message(s, t.h, nullptr, 0));
    s.bytes.resize(s.bytes.size() + 64, 0xAB);  // whatever follows stays unread
    dbs_request h;
    std::vector<uint8_t> tail;
    EXPECT_EQ(read_message(s, wire_limits{1 << 20, 1 << 10}, h, tail), t.status);
    EXPECT_EQ(h, t.h);
    // Only the 16-byte header was consumed, yet it is still handed back to the caller along with
    // the refusal.
    EXPECT_EQ(s.pos, 16u);
    EXPECT_TRUE(tail.empty());
  }

  memory_socket cut;  // a body shorter than announced: the peer went away mid-message
  std::vector<uint8_t> body(10, 1);
  // The header announces 20 bytes but only 10 follow; write_message sends the pair as given.
  ASSERT_TRUE(write_message(cut, {cmd_put_class, 0, 0, 20, 0, 0}, body.data(), body.size()));
  dbs_request h;
  std::vector<uint8_t> tail;
  EXPECT_EQ(read_message(cut, wire_limits{}, h, tail), ps_io_error);
  EXPECT_TRUE(tail.empty());
}

}  // namespace
}  // namespace tarvo
