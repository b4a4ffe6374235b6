// Bad input from clients keeps the server up: garbage and truncated headers, announced
// lengths far beyond the data, unknown commands, over-long logins, identifiers outside their
// ranges and clients that vanish in the middle of a request.
#include <gtest/gtest.h>

#include <random>

#include "protocol/transaction_body.h"
#include "serverlink/raw_client.h"
#include "serverlink/server_fixture.h"

namespace tarvo::testing {
namespace {

class bad_input_test : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(fx_.open()) << fx_.out().text(); }

  std::unique_ptr<raw_client> client(const std::string& login = "mallory:x") {
    auto c = std::make_unique<raw_client>(fx_.address());
    EXPECT_EQ(c->login(login), cmd_ok);
    return c;
  }
  // The session still answers a request.
  static bool answers(raw_client& c) {
    dbs_request h;
    h.cmd = cmd_get_size;
    c.send(h);
    return c.expect(cmd_location).ok;
  }
  // The server still takes a new session and serves it.
  void server_is_up() {
    auto c = client("probe:x");
    EXPECT_TRUE(answers(*c));
  }

  server_fixture fx_;
};

TEST_F(bad_input_test, random_and_truncated_bytes_end_only_their_own_session) {
  std::mt19937 rng(20261220);
  for (int round = 0; round < 40; round++) {
    auto c = client();
    std::vector<uint8_t> junk(size_t(rng() % 64) + 1);
    for (uint8_t& b : junk) b = uint8_t(rng());
    // Keep the stream finite: a header that announces a body gets none.
    c->send_raw(junk.data(), junk.size());
    c->close();
  }
  // Half a header on a fresh handshake, and half a header inside a session.
  {
    raw_client c(fx_.address());
    c.send_raw("\x11\x00\x00", 3);
  }
  {
    auto c = client();
    c->send_raw("\x00\x00\x00\x00\x00\x01", 6);
  }
  ASSERT_TRUE(fx_.wait_for_clients(0, 30));
  server_is_up();
}

TEST_F(bad_input_test, announced_lengths_beyond_the_data) {
  struct announce {
    uint8_t cmd;
    uint32_t arg4, arg8;
  };
  const announce cases[] = {
      {cmd_transaction, 0x7FFFFFF0u, 0},  // beyond the largest body accepted
      {cmd_transaction, 1000000, 0},      // plausible, but only a few bytes follow
      {cmd_put_class, 0xFFFFFFFFu, 0},
      {cmd_load, 0, 0xFFFFFFFFu},         // a batch of 4 billion headers
      {cmd_user_msg, 0, 500000},
      {cmd_bulk_alloc, 0xFFFFFFFFu, 0xFFFFFFFFu},
      {cmd_add_user, 0xFFFFFFFFu, 0xFFFFFFFFu},
  };
  for (const announce& a : cases) {
    auto c = client();
    dbs_request h;
    h.cmd = a.cmd;
    h.arg4 = a.arg4;
    h.arg8 = a.arg8;
    c->send(h, "0123456789", 10);
    c->close();
  }
  ASSERT_TRUE(fx_.wait_for_clients(0, 30));
  server_is_up();
}

TEST_F(bad_input_test, unknown_commands_are_reported_and_skipped) {
  auto c = client("mallory:x");
  for (uint8_t cmd : {uint8_t(cmd_object), uint8_t(cmd_ok), uint8_t(48), uint8_t(255)}) {
    dbs_request h;
    h.cmd = cmd;
    c->send(h);
    EXPECT_TRUE(answers(*c)) << int(cmd);
  }
  EXPECT_TRUE(fx_.out().wait_for("Invalid request 255 from client 'mallory'\n"));
}

TEST_F(bad_input_test, handshake_refusals) {
  {
    raw_client c(fx_.address());
    std::string name(255, 'n');
    dbs_request h;
    h.cmd = cmd_login;
    h.arg4 = 255;
    c.send(h, name.data(), name.size());
    EXPECT_EQ(c.read().header.cmd, cmd_bye);
    EXPECT_TRUE(fx_.out().wait_for("Login name too long: 255"));
  }
  {
    raw_client c(fx_.address());
    dbs_request h;
    h.cmd = cmd_get_size;
    h.arg4 = 9;
    c.send(h);
    raw_message m = c.read();
    EXPECT_EQ(m.header.cmd, cmd_bye);
    EXPECT_EQ(m.header.arg4, 9u);
    EXPECT_TRUE(fx_.out().wait_for("Bad request received while handshake: 29\n"));
  }
  // 254 bytes is the longest login text.
  raw_client c(fx_.address());
  EXPECT_EQ(c.login(std::string(254, 'x')), cmd_ok);
}

TEST_F(bad_input_test, identifiers_outside_their_ranges) {
  auto c = client();
  // Loads of the index header, an opid beyond the index and the largest opid.
  for (uint32_t opid : {0u, 1u, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
    raw_message reply;
    auto records = c->load(opid, load_flag_cluster, reply);
    ASSERT_EQ(records.size(), 1u) << opid;
    EXPECT_EQ(records[0].header.cpid, 0) << opid;
  }
  // Unknown classes.
  for (uint16_t cpid : {uint16_t(0), uint16_t(2), uint16_t(0xFFFF)}) {
    dbs_request h;
    h.cmd = cmd_get_class;
    h.arg2 = cpid;
    c->send(h);
    EXPECT_EQ(c->expect(cmd_class).header.arg4, 0u) << cpid;
  }
  // Lock modes and opids nobody has.
  dbs_request lock;
  lock.cmd = cmd_lock;
  lock.arg1 = 7;
  lock.arg4 = 0xFFFFFFFF;
  c->send(lock);
  EXPECT_EQ(c->expect(cmd_lock_result).header.arg1, 0);
  dbs_request unlock;
  unlock.cmd = cmd_unlock;
  unlock.arg1 = 9;
  unlock.arg4 = 0xFFFFFFFF;
  c->send(unlock);
  // Commits naming the index header, a class slot without a class, and a record running
  // past the end of the body.
  std::vector<std::vector<uint8_t>> bodies(3);
  add_record(bodies[0], trf_modified, 1, 1, {1, 2, 3});
  add_record(bodies[1], trf_modified, 0x70000000, 0x4000, {1});
  add_record(bodies[2], trf_modified, 0x10000, 1, std::vector<uint8_t>(40));
  bodies[2].resize(30);
  for (const auto& body : bodies) EXPECT_EQ(c->commit(body).arg1, 0);
  // A malformed class descriptor gets cpid 0.
  dbs_request put;
  put.cmd = cmd_put_class;
  put.arg4 = 8;
  c->send(put, "\0\0\0\0\0\0\0\0", 8);
  EXPECT_EQ(c->expect(cmd_class_id).header.arg2, 0);
  EXPECT_TRUE(answers(*c));
  server_is_up();
}

TEST_F(bad_input_test, a_commit_that_names_one_object_twice) {
  auto c = client();
  const uint16_t cpid = c->put_class(node_class("Plain", 0).pack());
  const uint32_t opid = c->alloc(cpid, 8);
  std::vector<uint8_t> body;
  add_record(body, trf_modified, opid, cpid, std::vector<uint8_t>(8, 1));
  add_record(body, trf_modified, opid, cpid, std::vector<uint8_t>(8, 2));
  dbs_request status = c->commit(body);
  EXPECT_EQ(status.cmd, cmd_transaction_status);
  EXPECT_EQ(status.arg1, 0);
  EXPECT_TRUE(fx_.out().contains("Invalid object"));
  EXPECT_TRUE(answers(*c));
  // The object is not held by the refused commit.
  body.resize(body.size() / 2);
  EXPECT_EQ(c->commit(body).arg1, 1);
  server_is_up();
}

TEST_F(bad_input_test, a_client_frees_only_what_it_allocated_and_never_stored) {
  auto owner = client("owner:x");
  const uint16_t cpid = owner->put_class(node_class("Plain", 0).pack());
  uint32_t stored = owner->alloc(cpid, 16);
  std::vector<uint8_t> body;
  add_record(body, trf_modified, stored, cpid, std::vector<uint8_t>(16, 0x42));
  ASSERT_EQ(owner->commit(body).arg1, 1);

  auto other = client("other:x");
  for (uint32_t opid : {stored, 0x10000u, 2u}) {
    dbs_request f;
    f.cmd = cmd_free_sync;
    f.arg4 = opid;
    other->send(f);
    EXPECT_EQ(other->read().header.cmd, cmd_done);
  }
  EXPECT_TRUE(fx_.out().wait_for("Client 'other' may not free object"));
  raw_message reply;
  auto records = other->load(stored, 0, reply);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].header.size, 16u);

  // The object's own allocator may give a never stored one back.
  uint32_t spare = owner->alloc(cpid, 8);
  dbs_request f;
  f.cmd = cmd_free_sync;
  f.arg4 = spare;
  owner->send(f);
  EXPECT_EQ(owner->read().header.cmd, cmd_done);
  EXPECT_EQ(fx_.memory().get_cpid(spare), 0);
}

TEST_F(bad_input_test, a_client_that_vanishes_mid_request_leaves_nothing_behind) {
  auto holder = client("holder:x");
  uint32_t opid = holder->alloc(holder->put_class(node_class("Plain", 0).pack()), 8);
  dbs_request lock;
  lock.cmd = cmd_lock;
  lock.arg1 = lck_exclusive;
  lock.arg4 = opid;
  holder->send(lock);
  ASSERT_EQ(holder->expect(cmd_lock_result).header.arg1, 1);
  dbs_request h;
  h.cmd = cmd_transaction;
  h.arg1 = 1;
  h.arg4 = 4096;
  holder->send(h, "partial", 7);
  holder->close();
  ASSERT_TRUE(fx_.wait_for_clients(0));

  auto next = client("next:x");
  lock.arg2 = lck_attr_no_wait;
  next->send(lock);
  EXPECT_EQ(next->expect(cmd_lock_result).header.arg1, 1) << "the vanished client's lock is gone";
}

TEST(bad_input_slow_reader_test, a_client_that_stops_reading_holds_up_nobody) {
  server_fixture fx;
  ASSERT_TRUE(fx.open());
  raw_client writer(fx.address());
  ASSERT_EQ(writer.login("writer:x"), cmd_ok);
  const uint16_t cpid = writer.put_class(node_class("Blob", 0).pack());
  const uint32_t small = writer.alloc(cpid, 8);
  const uint32_t big = writer.alloc(cpid, 256 * 1024);
  std::vector<uint8_t> body;
  add_record(body, trf_modified, small, cpid, std::vector<uint8_t>(8, 1));
  add_record(body, trf_modified, big, cpid, std::vector<uint8_t>(256 * 1024, 2));
  ASSERT_EQ(writer.commit(body).arg1, 1);

  // The reader holds a copy of the small object, then asks for far more than the
  // connection buffers hold and reads none of it: its session blocks writing.
  raw_client reader(fx.address());
  ASSERT_EQ(reader.login("reader:x"), cmd_ok);
  raw_message reply;
  ASSERT_EQ(reader.load(small, 0, reply).size(), 1u);
  dbs_request load;
  load.cmd = cmd_load;
  load.arg4 = big;
  for (int i = 0; i < 200; i++) ASSERT_TRUE(reader.send(load));
  sleep_ms(500);

  // A commit that invalidates the reader's copy is answered all the same, and so are
  // new sessions.
  std::vector<uint8_t> change;
  add_record(change, trf_modified, small, cpid, std::vector<uint8_t>(8, 3));
  dbs_request status = writer.commit(change);
  EXPECT_EQ(status.cmd, cmd_transaction_status);
  EXPECT_EQ(status.arg1, 1);
  raw_client late(fx.address());
  EXPECT_EQ(late.login("late:x"), cmd_ok);
  // A user message to everybody, the blocked reader included, does not wait for it either.
  ASSERT_TRUE(fx.wait_for_clients(3));
  dbs_request message;
  message.cmd = cmd_user_msg;
  message.arg4 = 5;
  writer.send(message);
  raw_message got = late.read();
  EXPECT_EQ(got.header, message);
  dbs_request size;
  size.cmd = cmd_get_size;
  writer.send(size);
  EXPECT_TRUE(writer.expect(cmd_location).ok);

  // Closing the server ends the blocked session too.
  fx.close();
  EXPECT_EQ(fx.server().get_number_of_clients(), 0u);
}

TEST(bad_input_slow_reader_test, messages_to_a_client_that_reads_nothing_hold_up_nobody) {
  server_fixture fx;
  ASSERT_TRUE(fx.open());
  raw_client writer(fx.address()), reader(fx.address());
  ASSERT_EQ(writer.login("writer:x"), cmd_ok);
  ASSERT_EQ(reader.login("reader:x"), cmd_ok);
  ASSERT_TRUE(fx.wait_for_clients(2));
  // Batches of 256 headers (4 KiB) until far more than the connection buffers hold went to
  // the reader, which reads none of it; then its session is ended for good.
  dbs_request first;
  first.cmd = cmd_user_msg;
  first.arg8 = 255;
  std::vector<uint8_t> rest(255 * 16, 0);
  for (int i = 0; i < 8000 && !fx.out().contains("does not read its messages"); i++) {
    ASSERT_TRUE(writer.send(first, rest.data(), rest.size()));
    if (i % 500 == 0) {
      dbs_request size;
      size.cmd = cmd_get_size;
      writer.send(size);
      ASSERT_TRUE(writer.expect(cmd_location).ok) << "the sender is held up after " << i;
    }
  }
  EXPECT_TRUE(fx.out().wait_for("Client 'reader' does not read its messages: session ended\n"));
  dbs_request size;
  size.cmd = cmd_get_size;
  writer.send(size);
  EXPECT_TRUE(writer.expect(cmd_location).ok);
  raw_client late(fx.address());
  EXPECT_EQ(late.login("late:x"), cmd_ok);
}

}  // namespace
}  // namespace tarvo::testing

namespace tarvo::testing {
namespace {

// Server 0 of a database of three: participant lists that cannot describe one of its commits
// are refused before anything is locked or logged, and the session goes on.
TEST(bad_participants_test, lists_that_cannot_be_right_are_refused) {
  server_options o;
  o.n_servers = 3;
  o.other_servers = {"1:127.0.0.2:1", "2:127.0.0.2:2"};
  server_fixture fx(o);
  ASSERT_TRUE(fx.open()) << fx.out().text();
  raw_client c(fx.address());
  ASSERT_EQ(c.login("mallory:x"), cmd_ok);
  struct row {
    const char* reason;
    uint8_t cmd;
    uint16_t coordinator;
    std::vector<uint16_t> sids;
    uint8_t n;  // announced number of servers
  };
  const row rows[] = {
      {"storage identifier out of range", cmd_transaction, 0, {0, 3}, 2},
      {"storage identifier repeated", cmd_transaction, 0, {0, 0}, 2},
      {"this storage is not a participant", cmd_subtransaction, 1, {1, 2}, 2},
      {"coordinator is not the lowest participant", cmd_subtransaction, 1, {0, 1}, 2},
      {"participants list missing", cmd_transaction, 0, {0}, 3},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.reason);
    std::vector<uint8_t> body;
    for (uint16_t sid : r.sids) {
      body.push_back(uint8_t(sid >> 8));
      body.push_back(uint8_t(sid));
    }
    dbs_request h;
    h.cmd = r.cmd;
    h.arg1 = r.n;
    h.arg2 = r.coordinator;
    h.arg4 = uint32_t(body.size());
    h.arg8 = 5;
    h.arg12 = crc32(body.data(), body.size());
    ASSERT_TRUE(c.send(h, body.data(), body.size()));
    raw_message status = c.expect(cmd_transaction_status);
    EXPECT_EQ(status.header.arg1, 0);
    EXPECT_TRUE(fx.out().contains(std::string("refused: ") + r.reason + "\n")) << fx.out().text();
  }
  dbs_request probe;
  probe.cmd = cmd_get_size;
  c.send(probe);
  EXPECT_TRUE(c.expect(cmd_location).ok);
}

}  // namespace
}  // namespace tarvo::testing
