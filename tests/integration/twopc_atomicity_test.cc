// Atomicity of commits across storages under random crashes: each run starts a database of
// three tarvod processes, lets client processes move money between their accounts on two or
// three storages, kills one server (SIGKILL) at a random step of the commit protocol,
// sometimes again while it recovers, and restarts it. Afterwards every transfer is whole or
// absent on every storage, and it agrees with what its client was told. TARVO_TWOPC_RUNS sets
// the number of runs (a handful by default), TARVO_TWOPC_SEED the seed of the first one.
// One test thread.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "every_field.h"
#include "tarvod_cluster.h"
#include "tarvo/tarvo.h"
#include "testutil/file_text.h"

namespace tarvo::testing {
namespace {

using integration::counter;
using integration::ledger;

constexpr int n_nodes = 3;
constexpr int transfers_per_client = 25;

struct step {
  const char* point;
  bool at_coordinator;
};
constexpr step steps[] = {
    {"tm_coordinator_logged", true},      {"tm_coordinator_marked", true},
    {"tm_coordinator_one_confirm", true}, {"tm_participant_logged", false},
    {"tm_participant_voted", false},
};

// What one run does, drawn from its seed.
struct plan {
  unsigned seed = 0;
  int victim = 0;
  const char* point = nullptr;
  int pass = 1;                   // the point kills the n-th time it is reached
  bool kill_in_recovery = false;  // a participant dies again while it asks its coordinator
  int n_clients = 0;

  explicit plan(unsigned s) : seed(s) {
    std::mt19937 random(s);
    victim = int(random() % n_nodes);
    // Storage 0 only ever coordinates (it is the lowest of any transaction it is in), the
    // highest storage only ever participates, the one between does both.
    std::vector<const step*> possible;
    for (const step& st : steps) {
      if ((victim == 0 && !st.at_coordinator) || (victim == n_nodes - 1 && st.at_coordinator)) continue;
      possible.push_back(&st);
    }
    const step* chosen = possible[random() % possible.size()];
    point = chosen->point;
    pass = 1 + int(random() % 6);
    kill_in_recovery = !chosen->at_coordinator && random() % 3 == 0;
    n_clients = 2 + int(random() % (integration::ledger_accounts - 1));
  }
  std::string armed() const { return std::string(point) + ":" + std::to_string(pass); }
  std::string describe() const {
    return "seed " + std::to_string(seed) + ": server " + std::to_string(victim) + " at " + armed() +
           (kill_in_recovery ? " and again during recovery" : "") + ", " + std::to_string(n_clients) +
           " clients";
  }
};

// One transfer as its client reported it.
struct transfer {
  int k = 0;
  std::vector<std::pair<int, int32_t>> changes;  // (storage, change of the client's account)
  enum answer_t { committed, refused, unknown } answer = unknown;
};

// The client program's output: "commit K S:D ..." then "ok K", "refused K ..." or "lost K ..."
// (the library could not learn the outcome); a transfer without an answer line is unknown
// too.
std::vector<transfer> parse_client_output(const std::string& text) {
  std::vector<transfer> out;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string word;
    int k = 0;
    words >> word >> k;
    if (word == "commit") {
      transfer t;
      t.k = k;
      std::string change;
      while (words >> change) {
        const size_t colon = change.find(':');
        t.changes.emplace_back(std::stoi(change.substr(0, colon)), int32_t(std::stol(change.substr(colon + 1))));
      }
      out.push_back(t);
    } else if (!out.empty() && out.back().k == k) {
      out.back().answer = word == "ok" ? transfer::committed : word == "refused" ? transfer::refused : transfer::unknown;
    }
  }
  return out;
}

// Starts the client program's transfer mode with its output in `out_file`.
pid_t start_client(const std::string& config, int client, unsigned seed, const std::string& out_file) {
  const pid_t pid = fork();
  if (pid == 0) {
    const int fd = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) _exit(126);
    (void)dup2(fd, 1);
    (void)dup2(fd, 2);
    ::close(fd);
    const std::string c = std::to_string(client), n = std::to_string(n_nodes), s = std::to_string(seed),
                      count = std::to_string(transfers_per_client);
    execl(CLIENT_PROGRAM_PATH, CLIENT_PROGRAM_PATH, "transfer", config.c_str(), c.c_str(), n.c_str(), s.c_str(),
          count.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

using testutil::read_file;

class twopc_atomicity_test : public ::testing::Test {
 protected:
  void SetUp() override { set_abort_handler(nullptr); }

  static int env_int(const char* name, int otherwise) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0' ? std::atoi(v) : otherwise;
  }

  // Starts node i with `point` armed (none when empty); false when it did not come up.
  static bool start(tarvod_cluster& c, int i, const std::string& point = "") {
    if (!point.empty()) setenv("TARVO_KILL_POINT", point.c_str(), 1);
    const bool up = c.start(i);
    unsetenv("TARVO_KILL_POINT");
    return up;
  }

  static bool links_up(tarvod_cluster& c, size_t from0 = 0, size_t from1 = 0) {
    return c.saw(0, "Establish connection with server 1", tarvod_cluster::timeout_ms, from0) &&
           c.saw(0, "Establish connection with server 2", tarvod_cluster::timeout_ms, from0) &&
           c.saw(1, "Establish connection with server 2", tarvod_cluster::timeout_ms, from1);
  }

  // Every storage's ledger with its accounts at the opening balance, one local commit each
  // (a global one could reach the armed point before the clients run).
  static bool open_ledgers(tarvod_cluster& c) {
    database db;
    if (!db.open(c.config_file().c_str())) return false;
    bool ok = true;
    for (int sid = 0; sid < n_nodes && ok; sid++) {
      typed::transaction t;
      auto root = typed::root<ledger>(db, sid_t(sid));
      for (int i = 0; i < integration::ledger_accounts; i++) {
        auto a = typed::make<counter>();
        a.write()->add(integration::ledger_opening_balance);
        root.write()->set_account(i, a);
      }
      ok = t.commit();
    }
    db.close();
    return ok;
  }

  // balances[sid][client]
  static std::vector<std::vector<int32_t>> balances(tarvod_cluster& c, int n_clients) {
    std::vector<std::vector<int32_t>> b(n_nodes);
    database db;
    EXPECT_TRUE(db.open(c.config_file().c_str()));
    for (int sid = 0; sid < n_nodes; sid++) {
      auto root = typed::root<ledger>(db, sid_t(sid));
      for (int i = 0; i < n_clients; i++) b[sid].push_back(root->account(i)->get());
    }
    db.close();
    return b;
  }

  enum class ending { killed, not_reached, port_taken };
  // One run; port_taken when a server could not listen on its port because another process
  // took it after it was chosen: the run proves nothing and is repeated.
  ending run(const plan& p);

  // Starts node i (see start); a refusal other than a port taken by someone else fails.
  static bool start_checked(tarvod_cluster& c, int i, bool& port_taken, const std::string& point = "") {
    if (start(c, i, point)) return true;
    if (c.output(i).find("Address already in use") != std::string::npos) {
      port_taken = true;
    } else {
      ADD_FAILURE() << "server " << i << " did not start\n" << c.output(i);
    }
    return false;
  }
};

twopc_atomicity_test::ending twopc_atomicity_test::run(const plan& p) {
  SCOPED_TRACE(p.describe());
  tarvod_cluster c(n_nodes, "transmgr.wait_timeout = 2\ntransmgr.retry_timeout = 1\n");
  bool port_taken = false;
  for (int i = 0; i < n_nodes; i++) {
    if (!start_checked(c, i, port_taken, i == p.victim ? p.armed() : "")) {
      return port_taken ? ending::port_taken : ending::not_reached;
    }
  }
  if (!links_up(c) || !open_ledgers(c)) {
    ADD_FAILURE() << "database not ready\n" << c.output(0) << c.output(1) << c.output(2);
    return ending::not_reached;
  }

  testutil::temp_dir outputs("twopc-clients");
  std::vector<pid_t> clients;
  std::vector<std::string> files;
  for (int i = 0; i < p.n_clients; i++) {
    files.push_back(outputs.file("client" + std::to_string(i)));
    clients.push_back(start_client(c.config_file(), i, p.seed * 31 + unsigned(i), files.back()));
  }

  // Until the victim dies or every client is done.
  auto clients_done = [&] {
    for (pid_t& pid : clients) {
      int status = 0;
      if (pid > 0 && waitpid(pid, &status, WNOHANG) == pid) pid = 0;
    }
    return std::all_of(clients.begin(), clients.end(), [](pid_t pid) { return pid == 0; });
  };
  bool killed = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    if (c.process(p.victim).wait_exit(20) != -1) {
      killed = true;
      break;
    }
    if (clients_done()) break;
  }
  if (killed) {
    EXPECT_TRUE(c.saw(p.victim, "Kill point reached\n", 0)) << c.output(p.victim);
    c.kill(p.victim);
    // A restart that had nothing to ask about comes up despite its armed point.
    bool up = false;
    if (p.kill_in_recovery) {
      up = start(c, p.victim, "tm_recovery_asking");
      if (!up) c.kill(p.victim);
    }
    if (!up && !start_checked(c, p.victim, port_taken) && port_taken) {
      for (pid_t pid : clients) {
        if (pid == 0) continue;
        ::kill(pid, SIGKILL);
        (void)waitpid(pid, nullptr, 0);
      }
      return ending::port_taken;
    }
  }
  while (!clients_done() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  for (pid_t pid : clients) {
    if (pid == 0) continue;
    ADD_FAILURE() << "client " << pid << " still running";
    ::kill(pid, SIGKILL);
    (void)waitpid(pid, nullptr, 0);
  }

  // A clean stop of every server (participants first: they may still wait for a decision)
  // and a fresh start: what the storages hold then is the outcome.
  for (int i = n_nodes - 1; i >= 0; i--) EXPECT_TRUE(c.shut_down(i)) << c.output(i);
  for (int i = 0; i < n_nodes && !port_taken; i++) (void)start_checked(c, i, port_taken);
  if (port_taken) return ending::port_taken;
  if (::testing::Test::HasFailure()) return ending::not_reached;
  const std::vector<std::vector<int32_t>> b = balances(c, p.n_clients);

  int answers[3] = {};
  for (int i = 0; i < p.n_clients; i++) {
    const std::string text = read_file(files[size_t(i)]);
    const std::vector<transfer> log = parse_client_output(text);
    std::vector<int32_t> expected(n_nodes, integration::ledger_opening_balance);
    std::vector<const transfer*> in_doubt;
    for (const transfer& t : log) {
      answers[t.answer]++;
      if (t.answer == transfer::committed) {
        for (const auto& [sid, delta] : t.changes) expected[size_t(sid)] += delta;
      } else if (t.answer == transfer::unknown) {
        in_doubt.push_back(&t);
      }
    }
    // A client stops after its first transfer that did not commit.
    EXPECT_LE(in_doubt.size(), 1u) << text;
    std::vector<int32_t> actual, with_doubt = expected;
    for (int sid = 0; sid < n_nodes; sid++) actual.push_back(b[size_t(sid)][size_t(i)]);
    if (!in_doubt.empty()) {
      for (const auto& [sid, delta] : in_doubt[0]->changes) with_doubt[size_t(sid)] += delta;
    }
    EXPECT_TRUE(actual == expected || actual == with_doubt)
        << "client " << i << " balances " << ::testing::PrintToString(actual) << ", expected "
        << ::testing::PrintToString(expected)
        << (in_doubt.empty() ? std::string() : " or " + ::testing::PrintToString(with_doubt)) << "\n"
        << text;
  }
  std::printf("%s: %s; %d committed, %d refused, %d unknown\n", p.describe().c_str(),
              killed ? "killed" : "not reached", answers[transfer::committed], answers[transfer::refused],
              answers[transfer::unknown]);
  for (int i = n_nodes - 1; i >= 0; i--) EXPECT_TRUE(c.shut_down(i)) << c.output(i);
  return killed ? ending::killed : ending::not_reached;
}

TEST_F(twopc_atomicity_test, every_transfer_is_whole_or_absent_after_a_crash) {
  const int runs = env_int("TARVO_TWOPC_RUNS", 6);
  const unsigned first_seed = unsigned(env_int("TARVO_TWOPC_SEED", 1));
  int killed = 0;
  for (int r = 0; r < runs && !HasFatalFailure(); r++) {
    ending e = ending::port_taken;
    for (int attempt = 0; attempt < 3 && e == ending::port_taken; attempt++) e = run(plan(first_seed + unsigned(r)));
    EXPECT_NE(e, ending::port_taken) << "seed " << first_seed + unsigned(r) << ": ports taken three times";
    if (e == ending::killed) killed++;
  }
  // A run whose clients never reached the armed step still checks the answers, but most must
  // have crashed a server.
  EXPECT_GE(killed * 2, runs) << killed << " of " << runs << " runs reached their kill point";
}

}  // namespace
}  // namespace tarvo::testing
