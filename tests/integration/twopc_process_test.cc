// Commits across the storages of a database of three tarvod processes through the client
// library: every storage takes the change, or none does when a participant stays silent or a
// server is killed at a step of the protocol and restarted.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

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
  // Counters set to 10 on every storage, one local commit each.
  bool make_local_counters(database& db) {
    for (int sid = 0; sid < n_nodes; sid++) {
      typed::transaction t;
      auto root = typed::root<counter_root>(db, sid_t(sid));
      auto k = typed::make<counter>();
      k.write()->add(10);
      root.write()->set(k);
      if (!t.commit()) return false;
    }
    return true;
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
    // Every counter in this client's cache first: a load from the stopped node would wait for
    // it instead of the commit.
    for (int sid = 0; sid < n_nodes; sid++) {
      EXPECT_EQ(typed::root<counter_root>(db, sid_t(sid))->get()->get(), 10);
    }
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

// A server killed at a named step comes back and every storage ends all-new or all-old, as
// the protocol's state at that step decides.
struct kill_case {
  const char* point;
  int victim;
  int32_t outcome;  // every counter's value at the end; `either`: 10 or 11 alike
  const char* recovery_point = nullptr;  // armed at the first restart, which it must kill
  const char* name = nullptr;            // of the case, when not the point's
};
constexpr int32_t either = -1;

class twopc_kill_test : public twopc_process_test, public ::testing::WithParamInterface<kill_case> {
 protected:
  void SetUp() override {
    set_abort_handler(nullptr);
    const kill_case& k = GetParam();
    for (int i = 0; i < n_nodes; i++) {
      if (i == k.victim) setenv("TARVO_KILL_POINT", k.point, 1);
      const bool up = c_.start(i);
      unsetenv("TARVO_KILL_POINT");
      ASSERT_TRUE(up) << c_.output(i);
    }
    for (int i = 1; i < n_nodes; i++) {
      ASSERT_TRUE(c_.saw(0, "Establish connection with server " + std::to_string(i))) << c_.output(0);
    }
  }
};

TEST_P(twopc_kill_test, the_restarted_server_converges_with_the_others) {
  const kill_case& k = GetParam();
  int answer = -1;  // the client's exit code
  {
    database db;
    ASSERT_TRUE(db.open(c_.config_file().c_str()));
    ASSERT_TRUE(make_local_counters(db)) << c_.output(0);
    // The commit blocks on the survivors until the victim is back when it coordinates.
    std::thread restart([&] {
      EXPECT_NE(c_.process(k.victim).wait_exit(tarvod_cluster::timeout_ms), -1) << "no kill";
      c_.kill(k.victim);
      if (k.recovery_point != nullptr) {
        setenv("TARVO_KILL_POINT", k.recovery_point, 1);
        const bool up = c_.start(k.victim);
        unsetenv("TARVO_KILL_POINT");
        EXPECT_FALSE(up) << "no kill during recovery";
        EXPECT_TRUE(c_.saw(k.victim, "Kill point reached\n", 0)) << c_.output(k.victim);
        c_.kill(k.victim);
      }
      EXPECT_TRUE(c_.start(k.victim)) << c_.output(k.victim);
    });
    db.close();
    // The commit runs in a client process of its own: the victim's connection breaks, and
    // the library may not learn the outcome (exit code 4).
    const pid_t client = fork();
    if (client == 0) {
      execl(CLIENT_PROGRAM_PATH, CLIENT_PROGRAM_PATH, "add", c_.config_file().c_str(), "3",
            static_cast<char*>(nullptr));
      _exit(127);
    }
    ASSERT_GT(client, 0);
    int status = 0;
    EXPECT_EQ(waitpid(client, &status, 0), client);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    answer = WEXITSTATUS(status);
    restart.join();
  }
  const std::vector<int32_t> v = values();
  // The client's answer agrees with the outcome; only a lost coordinator leaves it unknown.
  if (k.victim != 0) {
    EXPECT_NE(answer, 4);
  }
  if (answer == 0) {
    EXPECT_EQ(v, std::vector<int32_t>(n_nodes, 11));
  } else if (answer == 3) {
    EXPECT_EQ(v, std::vector<int32_t>(n_nodes, 10));
  } else {
    EXPECT_EQ(answer, 4);
  }
  if (k.outcome == either) {
    EXPECT_TRUE(v == std::vector<int32_t>(n_nodes, 10) || v == std::vector<int32_t>(n_nodes, 11))
        << v[0] << " " << v[1] << " " << v[2];
  } else {
    EXPECT_EQ(v, std::vector<int32_t>(n_nodes, k.outcome));
  }
}

INSTANTIATE_TEST_SUITE_P(
    steps, twopc_kill_test,
    ::testing::Values(kill_case{"tm_coordinator_logged", 0, 10},
                      kill_case{"tm_coordinator_marked", 0, 11},
                      kill_case{"tm_coordinator_one_confirm", 0, 11},
                      // Its recovery's question counts as the vote when the coordinator
                      // still waits, and the commit goes through.
                      kill_case{"tm_participant_logged", 1, either},
                      kill_case{"tm_participant_voted", 2, 11},
                      // Killed again while its recovery asks the coordinator: the next
                      // recovery asks again and learns the commit.
                      kill_case{"tm_participant_voted", 2, 11, "tm_recovery_asking", "tm_recovery_asking"}),
    [](const ::testing::TestParamInfo<kill_case>& i) {
      return std::string(i.param.name != nullptr ? i.param.name : i.param.point);
    });

}  // namespace
}  // namespace tarvo::testing
