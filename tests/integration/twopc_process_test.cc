// Commits across the storages of a database of three tarvod processes through the client
// library: every storage takes the change, or none does when a participant stays silent.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "every_field.h"
#include "tarvod_cluster.h"
#include "tarvo/tarvo.h"

namespace tarvo::testing {
namespace {

using integration::counter;
using integration::counter_root;

constexpr int n_nodes = 3;

class twopc_process_test : public ::testing::Test {
 protected:
  twopc_process_test() : c_(n_nodes, "transmgr.wait_timeout = 2\ntransmgr.retry_timeout = 1\n") {}

  void SetUp() override {
    set_abort_handler(nullptr);
    ASSERT_TRUE(c_.start_all()) << c_.output(0) << c_.output(1) << c_.output(2);
    for (int i = 1; i < n_nodes; i++) {
      ASSERT_TRUE(c_.saw(0, "Establish connection with server " + std::to_string(i))) << c_.output(0);
    }
  }
  void TearDown() override {
    if (HasFatalFailure()) return;
    for (int i = n_nodes - 1; i >= 0; i--) EXPECT_TRUE(c_.shut_down(i)) << c_.output(i);
  }

  // One transaction that gives every storage's root a counter of its own, each set to 10.
  bool make_counters(database& db) {
    typed::transaction t;
    for (int sid = 0; sid < n_nodes; sid++) {
      auto root = typed::root<counter_root>(db, sid_t(sid));
      auto k = typed::make<counter>();
      k.write()->add(10);
      root.write()->set(k);
    }
    return t.commit();
  }
  // One transaction that adds 1 to the counters of the storages [0, n).
  bool add_one(database& db, int n) {
    typed::transaction t;
    for (int sid = 0; sid < n; sid++) typed::root<counter_root>(db, sid_t(sid))->get().write()->add(1);
    return t.commit();
  }
  // The counter of each storage, read by a fresh connection.
  std::vector<int32_t> values() {
    database db;
    EXPECT_TRUE(db.open(c_.config_file().c_str()));
    std::vector<int32_t> v;
    for (int sid = 0; sid < n_nodes; sid++) v.push_back(typed::root<counter_root>(db, sid_t(sid))->get()->get());
    db.close();
    return v;
  }

  tarvod_cluster c_;
};

TEST_F(twopc_process_test, every_storage_takes_the_commit) {
  {
    database db;
    ASSERT_TRUE(db.open(c_.config_file().c_str()));
    ASSERT_TRUE(make_counters(db)) << c_.output(0) << c_.output(1) << c_.output(2);
    ASSERT_TRUE(add_one(db, 2)) << c_.output(0) << c_.output(1);
    ASSERT_TRUE(add_one(db, 3)) << c_.output(0) << c_.output(1) << c_.output(2);
    db.close();
  }
  EXPECT_EQ(values(), (std::vector<int32_t>{12, 12, 11}));
  EXPECT_TRUE(c_.ask(0, "show transaction", "Last global transaction identifier: 3\n")) << c_.output(0);
}

TEST_F(twopc_process_test, a_silent_participant_aborts_the_commit_everywhere) {
  {
    database db;
    ASSERT_TRUE(db.open(c_.config_file().c_str()));
    ASSERT_TRUE(make_counters(db)) << c_.output(0);
    ASSERT_TRUE(c_.stop(2));
    std::thread resume([this] {
      // Node 2 wakes after the coordinator gave up, logs its part, votes too late and learns
      // the outcome by asking.
      EXPECT_TRUE(c_.saw(0, "is aborted\n"));
      EXPECT_TRUE(c_.resume(2));
    });
    EXPECT_FALSE(add_one(db, 3));
    resume.join();
    EXPECT_TRUE(c_.saw(2, "Global transaction 2 is aborted by coordinator\n")) << c_.output(2);
    EXPECT_TRUE(c_.saw(1, "Global transaction 2 is aborted by coordinator\n")) << c_.output(1);
    db.close();
  }
  EXPECT_EQ(values(), (std::vector<int32_t>{10, 10, 10}));
}

}  // namespace
}  // namespace tarvo::testing
