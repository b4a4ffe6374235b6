// The bad-input scenarios that every storage server under test must survive (the fixture is
// declared in session_scenarios.h): garbage and truncated headers, lengths far beyond the
// data, unknown commands, handshake refusals and identifiers outside their ranges. After
// each, the server still serves a fresh client in full and ends cleanly. Compiled into each
// test program that instantiates them.
#include <random>

#include "protocol/transaction_body.h"
#include "server/session_scenarios.h"
#include "testutil/class_builder.h"

namespace tarvo::testing {

void bad_input_scenario::TearDown() {
  if (HasFatalFailure()) return;
  // A fresh client is served in full, and the server ends cleanly.
  auto probe = client("probe:x");
  const uint16_t cpid = probe->put_class(testutil::node_descriptor("Probe", 0).pack());
  EXPECT_GE(cpid, 2);
  const uint32_t opid = probe->alloc(cpid, 8);
  EXPECT_NE(opid, 0u);
  std::vector<uint8_t> body;
  add_record(body, trf_modified, opid, cpid, std::vector<uint8_t>(8, 0x42));
  EXPECT_EQ(probe->commit(body).arg1, 1) << host_->messages();
  probe.reset();
  EXPECT_TRUE(host_->shut_down()) << host_->messages();
}

namespace {

TEST_P(bad_input_scenario, random_and_truncated_bytes_end_only_their_own_session) {
  auto bystander = client("bystander:x");
  std::mt19937 rng(20261220);
  for (int round = 0; round < 30; round++) {
    auto c = round % 2 == 0 ? client() : connect();  // inside a session and at the handshake
    std::vector<uint8_t> junk(size_t(rng() % 64) + 1);
    for (uint8_t& b : junk) b = uint8_t(rng());
    c->send_raw(junk.data(), junk.size());
    c->close();
  }
  {
    auto c = connect();
    c->send_raw("\x11\x00\x00", 3);
  }
  {
    auto c = client();
    c->send_raw("\x00\x00\x00\x00\x00\x01", 6);
  }
  EXPECT_TRUE(bystander->answers());
}

// A client that holds a lock and closes its connection in the middle of a request body
// leaves neither its session nor its lock behind.
TEST_P(bad_input_scenario, a_client_that_vanishes_mid_request_leaves_no_lock_behind) {
  auto holder = client("holder:x");
  const uint32_t opid =
      holder->alloc(holder->put_class(testutil::node_descriptor("Plain", 0).pack()), 8);
  ASSERT_EQ(holder->try_lock(opid), 1);
  dbs_request h;
  h.cmd = cmd_transaction;
  h.arg1 = 1;
  h.arg4 = 4096;
  holder->send(h, "partial", 7);
  holder->close();
  EXPECT_TRUE(host_->sessions_drop_to(0)) << host_->messages();
  auto next = client("next:x");
  EXPECT_TRUE(next->lock_becomes_free(opid)) << host_->messages();
}

TEST_P(bad_input_scenario, announced_lengths_beyond_the_data) {
  struct announce {
    uint8_t cmd;
    uint32_t arg4, arg8;
  };
  const announce cases[] = {
      {cmd_transaction, 0x7FFFFFF0u, 0},  // beyond the largest body accepted
      {cmd_transaction, 1000000, 0},      // plausible, but only a few bytes follow
      {cmd_put_class, 0xFFFFFFFFu, 0},
      {cmd_load, 0, 0xFFFFFFFFu},  // a batch of 4 billion headers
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
}

TEST_P(bad_input_scenario, unknown_commands_are_reported_and_skipped) {
  auto c = client("mallory:x");
  for (uint8_t cmd : {uint8_t(cmd_object), uint8_t(cmd_ok), uint8_t(48), uint8_t(255)}) {
    dbs_request h;
    h.cmd = cmd;
    c->send(h);
    EXPECT_TRUE(c->answers()) << int(cmd);
  }
  // A command of servers with its body: the body is skipped with it.
  dbs_request link;
  link.cmd = cmd_server_login;
  link.arg4 = 10;
  c->send(link, "0123456789", 10);
  EXPECT_TRUE(c->answers());
  EXPECT_TRUE(host_->reported("Invalid request 255 from client 'mallory'\n")) << host_->messages();
}

TEST_P(bad_input_scenario, handshake_refusals) {
  {
    auto c = connect();
    std::string name(255, 'n');
    dbs_request h;
    h.cmd = cmd_login;
    h.arg4 = 255;
    c->send(h, name.data(), name.size());
    EXPECT_EQ(c->read().header.cmd, cmd_bye);
    EXPECT_TRUE(host_->reported("Login name too long: 255")) << host_->messages();
  }
  {
    auto c = connect();
    dbs_request h;
    h.cmd = cmd_get_size;
    h.arg4 = 9;
    c->send(h);
    raw_message m = c->read();
    EXPECT_EQ(m.header.cmd, cmd_bye);
    EXPECT_EQ(m.header.arg4, 9u);
    EXPECT_TRUE(host_->reported("Bad request received while handshake: 29\n")) << host_->messages();
  }
  // 254 bytes is the longest login text.
  auto c = connect();
  EXPECT_EQ(c->login(std::string(254, 'x')), cmd_ok);
}

TEST_P(bad_input_scenario, identifiers_outside_their_ranges) {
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
  // An allocation naming a class that does not exist is answered.
  dbs_request alloc;
  alloc.cmd = cmd_alloc;
  alloc.arg2 = 0xFFFF;
  alloc.arg4 = 8;
  c->send(alloc);
  raw_message allocated = c->expect(cmd_location);
  ASSERT_TRUE(allocated.ok);
  // Commits naming the index header, a class slot without a class, and a record running
  // past the end of the body.
  std::vector<std::vector<uint8_t>> bodies(3);
  add_record(bodies[0], trf_modified, 1, 1, {1, 2, 3});
  add_record(bodies[1], trf_modified, 0x70000000, 0x4000, {1});
  add_record(bodies[2], trf_modified, 0x10000, 1, std::vector<uint8_t>(40));
  bodies[2].resize(30);
  for (const auto& body : bodies) {
    const dbs_request status = c->commit(body);
    EXPECT_EQ(status.cmd, cmd_transaction_status);
    EXPECT_EQ(status.arg1, 0);
  }
  // A malformed class descriptor gets cpid 0.
  dbs_request put;
  put.cmd = cmd_put_class;
  put.arg4 = 8;
  c->send(put, "\0\0\0\0\0\0\0\0", 8);
  EXPECT_EQ(c->expect(cmd_class_id).header.arg2, 0);
  EXPECT_TRUE(c->answers());
}

}  // namespace
}  // namespace tarvo::testing
