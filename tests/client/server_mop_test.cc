// Metaobjects and transactions against a real storage server: bank processes moving money
// with the optimistic and the pessimistic metaobject keep the total; two clients changing
// one object (one optimistic commit wins, a pessimistic writer waits); threads crossing
// two persistent objects' monitors; the cache within its limits while objects stream in.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "client/cache_manager.h"
#include "mop_test_classes.h"
#include "server/server_fixture.h"
#include "testutil/program_output.h"
#include "testutil/two_writers.h"

namespace tarvo::test {
namespace {

std::string example_program(const char* name) {
  const char* build = std::getenv("TARVO_BUILD_DIR");
  return std::string(build != nullptr ? build : ".") + "/examples/" + name + "/tarvo_" + name;
}

pid_t start_bank(const std::vector<std::string>& args, int* out_fd) {
  return testutil::start_program(example_program("bank"), args, out_fd);
}

// Runs an example program to its end: its exit status, its output into out.
int run_example(const char* name, const std::vector<std::string>& args, std::string* out) {
  return testutil::run_program(example_program(name), args, out);
}

int run_bank(const std::vector<std::string>& args, std::string* out) {
  return run_example("bank", args, out);
}

class server_mop_test : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fx.open()) << fx.out().text();
    client_transaction_manager::set_isolation_level(PER_PROCESS_TRANSACTION);
    typed::class_of<item>().mop = &mop::optimistic;
  }
  void TearDown() override {
    client_transaction_manager::set_isolation_level(PER_PROCESS_TRANSACTION);
    typed::class_of<item>().mop = &mop::optimistic;
    set_cache_limits(1048576, 1048576);
    fx.close();
  }
  // Storage 0's root holds one item with value 1 (or a list of n).
  void make_list(int n) {
    database db;
    ASSERT_TRUE(db.open(fx.config_file().c_str()));
    ASSERT_TRUE(commit_list(db, n)) << fx.out().text();
    db.close();
  }
  testing::server_fixture fx;
};

TEST_F(server_mop_test, bank_processes_keep_the_total_with_both_metaobjects) {
  std::string out;
  ASSERT_EQ(run_bank({"init", fx.config_file(), "8", "1000"}, &out), 0) << fx.out().text();
  for (const char* mode : {"optimistic", "pessimistic"}) {
    SCOPED_TRACE(mode);
    std::vector<std::pair<pid_t, int>> running;
    for (int p = 0; p < 3; ++p) {
      int fd = -1;
      pid_t pid = start_bank({"run", fx.config_file(), "40", std::to_string(17 + p), mode}, &fd);
      ASSERT_GT(pid, 0);
      running.emplace_back(pid, fd);
    }
    for (auto [pid, fd] : running) {
      std::string text;
      EXPECT_EQ(testutil::finish_program(pid, fd, &text), 0) << text;
      if (std::getenv("TARVO_BANK_VERBOSE") != nullptr) std::fprintf(stderr, "%s", text.c_str());
      EXPECT_NE(text.find("transfers 40"), std::string::npos) << text;
    }
    out.clear();
    ASSERT_EQ(run_bank({"total", fx.config_file()}, &out), 0);
    EXPECT_NE(out.find("accounts 8 total 8000"), std::string::npos) << out;
  }
}

TEST_F(server_mop_test, graph_example_walks_the_reloaded_tree) {
  std::string out;
  ASSERT_EQ(run_example("graph", {"demo", fx.config_file(), "7"}, &out), 0) << out;
  EXPECT_NE(out.find("nodes 127 key sum 8128 bad links 0"), std::string::npos) << out;
  out.clear();
  ASSERT_EQ(run_example("graph", {"walk", fx.config_file()}, &out), 0) << out;
  EXPECT_NE(out.find("nodes 127 key sum 8128 bad links 0"), std::string::npos) << out;
}

typed::ref<item> first_item(database& db) { return typed::root<holder>(db)->head(); }

TEST_F(server_mop_test, optimistic_writers_one_commit_wins_the_other_aborts) {
  make_list(1);
  testutil::two_writers<item> w{fx.config_file(), false, first_item, {}};
  w.run();
  EXPECT_EQ(w.second_first_try, 0);
  EXPECT_EQ(w.second_saw_after_abort, 11);
  database db;
  ASSERT_TRUE(db.open(fx.config_file().c_str()));
  EXPECT_EQ(first_item(db)->get(), 111);
  db.close();
}

TEST_F(server_mop_test, pessimistic_writer_waits_and_both_changes_count) {
  make_list(1);
  typed::class_of<item>().mop = &mop::pessimistic;
  // The lock queue is traced, so the first client can see the second one waiting.
  set_trace_mask(default_trace_mask | trace_class::locking);
  testutil::two_writers<item> w{fx.config_file(), true, first_item,
                                [this] { return fx.out().wait_for("waiting for object"); }};
  w.run();
  set_trace_mask(default_trace_mask);
  EXPECT_EQ(w.second_first_try, 1);
  database db;
  ASSERT_TRUE(db.open(fx.config_file().c_str()));
  EXPECT_EQ(first_item(db)->get(), 111);
  db.close();
}

TEST_F(server_mop_test, threads_crossing_persistent_objects_get_a_deadlock) {
  make_list(2);
  client_transaction_manager::set_isolation_level(PER_THREAD_TRANSACTION);
  database db;
  ASSERT_TRUE(db.open(fx.config_file().c_str()));
  typed::ref<item> x = typed::root<holder>(db)->head();
  typed::ref<item> y = x->following();
  std::atomic<int> deadlocks{0}, committed{0};
  std::atomic<bool> a_holds{false}, b_holds{false};
  auto worker = [&](typed::ref<item> mine, typed::ref<item> other, std::atomic<bool>& me,
                    std::atomic<bool>& them, bool second) {
    db.attach();
    set_abort_handler(nullptr);
    try {
      typed::transaction t;
      mine.write()->add(1);  // the transaction holds mine's monitor until it ends
      me = true;
      while (!them) sleep_ms(1);
      if (second) sleep_ms(100);  // the other thread asks first and waits
      other.write()->add(1);
      // The copy the victim had changed was marked stale by its abort: this first commit
      // fails without reaching the server, and the retry reads fresh copies.
      if (t.commit()) ++committed;
      for (int tries = 0; committed == 0 && tries < 3; ++tries) {
        typed::transaction retry;
        mine.write()->add(1);
        other.write()->add(1);
        if (retry.commit()) ++committed;
      }
    } catch (const DeadlockException&) {
      ++deadlocks;
    }
    db.detach();
  };
  std::thread a(worker, x, y, std::ref(a_holds), std::ref(b_holds), false);
  std::thread b(worker, y, x, std::ref(b_holds), std::ref(a_holds), true);
  a.join();
  b.join();
  EXPECT_EQ(deadlocks, 1);
  EXPECT_EQ(committed, 1);
  client_transaction_manager::set_isolation_level(PER_PROCESS_TRANSACTION);
  x = nullptr;
  y = nullptr;
  db.close();
  database check;
  ASSERT_TRUE(check.open(fx.config_file().c_str()));
  auto first = typed::root<holder>(check)->head();
  EXPECT_EQ(first->get() + first->following()->get(), 1 + 2 + 2);
  check.close();
}

TEST_F(server_mop_test, cache_stays_within_its_limits_while_a_list_streams_in) {
  make_list(200);
  std::size_t item_size = typed::class_of<item>().fixed_size;
  std::size_t limit = 10 * item_size;
  set_cache_limits(limit, limit);
  database db;
  ASSERT_TRUE(db.open(fx.config_file().c_str()));
  std::int64_t sum = 0;
  for (int pass = 0; pass < 2; ++pass) {
    for (auto it = typed::root<holder>(db)->head(); it; it = it->following()) {
      sum += it->get();
      object_lock_guard g;
      ASSERT_LE(cache_manager::instance().bytes(0), std::int64_t(limit));
      ASSERT_LE(cache_manager::instance().bytes(1), std::int64_t(limit));
    }
  }
  EXPECT_EQ(sum, 2 * (200 * 201 / 2));
  db.close();
}

}  // namespace
}  // namespace tarvo::test
