// Client sessions of a real tarvod process, driven with the raw request protocol over TCP and
// over the same-host channel: storing and loading objects, refused commits, invalidations,
// user messages, logout and the ping of a silent client.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <utility>

#include "protocol/transaction_body.h"
#include "serverlink/raw_client.h"
#include "tarvod_fixture.h"

namespace tarvo::testing {
namespace {

struct transport {
  const char* name;
  socket_kind kind;
};

class session_process_test : public ::testing::TestWithParam<transport> {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.up()) << server_.output(); }
  void TearDown() override {
    if (!HasFatalFailure()) {
      EXPECT_TRUE(server_.shut_down()) << server_.output();
    }
  }

  std::unique_ptr<raw_client> client(const std::string& login) {
    auto c = std::make_unique<raw_client>(server_.address(), GetParam().kind);
    EXPECT_TRUE(c->connected());
    EXPECT_EQ(c->login(login), cmd_ok);
    return c;
  }

  // Three stored objects: a (300 bytes, referring to b and c), b and c (100 bytes each).
  struct three_objects {
    uint16_t cpid;
    uint32_t a, b, c;
  };
  three_objects store_three(raw_client& c) {
    three_objects t{};
    t.cpid = c.put_class(node_descriptor("Node", 2).pack());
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

  // The session answers a request (so its login is complete on the server's side).
  static bool answers(raw_client& c) {
    dbs_request h;
    h.cmd = cmd_get_size;
    c.send(h);
    return c.expect(cmd_location).ok;
  }

  running_server server_;
};

TEST_P(session_process_test, stores_objects_and_loads_them_with_their_cluster) {
  auto alice = client("alice:pw");
  const dbs_class_descriptor node = node_descriptor("Node", 2);
  three_objects t = store_three(*alice);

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

  // A cluster size set on the console holds for sessions opened later: c fits into 1024.
  // (The second command is answered once the first one is done.)
  server_.process().send("set server.cluster_size = 1024\nset poolmgr.page_pool_size = 100\n");
  ASSERT_TRUE(server_.saw("This parameter should be set in configuration file\n"))
      << server_.output();
  auto carol = client("carol:pw");
  EXPECT_EQ(carol->load(t.a, load_flag_cluster, reply).size(), 3u);
  EXPECT_EQ(bob->load(t.a, load_flag_cluster, reply).size(), 2u) << "bob keeps his size";

  // A missing object comes back as a record with cpid 0 and no data.
  records = bob->load(0x20000, 0, reply);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].header.opid, 0x20000u);
  EXPECT_EQ(records[0].header.cpid, 0);
  EXPECT_EQ(records[0].header.size, 0u);
  EXPECT_TRUE(server_.saw("Client 'bob' request unexisted object 20000\n")) << server_.output();
}

TEST_P(session_process_test, damaged_commit_is_refused_and_changes_nothing) {
  auto alice = client("alice:pw");
  three_objects t = store_three(*alice);
  std::vector<uint8_t> body;
  add_record(body, trf_modified, t.b, t.cpid, object_data(100, {{}, {}}, 0xEE));
  // The checksum is right, but a byte of the body changes on the way.
  dbs_request h;
  h.cmd = cmd_transaction;
  h.arg1 = 1;
  h.arg4 = uint32_t(body.size());
  h.arg12 = crc32(body.data(), body.size());
  std::vector<uint8_t> altered = body;
  altered.back() ^= 0x01;
  alice->send(h, altered.data(), altered.size());
  dbs_request status = alice->expect(cmd_transaction_status).header;
  EXPECT_EQ(status.arg1, 0);
  EXPECT_EQ(status.arg4, body.size());
  EXPECT_TRUE(server_.saw("CRC check failed for transaction from client alice\n"))
      << server_.output();

  raw_message reply;
  auto records = alice->load(t.b, 0, reply);
  ASSERT_EQ(records.size(), 1u);
  ASSERT_EQ(records[0].header.size, 100u);
  EXPECT_EQ(records[0].data[50], 0xB2);
  // The session goes on: the same body, undamaged, commits.
  EXPECT_EQ(alice->commit(body).arg1, 1);
}

TEST_P(session_process_test, another_clients_commit_sends_exactly_one_invalidation) {
  auto alice = client("alice:pw");
  three_objects t = store_three(*alice);
  auto bob = client("bob:pw");
  raw_message reply;
  ASSERT_EQ(bob->load(t.b, 0, reply).size(), 1u);

  std::vector<uint8_t> body;
  add_record(body, trf_modified, t.b, t.cpid, object_data(100, {{}, {}}, 0x77));
  dbs_request h;
  h.cmd = cmd_transaction;
  h.arg1 = 1;
  h.arg4 = uint32_t(body.size());
  h.arg12 = crc32(body.data(), body.size());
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

TEST_P(session_process_test, user_messages_reach_every_other_client) {
  auto alice = client("alice:pw");
  auto bob = client("bob:pw");
  auto carol = client("carol:pw");
  for (raw_client* c : {alice.get(), bob.get(), carol.get()}) ASSERT_TRUE(answers(*c));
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

TEST_P(session_process_test, logout_says_goodbye_and_releases_the_locks) {
  auto alice = client("alice:pw");
  three_objects t = store_three(*alice);
  auto bob = client("bob:pw");
  auto lock = [&](raw_client& c, uint32_t opid) {
    dbs_request h;
    h.cmd = cmd_lock;
    h.arg1 = lck_exclusive;
    h.arg2 = lck_attr_no_wait;
    h.arg4 = opid;
    c.send(h);
    raw_message m = c.expect(cmd_lock_result);
    EXPECT_EQ(m.header.arg4, opid);
    return m.header.arg1;
  };
  EXPECT_EQ(lock(*alice, t.a), 1);
  EXPECT_EQ(lock(*bob, t.a), 0);
  dbs_request logout;
  logout.cmd = cmd_logout;
  alice->send(logout);
  EXPECT_EQ(alice->read().header.cmd, cmd_bye);
  EXPECT_TRUE(server_.saw("Client 'alice' send logout request\n")) << server_.output();
  // The session's locks go with it; the release follows the goodbye shortly.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int got = 0;
  while ((got = lock(*bob, t.a)) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(got, 1);
}

INSTANTIATE_TEST_SUITE_P(transports, session_process_test,
                         ::testing::Values(transport{"tcp", sck_global},
                                           transport{"same_host", sck_local}),
                         [](const auto& info) { return std::string(info.param.name); });

// Sessions of both gateways share one server: a commit over TCP invalidates a copy held over
// the same-host channel, and the other way round.
TEST(mixed_transports_test, invalidations_cross_from_one_gateway_to_the_other) {
  running_server server;
  ASSERT_TRUE(server.up()) << server.output();
  {
    raw_client tcp(server.address(), sck_global), local(server.address(), sck_local);
    ASSERT_EQ(tcp.login("tcp:x"), cmd_ok);
    ASSERT_EQ(local.login("local:x"), cmd_ok);
    const uint16_t cpid = tcp.put_class(node_descriptor("Plain", 0).pack());
    const uint32_t opid = tcp.alloc(cpid, 8);
    std::vector<uint8_t> body;
    add_record(body, trf_modified, opid, cpid, std::vector<uint8_t>(8, 1));
    ASSERT_EQ(tcp.commit(body).arg1, 1);
    for (auto [writer, reader] : {std::pair{&tcp, &local}, std::pair{&local, &tcp}}) {
      raw_message reply;
      ASSERT_EQ(reader->load(opid, 0, reply).size(), 1u);
      EXPECT_EQ(writer->commit(body).arg1, 1);
      raw_message inv = reader->read();
      EXPECT_EQ(inv.header.cmd, cmd_invalidate);
      EXPECT_EQ(inv.header.arg4, opid);
    }
  }
  EXPECT_TRUE(server.shut_down()) << server.output();
}

// Logins checked against a password file, over both gateways, with and without local access
// for all.
TEST(login_process_test, logins_are_checked_against_the_password_file) {
  struct login_case {
    const char* text;
    socket_kind kind;
    bool local_access_for_all;
    int answer;
  };
  const login_case cases[] = {
      {"alice:secret", sck_global, false, cmd_ok},
      {"alice:secret", sck_local, false, cmd_ok},
      {"alice:Secret", sck_global, false, cmd_refused},  // passwords are case-sensitive
      {"alice:wrong", sck_local, false, cmd_refused},
      {"Alice:secret", sck_global, false, cmd_refused},  // and so are names
      {"eve:secret", sck_global, false, cmd_refused},
      {"alice", sck_global, false, cmd_refused},  // no password at all
      {"alice:", sck_global, false, cmd_refused},
      {"bob:pw2", sck_global, false, cmd_ok},
      // Local access for all lets same-host clients in without credentials, not TCP ones.
      {"anyone", sck_local, true, cmd_ok},
      {"eve:wrong", sck_local, true, cmd_ok},
      {"anyone", sck_global, true, cmd_refused},
      {"eve:wrong", sck_global, true, cmd_refused},
      {"alice:secret", sck_global, true, cmd_ok},
  };
  for (bool local_for_all : {false, true}) {
    running_server server(std::string("server.local_access_for_all = ") +
                              (local_for_all ? "1" : "0") + "\n",
                          "127.0.0.1", {{"passwd", "alice secret\nbob pw2\n"}}, {"-p", "passwd"});
    ASSERT_TRUE(server.up()) << server.output();
    for (const login_case& c : cases) {
      if (c.local_access_for_all != local_for_all) continue;
      SCOPED_TRACE(std::string(c.text) + (c.kind == sck_local ? " same-host" : " tcp"));
      raw_client client(server.address(), c.kind);
      ASSERT_TRUE(client.connected());
      EXPECT_EQ(client.login(c.text), c.answer);
    }
    EXPECT_TRUE(server.saw("Authorization of client 'eve' failed\n")) << server.output();
    EXPECT_TRUE(server.shut_down()) << server.output();
  }
}

// The ping interval from the storage parameter file.
class ping_process_test : public ::testing::TestWithParam<transport> {};

TEST_P(ping_process_test, a_silent_client_is_pinged_and_the_session_goes_on) {
  running_server server("server.ping_interval = 1\n");
  ASSERT_TRUE(server.up()) << server.output();
  {
    raw_client alice(server.address(), GetParam().kind);
    ASSERT_EQ(alice.login("alice:pw"), cmd_ok);
    raw_message ping = alice.read();
    ASSERT_TRUE(ping.ok);
    EXPECT_EQ(ping.header.cmd, cmd_ping);
    dbs_request ack;
    ack.cmd = cmd_ping_ack;
    alice.send(ack);
    EXPECT_TRUE(server.saw("ping acknowledged by 'alice'\n")) << server.output();
    dbs_request size;
    size.cmd = cmd_get_size;
    alice.send(size);
    EXPECT_TRUE(alice.expect(cmd_location).ok);
  }
  EXPECT_TRUE(server.shut_down()) << server.output();
}

INSTANTIATE_TEST_SUITE_P(transports, ping_process_test,
                         ::testing::Values(transport{"tcp", sck_global},
                                           transport{"same_host", sck_local}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarvo::testing
