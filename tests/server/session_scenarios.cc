// The shared client-session scenarios (session_scenarios.h): storing and loading objects
// with their cluster, missing objects and bad batches, refused commits, invalidations, user
// messages, logout, acknowledged requests. Compiled into each test program that instantiates
// them.
#include "server/session_scenarios.h"

#include <chrono>
#include <thread>

#include "protocol/transaction_body.h"
#include "support/crc32.h"
#include "testutil/class_builder.h"

namespace tarvo::testing {

void session_scenario::TearDown() {
  if (!HasFatalFailure()) {
    EXPECT_TRUE(host_->shut_down()) << host_->messages();
  }
}

session_scenario::three_objects session_scenario::store_three(raw_client& c) {
  three_objects t{};
  t.cpid = c.put_class(testutil::node_descriptor("Node", 2).pack());
  EXPECT_GE(t.cpid, 2);
  t.a = c.alloc(t.cpid, 300);
  t.b = c.alloc(t.cpid, 100);
  t.c = c.alloc(t.cpid, 100);
  std::vector<uint8_t> body;
  add_record(body, trf_modified, t.a, t.cpid, object_data(300, {{0, t.b}, {0, t.c}}, 0xA1));
  add_record(body, trf_modified, t.b, t.cpid, object_data(100, {{}, {}}, 0xB2));
  add_record(body, trf_modified, t.c, t.cpid, object_data(100, {{}, {}}, 0xC3));
  EXPECT_EQ(c.commit(body).arg1, 1);
  return t;
}

namespace {

TEST_P(session_scenario, stores_objects_and_loads_them_with_their_cluster) {
  auto alice = client("alice:pw");
  const dbs_class_descriptor node = testutil::node_descriptor("Node", 2);
  three_objects t = store_three(*alice);

  // The registered descriptor comes back as it was sent.
  dbs_request get;
  get.cmd = cmd_get_class;
  get.arg2 = t.cpid;
  alice->send(get);
  EXPECT_EQ(alice->expect(cmd_class).tail, node.pack());

  // Another client's load of a with the cluster flag brings b along; c does not fit into the
  // default cluster of 512 bytes (16 + 300 + 16 + 100 = 432, and 548 with c).
  auto bob = client("bob:pw");
  raw_message reply;
  auto records = bob->load(t.a, load_flag_cluster, reply);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(reply.header.arg4, 432u);
  EXPECT_EQ(records[0].header.opid, t.a);
  EXPECT_EQ(records[0].header.cpid, t.cpid);
  ASSERT_EQ(records[0].header.size, 300u);
  EXPECT_EQ(std::vector<uint8_t>(records[0].data, records[0].data + 300),
            object_data(300, {{0, t.b}, {0, t.c}}, 0xA1));
  EXPECT_EQ(records[1].header.opid, t.b);
  ASSERT_EQ(records[1].header.size, 100u);
  EXPECT_EQ(std::vector<uint8_t>(records[1].data, records[1].data + 100),
            object_data(100, {{}, {}}, 0xB2));

  // Without the flag only the object itself comes.
  EXPECT_EQ(bob->load(t.a, 0, reply).size(), 1u);

  // A cluster size set by the administrator holds for sessions opened later: c fits into
  // 1024, and a session opened before keeps its size.
  ASSERT_TRUE(host_->set_cluster_size(1024)) << host_->messages();
  auto carol = client("carol:pw");
  EXPECT_EQ(carol->load(t.a, load_flag_cluster, reply).size(), 3u);
  EXPECT_EQ(bob->load(t.a, load_flag_cluster, reply).size(), 2u) << "bob keeps his size";
}

TEST_P(session_scenario, missing_objects_and_bad_batches_are_answered_without_data) {
  auto alice = client("alice:pw");
  raw_message reply;
  // A missing object comes back as a record with cpid 0 and no data.
  auto records = alice->load(0x20000, 0, reply);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].header.opid, 0x20000u);
  EXPECT_EQ(records[0].header.cpid, 0);
  EXPECT_EQ(records[0].header.size, 0u);
  EXPECT_TRUE(host_->reported("Client 'alice' request unexisted object 20000\n"))
      << host_->messages();

  // A batch of three loads whose second header is no load: only the first object is sent.
  three_objects t = store_three(*alice);
  dbs_request first, second, third;
  first.cmd = cmd_load;
  first.arg4 = t.a;
  first.arg8 = 2;
  second.cmd = cmd_get_class;
  second.arg4 = t.b;
  third.cmd = cmd_load;
  third.arg4 = t.c;
  uint8_t rest[32];
  second.pack(rest);
  third.pack(rest + 16);
  alice->send(first, rest, sizeof rest);
  reply = alice->expect(cmd_object);
  std::vector<object_record_view> got;
  ASSERT_EQ(decode_object_records(reply.tail.data(), reply.tail.size(), got), ps_ok);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].header.opid, t.a);
  EXPECT_TRUE(host_->reported("Invalid load request 5 from client 'alice'\n"))
      << host_->messages();
}

TEST_P(session_scenario, damaged_commit_is_refused_and_changes_nothing) {
  auto alice = client("alice:pw");
  three_objects t = store_three(*alice);
  std::vector<uint8_t> body;
  add_record(body, trf_modified, t.b, t.cpid, object_data(100, {{}, {}}, 0xEE));
  // The checksum is right, but a byte of the body changes on the way.
  dbs_request h = make_transaction_request(body, 1);
  std::vector<uint8_t> altered = body;
  altered.back() ^= 0x01;
  alice->send(h, altered.data(), altered.size());
  dbs_request status = alice->expect(cmd_transaction_status).header;
  EXPECT_EQ(status.arg1, 0);
  EXPECT_EQ(status.arg4, body.size());
  EXPECT_TRUE(host_->reported("CRC check failed for transaction from client alice\n"))
      << host_->messages();

  raw_message reply;
  auto records = alice->load(t.b, 0, reply);
  ASSERT_EQ(records.size(), 1u);
  ASSERT_EQ(records[0].header.size, 100u);
  EXPECT_EQ(records[0].data[50], 0xB2);
  // The session goes on: the same body, undamaged, commits.
  EXPECT_EQ(alice->commit(body).arg1, 1);
}

TEST_P(session_scenario, another_clients_commit_sends_exactly_one_invalidation) {
  auto alice = client("alice:pw");
  three_objects t = store_three(*alice);
  auto bob = client("bob:pw");
  raw_message reply;
  ASSERT_EQ(bob->load(t.b, 0, reply).size(), 1u);

  std::vector<uint8_t> body;
  add_record(body, trf_modified, t.b, t.cpid, object_data(100, {{}, {}}, 0x77));
  dbs_request h = make_transaction_request(body, 1);
  alice->send(h, body.data(), body.size());
  std::vector<raw_message> before_status;
  EXPECT_EQ(alice->expect(cmd_transaction_status, &before_status).header.arg1, 1);
  EXPECT_TRUE(before_status.empty()) << "the committer is not told about its own change";

  raw_message inv = bob->read();
  ASSERT_TRUE(inv.ok);
  EXPECT_EQ(inv.header.cmd, cmd_invalidate);
  EXPECT_EQ(inv.header.arg4, t.b);
  EXPECT_EQ(inv.header.arg8, 0u);
  EXPECT_TRUE(bob->silent_for(1));

  // Another commit while bob's copy is still invalid tells him nothing more; once he loads
  // the object again, the next change is reported again.
  EXPECT_EQ(alice->commit(body).arg1, 1);
  EXPECT_TRUE(bob->silent_for(1));
  {
    auto records = bob->load(t.b, 0, reply);
    ASSERT_EQ(records.size(), 1u);
    ASSERT_EQ(records[0].header.size, 100u);
    EXPECT_EQ(records[0].data[50], 0x77);
  }
  EXPECT_EQ(alice->commit(body).arg1, 1);
  inv = bob->read();
  EXPECT_EQ(inv.header.cmd, cmd_invalidate);
  EXPECT_EQ(inv.header.arg4, t.b);
}

TEST_P(session_scenario, user_messages_reach_every_other_client) {
  auto alice = client("alice:pw");
  auto bob = client("bob:pw");
  auto carol = client("carol:pw");
  for (raw_client* c : {alice.get(), bob.get(), carol.get()}) ASSERT_TRUE(c->answers());
  dbs_request first, second;
  first.cmd = cmd_user_msg;
  first.arg4 = 77;
  first.arg8 = 1;
  second.cmd = cmd_user_msg;
  second.arg4 = 78;
  second.arg12 = 0x12345678;
  uint8_t rest[16];
  second.pack(rest);
  alice->send(first, rest, sizeof rest);
  for (raw_client* c : {bob.get(), carol.get()}) {
    raw_message m = c->read();
    ASSERT_TRUE(m.ok);
    EXPECT_EQ(m.header, first);
    ASSERT_EQ(m.tail.size(), 16u);
    EXPECT_EQ(dbs_request::unpack(m.tail.data()), second);
  }
  EXPECT_TRUE(alice->silent_for(1));
}

TEST_P(session_scenario, logout_says_goodbye_and_releases_the_locks) {
  auto alice = client("alice:pw");
  three_objects t = store_three(*alice);
  auto bob = client("bob:pw");
  EXPECT_EQ(alice->try_lock(t.a), 1);
  EXPECT_EQ(bob->try_lock(t.a), 0);
  dbs_request logout;
  logout.cmd = cmd_logout;
  alice->send(logout);
  EXPECT_EQ(alice->read().header.cmd, cmd_bye);
  EXPECT_TRUE(host_->reported("Client 'alice' send logout request\n")) << host_->messages();
  // The session's locks go with it; the release follows the goodbye shortly.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int got = 0;
  while ((got = bob->try_lock(t.a)) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(got, 1);
}

TEST_P(session_scenario, acknowledged_requests_are_answered_with_done) {
  auto alice = client("alice:pw");
  three_objects t = store_three(*alice);
  for (uint8_t cmd : {cmd_forget_sync, cmd_throw_sync, cmd_unlock_sync}) {
    dbs_request h;
    h.cmd = cmd;
    h.arg4 = t.a;
    h.arg12 = 0xABCD;
    alice->send(h);
    raw_message m = alice->read();
    dbs_request expected = h;
    expected.cmd = cmd_done;
    EXPECT_EQ(m.header, expected) << int(cmd);
  }
}

}  // namespace
}  // namespace tarvo::testing
