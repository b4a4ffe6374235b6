// Client sessions end to end: a real storage server over real managers and files, driven by
// raw clients over TCP and over the same-host channel.
#include <gtest/gtest.h>

#include <cstring>

#include "protocol/byte_order.h"
#include "protocol/transaction_body.h"
#include "server/server_parameters.h"
#include "serverlink/raw_client.h"
#include "serverlink/server_fixture.h"

namespace tarvo::testing {
namespace {

// Opens a new storage server for each test and checks both what clients receive and what the
// server writes to its output. SetUp starts the server, client() connects and logs in over the
// transport under test, and store_three() commits a small known object graph that most cases build
// on. From there a test sends requests, either through the helpers or as hand-filled headers, and
// compares the replies field by field. The trace mask and the read timeout are set through free
// functions outside the fixture, so TearDown has to put both back.
struct transport {
  const char* name;
  socket_kind kind;
};

class session_test : public ::testing::TestWithParam<transport> {
 protected:
  void SetUp() override {
    set_trace_mask(default_trace_mask | trace_class::object);
    ASSERT_TRUE(fx_.open()) << fx_.out().text();
  }
  void TearDown() override {
    // Undoes the short timeout of the ping test; left in place, it could bring pings into later
    // tests that expect silence or one particular message.
    set_connection_read_timeout(0);
    set_trace_mask(default_trace_mask);
  }

  // The checks here are EXPECT because gtest's ASSERT macros cannot be used in a function that
  // returns a value. A failed login is therefore reported, but the test still gets its client and
  // runs on.
  std::unique_ptr<raw_client> client(const std::string& login) {
    auto c = std::make_unique<raw_client>(fx_.address(), GetParam().kind);
    EXPECT_TRUE(c->connected());
    EXPECT_EQ(c->login(login), cmd_ok);
    return c;
  }

  // arg4 announces the length of the packed descriptor that follows the header; the class id comes
  // back in arg2 of the reply.
  uint16_t register_class(raw_client& c, const dbs_class_descriptor& d) {
    std::vector<uint8_t> wire = d.pack();
    dbs_request h;
    h.cmd = cmd_put_class;
    h.arg4 = uint32_t(wire.size());
    c.send(h, wire.data(), wire.size());
    return c.expect(cmd_class_id).header.arg2;
  }

  // Three stored objects: a (300 bytes, referring to b and c), b and c (100 bytes each).
  struct three_objects {
    uint16_t cpid;
    uint32_t a, b, c;
  };
  // All three identifiers are allocated before any data is built, because a's contents need those
  // of b and c. One commit then stores the three together. a lists b before c, and the cluster
  // test counts on b being the one that comes along.
  three_objects store_three(raw_client& c) {
    three_objects t{};
    t.cpid = register_class(c, node_class("Node", 2));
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

  // Destroyed after the test body's locals, so the clients of a test are gone before the server
  // is.
  server_fixture fx_;
};

TEST_P(session_test, stores_objects_and_loads_them_with_their_cluster) {
  auto alice = client("alice:pw");
  const dbs_class_descriptor node = node_class("Node", 2);
  three_objects t = store_three(*alice);

  // The registered descriptor comes back as it was sent.
  dbs_request get;
  get.cmd = cmd_get_class;
  get.arg2 = t.cpid;
  alice->send(get);
  raw_message cls = alice->expect(cmd_class);
  EXPECT_EQ(cls.tail, node.pack());

  // Another client's load of a with the cluster flag brings b along; c no longer fits into
  // 512 bytes (16 + 300 + 16 + 100 = 432, and 548 with c).
  auto bob = client("bob:pw");
  raw_message reply;
  auto records = bob->load(t.a, load_flag_cluster, reply);
  ASSERT_EQ(records.size(), 2u);
  // arg4 is the length of all records, 16 bytes of header for each included.
  EXPECT_EQ(reply.header.arg4, 432u);
  EXPECT_EQ(records[0].header.opid, t.a);
  EXPECT_EQ(records[0].header.cpid, t.cpid);
  EXPECT_EQ(records[0].header.size, 300u);
  std::vector<uint8_t> a_data(records[0].data, records[0].data + 300);
  EXPECT_EQ(a_data, object_data(300, {{0, t.b}, {0, t.c}}, 0xA1));
  EXPECT_EQ(records[1].header.opid, t.b);
  EXPECT_EQ(std::vector<uint8_t>(records[1].data, records[1].data + 100),
            object_data(100, {{}, {}}, 0xB2));

  // Without the flag only the object itself comes.
  auto carol = client("carol");
  EXPECT_EQ(carol->load(t.a, 0, reply).size(), 1u);

  // A cluster size set at run time holds for sessions opened later: c fits into 1024.
  EXPECT_TRUE(fx_.server().apply(runtime_setting::cluster_size, 1024));
  // 2^32 is one more than 32 bits can hold and would become 0 if cut down. It must be refused and
  // leave 1024 in force, which dave's load then shows: all three records take 548 bytes.
  EXPECT_FALSE(fx_.server().apply(runtime_setting::cluster_size, uint64_t(1) << 32));
  auto dave = client("dave");
  EXPECT_EQ(dave->load(t.a, load_flag_cluster, reply).size(), 3u);
}

TEST_P(session_test, missing_objects_and_bad_batches_are_answered_without_data) {
  auto alice = client("alice:pw");
  raw_message reply;
  // An identifier that was never allocated still gets a record: the header repeats the opid, with
  // cpid 0 and size 0 in place of data. The server's output shows the opid in hexadecimal.
  auto records = alice->load(0x20000, 0, reply);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].header.opid, 0x20000u);
  EXPECT_EQ(records[0].header.cpid, 0);
  EXPECT_EQ(records[0].header.size, 0u);
  EXPECT_TRUE(fx_.out().wait_for("Client 'alice' request unexisted object 20000\n"));

  // A batch of three loads whose second header is no load: only the first object is sent.
  three_objects t = store_three(*alice);
  dbs_request first, second, third;
  first.cmd = cmd_load;
  first.arg4 = t.a;
  // arg8 counts the headers after the first, so 2 announces the 32 bytes in rest.
  first.arg8 = 2;
  second.cmd = cmd_get_class;
  second.arg4 = t.b;
  // A valid load of a stored object, yet it must go unanswered: the batch ends at the bad header
  // instead of skipping it.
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
  EXPECT_TRUE(fx_.out().wait_for("Invalid load request 5 from client 'alice'\n"));
}

TEST_P(session_test, damaged_commit_is_refused_and_changes_nothing) {
  auto alice = client("alice:pw");
  three_objects t = store_three(*alice);
  std::vector<uint8_t> body;
  add_record(body, trf_modified, t.b, t.cpid, object_data(100, {{}, {}}, 0xEE));
  dbs_request status = alice->commit(body, /*damage_checksum=*/true);
  EXPECT_EQ(status.arg1, 0);
  EXPECT_EQ(status.arg4, body.size());
  EXPECT_TRUE(fx_.out().wait_for("CRC check failed for transaction from client alice\n"));
  raw_message reply;
  auto records = alice->load(t.b, 0, reply);
  ASSERT_EQ(records.size(), 1u);
  // Byte 50 lies in the filler behind the two references, so it tells the stored 0xB2 from the
  // refused 0xEE.
  EXPECT_EQ(records[0].data[50], 0xB2);
}

TEST_P(session_test, another_clients_commit_sends_exactly_one_invalidation) {
  auto alice = client("alice:pw");
  three_objects t = store_three(*alice);
  auto bob = client("bob:pw");
  raw_message reply;
  // This load gives bob the copy that alice's commit makes stale.
  ASSERT_EQ(bob->load(t.b, 0, reply).size(), 1u);

  std::vector<uint8_t> body;
  add_record(body, trf_modified, t.b, t.cpid, object_data(100, {{}, {}}, 0x77));
  // The commit is sent by hand so that expect() can collect whatever arrives ahead of the status;
  // an invalidation sent to alice herself would show up here.
  std::vector<raw_message> before_status;
  dbs_request h;
  h.cmd = cmd_transaction;
  h.arg1 = 1;
  h.arg4 = uint32_t(body.size());
  // The checksum covers the body alone; a mismatch gets the commit refused, as in the damaged
  // commit test.
  h.arg12 = crc32(body.data(), body.size());
  alice->send(h, body.data(), body.size());
  EXPECT_EQ(alice->expect(cmd_transaction_status, &before_status).header.arg1, 1);
  EXPECT_TRUE(before_status.empty()) << "the committer is not told about its own change";

  raw_message inv = bob->read();
  ASSERT_TRUE(inv.ok);
  EXPECT_EQ(inv.header.cmd, cmd_invalidate);
  EXPECT_EQ(inv.header.arg4, t.b);
  EXPECT_EQ(inv.header.arg8, 0u);
  EXPECT_TRUE(bob->silent_for(1));

  // A second commit while bob's copy is still invalid tells him nothing more.
  alice->commit(body);
  EXPECT_TRUE(bob->silent_for(1));
}

TEST_P(session_test, user_messages_reach_every_other_client) {
  auto alice = client("alice:pw");
  auto bob = client("bob:pw");
  auto carol = client("carol:pw");
  // All three sessions must be counted before the message goes out, or one that is not yet
  // registered could miss it.
  ASSERT_TRUE(fx_.wait_for_clients(3));
  dbs_request first, second;
  first.cmd = cmd_user_msg;
  first.arg4 = 77;
  first.arg8 = 1;
  second.cmd = cmd_user_msg;
  second.arg4 = 78;
  // Four different bytes, so a swapped byte order in the relayed header would be noticed.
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

TEST_P(session_test, logout_says_goodbye_and_releases_the_locks) {
  auto alice = client("alice:pw");
  three_objects t = store_three(*alice);
  auto bob = client("bob:pw");
  auto lock = [&](raw_client& c, uint32_t opid) {
    dbs_request h;
    h.cmd = cmd_lock;
    h.arg1 = lck_exclusive;
    // Asks for an answer at once. Without it bob's request for the object alice holds could wait
    // for her, and the expected 0 would not arrive.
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
  // read() takes the very next message, so nothing may come before the goodbye.
  EXPECT_EQ(alice->read().header.cmd, cmd_bye);
  EXPECT_TRUE(fx_.out().wait_for("Client 'alice' send logout request\n"));
  // The goodbye can arrive before the session is fully gone. bob's next lock does not wait, so it
  // is tried only once he is the sole client left.
  ASSERT_TRUE(fx_.wait_for_clients(1));
  EXPECT_EQ(lock(*bob, t.a), 1);
}

TEST_P(session_test, acknowledged_requests_are_answered_with_done) {
  auto alice = client("alice:pw");
  three_objects t = store_three(*alice);
  for (uint8_t cmd : {cmd_forget_sync, cmd_throw_sync, cmd_unlock_sync}) {
    dbs_request h;
    h.cmd = cmd;
    h.arg4 = t.a;
    // An arbitrary mark: the answer must repeat the whole request with only the command changed.
    // The unlock is answered the same way although alice holds no lock on a.
    h.arg12 = 0xABCD;
    alice->send(h);
    raw_message m = alice->read();
    dbs_request expected = h;
    expected.cmd = cmd_done;
    EXPECT_EQ(m.header, expected) << int(cmd);
  }
}

TEST_P(session_test, a_silent_client_is_pinged_and_the_session_goes_on) {
  // Set before the client connects, so the session runs under the short timeout from its start.
  // alice then sends nothing after her login until the ping arrives.
  set_connection_read_timeout(1);
  auto alice = client("alice:pw");
  raw_message ping = alice->read();
  ASSERT_TRUE(ping.ok);
  EXPECT_EQ(ping.header.cmd, cmd_ping);
  dbs_request ack;
  ack.cmd = cmd_ping_ack;
  alice->send(ack);
  EXPECT_TRUE(fx_.out().wait_for("ping acknowledged by 'alice'\n"));
  dbs_request size;
  size.cmd = cmd_get_size;
  alice->send(size);
  EXPECT_TRUE(alice->expect(cmd_location).ok);
}

// Runs every case twice, with the transport's name as suffix. gtest allows only letters, digits
// and underscores there, hence "same_host".
INSTANTIATE_TEST_SUITE_P(transports, session_test,
                         ::testing::Values(transport{"tcp", sck_global},
                                           transport{"same_host", sck_local}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarvo::testing
