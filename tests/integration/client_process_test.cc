// The client library against a real tarvod process: values of every field type committed by
// this process read back by another client process, and two clients changing one object
// under the optimistic metaobject (one commit wins, the other is refused and reads the
// winner's value afresh) and under the pessimistic one (the second writer waits for the lock).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "every_field.h"
#include "support/sync.h"
#include "tarvod_fixture.h"

namespace tarvo::testing {
namespace {

using namespace tarvo::integration;

// Runs the reader program on `config`: its exit code and its standard output.
int run_reader(const std::string& config, std::string* out) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    close(fds[1]);
    execl(FIELD_READER_PATH, FIELD_READER_PATH, config.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out->append(buf, size_t(n));
  close(fds[0]);
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

struct transport {
  const char* name;
  const char* host;  // in the database configuration file the clients read
};

class client_process_test : public ::testing::TestWithParam<transport> {
 protected:
  client_process_test() : server_("", GetParam().host) {}

  void SetUp() override {
    ASSERT_TRUE(server_.up()) << server_.output();
    client_transaction_manager::set_isolation_level(PER_PROCESS_TRANSACTION);
  }
  void TearDown() override {
    client_transaction_manager::set_isolation_level(PER_PROCESS_TRANSACTION);
    typed::class_of<counter>().mop = &mop::optimistic;
    if (!HasFatalFailure()) {
      EXPECT_TRUE(server_.shut_down()) << server_.output();
    }
  }
  std::string config() const { return server_.config_file(); }

  // The root refers to a counter with value 1.
  void make_counter() {
    database db;
    ASSERT_TRUE(db.open(config().c_str())) << server_.output();
    {
      auto root = typed::root<counter_root>(db);
      typed::transaction t;
      auto c = typed::make<counter>();
      c.write()->add(1);
      root.write()->set(c);
      ASSERT_TRUE(t.commit()) << server_.output();
    }
    db.close();
  }
  int32_t counter_value() {
    database db;
    EXPECT_TRUE(db.open(config().c_str())) << server_.output();
    int32_t v = typed::root<counter_root>(db)->get()->get();
    db.close();
    return v;
  }

  running_server server_;
};

TEST_P(client_process_test, every_field_type_reaches_another_client_process_unchanged) {
  std::string expected;
  {
    database db;
    ASSERT_TRUE(db.open(config().c_str(), "writer", "")) << server_.output();
    {
      auto root = typed::root<every_field>(db);
      typed::transaction t;
      auto a = typed::make<leaf>(), b = typed::make<leaf>(), c = typed::make<leaf>();
      a.write()->set(11);
      b.write()->set(-22);
      c.write()->set(33);
      root.write()->fill(a, b, c);
      ASSERT_TRUE(t.commit()) << server_.output();
      expected = root->describe() + describe_leaves(root);
    }
    db.close();
  }
  // The writer's own copy holds what was set (a check on the text, not on the storage).
  EXPECT_NE(expected.find("one=11 pair=-22,33 none=null\n"), std::string::npos) << expected;
  EXPECT_NE(expected.find("null_text=null\n"), std::string::npos) << expected;
  EXPECT_EQ(expected.find("empty=null\n"), std::string::npos) << expected;

  std::string got;
  ASSERT_EQ(run_reader(config(), &got), 0) << got << server_.output();
  EXPECT_EQ(got, expected);
}

// Two clients (threads with their own transactions and database connections) each add to
// the counter. The first commits while the second's change is still open.
struct two_writers {
  std::string config;
  bool pessimistic;
  int second_first_try = -1;  // the second client's first commit
  int32_t second_saw_after_abort = -1;

  void run() {
    client_transaction_manager::set_isolation_level(PER_THREAD_TRANSACTION);
    std::atomic<int> step{0};
    auto client = [&](bool first) {
      database db;
      ASSERT_TRUE(db.open(config.c_str()));
      set_abort_handler(nullptr);
      {
        typed::ref<counter> x = typed::root<counter_root>(db)->get();
        EXPECT_EQ(x->get(), 1);
        typed::transaction tr;
        if (first) {
          x.write()->add(10);
          step = 1;
          while (step < 2) sleep_ms(1);
          if (pessimistic) sleep_ms(200);  // the other client queues for the lock meanwhile
          EXPECT_TRUE(tr.commit());
          step = 3;
        } else {
          while (step < 1) sleep_ms(1);
          step = 2;
          x.write()->add(100);  // pessimistic: waits here for the first client's commit
          if (!pessimistic) {
            while (step < 3) sleep_ms(1);
          }
          second_first_try = tr.commit();
        }
        if (!first && second_first_try == 0) {
          typed::transaction retry;
          second_saw_after_abort = x->get();
          x.write()->add(100);
          EXPECT_TRUE(retry.commit());
        }
      }
      db.close();
    };
    std::thread a(client, true), b(client, false);
    a.join();
    b.join();
    client_transaction_manager::set_isolation_level(PER_PROCESS_TRANSACTION);
  }
};

TEST_P(client_process_test, optimistic_writers_one_commit_wins_the_other_aborts) {
  make_counter();
  two_writers w{config(), false};
  w.run();
  EXPECT_EQ(w.second_first_try, 0) << "the second commit would overwrite the first one's change";
  EXPECT_EQ(w.second_saw_after_abort, 11) << "the refused client's copy was not read afresh";
  EXPECT_EQ(counter_value(), 111);
}

TEST_P(client_process_test, pessimistic_writer_waits_for_the_lock_and_both_changes_count) {
  make_counter();
  typed::class_of<counter>().mop = &mop::pessimistic;
  two_writers w{config(), true};
  w.run();
  EXPECT_EQ(w.second_first_try, 1);
  EXPECT_EQ(counter_value(), 111);
}

INSTANTIATE_TEST_SUITE_P(transports, client_process_test,
                         ::testing::Values(transport{"tcp", "127.0.0.1"},
                                           transport{"same_host", "localhost"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarvo::testing
