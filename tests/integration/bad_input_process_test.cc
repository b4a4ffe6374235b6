// Bad input from clients of a real tarvod process: garbage and truncated headers, lengths far
// beyond the data, unknown commands, an over-long login, identifiers outside their ranges and
// clients that vanish in the middle of a request. After each, tarvod still takes a new
// client that logs in and commits, and it shuts down cleanly on `shutdown`.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include "protocol/transaction_body.h"
#include "serverlink/raw_client.h"
#include "support/sync.h"
#include "tarvod_fixture.h"

namespace tarvo::testing {
namespace {

struct transport {
  const char* name;
  socket_kind kind;
};

class bad_input_process_test : public ::testing::TestWithParam<transport> {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.up()) << server_.output(); }
  void TearDown() override {
    if (HasFatalFailure()) return;
    // A fresh client is served in full, and tarvod ends cleanly.
    auto probe = client("probe:x");
    const uint16_t cpid = probe->put_class(node_descriptor("Probe", 0).pack());
    EXPECT_GE(cpid, 2);
    const uint32_t opid = probe->alloc(cpid, 8);
    EXPECT_NE(opid, 0u);
    std::vector<uint8_t> body;
    add_record(body, trf_modified, opid, cpid, std::vector<uint8_t>(8, 0x42));
    EXPECT_EQ(probe->commit(body).arg1, 1) << server_.output();
    probe.reset();
    EXPECT_TRUE(server_.shut_down()) << server_.output();
  }

  std::unique_ptr<raw_client> connect() {
    auto c = std::make_unique<raw_client>(server_.address(), GetParam().kind);
    EXPECT_TRUE(c->connected());
    return c;
  }
  std::unique_ptr<raw_client> client(const std::string& login = "mallory:x") {
    auto c = connect();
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
  // Exclusive lock without waiting: 1 when granted.
  static int try_lock(raw_client& c, uint32_t opid) {
    dbs_request h;
    h.cmd = cmd_lock;
    h.arg1 = lck_exclusive;
    h.arg2 = lck_attr_no_wait;
    h.arg4 = opid;
    c.send(h);
    return c.expect(cmd_lock_result).header.arg1;
  }
  // The lock on opid becomes free for c within a few seconds.
  static bool lock_becomes_free(raw_client& c, uint32_t opid) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      if (try_lock(c, opid) == 1) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  running_server server_;
};

TEST_P(bad_input_process_test, random_and_truncated_bytes_end_only_their_own_session) {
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
  EXPECT_TRUE(answers(*bystander));
}

TEST_P(bad_input_process_test, announced_lengths_beyond_the_data) {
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

TEST_P(bad_input_process_test, unknown_commands_are_reported_and_skipped) {
  auto c = client("mallory:x");
  for (uint8_t cmd : {uint8_t(cmd_object), uint8_t(cmd_ok), uint8_t(48), uint8_t(255)}) {
    dbs_request h;
    h.cmd = cmd;
    c->send(h);
    EXPECT_TRUE(answers(*c)) << int(cmd);
  }
  // A command of servers with its body: the body is skipped with it.
  dbs_request link;
  link.cmd = cmd_server_login;
  link.arg4 = 10;
  c->send(link, "0123456789", 10);
  EXPECT_TRUE(answers(*c));
  EXPECT_TRUE(server_.saw("Invalid request 255 from client 'mallory'\n")) << server_.output();
}

TEST_P(bad_input_process_test, handshake_refusals) {
  {
    auto c = connect();
    std::string name(255, 'n');
    dbs_request h;
    h.cmd = cmd_login;
    h.arg4 = 255;
    c->send(h, name.data(), name.size());
    EXPECT_EQ(c->read().header.cmd, cmd_bye);
    EXPECT_TRUE(server_.saw("Login name too long: 255")) << server_.output();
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
    EXPECT_TRUE(server_.saw("Bad request received while handshake: 29\n")) << server_.output();
  }
  // 254 bytes is the longest login text.
  auto c = connect();
  EXPECT_EQ(c->login(std::string(254, 'x')), cmd_ok);
}

TEST_P(bad_input_process_test, identifiers_outside_their_ranges) {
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
}

TEST_P(bad_input_process_test, a_client_that_closes_mid_request_leaves_no_lock_behind) {
  auto holder = client("holder:x");
  const uint32_t opid = holder->alloc(holder->put_class(node_descriptor("Plain", 0).pack()), 8);
  ASSERT_EQ(try_lock(*holder, opid), 1);
  dbs_request h;
  h.cmd = cmd_transaction;
  h.arg1 = 1;
  h.arg4 = 4096;
  holder->send(h, "partial", 7);
  holder->close();
  auto next = client("next:x");
  EXPECT_TRUE(lock_becomes_free(*next, opid)) << server_.output();
}

// A client process killed in the middle of a request: nothing closes its end politely.
TEST_P(bad_input_process_test, a_client_process_killed_mid_request_leaves_no_lock_behind) {
  auto owner = client("owner:x");
  const uint32_t opid = owner->alloc(owner->put_class(node_descriptor("Plain", 0).pack()), 8);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(ready[0]);
    raw_client victim(server_.address(), GetParam().kind);
    if (victim.login("victim:x") != cmd_ok || try_lock(victim, opid) != 1) _exit(1);
    dbs_request tr;
    tr.cmd = cmd_transaction;
    tr.arg1 = 1;
    tr.arg4 = 4096;
    victim.send(tr, "partial", 7);
    char one = 1;
    if (write(ready[1], &one, 1) != 1) _exit(1);
    for (;;) pause();
  }
  close(ready[1]);
  char got = 0;
  const bool child_ready = read(ready[0], &got, 1) == 1;
  close(ready[0]);
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(child_ready) << "the child did not get the lock";
  EXPECT_TRUE(lock_becomes_free(*owner, opid)) << server_.output();
}

// A client process that asks for far more than the connection holds, reads none of it and
// is then killed: meanwhile others are served, and afterwards tarvod still ends cleanly.
TEST_P(bad_input_process_test, a_client_that_stops_reading_and_dies_holds_up_nobody) {
  auto writer = client("writer:x");
  const uint16_t cpid = writer->put_class(node_descriptor("Blob", 0).pack());
  const uint32_t small = writer->alloc(cpid, 8);
  const uint32_t big = writer->alloc(cpid, 256 * 1024);
  std::vector<uint8_t> body;
  add_record(body, trf_modified, small, cpid, std::vector<uint8_t>(8, 1));
  add_record(body, trf_modified, big, cpid, std::vector<uint8_t>(256 * 1024, 2));
  ASSERT_EQ(writer->commit(body).arg1, 1);

  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(ready[0]);
    raw_client reader(server_.address(), GetParam().kind);
    raw_message reply;
    if (reader.login("reader:x") != cmd_ok || reader.load(small, 0, reply).size() != 1) _exit(1);
    dbs_request load;
    load.cmd = cmd_load;
    load.arg4 = big;
    for (int i = 0; i < 200; i++) {
      if (!reader.send(load)) break;
    }
    char one = 1;
    if (write(ready[1], &one, 1) != 1) _exit(1);
    for (;;) pause();
  }
  close(ready[1]);
  char got = 0;
  const bool child_ready = read(ready[0], &got, 1) == 1;
  close(ready[0]);
  if (child_ready) sleep_ms(300);
  // A commit that invalidates the reader's copy is answered all the same, and so is a new
  // session.
  std::vector<uint8_t> change;
  add_record(change, trf_modified, small, cpid, std::vector<uint8_t>(8, 3));
  const dbs_request status = writer->commit(change);
  EXPECT_EQ(status.cmd, cmd_transaction_status);
  EXPECT_EQ(status.arg1, 1);
  auto late = client("late:x");
  EXPECT_TRUE(answers(*late));
  kill(child, SIGKILL);
  int wstatus = 0;
  waitpid(child, &wstatus, 0);
  EXPECT_TRUE(child_ready);
}

INSTANTIATE_TEST_SUITE_P(transports, bad_input_process_test,
                         ::testing::Values(transport{"tcp", sck_global},
                                           transport{"same_host", sck_local}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarvo::testing
