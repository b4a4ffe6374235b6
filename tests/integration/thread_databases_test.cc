// Several threads of one process, each with its own database and its own transactions, on
// real tarvod processes: every thread creates objects and commits them, and rewrites objects
// that all of them share, in one storage (over TCP and the same-host channel) and across two.
// A commit reported as done gave every new object its opid, every counted write of a shared
// object is read back, and nothing ends the process. The test thread sets the isolation
// level before any writer starts.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "tarvo/tarvo.h"
#include "tarvo/transaction.h"
#include "tarvod_cluster.h"
#include "tarvod_fixture.h"

namespace tarvo::testing {
namespace {

class tnode : public typed::persistent<tnode> {
 public:
  std::int32_t owner = 0;
  std::int32_t serial = 0;
  typed::ref<tnode> next;
};
TARVO_CLASS(tnode, tarvo::mop::optimistic, owner, serial, next)

class troot : public typed::persistent<troot, storage_root> {
 public:
  std::int32_t writes = 0;
  typed::ref<tnode> last;
};
TARVO_CLASS(troot, tarvo::mop::optimistic, writes, last)

constexpr int n_threads = 6;
constexpr int n_rounds = 40;

struct outcome {
  int committed = 0;
  int root_writes = 0;   // commits of the shared object that succeeded
  int lost_opids = 0;    // reported committed without an opid for the new object
  int errors = 0;        // exceptions other than a refused commit
  std::string first_error;
};

void run_writer(const std::string& config, int me, outcome& out) {
  try {
    database db;
    typed::open(db, config);
    set_abort_handler(nullptr);
    typed::ref<tnode> prev;  // this thread's last committed node
    for (int round = 0; round < n_rounds; round++) {
      const bool shared = prev == nullptr || round % 4 == me % 4;
      typed::transaction t;
      typed::ref<tnode> made = typed::make<tnode>();
      made.write()->owner = me;
      made.write()->serial = round;
      if (shared) {
        auto root = typed::root<troot>(db);
        root.write()->writes++;
        root.write()->last = made;
      } else {
        prev.write()->next = made;
      }
      if (!t.commit()) continue;
      out.committed++;
      if (shared) out.root_writes++;
      if (made.opid() == 0) {
        out.lost_opids++;
      } else {
        prev = made;
      }
    }
    db.close();
  } catch (const std::exception& e) {
    if (out.errors++ == 0) out.first_error = e.what();
  }
}

class thread_databases_test : public ::testing::Test {
 protected:
  // Each writer's transaction is its own; under the shared process-wide one a thread's
  // commit() only ends its bracket while another thread is inside one.
  static void SetUpTestSuite() {
    client_transaction_manager::set_isolation_level(PER_THREAD_TRANSACTION);
  }
  static void TearDownTestSuite() {
    client_transaction_manager::set_isolation_level(PER_PROCESS_TRANSACTION);
  }

  // Runs `writer` in each of n_threads threads, each with a database of its own on `config`,
  // and checks what each reports (with `each_commits`, that every thread got a commit
  // through); returns the writes of the shared roots they counted.
  static int root_writes_of_threads(void (*writer)(const std::string&, int, outcome&),
                                    const std::string& config, bool each_commits) {
    std::vector<outcome> outcomes(n_threads);
    {
      std::vector<std::thread> threads;
      for (int i = 0; i < n_threads; i++) {
        threads.emplace_back(writer, config, i, std::ref(outcomes[i]));
      }
      for (std::thread& t : threads) t.join();
    }
    int root_writes = 0;
    for (int i = 0; i < n_threads; i++) {
      const outcome& o = outcomes[i];
      EXPECT_EQ(o.errors, 0) << "thread " << i << ": " << o.first_error;
      EXPECT_EQ(o.lost_opids, 0) << "thread " << i;
      if (each_commits) {
        EXPECT_GT(o.committed, 0) << "thread " << i;
      }
      root_writes += o.root_writes;
    }
    return root_writes;
  }
};

// The host in the configuration file: 127.0.0.1 for TCP, localhost for the same-host channel.
class thread_databases_transport_test : public thread_databases_test,
                                        public ::testing::WithParamInterface<const char*> {};

TEST_P(thread_databases_transport_test, threads_with_own_databases_commit_new_and_shared_objects) {
  running_server server("", GetParam());
  ASSERT_TRUE(server.up()) << server.output();
  const int root_writes = root_writes_of_threads(run_writer, server.config_file(), true);
  database check;
  typed::open(check, server.config_file());
  EXPECT_EQ(typed::root<troot>(check)->writes, root_writes);
  check.close();
  EXPECT_TRUE(server.shut_down()) << server.output();
}

INSTANTIATE_TEST_SUITE_P(transports, thread_databases_transport_test,
                         ::testing::Values("127.0.0.1", "localhost"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param[0] == '1' ? "tcp" : "same_host");
                         });

// Commits across two storages: each round a new node under the root of each storage.
void run_spanning_writer(const std::string& config, int me, outcome& out) {
  try {
    database db;
    typed::open(db, config);
    set_abort_handler(nullptr);
    std::vector<typed::ref<tnode>> seen;
    for (int round = 0; round < n_rounds; round++) {
      typed::ref<tnode> a, b;
      {
        typed::transaction t;
        a = typed::make<tnode>();
        b = typed::make<tnode>();
        a.write()->owner = b.write()->owner = me;
        a.write()->serial = b.write()->serial = round;
        auto r0 = typed::root<troot>(db, 0);
        auto r1 = typed::root<troot>(db, 1);
        r0.write()->writes++;
        r0.write()->last = a;
        r1.write()->writes++;
        r1.write()->last = b;
        if (!t.commit()) continue;
      }
      out.committed++;
      out.root_writes++;
      if (a.opid() == 0 || b.opid() == 0) out.lost_opids++;
      seen.push_back(a);
      seen.push_back(b);
      for (const auto& r : seen) (void)r->serial;
    }
    db.close();
  } catch (const std::exception& e) {
    if (out.errors++ == 0) out.first_error = e.what();
  }
}

TEST_F(thread_databases_test, threads_with_own_databases_commit_across_storages) {
  tarvod_cluster cluster(2);
  ASSERT_TRUE(cluster.start_all());
  const int root_writes =
      root_writes_of_threads(run_spanning_writer, cluster.config_file(), false);
  database check;
  typed::open(check, cluster.config_file());
  EXPECT_EQ(typed::root<troot>(check, 0)->writes, root_writes);
  EXPECT_EQ(typed::root<troot>(check, 1)->writes, root_writes);
  check.close();
  EXPECT_TRUE(cluster.shut_down(1)) << cluster.output(1);
  EXPECT_TRUE(cluster.shut_down(0)) << cluster.output(0);
}

}  // namespace
}  // namespace tarvo::testing
