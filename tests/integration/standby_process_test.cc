// A primary and a standby tarvod on 127.0.0.1: a node whose partner is down opens as the
// primary; a node that starts while its partner serves catches up from its own log end and
// follows the live records; checkpoints run on the standby first; the primary's close ends
// the standby's open with a clean log; a standby that breaks or hangs is dropped and commits
// go on; a standby whose log does not match, or one that is not the configured node, never
// serves; a standby takes over when its primary is killed, and no acknowledged commit is
// missing on it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "protocol/byte_order.h"
#include "protocol/transaction_body.h"
#include "server/raw_client.h"
#include "standby_pair.h"
#include "support/sync.h"
#include "tarvod_fixture.h"

namespace tarvo::testing {
namespace {

constexpr uint32_t object_size = 64;

// Objects of one class whose first four bytes hold a counter, written and read with the raw
// protocol.
struct counters {
  uint16_t cpid = 0;
  std::vector<uint32_t> opids;

  // Registers the class and allocates `n` objects on the server at `address`.
  bool create(const std::string& address, int n) {
    raw_client c(address);
    if (c.login("setup:x") != cmd_ok) return false;
    cpid = c.put_class(node_descriptor("Counter", 0).pack());
    for (int i = 0; i < n; i++) opids.push_back(c.alloc(cpid, object_size));
    for (int i = 0; i < n; i++) {
      if (!write(c, i, 0)) return false;
    }
    return cpid >= 2;
  }
  bool write(raw_client& c, int i, int32_t value) const {
    std::vector<uint8_t> data(object_size, uint8_t(i));
    put_be32(data.data(), uint32_t(value));
    std::vector<uint8_t> body;
    add_record(body, trf_modified, opids[size_t(i)], cpid, data);
    const dbs_request status = c.commit(body);
    return status.cmd == cmd_transaction_status && status.arg1 == 1;
  }
  // The counter of object i, or -1 when it cannot be read.
  int32_t read(raw_client& c, int i) const {
    raw_message reply;
    auto records = c.load(opids[size_t(i)], 0, reply);
    if (records.size() != 1 || records[0].header.size != object_size) return -1;
    return int32_t(get_be32(records[0].data));
  }
  // Writes value `value` into every object; false at the first refusal.
  bool write_all(const std::string& address, int32_t value) const {
    raw_client c(address);
    if (c.login("writer:x") != cmd_ok) return false;
    for (size_t i = 0; i < opids.size(); i++) {
      if (!write(c, int(i), value)) return false;
    }
    return true;
  }
  // Whether every object holds `value` on the server at `address`.
  bool all_are(const std::string& address, int32_t value) const {
    raw_client c(address);
    if (c.login("reader:x") != cmd_ok) return false;
    for (size_t i = 0; i < opids.size(); i++) {
      if (read(c, int(i)) != value) return false;
    }
    return true;
  }
};

const std::string not_accessible = "is not accessible, starting as primary node\n";
const std::string attached = "Standby node is attached";
const std::string taken_over = "this node takes over as primary node\n";

// A is node 0, B node 1. B starts alone and serves; A then follows it.
struct serving_pair {
  explicit serving_pair(const std::string& extra = "") : pair(extra) {}
  bool start(int n_objects) {
    if (!pair.start(1) || !pair.saw(1, not_accessible, 0)) return false;
    if (!objects.create(pair.address(1), n_objects) || !objects.write_all(pair.address(1), 1)) return false;
    const size_t from = pair.output_size(1);
    pair.launch(0);
    return pair.saw(1, attached, standby_pair::timeout_ms, from);
  }
  standby_pair pair;
  counters objects;
};

TEST(standby_process_test, standby_catches_up_follows_and_takes_over) {
  serving_pair p;
  ASSERT_TRUE(p.start(20)) << p.pair.output(1) << p.pair.output(0);
  EXPECT_TRUE(p.pair.saw(0, "Standby node is connected to primary node '" + p.pair.address(1) + "'"));
  EXPECT_FALSE(p.pair.saw(0, "server is up...\n", 0)) << "a standby serves no clients";
  EXPECT_TRUE(p.pair.ask(1, "show transaction", "standby attached\n")) << p.pair.output(1);
  // Live records, acknowledged by the standby.
  ASSERT_TRUE(p.objects.write_all(p.pair.address(1), 2)) << p.pair.output(1);
  p.pair.kill(1);
  ASSERT_TRUE(p.pair.wait_up(0)) << p.pair.output(0);
  EXPECT_TRUE(p.pair.saw(0, taken_over, 0)) << p.pair.output(0);
  EXPECT_TRUE(p.objects.all_are(p.pair.address(0), 2)) << p.pair.output(0);
  // The old primary comes back as the standby of the new one and catches up from its own
  // log end; after another take-over it serves what the other node committed meanwhile.
  ASSERT_TRUE(p.objects.write_all(p.pair.address(0), 3));
  const size_t from = p.pair.output_size(0);
  p.pair.launch(1);
  ASSERT_TRUE(p.pair.saw(0, attached, standby_pair::timeout_ms, from)) << p.pair.output(0) << p.pair.output(1);
  ASSERT_TRUE(p.objects.write_all(p.pair.address(0), 4));
  p.pair.kill(0);
  ASSERT_TRUE(p.pair.wait_up(1)) << p.pair.output(1);
  EXPECT_TRUE(p.objects.all_are(p.pair.address(1), 4)) << p.pair.output(1);
}

// Enciphered nodes: the standby receives the records in the clear over its connection and
// stores them under its own storage's log cipher; neither log shows the object, and the
// standby serves it after taking over.
TEST(standby_process_test, enciphered_nodes_keep_both_logs_enciphered) {
  serving_pair p("poolmgr.cipher_mode = 1\npoolmgr.cipher_key = \"pass phrase\"\n");
  ASSERT_TRUE(p.start(2)) << p.pair.output(1) << p.pair.output(0);
  const std::string mark = "REPLICATED-SECRET ";
  std::vector<uint8_t> secret;
  while (secret.size() < 200) secret.insert(secret.end(), mark.begin(), mark.end());
  uint32_t opid = 0;
  uint16_t cpid = 0;
  {
    raw_client c(p.pair.address(1));
    ASSERT_EQ(c.login("writer:x"), cmd_ok);
    cpid = c.put_class(node_descriptor("Secret", 0).pack());
    opid = c.alloc(cpid, uint32_t(secret.size()));
    std::vector<uint8_t> body;
    add_record(body, trf_modified, opid, cpid, secret);
    ASSERT_EQ(c.commit(body).arg1, 1) << p.pair.output(1);
  }
  for (int i = 0; i < 2; i++) {
    for (const char* name : {"db.log", "db.odb"}) {
      EXPECT_EQ(read_file(p.pair.file(i, name)).find("REPLICATED-SECRET"), std::string::npos)
          << "node " << i << " " << name;
    }
  }
  p.pair.kill(1);
  ASSERT_TRUE(p.pair.wait_up(0)) << p.pair.output(0);
  raw_client c(p.pair.address(0));
  ASSERT_EQ(c.login("reader:x"), cmd_ok);
  raw_message reply;
  auto records = c.load(opid, 0, reply);
  ASSERT_EQ(records.size(), 1u) << p.pair.output(0);
  EXPECT_EQ(std::vector<uint8_t>(records[0].data, records[0].data + records[0].header.size), secret);
}

TEST(standby_process_test, full_log_checkpoints_on_standby_first_with_one_seqno) {
  // Four 64-byte objects per commit pass 1 Kb of log every few commits.
  serving_pair p("transmgr.max_log_size = 1\n");
  ASSERT_TRUE(p.start(4)) << p.pair.output(1);
  for (int32_t v = 2; v < 12; v++) ASSERT_TRUE(p.objects.write_all(p.pair.address(1), v));
  const std::string out_a = p.pair.output(0), out_b = p.pair.output(1);
  auto last_checkpoint = [](const std::string& out) {
    const size_t at = out.rfind("Checkpoint ");
    return at == std::string::npos ? -1 : std::atoi(out.c_str() + at + 11);
  };
  EXPECT_GT(last_checkpoint(out_b), 2) << out_b;
  EXPECT_EQ(last_checkpoint(out_a), last_checkpoint(out_b)) << out_a << out_b;
  // Records after the last checkpoint carry the same seqno on both: a take-over has them.
  p.pair.kill(1);
  ASSERT_TRUE(p.pair.wait_up(0)) << p.pair.output(0);
  EXPECT_EQ(p.pair.output(0).find("Log sequence mismatch"), std::string::npos) << p.pair.output(0);
  EXPECT_TRUE(p.objects.all_are(p.pair.address(0), 11)) << p.pair.output(0);
}

TEST(standby_process_test, primary_close_ends_standby_open_with_clean_log) {
  serving_pair p;
  ASSERT_TRUE(p.start(5)) << p.pair.output(1);
  ASSERT_TRUE(p.objects.write_all(p.pair.address(1), 7));
  ASSERT_TRUE(p.pair.shut_down(1)) << p.pair.output(1);
  ASSERT_TRUE(p.pair.saw(0, "Primary node is terminated\n")) << p.pair.output(0);
  EXPECT_TRUE(p.pair.saw(0, "finished (server shutdown)\n")) << p.pair.output(0);
  ASSERT_TRUE(p.pair.saw(0, "server is DOWN\n")) << p.pair.output(0);
  // Opened again while B is down, A is a primary with B's data, and nothing to replay.
  const size_t from = p.pair.output_size(0);
  ASSERT_TRUE(p.pair.ask(0, "open", "TARVO server started...\n")) << p.pair.output(0);
  EXPECT_EQ(p.pair.output(0).find("Perform recovery after crash", from), std::string::npos) << p.pair.output(0);
  EXPECT_TRUE(p.objects.all_are(p.pair.address(0), 7)) << p.pair.output(0);
}

TEST(standby_process_test, standby_lost_during_commit_is_dropped_and_commit_completes) {
  serving_pair p;
  ASSERT_TRUE(p.start(3)) << p.pair.output(1);
  // Kill the standby once it has logged a record and before it answers.
  p.pair.kill(0);
  size_t from = p.pair.output_size(1);
  p.pair.launch(0, "standby_logged");
  ASSERT_TRUE(p.pair.saw(1, attached, standby_pair::timeout_ms, from)) << p.pair.output(1);
  from = p.pair.output_size(1);
  ASSERT_TRUE(p.objects.write_all(p.pair.address(1), 5)) << p.pair.output(1);
  EXPECT_TRUE(p.pair.saw(1, "Connection with standby node is broken", 0, from)) << p.pair.output(1);
  EXPECT_TRUE(p.objects.all_are(p.pair.address(1), 5));
}

TEST(standby_process_test, hung_standby_is_dropped_and_follows_again_when_it_resumes) {
  serving_pair p("server.ping_interval = 2\n");
  ASSERT_TRUE(p.start(3)) << p.pair.output(1);
  ASSERT_TRUE(p.pair.stop(0));
  size_t from = p.pair.output_size(1);
  const auto began = std::chrono::steady_clock::now();
  ASSERT_TRUE(p.objects.write_all(p.pair.address(1), 8)) << p.pair.output(1);
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_TRUE(p.pair.saw(1, "Connection with standby node is broken: no answer in time", 0, from))
      << p.pair.output(1);
  EXPECT_LT(took, std::chrono::seconds(8)) << "only the first commit waits for the hung standby";
  from = p.pair.output_size(1);
  ASSERT_TRUE(p.pair.resume(0));
  ASSERT_TRUE(p.pair.saw(1, attached, standby_pair::timeout_ms, from)) << p.pair.output(1) << p.pair.output(0);
  ASSERT_TRUE(p.objects.write_all(p.pair.address(1), 9));
  p.pair.kill(1);
  ASSERT_TRUE(p.pair.wait_up(0)) << p.pair.output(0);
  EXPECT_TRUE(p.objects.all_are(p.pair.address(0), 9)) << p.pair.output(0);
}

TEST(standby_process_test, standby_ends_on_sigterm_and_follows_again_when_restarted) {
  serving_pair p;
  ASSERT_TRUE(p.start(2)) << p.pair.output(1);
  ASSERT_TRUE(p.objects.write_all(p.pair.address(1), 6));
  ASSERT_TRUE(p.pair.signal(0, SIGTERM));
  // It ends as a server whose open failed (exit code 1), with its log whole.
  EXPECT_NE(p.pair.wait_exit(0), -1) << p.pair.output(0);
  EXPECT_TRUE(p.pair.saw(0, "Standby node is stopped", 0)) << p.pair.output(0);
  EXPECT_TRUE(p.pair.saw(0, "TARVO server is terminated\n", 0)) << p.pair.output(0);
  ASSERT_TRUE(p.objects.write_all(p.pair.address(1), 7)) << "the primary goes on alone";
  const size_t from = p.pair.output_size(1);
  p.pair.launch(0);
  ASSERT_TRUE(p.pair.saw(1, attached, standby_pair::timeout_ms, from)) << p.pair.output(1) << p.pair.output(0);
  p.pair.kill(1);
  ASSERT_TRUE(p.pair.wait_up(0)) << p.pair.output(0);
  EXPECT_TRUE(p.objects.all_are(p.pair.address(0), 7)) << p.pair.output(0);
}

// A primary whose log was checkpointed no longer holds the whole storage: a standby that lost
// its files is refused until it is seeded from a backup of the primary, then follows.
TEST(standby_process_test, empty_standby_of_checkpointed_primary_is_seeded_from_a_backup) {
  serving_pair p("transmgr.max_log_size = 1\n");
  ASSERT_TRUE(p.start(4)) << p.pair.output(1);
  for (int32_t v = 2; v < 7; v++) ASSERT_TRUE(p.objects.write_all(p.pair.address(1), v));
  p.pair.kill(0);
  for (const auto& e : std::filesystem::directory_iterator(p.pair.folder(0))) {
    const std::string name = e.path().filename().string();
    if (name.rfind("db.", 0) == 0 && name != "db.cfg" && name != "db.srv") std::filesystem::remove(e.path());
  }
  p.pair.launch(0);
  ASSERT_TRUE(p.pair.saw(1, "an empty log, and this node's log no longer holds the whole storage"))
      << p.pair.output(1);
  ASSERT_TRUE(p.pair.saw(0, "server is DOWN\n")) << p.pair.output(0);
  ASSERT_TRUE(p.pair.ask(1, "backup seed.bck", "Backup to file \"seed.bck\" successfully finished\n"))
      << p.pair.output(1);
  ASSERT_TRUE(p.objects.write_all(p.pair.address(1), 7));
  std::filesystem::copy_file(p.pair.file(1, "seed.bck"), p.pair.file(0, "seed.bck"));
  const size_t from = p.pair.output_size(1);
  p.pair.send(0, "restore seed.bck\n");
  ASSERT_TRUE(p.pair.saw(1, attached, standby_pair::timeout_ms, from)) << p.pair.output(0) << p.pair.output(1);
  ASSERT_TRUE(p.objects.write_all(p.pair.address(1), 8));
  p.pair.kill(1);
  // The restore's open is the one that takes over (the console shows no new "server is up").
  ASSERT_TRUE(p.pair.saw(0, taken_over)) << p.pair.output(0);
  ASSERT_TRUE(p.pair.ask(0, "show version", "TARVO version")) << p.pair.output(0);
  EXPECT_TRUE(p.objects.all_are(p.pair.address(0), 8)) << p.pair.output(0);
}

// A standby whose log is not a prefix of the primary's never opens while the primary serves.
TEST(standby_process_test, standby_with_mismatched_log_refuses_to_become_primary) {
  struct mismatch {
    const char* what;
    const char* standby_says;
    // Gives node 0 a log of its own before it meets node 1.
    void (*prepare)(standby_pair& pair, const counters& objects);
  };
  const mismatch cases[] = {
      {"other seqno", "Log sequence mismatch",
       [](standby_pair& pair, const counters&) {
         // Served without replication, its log was checkpointed at each open and close.
         pair.write_parameters(0, "");
         ASSERT_TRUE(pair.start(0));
         ASSERT_TRUE(pair.ask(0, "close", "Database shutdown completed...\n"));
         ASSERT_TRUE(pair.ask(0, "open", "TARVO server started...\n"));
         ASSERT_TRUE(pair.shut_down(0));
         pair.write_parameters(0, "transmgr.replication_node = \"" + pair.address(1) + "\"\n");
       }},
      {"records the primary never had", "refused this standby node",
       [](standby_pair& pair, const counters& objects) {
         // Node 0 took over from a copy of node 1's files and committed on its own.
         for (const char* name : {"db.odb", "db.idx", "db.map", "db.log"}) {
           write_file(pair.folder(0), name, read_file(pair.file(1, name)));
         }
         ASSERT_TRUE(pair.start(0));
         ASSERT_TRUE(objects.write_all(pair.address(0), 40));
         pair.kill(0);
       }},
  };
  for (const mismatch& c : cases) {
    SCOPED_TRACE(c.what);
    standby_pair pair;
    counters objects;
    ASSERT_TRUE(pair.start(1));
    ASSERT_TRUE(objects.create(pair.address(1), 2));
    pair.kill(1);
    c.prepare(pair, objects);
    if (::testing::Test::HasFatalFailure()) return;
    ASSERT_TRUE(pair.start(1)) << pair.output(1);
    ASSERT_TRUE(objects.write_all(pair.address(1), 50));
    pair.launch(0);
    ASSERT_TRUE(pair.saw(0, c.standby_says)) << pair.output(0) << pair.output(1);
    ASSERT_TRUE(pair.saw(0, "restore a fresh backup of the primary node")) << pair.output(0);
    EXPECT_TRUE(pair.saw(0, "server is DOWN\n")) << pair.output(0);
    EXPECT_TRUE(objects.all_are(pair.address(1), 50));
  }
}

TEST(standby_process_test, standby_that_is_not_the_configured_node_is_refused) {
  struct fake {
    const char* what;
    std::string parameters;  // of the primary
  };
  const fake cases[] = {
      {"no replication node configured", ""},
      {"connection from another address", "transmgr.replication_node = \"127.0.0.2:1\"\n"},
  };
  for (const fake& c : cases) {
    SCOPED_TRACE(c.what);
    running_server server(c.parameters);
    ASSERT_TRUE(server.up()) << server.output();
    raw_client fake_standby(server.address());
    ASSERT_TRUE(fake_standby.connected());
    dbs_request request;  // from position 0: the whole log
    request.cmd = cmd_standby_connect;
    ASSERT_TRUE(fake_standby.send(request));
    EXPECT_TRUE(server.saw("Unexpected connection from standby server\n")) << server.output();
    uint8_t b;
    EXPECT_EQ(fake_standby.socket().read(&b, 1, 1, 5), -1) << "nothing of the log is sent";
    // Commits do not wait for it.
    counters objects;
    EXPECT_TRUE(objects.create(server.address(), 1)) << server.output();
    EXPECT_TRUE(server.shut_down()) << server.output();
  }
}

// Moves of object bodies are not logged: a standby could not follow them.
TEST(standby_process_test, compactify_is_refused_by_a_replicating_node) {
  serving_pair p;
  ASSERT_TRUE(p.start(3)) << p.pair.output(1);
  EXPECT_TRUE(p.pair.ask(1, "compactify", "Could not perform compactification with a replication node"))
      << p.pair.output(1);
  // The refusal is the answer: the next command's answer comes without a success line.
  EXPECT_TRUE(p.pair.ask(1, "show version", "TARVO version")) << p.pair.output(1);
  EXPECT_EQ(p.pair.output(1).find("Database compactified"), std::string::npos);
  // The pair still follows.
  counters fresh;
  ASSERT_TRUE(fresh.create(p.pair.address(1), 3)) << p.pair.output(1);
  ASSERT_TRUE(fresh.write_all(p.pair.address(1), 4));
  p.pair.kill(1);
  ASSERT_TRUE(p.pair.wait_up(0)) << p.pair.output(0);
  EXPECT_TRUE(fresh.all_are(p.pair.address(0), 4)) << p.pair.output(0);
}

TEST(standby_process_test, global_transactions_are_refused_by_a_replicating_node) {
  standby_pair pair;
  ASSERT_TRUE(pair.start(1));
  counters objects;
  ASSERT_TRUE(objects.create(pair.address(1), 1));
  raw_client c(pair.address(1));
  ASSERT_EQ(c.login("global:x"), cmd_ok);
  std::vector<uint8_t> body;
  add_record(body, trf_modified, objects.opids[0], objects.cpid, std::vector<uint8_t>(object_size, 9));
  body.push_back(0), body.push_back(0), body.push_back(0), body.push_back(1);  // sids 0 and 1
  dbs_request h;
  h.cmd = cmd_transaction;
  h.arg1 = 2;
  h.arg4 = uint32_t(body.size());
  h.arg12 = crc32(body.data(), body.size());
  ASSERT_TRUE(c.send(h, body.data(), body.size()));
  const raw_message status = c.expect(cmd_transaction_status);
  ASSERT_TRUE(status.ok);
  EXPECT_EQ(status.header.arg1, 0);
  EXPECT_TRUE(pair.saw(1, "this node replicates its log to a standby node")) << pair.output(1);
  EXPECT_TRUE(objects.all_are(pair.address(1), 0));
}

// The headline: eight writers commit without pause while the primary is killed again and
// again. Each time the standby takes over holding every acknowledged commit, and the killed
// node comes back as the new standby. TARVO_FAILOVER_ROUNDS sets the number of kills.
TEST(standby_process_test, failover_under_load_loses_no_acknowledged_commit) {
  constexpr int n_writers = 8;
  const char* rounds_text = std::getenv("TARVO_FAILOVER_ROUNDS");
  const int rounds = rounds_text != nullptr ? std::max(1, std::atoi(rounds_text)) : 4;
  standby_pair pair;
  counters objects;
  ASSERT_TRUE(pair.start(1));
  ASSERT_TRUE(objects.create(pair.address(1), n_writers));
  size_t from = pair.output_size(1);
  pair.launch(0);
  ASSERT_TRUE(pair.saw(1, attached, standby_pair::timeout_ms, from)) << pair.output(1);

  std::atomic<int> primary{1};
  std::atomic<bool> serving{true}, stop{false};
  std::atomic<int32_t> acknowledged[n_writers] = {};
  std::atomic<int> bad_reads{0};
  struct joined_at_end {
    std::atomic<bool>& stop;
    std::vector<std::thread> threads;
    ~joined_at_end() {
      stop = true;
      for (std::thread& t : threads) t.join();
    }
  } writer_threads{stop, {}};
  std::vector<std::thread>& writers = writer_threads.threads;
  for (int i = 0; i < n_writers; i++) {
    writers.emplace_back([&, i] {
      int32_t value = 0;
      while (!stop) {
        if (!serving) {
          sleep_ms(5);
          continue;
        }
        raw_client c(pair.address(primary));
        if (c.login("writer:x") != cmd_ok) {
          sleep_ms(20);
          continue;
        }
        const int32_t there = objects.read(c, i);
        if (there < 0) continue;
        if (there < acknowledged[i]) bad_reads++;
        value = std::max(value, there);
        while (!stop && objects.write(c, i, value + 1)) acknowledged[i] = ++value;
      }
    });
  }
  auto progress = [&](int more) {
    int32_t since[n_writers];
    for (int i = 0; i < n_writers; i++) since[i] = acknowledged[i];
    for (int waited = 0; waited < 20000; waited += 5) {
      bool all = true;
      for (int i = 0; i < n_writers; i++) all = all && acknowledged[i] >= since[i] + more;
      if (all) return true;
      sleep_ms(5);
    }
    return false;
  };
  for (int round = 0; round < rounds; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    const int old_primary = primary, standby = 1 - old_primary;
    ASSERT_TRUE(progress(5)) << pair.output(old_primary);
    serving = false;
    pair.kill(old_primary);
    int32_t before[n_writers];
    for (int i = 0; i < n_writers; i++) before[i] = acknowledged[i];
    ASSERT_TRUE(pair.wait_up(standby)) << pair.output(standby);
    {
      raw_client c(pair.address(standby));
      ASSERT_EQ(c.login("check:x"), cmd_ok);
      for (int i = 0; i < n_writers; i++) {
        EXPECT_GE(objects.read(c, i), before[i]) << "writer " << i << ": an acknowledged commit is missing";
      }
    }
    primary = standby;
    serving = true;
    from = pair.output_size(standby);
    pair.launch(old_primary);
    ASSERT_TRUE(pair.saw(standby, attached, standby_pair::timeout_ms, from))
        << pair.output(standby) << pair.output(old_primary);
  }
  stop = true;
  for (std::thread& t : writers) t.join();
  writers.clear();
  EXPECT_EQ(bad_reads, 0);
}

}  // namespace
}  // namespace tarvo::testing
