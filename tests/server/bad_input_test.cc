// Bad input from clients keeps the in-process server up: the shared bad-input scenarios
// (bad_input_scenarios.cc), then a commit naming one object twice, frees of what a client
// does not own, clients that stop reading, and participant lists that cannot be right.
#include <gtest/gtest.h>

#include <random>

#include "protocol/transaction_body.h"
#include "server/raw_client.h"
#include "server/in_process_host.h"
#include "server/server_fixture.h"

namespace tarvo::testing {
namespace {

INSTANTIATE_TEST_SUITE_P(in_process, bad_input_scenario, in_process_targets(), session_target_name);

class bad_input_test : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(fx_.open()) << fx_.out().text(); }

  std::unique_ptr<raw_client> client(const std::string& login = "mallory:x") {
    auto c = std::make_unique<raw_client>(fx_.address());
    EXPECT_EQ(c->login(login), cmd_ok);
    return c;
  }
  // The server still takes a new session and serves it.
  void server_is_up() {
    auto c = client("probe:x");
    EXPECT_TRUE(c->answers());
  }

  server_fixture fx_;
};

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
  EXPECT_TRUE(c->answers());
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
  EXPECT_TRUE(writer.answers());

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
      ASSERT_TRUE(writer.answers()) << "the sender is held up after " << i;
    }
  }
  EXPECT_TRUE(fx.out().wait_for("Client 'reader' does not read its messages: session ended\n"));
  EXPECT_TRUE(writer.answers());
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
  EXPECT_TRUE(c.answers());
}

}  // namespace
}  // namespace tarvo::testing
