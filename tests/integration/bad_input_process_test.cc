// Bad input from clients of a real tarvod process: the shared bad-input scenarios
// (server/bad_input_scenarios.cc), then client processes killed in the middle of a request,
// one holding a lock and one that stopped reading. After each, tarvod still takes a new
// client that logs in and commits, and it shuts down cleanly on `shutdown`.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include "protocol/transaction_body.h"
#include "server/raw_client.h"
#include "support/sync.h"
#include "testutil/ready_child.h"
#include "process_host.h"
#include "tarvod_fixture.h"

namespace tarvo::testing {
namespace {

INSTANTIATE_TEST_SUITE_P(tarvod, bad_input_scenario, tarvod_targets(), session_target_name);

// Client processes that end in the middle of a request, over both gateways of a tarvod.
class bad_input_process_test : public bad_input_scenario {};

// A client process killed in the middle of a request: nothing closes its end politely.
TEST_P(bad_input_process_test, a_client_process_killed_mid_request_leaves_no_lock_behind) {
  auto owner = client("owner:x");
  const uint32_t opid = owner->alloc(owner->put_class(node_descriptor("Plain", 0).pack()), 8);
  std::unique_ptr<raw_client> victim;  // the child's, open until it is killed
  testutil::ready_child child([&] {
    victim = std::make_unique<raw_client>(host_->address(), GetParam().kind);
    if (victim->login("victim:x") != cmd_ok || victim->try_lock(opid) != 1) return false;
    dbs_request tr;
    tr.cmd = cmd_transaction;
    tr.arg1 = 1;
    tr.arg4 = 4096;
    victim->send(tr, "partial", 7);
    return true;
  });
  const bool child_ready = child.ready();
  child.kill_now();
  ASSERT_TRUE(child_ready) << "the child did not get the lock";
  EXPECT_TRUE(owner->lock_becomes_free(opid)) << host_->messages();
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

  std::unique_ptr<raw_client> reader;  // the child's, open until it is killed
  testutil::ready_child child([&] {
    reader = std::make_unique<raw_client>(host_->address(), GetParam().kind);
    raw_message reply;
    if (reader->login("reader:x") != cmd_ok || reader->load(small, 0, reply).size() != 1) {
      return false;
    }
    dbs_request load;
    load.cmd = cmd_load;
    load.arg4 = big;
    for (int i = 0; i < 200; i++) {
      if (!reader->send(load)) break;
    }
    return true;
  });
  const bool child_ready = child.ready();
  if (child_ready) sleep_ms(300);
  // A commit that invalidates the reader's copy is answered all the same, and so is a new
  // session.
  std::vector<uint8_t> change;
  add_record(change, trf_modified, small, cpid, std::vector<uint8_t>(8, 3));
  const dbs_request status = writer->commit(change);
  EXPECT_EQ(status.cmd, cmd_transaction_status);
  EXPECT_EQ(status.arg1, 1);
  auto late = client("late:x");
  EXPECT_TRUE(late->answers());
  child.kill_now();
  EXPECT_TRUE(child_ready);
}

INSTANTIATE_TEST_SUITE_P(tarvod, bad_input_process_test, tarvod_targets(), session_target_name);

}  // namespace
}  // namespace tarvo::testing
