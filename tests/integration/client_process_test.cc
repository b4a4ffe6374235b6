// The client library against a real tarvod process: values of every field type committed by
// this process read back by another client process, and two clients changing one object
// under the optimistic metaobject (one commit wins, the other is refused and reads the
// winner's value afresh) and under the pessimistic one (the second writer waits for the lock).
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "every_field.h"
#include "support/sync.h"
#include "tarvod_fixture.h"
#include "testutil/program_output.h"
#include "testutil/two_writers.h"

namespace tarvo::testing {
namespace {

using namespace tarvo::integration;
using testutil::finish_program;
using testutil::run_program;
using testutil::start_program;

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
    if (!HasFatalFailure() && server_.process().running()) {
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

  static typed::ref<counter> counter_of(database& db) {
    return typed::root<counter_root>(db)->get();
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
  ASSERT_EQ(run_program(CLIENT_PROGRAM_PATH, {"read", config()}, &got), 0)
      << got << server_.output();
  EXPECT_EQ(got, expected);
}

TEST_P(client_process_test, optimistic_writers_one_commit_wins_the_other_aborts) {
  make_counter();
  testutil::two_writers<counter> w{config(), false, counter_of, {}};
  w.run();
  EXPECT_EQ(w.second_first_try, 0) << "the second commit would overwrite the first one's change";
  EXPECT_EQ(w.second_saw_after_abort, 11) << "the refused client's copy was not read afresh";
  EXPECT_EQ(counter_value(), 111);
}

TEST_P(client_process_test, pessimistic_writer_waits_for_the_lock_and_both_changes_count) {
  make_counter();
  typed::class_of<counter>().mop = &mop::pessimistic;
  // The lock queue is traced, so the first client can see the second one waiting.
  server_.process().send("trace error notify locking\n");
  testutil::two_writers<counter> w{config(), true, counter_of,
                                   [this] { return server_.saw("waiting for object"); }};
  w.run();
  EXPECT_EQ(w.second_first_try, 1);
  EXPECT_EQ(counter_value(), 111);
}

// Keeps the user messages that arrive; they come from the connection's receiver thread.
class listening_database : public database {
 public:
  void receive_message(std::uint32_t value) override {
    std::lock_guard<std::mutex> guard(m_);
    got_.push_back(value);
  }
  // The messages received so far, once there are `n` of them (or after a few seconds).
  std::vector<std::uint32_t> wait_for(size_t n) {
    for (int i = 0; i < 1000; i++) {
      {
        std::lock_guard<std::mutex> guard(m_);
        if (got_.size() >= n) return got_;
      }
      sleep_ms(10);
    }
    std::lock_guard<std::mutex> guard(m_);
    return got_;
  }

 private:
  std::mutex m_;
  std::vector<std::uint32_t> got_;
};

TEST_P(client_process_test, user_messages_reach_every_other_client) {
  listening_database sender, bob, carol;
  for (listening_database* db : {&sender, &bob, &carol}) {
    ASSERT_TRUE(db->open(config().c_str())) << server_.output();
  }
  // A request of each completes its login on the server's side.
  for (listening_database* db : {&sender, &bob, &carol}) (void)db->get_used_size(0);
  sender.send_message(0xCAFE0001u);
  sender.push_message(2);
  sender.push_message(0xFFFFFFFFu);
  sender.push_message(4);
  sender.send_messages();
  const std::vector<std::uint32_t> expected = {0xCAFE0001u, 2, 0xFFFFFFFFu, 4};
  EXPECT_EQ(bob.wait_for(4), expected);
  EXPECT_EQ(carol.wait_for(4), expected);
  sleep_ms(300);
  EXPECT_TRUE(sender.wait_for(0).empty()) << "the sender does not hear its own messages";
  for (listening_database* db : {&sender, &bob, &carol}) db->close();
}

// A client process whose server is killed under it: a lost connection ends the client with
// the library's fatal error report; it neither hangs nor reports a commit as done.
TEST_P(client_process_test, a_client_whose_server_dies_ends_with_an_error) {
  make_counter();
  int to_child[2], from_child[2];
  ASSERT_EQ(pipe(to_child), 0);
  ASSERT_EQ(pipe(from_child), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    dup2(to_child[0], 0);
    dup2(from_child[1], 1);
    dup2(from_child[1], 2);
    for (int fd : {to_child[0], to_child[1], from_child[0], from_child[1]}) close(fd);
    execl(CLIENT_PROGRAM_PATH, CLIENT_PROGRAM_PATH, "commit", config().c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  close(to_child[0]);
  close(from_child[1]);
  std::string out;
  auto read_until = [&](const std::string& text) {
    char buf[512];
    while (out.find(text) == std::string::npos) {
      const ssize_t n = read(from_child[0], buf, sizeof buf);
      if (n <= 0) return false;
      out.append(buf, size_t(n));
    }
    return true;
  };
  EXPECT_TRUE(read_until("ready 1\n")) << out;
  // One commit while the server is there, then the server goes.
  EXPECT_EQ(write(to_child[1], "\n", 1), 1);
  EXPECT_TRUE(read_until("committed\n")) << out;
  server_.process().kill_now();
  const auto written = write(to_child[1], "\n", 1);  // the child may be gone already
  (void)written;
  read_until("never printed");
  close(from_child[0]);
  close(to_child[1]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  EXPECT_NE(out.find("Communication with server failed"), std::string::npos) << out;
  EXPECT_EQ(out.find("committed\n"), out.rfind("committed\n")) << out;
}

#ifdef BANK_PATH
// Client processes moving money between accounts at random, each transfer a transaction
// that is retried when refused: the balances still add up.
TEST_P(client_process_test, bank_processes_keep_the_total) {
  std::string out;
  ASSERT_EQ(run_program(BANK_PATH, {"init", config(), "8", "1000"}, &out), 0) << out;
  for (const char* mode : {"optimistic", "pessimistic"}) {
    SCOPED_TRACE(mode);
    std::vector<std::pair<pid_t, int>> running;
    for (int p = 0; p < 3; ++p) {
      int fd = -1;
      const pid_t pid =
          start_program(BANK_PATH, {"run", config(), "40", std::to_string(17 + p), mode}, &fd);
      ASSERT_GT(pid, 0);
      running.emplace_back(pid, fd);
    }
    for (auto [pid, from] : running) {
      std::string text;
      EXPECT_EQ(finish_program(pid, from, &text), 0) << text;
      EXPECT_NE(text.find("transfers 40"), std::string::npos) << text;
    }
    out.clear();
    ASSERT_EQ(run_program(BANK_PATH, {"total", config()}, &out), 0) << out;
    EXPECT_NE(out.find("accounts 8 total 8000"), std::string::npos) << out;
  }
}
#endif

INSTANTIATE_TEST_SUITE_P(transports, client_process_test,
                         ::testing::Values(transport{"tcp", "127.0.0.1"},
                                           transport{"same_host", "localhost"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarvo::testing
