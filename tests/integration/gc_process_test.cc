// The collector in databases of one and of three tarvod processes: writer processes
// (gc_writer_program) keep rewiring a graph whose edges cross storages while collections run
// back to back (startgc on the coordinator and on a participant, the allocation threshold,
// the idle trigger). From the changes they report the test keeps a model of the graph: after
// every round of collections every object the model reaches is there with its edges, and once
// no client holds anything every object the model does not reach is freed. Also: a
// participant killed in its mark phase and restarted, and an allocation blocked at
// memmgr.max_objects that resumes when a collection frees opids.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <deque>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "gc_graph.h"
#include "tarvod_cluster.h"

namespace tarvo::testing {
namespace {

using gc_test::gnode;
using gc_test::groot;
using gc_test::n_slots;
using gc_test::node_at;
using gc_test::sid_of;

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr bool reduced = true;
#else
constexpr bool reduced = false;
#endif
constexpr int n_writers = 8;
constexpr int n_rounds = reduced ? 1 : 3;
constexpr int round_ms = reduced ? 1500 : 2500;

// The graph as the writers committed it: nodes by id with their storage, opid and edges, and
// the root slots of every storage.
struct graph_model {
  struct node {
    sid_t sid = 0;
    opid_t opid = 0;
    int out[2] = {-1, -1};
  };
  explicit graph_model(int n_storages) : roots(n_storages) {
    for (auto& r : roots) r.fill(-1);
  }
  // Applies a writer's report; false for a line that is not one.
  bool apply(const std::string& line) {
    std::istringstream in(line);
    std::string kind;
    long a = 0, b = 0, c = 0;
    if (!(in >> kind >> a >> b >> c)) return false;
    if (kind == "N") {
      nodes[int(a)].sid = sid_t(b);
      nodes[int(a)].opid = opid_t(c);
    } else if (kind == "E" && (b == 0 || b == 1)) {
      nodes[int(a)].out[b] = int(c);
    } else if (kind == "R" && a < long(roots.size()) && b < n_slots) {
      roots[a][b] = int(c);
    } else {
      return false;
    }
    return true;
  }
  std::map<int, bool> reachable() const {
    std::map<int, bool> seen;
    for (const auto& n : nodes) seen[n.first] = false;
    std::deque<int> todo;
    auto push = [&](int id) {
      if (id >= 0 && nodes.count(id) != 0 && !seen[id]) seen[id] = true, todo.push_back(id);
    };
    for (const auto& r : roots) {
      for (int id : r) push(id);
    }
    while (!todo.empty()) {
      const int id = todo.front();
      todo.pop_front();
      for (int to : nodes.at(id).out) push(to);
    }
    return seen;
  }
  std::map<int, node> nodes;
  std::vector<std::array<int, n_slots>> roots;
};

class gc_process_test : public ::testing::TestWithParam<int> {
 protected:
  static std::string parameters() {
    return "memmgr.gc_init_allocated = 16\n"  // Kb: allocation starts collections too
           "memmgr.gc_init_idle_period = 1\n"
           "memmgr.gc_init_timeout = 5\n"
           "transmgr.wait_timeout = 5\n";
  }
  gc_process_test() : c_(GetParam(), parameters()), g_(GetParam()) {}

  void SetUp() override {
    set_abort_handler(nullptr);
    ASSERT_TRUE(c_.start_all()) << c_.output(0);
    for (int i = 1; i < c_.size(); i++) {
      ASSERT_TRUE(c_.saw(0, "Establish connection with server " + std::to_string(i)))
          << c_.output(0);
    }
    for (int i = 0; i < c_.size(); i++) c_.process(i).send("trace error gc request\n");
  }
  void TearDown() override {
    if (HasFatalFailure()) return;
    for (int i = c_.size() - 1; i >= 0; i--) EXPECT_TRUE(c_.shut_down(i)) << c_.output(i);
  }

  std::string gc_lines(int i) {
    if (i >= c_.size()) return "";
    std::istringstream in(c_.output(i));
    std::string line, out = "--- node " + std::to_string(i) + "\n";
    int n = 0;
    while (std::getline(in, line)) {
      if ((line.find("GC") != std::string::npos || line.find("gc_") != std::string::npos ||
           line.find("from server") != std::string::npos ||
           line.find("Receiv") != std::string::npos || line.find("Illegal") != std::string::npos ||
           line.find("ffline") != std::string::npos || line.find("ollect") != std::string::npos) &&
          line.find("since last GC") == std::string::npos &&
          line.find("from client") == std::string::npos && n++ < 60) {
        out += line + "\n";
      }
    }
    return out;
  }
  // Completed collections of node i, from its "show memory".
  long completed(int i) {
    const size_t from = c_.output(i).size();
    if (!c_.ask(i, "show memory", "Page pool access:")) return -1;
    const std::string out = c_.output(i).substr(from);
    const size_t at = out.find("Number of completed GC: ");
    return at == std::string::npos ? 0 : std::atol(out.c_str() + at + 24);
  }
  // Waits until node 0 has completed `more` collections beyond `since`.
  bool wait_collections(long since, long more) {
    for (int waited = 0; waited < 30000; waited += 100) {
      if (completed(0) >= since + more) return true;
      sleep_ms(100);
    }
    return false;
  }

  // Every node the model reaches is there, with its id and its edges; so are the root slots.
  void check_reachable() {
    database db;
    ASSERT_TRUE(db.open(c_.config_file().c_str()));
    const std::map<int, bool> live = g_.reachable();
    auto same = [&](const typed::ref<gnode>& r, int id) {
      if (id < 0) return r == nullptr;
      const auto& n = g_.nodes.at(id);
      return r != nullptr && r.opid() == n.opid && sid_of(r) == n.sid;
    };
    for (int s = 0; s < c_.size(); s++) {
      auto root = typed::root<groot>(db, sid_t(s));
      for (int k = 0; k < n_slots; k++) {
        EXPECT_TRUE(same(root->get(k), g_.roots[s][k])) << "root " << s << " slot " << k;
      }
    }
    for (const auto& [id, reached] : live) {
      if (!reached) continue;
      const auto& n = g_.nodes.at(id);
      try {
        auto r = node_at(db, n.sid, n.opid);
        ASSERT_EQ(r->get_id(), id) << n.sid << ":" << std::hex << n.opid;
        for (int k = 0; k < 2; k++) EXPECT_TRUE(same(r->edge(k), n.out[k])) << id << " edge " << k;
      } catch (const std::exception& e) {
        ADD_FAILURE() << "reachable node " << id << " (" << n.sid << ":" << std::hex << n.opid
                      << ") is gone: " << e.what();
      }
    }
    db.close();
  }

  // With no client connected and a collection since: every node the model does not reach,
  // and whose opid no reachable node took over, has a free entry.
  void check_unreachable_freed() {
    const std::map<int, bool> live = g_.reachable();
    std::vector<std::vector<opid_t>> taken(c_.size()), garbage(c_.size());
    for (const auto& [id, reached] : live) {
      if (reached) taken[g_.nodes.at(id).sid].push_back(g_.nodes.at(id).opid);
    }
    for (const auto& [id, reached] : live) {
      const auto& n = g_.nodes.at(id);
      auto& t = taken[n.sid];
      auto& gb = garbage[n.sid];
      if (reached || n.opid == 0 || std::find(t.begin(), t.end(), n.opid) != t.end()) continue;
      if (std::find(gb.begin(), gb.end(), n.opid) == gb.end()) gb.push_back(n.opid);
    }
    for (int s = 0; s < c_.size(); s++) {
      if (garbage[s].empty()) continue;
      std::string script;
      for (opid_t o : garbage[s]) {
        char line[48];
        std::snprintf(line, sizeof line, "offset %x:%x\n", s, o);
        script += line;
      }
      const size_t from = c_.output(s).size();
      c_.process(s).send(script + "show version\n");
      ASSERT_TRUE(c_.saw(s, "TARVO version", tarvod_cluster::timeout_ms, from));
      const std::string out = c_.output(s).substr(from);
      for (opid_t o : garbage[s]) {
        char line[64];
        std::snprintf(line, sizeof line, "Cannot zero out free object %x:%x.\n", s, o);
        EXPECT_NE(out.find(line), std::string::npos) << "unreachable " << s << ":" << std::hex << o;
      }
    }
  }

  // Starts writer w of this round; its reports go to a file of the first node's folder.
  pid_t start_writer(int w, int round, const std::string& out) {
    const std::string first_id = std::to_string(round * 1000000);
    const pid_t pid = fork();
    if (pid == 0) {
      const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd < 0 || dup2(fd, 1) < 0) _exit(126);
      execl(GC_WRITER_PATH, GC_WRITER_PATH, c_.config_file().c_str(), std::to_string(w).c_str(),
            std::to_string(n_writers).c_str(), first_id.c_str(), std::to_string(round_ms).c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
    return pid;
  }
  // Folds a writer's reports into the model; the number of changes it reported.
  int read_reports(const std::string& file) {
    std::ifstream in(file);
    std::string line;
    int n = 0;
    while (std::getline(in, line)) {
      EXPECT_NE(line, "LOST") << "a commit reported done left its new node without an opid";
      if (g_.apply(line)) n++;
    }
    return n;
  }

  tarvod_cluster c_;
  graph_model g_;
};

TEST_P(gc_process_test, writers_rewire_while_collections_run) {
  const int n = c_.size();
  {
    // The roots and both classes exist before the writers start.
    database db;
    ASSERT_TRUE(db.open(c_.config_file().c_str()));
    for (int s = 0; s < n; s++) {
      typed::transaction t;
      typed::root<groot>(db, sid_t(s)).write()->set(0, nullptr);
      ASSERT_TRUE(t.commit());
    }
    db.close();
  }
  for (int round = 0; round < n_rounds; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<pid_t> pids;
    std::vector<std::string> files;
    for (int w = 0; w < n_writers; w++) {
      files.push_back(c_.folder(0) + "/writer" + std::to_string(w) + ".out");
      pids.push_back(start_writer(w, round + 1, files.back()));
      ASSERT_GT(pids.back(), 0);
    }
    const long before = completed(0);
    // Collections back to back: asked on the coordinator and, through gcc_init, on the last
    // participant, besides the threshold and idle triggers.
    for (int i = 0; i * 200 < round_ms; i++) {
      sleep_ms(200);
      c_.process(i % 2 == 0 ? 0 : n - 1).send("startgc\n");
    }
    // A writer that does not end is stopped, so that a hang fails the test instead of
    // holding it: its reports cannot be trusted then.
    bool all_ended = true;
    for (size_t w = 0; w < pids.size(); w++) {
      int status = 0;
      pid_t got = 0;
      for (int waited = 0; waited < round_ms + 60000 && got == 0; waited += 20) {
        got = waitpid(pids[w], &status, WNOHANG);
        if (got == 0) sleep_ms(20);
      }
      if (got == 0) {
        kill(pids[w], SIGKILL);
        (void)waitpid(pids[w], &status, 0);
        ADD_FAILURE() << "writer " << w << " did not end";
        all_ended = false;
        continue;
      }
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    ASSERT_TRUE(all_ended);
    EXPECT_GE(completed(0), before + 3) << gc_lines(0) << gc_lines(1) << gc_lines(2);
    int changes = 0;
    for (const std::string& f : files) changes += read_reports(f);
    EXPECT_GT(changes, 20);
    check_reachable();
    // Nobody holds anything now: a collection that starts from here frees all the model lost.
    // The second of two requests starts one for sure.
    for (int i = 0; i < 2; i++) {
      const long quiet = completed(0);
      c_.process(0).send("startgc\n");
      ASSERT_TRUE(wait_collections(quiet, 1));
    }
    check_reachable();
    check_unreachable_freed();
  }
}

INSTANTIATE_TEST_SUITE_P(servers, gc_process_test, ::testing::Values(1, 3),
                         [](const ::testing::TestParamInfo<int>& i) {
                           return std::to_string(i.param);
                         });

// Completed collections of a node of a cluster, from its "show memory".
long completed_at(tarvod_cluster& c, int i) {
  const size_t from = c.output(i).size();
  if (!c.ask(i, "show memory", "Page pool access:")) return -1;
  const std::string out = c.output(i).substr(from);
  const size_t at = out.find("Number of completed GC: ");
  return at == std::string::npos ? 0 : std::atol(out.c_str() + at + 24);
}

bool wait_completed_at(tarvod_cluster& c, int i, long n, int ms = 20000) {
  for (int waited = 0; waited < ms; waited += 100) {
    if (completed_at(c, i) >= n) return true;
    sleep_ms(100);
  }
  return false;
}

// Links a chain of `n` fresh nodes (ids from `first`) from slot k of root sid; empty for n 0.
bool set_chain(database& db, sid_t sid, int k, int n, int first) {
  typed::transaction t;
  typed::ref<gnode> head;
  for (int i = n - 1; i >= 0; i--) {
    auto node = typed::make<gnode>();
    node.write()->set_id(first + i);
    node.write()->link(0, head);
    head = node;
  }
  typed::root<groot>(db, sid).write()->set(k, head);
  return t.commit();
}

// The ids along the chain from slot k of root sid.
std::vector<int> chain_ids(database& db, sid_t sid, int k) {
  std::vector<int> ids;
  for (auto r = typed::root<groot>(db, sid)->get(k); r != nullptr; r = r->edge(0)) {
    ids.push_back(r->get_id());
  }
  return ids;
}

// A participant that dies in its mark phase: the coordinator aborts the collection instead of
// waiting for it; restarted, the next collection runs everywhere and keeps what the roots
// reach, across storages too.
TEST(gc_participant_test, killed_in_its_mark_phase_and_restarted) {
  set_abort_handler(nullptr);
  tarvod_cluster c(3, "memmgr.gc_init_allocated = 0\n");
  for (int i = 0; i < 3; i++) {
    if (i == 2) setenv("TARVO_KILL_POINT", "gc_participant_marking", 1);
    const bool up = c.start(i);
    unsetenv("TARVO_KILL_POINT");
    ASSERT_TRUE(up) << c.output(i);
  }
  for (int i = 1; i < 3; i++) ASSERT_TRUE(c.saw(0, "Establish connection with server " + std::to_string(i)));
  {
    database db;
    ASSERT_TRUE(db.open(c.config_file().c_str()));
    for (int s = 0; s < 3; s++) ASSERT_TRUE(set_chain(db, sid_t(s), 0, 3, 10 * s));
    // Node 1's chain is reached only through a node of storage 0.
    typed::transaction t;
    auto far = typed::root<groot>(db, 1)->get(0);
    typed::root<groot>(db, 0)->get(0).write()->link(1, far);
    typed::root<groot>(db, 1).write()->set(0, nullptr);
    ASSERT_TRUE(t.commit());
    db.close();
  }
  c.process(0).send("startgc\n");
  EXPECT_NE(c.process(2).wait_exit(tarvod_cluster::timeout_ms), -1) << "no kill";
  c.kill(2);
  EXPECT_TRUE(c.saw(0, "is now offline\n")) << c.output(0);
  // Aborted, not completed: and it does not wait for the lost participant.
  EXPECT_TRUE(c.ask(0, "show memory", "Allocated space since last GC"));
  for (int waited = 0; waited < 10000; waited += 100) {
    const size_t from = c.output(0).size();
    c.process(0).send("show memory\n");
    ASSERT_TRUE(c.saw(0, "Page pool access:", tarvod_cluster::timeout_ms, from));
    if (c.output(0).find("Mark stage", from) == std::string::npos) break;
    sleep_ms(100);
  }
  EXPECT_EQ(completed_at(c, 0), 0);
  const size_t relink = c.output(0).size();
  ASSERT_TRUE(c.start(2)) << c.output(2);
  ASSERT_TRUE(c.saw(0, "Establish connection with server 2", tarvod_cluster::timeout_ms, relink));
  c.process(0).send("startgc\n");
  EXPECT_TRUE(wait_completed_at(c, 0, 1)) << c.output(0);
  {
    database db;
    ASSERT_TRUE(db.open(c.config_file().c_str()));
    EXPECT_EQ(chain_ids(db, 0, 0), (std::vector<int>{0, 1, 2}));
    std::vector<int> far;
    for (auto r = typed::root<groot>(db, 0)->get(0)->edge(1); r != nullptr; r = r->edge(0)) {
      far.push_back(r->get_id());
    }
    EXPECT_EQ(far, (std::vector<int>{10, 11, 12}));
    EXPECT_EQ(chain_ids(db, 2, 0), (std::vector<int>{20, 21, 22}));
    db.close();
  }
  for (int i = 2; i >= 0; i--) EXPECT_TRUE(c.shut_down(i)) << c.output(i);
}

// At memmgr.max_objects a commit's allocation waits for a collection; the one it starts frees
// the opids of a chain nobody reaches any more, and the commit goes through.
TEST(gc_limit_test, allocation_blocked_at_max_objects_resumes_after_a_collection) {
  set_abort_handler(nullptr);
  // The root, the two class descriptors' opids are below 65536; 65537 .. 65552 for nodes.
  tarvod_cluster c(1, "memmgr.max_objects = 65553\nmemmgr.gc_init_allocated = 0\n");
  ASSERT_TRUE(c.start_all()) << c.output(0);
  {
    database db;
    ASSERT_TRUE(db.open(c.config_file().c_str()));
    ASSERT_TRUE(set_chain(db, 0, 0, 12, 100));
    ASSERT_TRUE(set_chain(db, 0, 0, 0, 0));  // the chain is garbage now
    db.close();
  }
  database db;
  ASSERT_TRUE(db.open(c.config_file().c_str()));
  const size_t from = c.output(0).size();
  ASSERT_TRUE(set_chain(db, 0, 1, 12, 200)) << c.output(0);
  EXPECT_TRUE(c.saw(0, "Limitation for number of objects in storage (65553) is exhausted", 1000, from))
      << c.output(0);
  EXPECT_EQ(chain_ids(db, 0, 1), (std::vector<int>{200, 201, 202, 203, 204, 205, 206, 207, 208,
                                                   209, 210, 211}));
  EXPECT_GE(completed_at(c, 0), 1);
  db.close();
  EXPECT_TRUE(c.shut_down(0)) << c.output(0);
}

// compactify on a real server, plain and enciphered: it collects first, moves the bodies
// down, and a SIGKILL right after it recovers to the same graph with a clean index.
class gc_compactify_test : public ::testing::TestWithParam<const char*> {};

TEST_P(gc_compactify_test, sigkill_right_after_compactify_recovers_intact) {
  set_abort_handler(nullptr);
  tarvod_cluster c(1, std::string("memmgr.gc_init_allocated = 0\n") + GetParam());
  ASSERT_TRUE(c.start_all()) << c.output(0);
  {
    database db;
    ASSERT_TRUE(db.open(c.config_file().c_str()));
    ASSERT_TRUE(set_chain(db, 0, 0, 6, 100));   // garbage once unlinked, in front of the rest
    ASSERT_TRUE(set_chain(db, 0, 1, 8, 0));
    ASSERT_TRUE(set_chain(db, 0, 0, 0, 0));
    db.close();
  }
  ASSERT_TRUE(c.ask(0, "compactify", "Database compactified, please restart the server"))
      << c.output(0);
  c.kill(0);
  ASSERT_TRUE(c.start(0)) << c.output(0);
  {
    database db;
    ASSERT_TRUE(db.open(c.config_file().c_str()));
    EXPECT_EQ(chain_ids(db, 0, 1), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
    EXPECT_TRUE(chain_ids(db, 0, 0).empty());
    db.close();
  }
  const size_t from = c.output(0).size();
  ASSERT_TRUE(c.ask(0, "checkidx", "checkidx completed.")) << c.output(0);
  EXPECT_EQ(c.output(0).find("checkidx:", from), std::string::npos) << c.output(0).substr(from);
  EXPECT_TRUE(c.shut_down(0)) << c.output(0);
}

INSTANTIATE_TEST_SUITE_P(storages, gc_compactify_test,
                         ::testing::Values("", "poolmgr.cipher_key = \"a compact key\"\n"),
                         [](const ::testing::TestParamInfo<const char*>& i) {
                           return std::string(*i.param == 0 ? "plain" : "enciphered");
                         });

}  // namespace
}  // namespace tarvo::testing
