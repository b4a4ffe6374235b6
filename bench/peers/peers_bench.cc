// The same durable work through TARVO, PostgreSQL and SQLite in one run, with the physical
// floors measured beside them: a 128-byte write into an allocated block + fdatasync, the same
// appended to a growing file, and a 64-byte loopback TCP round trip between two threads.
// Work: a one-object commit (one committer, then 32 at once, each on its own object), a cold
// depth-first walk over a tree of 10,000 objects (TARVO through the typed API with the
// library's defaults, with prefetch on and off; the peers with one point SELECT by primary
// key per row), a hot walk from the client cache against the same walk over plain C++
// objects, and the one-object load round trip of the client library against the raw
// protocol. Prints every run, the medians and the ratios to the targets. Single-threaded
// except for the committer threads of the peers; TARVO clients run in forked processes.
// Usage: peers_bench [runs=5] [seconds per rate measurement=1.0] [all|commits]
// "commits" runs the floors and the commit steps only (for profiling the commit path).
// PostgreSQL is measured when TARVO_PEERS_PG holds a libpq connection string (run_peers.sh
// starts a throwaway cluster and sets it); SQLite always, in-process, in the server's folder.
#include <fcntl.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_processes.h"
#include "bench_tree.h"
#include "bench_tarvod.h"
#include "protocol/object_record.h"
#include "protocol/transaction_body.h"
#include "tarvo/tarvo.h"

namespace tarvo::bench {

// A counter that one committer increments.
class peer_counter : public typed::persistent<peer_counter> {
 public:
  // Kept in the database across the whole benchmark: warm-up, latency and rate commits of all runs
  // add to the same object.
  std::int64_t value = 0;
  void add(std::int64_t n) { value += n; }
};

class peer_root : public typed::persistent<peer_root, storage_root> {
 public:
  typed::ref<tree_node> tree;
  // One slot per committer, so that concurrent commits touch different objects. store_tarvo fills
  // the indexes 0 to committers - 1, so the array must not be shorter than committers.
  std::array<typed::ref<peer_counter>, 32> counters;

  typed::ref<tree_node> top() const { return tree; }
  typed::ref<peer_counter> counter(int i) const { return counters[size_t(i)]; }
  void set(typed::ref<tree_node> t) { tree = t; }
  void set_counter(int i, typed::ref<peer_counter> c) { counters[size_t(i)] = c; }
};

TARVO_CLASS(peer_counter, tarvo::mop::optimistic, value)
TARVO_CLASS(peer_root, tarvo::mop::optimistic, tree, counters)

}  // namespace tarvo::bench

using namespace tarvo;
using namespace tarvo::bench;

namespace {

// Tied to other places that must change with it: the length of peer_root::counters and the series
// 0 to 31 in pg_setup.
constexpr int committers = 32;
// Also fixes the size of the preallocated floor file: 200 blocks of 128 bytes are 25,600 bytes.
constexpr int latency_commits = 200;
constexpr int warmup_commits = 20;  // by every committer before the clock starts
constexpr int round_trips = 2000;


// What a forked process reports through its pipe.
struct report {
  // Starts as failure, so a measuring function can return its report early at the first error and
  // only a completed one sets 1.
  int ok = 0;
  double a = 0;  // the figure (microseconds or a count)
  double b = 0;
  double c = 0;
};

// Sum of the rates (count / seconds) of reports whose a is the count and b the microseconds;
// -1 when one failed.
double total_rate(const std::vector<report>& rs) {
  // Each rate is taken over that committer's own elapsed time, as their clocks start and stop
  // separately. 500 commits in 1,000,000 microseconds add 500 per second. One failed report voids
  // the sum, since the rest would then have run against fewer rivals.
  double sum = 0;
  for (const report& r : rs) {
    if (r.ok == 0 || r.b <= 0) return -1;
    sum += r.a * 1e6 / r.b;
  }
  return sum;
}

// Commits (the a of each report) in total.
double total_count(const std::vector<report>& rs) {
  double sum = 0;
  for (const report& r : rs) sum += r.a;
  return sum;
}

// --- Floors -----------------------------------------------------------------------------

// Mean microseconds of a 128-byte write + fdatasync, into allocated blocks or appended.
double sync_write_us(const std::string& folder, bool allocated) {
  const std::string path = folder + (allocated ? "/floor-allocated" : "/floor-append");
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return -1;
  const std::vector<char> block(128, 'x');
  if (allocated) {
    // Writing and syncing the full length first means the timed writes change neither the file
    // size nor its block allocation. In the append case each write grows the file, and fdatasync
    // must also make the new size durable, which is the difference the two floors show.
    const std::vector<char> zeros(size_t(latency_commits) * block.size(), 0);
    if (pwrite(fd, zeros.data(), zeros.size(), 0) != ssize_t(zeros.size()) || fsync(fd) != 0) {
      close(fd);
      return -1;
    }
  }
  const auto start = clock_type::now();
  for (int i = 0; i < latency_commits; i++) {
    // Each write goes to the next 128 bytes in both modes, so the write pattern is the same and
    // only the state of the file differs. A short write counts as failure.
    if (pwrite(fd, block.data(), block.size(), off_t(i) * off_t(block.size())) !=
            ssize_t(block.size()) ||
        fdatasync(fd) != 0) {
      close(fd);
      return -1;
    }
  }
  const double us = micros_since(start) / latency_commits;
  close(fd);
  unlink(path.c_str());
  return us;
}

// TCP is a byte stream and may deliver a message in pieces, so this reads on until n bytes are in.
// End of stream and errors both return false, which is also how the echo thread learns that its
// peer has closed.
bool read_all(int fd, char* p, size_t n) {
  while (n > 0) {
    const ssize_t got = read(fd, p, n);
    if (got <= 0) return false;
    p += got;
    n -= size_t(got);
  }
  return true;
}

// Mean microseconds of a 64-byte exchange between two threads over loopback TCP.
double tcp_round_trip_us() {
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The port in a is still 0 here, so bind lets the kernel choose a free one. getsockname then
  // writes it back into a, which the connect below uses.
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      listen(listener, 1) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (listener >= 0) close(listener);
    return -1;
  }
  std::thread echo([listener] {
    const int s = accept(listener, nullptr, nullptr);
    if (s < 0) return;
    const int one = 1;
    // Both ends turn off Nagle's algorithm, so that a small message is sent at once and not held
    // back for an acknowledgement.
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    char buf[64];
    while (read_all(s, buf, sizeof buf) && write(s, buf, sizeof buf) == ssize_t(sizeof buf)) {
    }
    close(s);
  });
  const int c = socket(AF_INET, SOCK_STREAM, 0);
  double us = -1;
  if (c >= 0 && connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const int one = 1;
    setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    char buf[64] = {};
    bool ok = true;
    // A tenth of the round trips, here 200, run untimed first. After a failure ok stays false,
    // which skips the timed loop and leaves the result at -1.
    for (int i = 0; i < round_trips / 10 && ok; i++) {
      ok = write(c, buf, sizeof buf) == ssize_t(sizeof buf) && read_all(c, buf, sizeof buf);
    }
    const auto start = clock_type::now();
    for (int i = 0; i < round_trips && ok; i++) {
      ok = write(c, buf, sizeof buf) == ssize_t(sizeof buf) && read_all(c, buf, sizeof buf);
    }
    if (ok) us = micros_since(start) / round_trips;
  }
  // Closing the client end must come before the join: the echo thread sits in read_all and leaves
  // its loop only when it sees the end of the stream.
  if (c >= 0) close(c);
  echo.join();
  close(listener);
  return us;
}

// --- TARVO --------------------------------------------------------------------------------

struct raw_objects {
  uint16_t cpid = 0;
  std::vector<uint32_t> opids;  // one per committer
};

// The tree and the counters through the client library, in a process of its own; the raw
// committers' objects over the raw protocol.
bool store_tarvo(const std::string& config, const std::string& address, raw_objects& raw) {
  // The database is opened and closed inside the child, so this process holds no client library
  // state when it forks the measuring clients later.
  const std::vector<report> made = in_processes(1, [&](int, int) {
    report r;
    database db;
    if (!db.open(config.c_str())) return r;
    {
      // The inner block makes the ref and the transaction go out of scope before db.close().
      typed::ref<peer_root> root = typed::root<peer_root>(db);
      typed::transaction t;
      // The tree, the counters and the links from the root go into one transaction, so the later
      // clients find either the complete set or nothing.
      root.write()->set(make_tree());
      for (int i = 0; i < committers; i++) root.write()->set_counter(i, typed::make<peer_counter>());
      r.ok = t.commit() ? 1 : 0;
    }
    db.close();
    return r;
  });
  if (made[0].ok == 0) return false;
  raw_connection c(address, sck_global, "peers-setup:");
  // A cpid of 0 marks failure: the loop below is then skipped, the list of opids stays short, and
  // the size check at the end returns false.
  raw.cpid = c.ok() ? c.put_class(node_class("PeerRaw", 0)) : 0;
  // Every raw object carries 16 bytes, and raw_commits sends records of the same size.
  std::vector<uint8_t> body, data(16, 0);
  for (int i = 0; i < committers && raw.cpid != 0; i++) {
    const uint32_t opid = c.alloc(raw.cpid, uint32_t(data.size()));
    if (opid == 0) return false;
    raw.opids.push_back(opid);
    object_record_header rh;
    rh.flags = trf_modified;
    rh.opid = opid;
    rh.cpid = raw.cpid;
    rh.size = uint32_t(data.size());
    // Records are strung together in one body, so all 32 objects are committed by a single
    // transaction after the loop.
    append_object_record(body, rh, data.data());
  }
  const bool ok = raw.opids.size() == size_t(committers) && c.commit(body) == 1;
  c.close();
  return ok;
}

// Library commits of counter `index` of the root: latency mode commits latency_commits times
// (a = microseconds per commit); rate mode commits for `seconds` after the start (a = commits,
// b = microseconds).
report library_commits(const std::string& config, int index, int go, double seconds) {
  report r;
  database db;
  if (!db.open(config.c_str())) return r;
  set_abort_handler(nullptr);
  typed::ref<peer_counter> counter;
  {
    // Only the counter outlives this block. The root ref is dropped before the measurement, and
    // the commits modify nothing but the counter.
    typed::ref<peer_root> root = typed::root<peer_root>(db);
    counter = root->counter(index);
  }
  (void)counter->value;  // loaded before the clock starts
  // The transaction is local to the lambda, so each call begins and ends one of its own. A false
  // result makes the caller return with ok still 0.
  auto commit_one = [&] {
    typed::transaction t;
    counter.write()->add(1);
    return t.commit();
  };
  for (int i = 0; i < warmup_commits; i++) {
    if (!commit_one()) return r;
  }
  // Waiting comes after the load and the warm-up, so that neither falls into the measured time. A
  // negative go means that there is no common start to wait for.
  if (go >= 0) wait_for_start(go);
  const auto start = clock_type::now();
  std::int64_t n = 0;
  // The value of seconds selects the mode: 0 runs a fixed number of commits and reports a mean, a
  // positive value runs a fixed time and reports a count.
  if (seconds <= 0) {
    for (; n < latency_commits; n++) {
      if (!commit_one()) return r;
    }
    r.a = micros_since(start) / latency_commits;
  } else {
    while (micros_since(start) < seconds * 1e6) {
      if (!commit_one()) return r;
      n++;
    }
    r.a = double(n);
    // The deadline is tested only between commits, so the last one may run past it. Reporting the
    // time that really passed, and not the requested seconds, keeps the rate correct.
    r.b = micros_since(start);
  }
  // Lets go of the object while its database is still open.
  counter = {};
  db.close();
  r.ok = 1;
  return r;
}

// The same over the raw protocol: one-object cmd_transaction of raw object `index`.
report raw_commits(const std::string& address, const raw_objects& raw, int index, int go,
                   double seconds) {
  report r;
  raw_connection c(address, sck_global, "peers-raw-" + std::to_string(index) + ":");
  if (!c.ok()) return r;
  std::vector<uint8_t> body, data(16, 0);
  std::uint8_t v = 0;
  auto commit_one = [&] {
    // The body is rebuilt for each commit, since the records are appended: without the clear, the
    // second commit would carry two records for the same object.
    body.clear();
    // Changes the contents from one commit to the next. The counter is a single byte and wraps
    // from 255 to 0, which does no harm because the value is not checked.
    data[0] = v++;
    object_record_header rh;
    rh.flags = trf_modified;
    rh.opid = raw.opids[size_t(index)];
    rh.cpid = raw.cpid;
    rh.size = uint32_t(data.size());
    append_object_record(body, rh, data.data());
    return c.commit(body) == 1;
  };
  for (int i = 0; i < warmup_commits; i++) {
    if (!commit_one()) return r;
  }
  if (go >= 0) wait_for_start(go);
  const auto start = clock_type::now();
  std::int64_t n = 0;
  if (seconds <= 0) {
    for (; n < latency_commits; n++) {
      if (!commit_one()) return r;
    }
    r.a = micros_since(start) / latency_commits;
  } else {
    while (micros_since(start) < seconds * 1e6) {
      if (!commit_one()) return r;
      n++;
    }
    r.a = double(n);
    r.b = micros_since(start);
  }
  c.close();
  r.ok = 1;
  return r;
}

// A third state is needed because library_default leaves set_prefetch uncalled, so that the
// setting a plain application gets is measured and not one chosen here.
enum class prefetch_mode { library_default, on, off };

// Hot walks of both kinds are the median of this many rounds, so that TARVO's settled walk is
// set against plain C++'s settled walk (the first rounds of either are several times slower).
constexpr int hot_walk_rounds = 21;

// A fresh client walks the tree cold (a = microseconds), then hot_walk_rounds times warm
// (b = median microseconds); c = nodes reached.
report library_walks(const std::string& config, prefetch_mode mode) {
  report r;
  database db;
  if (!db.open(config.c_str())) return r;
  if (mode != prefetch_mode::library_default) db.set_prefetch(mode == prefetch_mode::on);
  // Room for the whole tree, so that the hot walks find every object in the cache.
  set_cache_limits(std::size_t(64) << 20, std::size_t(64) << 20);
  std::int64_t sum = 0, n = 0;
  {
    typed::transaction t;
    // The clock starts before the root is fetched, so the cold figure includes loading the root
    // object as well as the tree.
    auto start = clock_type::now();
    typed::ref<peer_root> root = typed::root<peer_root>(db);
    n = walk_tree(root->top(), sum);
    r.a = micros_since(start);
    std::vector<double> warm;
    for (int i = 0; i < hot_walk_rounds; i++) {
      start = clock_type::now();
      // A wrong count sets n to -1, and as no walk returns -1, the later rounds mismatch too and n
      // keeps that value. The report then fails the comparison with tree_size.
      if (walk_tree(root->top(), sum) != n) n = -1;
      warm.push_back(micros_since(start));
    }
    // Cold and hot walks share one transaction, which is committed after the last round, so the
    // commit is in neither figure.
    r.b = median(warm);
    if (!t.commit()) n = -1;
  }
  db.close();
  r.c = double(n);
  r.ok = n == tree_size ? 1 : 0;
  return r;
}

double plain_walk_us(const std::vector<std::unique_ptr<plain_node>>& nodes) {
  std::vector<double> times;
  // The volatile store makes the sums observable. Without it the compiler could drop a walk whose
  // result is not used.
  volatile std::int64_t keep = 0;
  for (int round = 0; round < hot_walk_rounds; round++) {
    const auto start = clock_type::now();
    std::int64_t sum = 0;
    walk_plain(nodes[0].get(), sum);
    times.push_back(micros_since(start));
    keep = keep + sum;
  }
  return median(times);
}

// Mean microseconds of a one-object load of the root through the library's connection.
report library_loads(const std::string& config) {
  report r;
  database db;
  if (!db.open(config.c_str())) return r;
  // A borrowed pointer, usable only until db.close(). Calling load on the storage itself, and not
  // through a ref, makes each iteration a request for the same object.
  dbs_storage* s = db.get_storage(0)->storage.get();
  std::vector<std::uint8_t> buf;
  for (int i = 0; i < round_trips / 10; i++) {
    if (!s->load(root_opid, 0, buf)) return r;
  }
  const auto start = clock_type::now();
  for (int i = 0; i < round_trips; i++) {
    if (!s->load(root_opid, 0, buf)) return r;
  }
  r.a = micros_since(start) / round_trips;
  db.close();
  r.ok = 1;
  return r;
}

// The counterpart of library_loads: the same object, warm-up and number of round trips, so that
// the ratio of the two shows the library's share. Unlike that one it runs in the benchmark process
// itself.
double raw_loads(const std::string& address, socket_kind kind) {
  raw_connection conn(address, kind, "peers-loader:");
  dbs_request reply;
  for (int i = 0; i < round_trips / 10; i++) {
    if (!conn.load(root_opid, 0, reply)) return -1;
  }
  const auto start = clock_type::now();
  for (int i = 0; i < round_trips; i++) {
    if (!conn.load(root_opid, 0, reply)) return -1;
  }
  const double us = micros_since(start) / round_trips;
  conn.close();
  return us;
}

// --- PostgreSQL ---------------------------------------------------------------------------

struct pg_conn {
  // libpq hands out a connection object even when connecting fails. It carries the error text and
  // must still be given to PQfinish, so the destructor does that in both cases, and copying is
  // disabled so that it happens once.
  explicit pg_conn(const char* info) : c(PQconnectdb(info)) {}
  ~pg_conn() { PQfinish(c); }
  pg_conn(const pg_conn&) = delete;
  pg_conn& operator=(const pg_conn&) = delete;
  bool ok() const { return PQstatus(c) == CONNECTION_OK; }
  // Runs a statement without parameters; true when it succeeded.
  bool exec(const char* sql) {
    // The result has to be cleared on success and on failure alike, so the status is saved before
    // PQclear. Both status codes are accepted because a statement may or may not return rows.
    PGresult* res = PQexec(c, sql);
    const ExecStatusType st = PQresultStatus(res);
    const bool good = st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK;
    if (!good) fprintf(stderr, "PostgreSQL: %s", PQerrorMessage(c));
    PQclear(res);
    return good;
  }
  bool prepare(const char* name, const char* sql, int n_params) {
    // Passing no parameter types leaves it to the server to infer them; for id = $1 it takes the
    // type of the id column.
    PGresult* res = PQprepare(c, name, sql, n_params, nullptr);
    const bool good = PQresultStatus(res) == PGRES_COMMAND_OK;
    PQclear(res);
    return good;
  }
  PGconn* c;
};

bool pg_setup(const char* info) {
  pg_conn c(info);
  if (!c.ok()) {
    fprintf(stderr, "PostgreSQL: %s", PQerrorMessage(c.c));
    return false;
  }
  // The chain stops at the first statement that fails. Each statement is sent on its own in
  // autocommit, which VACUUM requires, as it cannot run inside a transaction block. The numbers in
  // the SQL repeat committers and tree_size and must change with them. Row 3332 is the last with
  // children (9997, 9998 and 9999); from row 3333 on, 3*i+1 reaches 10000 and the columns stay
  // NULL.
  return c.exec("DROP TABLE IF EXISTS counter, node") &&
         c.exec("CREATE TABLE counter (id int PRIMARY KEY, v bigint NOT NULL)") &&
         c.exec("INSERT INTO counter SELECT i, 0 FROM generate_series(0, 31) i") &&
         c.exec("CREATE TABLE node (id int PRIMARY KEY, c1 int, c2 int, c3 int, p1 int, p2 int, "
                "p3 int, p4 int)") &&
         c.exec("INSERT INTO node SELECT i, CASE WHEN 3*i+1 < 10000 THEN 3*i+1 END, "
                "CASE WHEN 3*i+2 < 10000 THEN 3*i+2 END, CASE WHEN 3*i+3 < 10000 THEN 3*i+3 END, "
                "i, 3*i, 5*i, 7*i FROM generate_series(0, 9999) i") &&
         c.exec("VACUUM ANALYZE");
}

// One-row UPDATEs in autocommit of row `index`; the same two modes as library_commits.
report pg_updates(const char* info, int index, const std::atomic<bool>* go, double seconds) {
  report r;
  pg_conn c(info);
  if (!c.ok() || !c.prepare("up", "UPDATE counter SET v = v + 1 WHERE id = $1", 1)) return r;
  const std::string id = std::to_string(index);
  // Points into id, which therefore has to live as long as the statement is executed. The null
  // lengths and formats in the call below mean that parameters are passed as text.
  const char* params[] = {id.c_str()};
  auto update_one = [&] {
    PGresult* res = PQexecPrepared(c.c, "up", 1, params, nullptr, nullptr, 0);
    const bool good = PQresultStatus(res) == PGRES_COMMAND_OK;
    PQclear(res);
    return good;
  };
  for (int i = 0; i < 20; i++) {
    if (!update_one()) return r;
  }
  while (go != nullptr && !go->load()) std::this_thread::yield();
  const auto start = clock_type::now();
  std::int64_t n = 0;
  if (seconds <= 0) {
    for (; n < latency_commits; n++) {
      if (!update_one()) return r;
    }
    r.a = micros_since(start) / latency_commits;
  } else {
    while (micros_since(start) < seconds * 1e6) {
      if (!update_one()) return r;
      n++;
    }
    r.a = double(n);
    r.b = micros_since(start);
  }
  r.ok = 1;
  return r;
}

// From a fresh connection, the depth-first walk with one point SELECT per row
// (a = microseconds, c = rows).
report pg_walk(const char* info) {
  report r;
  // The clock starts before connecting, so the time for the connection and the prepared statement
  // is part of the figure.
  const auto start = clock_type::now();
  pg_conn c(info);
  if (!c.ok() || !c.prepare("get", "SELECT c1, c2, c3, p1, p2, p3, p4 FROM node WHERE id = $1", 1)) {
    return r;
  }
  std::vector<int> stack{0};
  std::int64_t n = 0;
  while (!stack.empty()) {
    const std::string id = std::to_string(stack.back());
    stack.pop_back();
    const char* params[] = {id.c_str()};
    PGresult* res = PQexecPrepared(c.c, "get", 1, params, nullptr, nullptr, 0);
    if (PQresultStatus(res) != PGRES_TUPLES_OK || PQntuples(res) != 1) {
      PQclear(res);
      return r;
    }
    n++;
    // Children are pushed from last to first, so that c1 is popped next and the rows come in
    // depth-first order from left to right. Columns 0 to fanout - 1 of the result must be the
    // child columns, which the order in the SELECT ensures.
    for (int k = fanout; k-- > 0;) {
      if (PQgetisnull(res, 0, k) == 0) stack.push_back(atoi(PQgetvalue(res, 0, k)));
    }
    PQclear(res);
  }
  r.a = micros_since(start);
  r.c = double(n);
  r.ok = n == tree_size ? 1 : 0;
  return r;
}

// Rates of n threads running fn(index, go, seconds), as total_rate.
double threads_rate(int n, const std::function<report(int, const std::atomic<bool>*)>& fn) {
  // Sized before the threads start and not resized after, so each thread can write its own element
  // without a lock. The joins make the results visible to total_rate.
  std::vector<report> rs(static_cast<size_t>(n));
  std::atomic<bool> go{false};
  std::vector<std::thread> ts;
  for (int i = 0; i < n; i++) ts.emplace_back([&, i] { rs[size_t(i)] = fn(i, &go); });
  // Gives the threads time to connect and warm up, so that they start together. One that needs
  // longer finds go already set and starts its own clock then, which total_rate allows for.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  go = true;
  for (std::thread& t : ts) t.join();
  return total_rate(rs);
}

// --- SQLite -------------------------------------------------------------------------------

struct lite_db {
  explicit lite_db(const std::string& path) {
    // SQLite normally sets the handle even when opening fails, and it must still be closed, so the
    // destructor closes it whatever ok says.
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) ok = false;
    // The busy handler comes first: 32 connections opening at once meet each other's locks
    // in the journal mode pragma, which otherwise fails at once with "database is locked".
    if (ok) sqlite3_busy_timeout(db, 10000);
    // In WAL mode, FULL syncs the log at each commit, whereas NORMAL would leave that to the
    // checkpoints. This makes an UPDATE here as durable as the commits it is compared with.
    ok = ok && exec("PRAGMA journal_mode=WAL") && exec("PRAGMA synchronous=FULL");
  }
  ~lite_db() { sqlite3_close(db); }
  lite_db(const lite_db&) = delete;
  lite_db& operator=(const lite_db&) = delete;
  bool exec(const char* sql) {
    char* err = nullptr;
    const bool good = sqlite3_exec(db, sql, nullptr, nullptr, &err) == SQLITE_OK;
    if (!good) fprintf(stderr, "SQLite: %s\n", err != nullptr ? err : "?");
    // The message is allocated by SQLite and has to be returned to it. It is null after success,
    // which sqlite3_free accepts.
    sqlite3_free(err);
    return good;
  }
  sqlite3* db = nullptr;
  bool ok = true;
};

bool lite_setup(const std::string& path) {
  lite_db d(path);
  if (!d.ok || !d.exec("CREATE TABLE counter (id INTEGER PRIMARY KEY, v INTEGER NOT NULL)") ||
      !d.exec("CREATE TABLE node (id INTEGER PRIMARY KEY, c1, c2, c3, p1, p2, p3, p4)") ||
      !d.exec("BEGIN")) {
    return false;
  }
  for (int i = 0; i < committers; i++) {
    // The rows go in between BEGIN and COMMIT. Outside a transaction each of these thousands of
    // INSERTs would be a commit with a sync of its own.
    if (!d.exec(("INSERT INTO counter VALUES (" + std::to_string(i) + ", 0)").c_str())) return false;
  }
  for (int i = 0; i < tree_size; i++) {
    std::string sql = "INSERT INTO node VALUES (" + std::to_string(i);
    for (int k = 1; k <= fanout; k++) {
      // The same numbering as in pg_setup: with a fan-out of 3, node 5 has the children 16, 17 and
      // 18, and numbers from tree_size on become NULL.
      const int c = fanout * i + k;
      sql += c < tree_size ? ", " + std::to_string(c) : std::string(", NULL");
    }
    for (int m : {1, 3, 5, 7}) sql += ", " + std::to_string(m * i);
    sql += ")";
    if (!d.exec(sql.c_str())) return false;
  }
  return d.exec("COMMIT");
}

report lite_updates(const std::string& path, int index, const std::atomic<bool>* go,
                    double seconds) {
  report r;
  lite_db d(path);
  sqlite3_stmt* st = nullptr;
  if (!d.ok || sqlite3_prepare_v2(d.db, "UPDATE counter SET v = v + 1 WHERE id = ?", -1, &st,
                                  nullptr) != SQLITE_OK) {
    return r;
  }
  sqlite3_bind_int(st, 1, index);
  // A writer that finds its snapshot outdated gets SQLITE_BUSY at once, without the busy
  // handler: it starts again, as an application would.
  auto update_one = [&] {
    const auto first_try = clock_type::now();
    // Retries for up to 30 seconds per update, tested between the tries. Time spent waiting for
    // rivals thus counts in the measured rate.
    while (micros_since(first_try) < 30e6) {
      const int rc = sqlite3_step(st);
      // The statement must be reset before it can run again, also after an error, and the reset
      // ends its implicit transaction. The bound id survives it, which is why one bind before the
      // loop is enough.
      sqlite3_reset(st);
      if (rc == SQLITE_DONE) return true;
      if (rc != SQLITE_BUSY && rc != SQLITE_LOCKED) break;
      std::this_thread::yield();
    }
    fprintf(stderr, "SQLite: %s\n", sqlite3_errmsg(d.db));
    return false;
  };
  bool good = true;
  for (int i = 0; i < 20 && good; i++) good = update_one();
  while (good && go != nullptr && !go->load()) std::this_thread::yield();
  const auto start = clock_type::now();
  std::int64_t n = 0;
  if (seconds <= 0) {
    // The condition on good ends the loop at the first update that gives up, and ok then reports
    // the failure.
    for (; n < latency_commits && good; n++) good = update_one();
    r.a = micros_since(start) / latency_commits;
  } else {
    while (good && micros_since(start) < seconds * 1e6) {
      good = update_one();
      n++;
    }
    r.a = double(n);
    r.b = micros_since(start);
  }
  // Finalized before d goes out of scope: sqlite3_close refuses to close a connection that still
  // has prepared statements.
  sqlite3_finalize(st);
  r.ok = good ? 1 : 0;
  return r;
}

report lite_walk(const std::string& path) {
  report r;
  const auto start = clock_type::now();
  lite_db d(path);
  sqlite3_stmt* st = nullptr;
  if (!d.ok || sqlite3_prepare_v2(d.db, "SELECT c1, c2, c3, p1, p2, p3, p4 FROM node WHERE id = ?",
                                  -1, &st, nullptr) != SQLITE_OK) {
    return r;
  }
  std::vector<int> stack{0};
  std::int64_t n = 0;
  bool good = true;
  while (!stack.empty() && good) {
    sqlite3_bind_int(st, 1, stack.back());
    stack.pop_back();
    // A node number without a row gives SQLITE_DONE and not SQLITE_ROW, so a broken link ends the
    // walk as a failure.
    good = sqlite3_step(st) == SQLITE_ROW;
    if (good) {
      n++;
      for (int k = fanout; k-- > 0;) {
        if (sqlite3_column_type(st, k) != SQLITE_NULL) stack.push_back(sqlite3_column_int(st, k));
      }
    }
    // Has to come before the next bind, because SQLite rejects binding to a statement that has
    // been stepped and not reset.
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  r.a = micros_since(start);
  r.c = double(n);
  r.ok = good && n == tree_size ? 1 : 0;
  return r;
}

// Physical writes of the server's log so far (its console's transaction figures); -1 when
// the server did not show them.
double log_writes(bench_server& server) {
  const std::string marker = "Number of synchronous writes: ";
  const std::string text = server.console("show transaction", "Average number of parallel");
  // The last occurrence is taken, so if the text holds several reports the most recent one counts.
  // The figure is a running total, and callers subtract two readings.
  const size_t at = text.rfind(marker);
  if (at == std::string::npos) return -1;
  return atof(text.c_str() + at + marker.size());
}

// Processor seconds (user + system) the server process has used so far, read from /proc; -1
// when it cannot be found (the server is this process's child named tarvod).
double server_cpu_seconds() {
  // Remembers the pid between calls, so that only the first successful call has to search all of
  // /proc.
  static pid_t server_pid = 0;
  auto cpu_of = [](pid_t pid, bool& is_server) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The process name stands in parentheses and may itself contain spaces or parentheses, so it
    // reaches from the first opening one to the last closing one. A process that has ended leaves
    // the text empty and gives -1.
    const size_t open = text.find('('), close = text.rfind(')');
    is_server = false;
    if (open == std::string::npos || close == std::string::npos) return -1.0;
    is_server = text.substr(open + 1, close - open - 1) == "tarvod";
    // After the name: state, ppid, ... utime and stime are fields 14 and 15.
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    long ppid = 0;
    double utime = 0, stime = 0;
    // Counting starts at 3 because the pid and the name, fields 1 and 2, have been cut off.
    for (int i = 3; i <= 15 && rest >> field; i++) {
      if (i == 4) ppid = atol(field.c_str());
      if (i == 14) utime = atof(field.c_str());
      if (i == 15) stime = atof(field.c_str());
    }
    // Another tarvod may run on the same machine, so the name alone is not enough: the parent must
    // be this process.
    if (ppid != long(getpid())) is_server = false;
    // The kernel counts in clock ticks: with 100 ticks per second, 150 user and 50 system ticks
    // are 2.0 seconds.
    return (utime + stime) / double(sysconf(_SC_CLK_TCK));
  };
  bool is_server = false;
  if (server_pid != 0) {
    // The remembered pid is checked again by name and parent, as the number may have passed to
    // another process. If it no longer fits, the search below starts over.
    const double s = cpu_of(server_pid, is_server);
    if (is_server) return s;
  }
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    // Only the entries of /proc whose names are all digits are processes.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = pid_t(atol(name.c_str()));
    const double s = cpu_of(pid, is_server);
    if (is_server) {
      server_pid = pid;
      return s;
    }
  }
  return -1;
}

// --- The run ------------------------------------------------------------------------------

struct figure {
  // The name and unit are only printed; values gets at most one entry per run and stays empty for
  // a step that was skipped.
  const char* name;
  const char* unit;
  std::vector<double> values;
  double med() const { return median(values); }
};

// at_most selects the direction: 1.10 against an upper bound of 1.15 is met, 11 against a lower
// bound of 12 is not. The outcome is printed only and does not affect the exit status.
void verdict(const char* goal, double value, double bound, bool at_most) {
  const bool met = at_most ? value <= bound : value >= bound;
  printf("  %-72s %9.3f  %s %-7g %s\n", goal, value, at_most ? "<=" : ">=", bound,
         met ? "met" : "NOT MET");
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? atoi(argv[1]) : 5;
  const double seconds = argc > 2 ? atof(argv[2]) : 1.0;
  const std::string steps = argc > 3 ? argv[3] : "all";
  // atoi and atof give 0 for text that is not a number, so such arguments are rejected here too.
  if (runs <= 0 || runs > 50 || seconds <= 0 || seconds > 60 ||
      (steps != "all" && steps != "commits")) {
    fprintf(stderr, "usage: %s [runs 1-50] [seconds per rate measurement] [all|commits]\n",
            argv[0]);
    return 2;
  }
  const bool walks = steps == "all";
  const char* pg_info = getenv("TARVO_PEERS_PG");
  // An empty variable is treated like an unset one, so later code needs to test only for null.
  if (pg_info != nullptr && *pg_info == '\0') pg_info = nullptr;

  bench_server server("", "localhost");
  if (!server.up()) return 1;
  const std::string tcp_address = "127.0.0.1:" + std::to_string(server.port());
  const std::string tcp_config = server.client_config("tcp.cfg", "127.0.0.1");
  const std::string local_config = server.client_config("local.cfg", "localhost");
  raw_objects raw;
  if (!store_tarvo(tcp_config, tcp_address, raw)) {
    fprintf(stderr, "could not store the TARVO objects\n%s\n", server.output().c_str());
    return 1;
  }
  // The file lies in the server's folder, as do the floor files, so these writes go to the same
  // file system.
  const std::string lite_path = server.folder() + "/peers.sqlite";
  if (!lite_setup(lite_path)) return 1;
  if (pg_info != nullptr && !pg_setup(pg_info)) return 1;

  // Built once and reused by all runs, since the walks only read it.
  const std::vector<std::unique_ptr<plain_node>> plain = make_plain_tree();

  figure f_alloc{"write into allocated block + fdatasync", "us", {}};
  figure f_append{"append + fdatasync", "us", {}};
  figure f_tcp{"loopback TCP round trip, 64 bytes", "us", {}};
  figure f_lib_commit{"TARVO 1-object commit, library over TCP", "us", {}};
  figure f_raw_commit{"TARVO 1-object commit, raw protocol over TCP", "us", {}};
  figure f_pg_commit{"PostgreSQL 1-row UPDATE, autocommit", "us", {}};
  figure f_lite_commit{"SQLite 1-row UPDATE, WAL FULL (in-process)", "us", {}};
  figure f_lib_1{"TARVO library, 1 committer", "commits/s", {}};
  figure f_lib_32{"TARVO library, 32 committers", "commits/s", {}};
  figure f_raw_32{"TARVO raw protocol, 32 committers", "commits/s", {}};
  figure f_per_write{"TARVO library, 32 committers, commits per log write", "", {}};
  figure f_cpu_32{"TARVO library, 32 committers, server CPU per commit", "us", {}};
  figure f_pg_32{"PostgreSQL, 32 connections", "commits/s", {}};
  figure f_lite_32{"SQLite, 32 connections (in-process)", "commits/s", {}};
  figure f_cold_default{"TARVO cold walk, library defaults, TCP", "obj/s", {}};
  figure f_cold_on{"TARVO cold walk, prefetch on, TCP", "obj/s", {}};
  figure f_cold_off{"TARVO cold walk, prefetch off, TCP", "obj/s", {}};
  figure f_pg_walk{"PostgreSQL walk, point SELECTs, fresh connection", "rows/s", {}};
  figure f_lite_walk{"SQLite walk, point SELECTs (in-process)", "rows/s", {}};
  figure f_warm{"TARVO hot walk from the client cache", "obj/s", {}};
  figure f_plain{"the same walk over plain C++ objects", "obj/s", {}};
  figure f_lib_rt_tcp{"load round trip, library, TCP", "us", {}};
  figure f_raw_rt_tcp{"load round trip, raw protocol, TCP", "us", {}};
  figure f_lib_rt_local{"load round trip, library, same-host", "us", {}};
  figure f_raw_rt_local{"load round trip, raw protocol, same-host", "us", {}};

  // Converts a failed report into the -1 that add takes as an error, so that a default a of 0 is
  // not recorded as a measurement.
  auto first = [](const std::vector<report>& rs) { return rs[0].ok != 0 ? rs[0].a : -1.0; };
  // A missing figure ends the whole benchmark, because the medians and verdicts below rely on
  // these values. At most the last 3000 characters of the server's output are shown.
  auto add = [&](figure& f, double v) {
    if (v < 0) {
      const std::string out = server.output();
      fprintf(stderr, "%s failed; the server's last words:\n%s\n", f.name,
              out.substr(out.size() > 3000 ? out.size() - 3000 : 0).c_str());
      exit(1);
    }
    f.values.push_back(v);
  };
  // SQLite's 32 writers share one database lock and may starve on a busy machine: a run
  // without its figure goes on.
  auto add_lite = [&](figure& f, double v) {
    if (v < 0) {
      printf("(%s: no figure in this run)\n", f.name);
      return;
    }
    f.values.push_back(v);
  };
  printf("tree of %d objects, %d committers, %.1f s per rate, %d runs; durable commits "
         "everywhere (PostgreSQL %s)\n",
         tree_size, committers, seconds, runs, pg_info != nullptr ? "measured" : "skipped");
  for (int r = 0; r < runs; r++) {
    // Each run alternates the order of the contenders within a step.
    const bool flip = r % 2 != 0;
    add(f_alloc, sync_write_us(server.folder(), true));
    add(f_append, sync_write_us(server.folder(), false));
    add(f_tcp, tcp_round_trip_us());

    // The arguments -1 and 0 mean no common start and latency mode. Library and raw commits each
    // run alone in a child process, so nothing else commits at the same time.
    auto tarvo_latency = [&] {
      add(f_lib_commit, first(in_processes(1, [&](int, int) {
            return library_commits(tcp_config, 0, -1, 0);
          })));
      add(f_raw_commit, first(in_processes(1, [&](int, int) {
            return raw_commits(tcp_address, raw, 0, -1, 0);
          })));
    };
    auto peer_latency = [&] {
      if (pg_info != nullptr) add(f_pg_commit, pg_updates(pg_info, 0, nullptr, 0).a);
      add(f_lite_commit, lite_updates(lite_path, 0, nullptr, 0).a);
    };
    if (flip) {
      peer_latency();
      tarvo_latency();
    } else {
      tarvo_latency();
      peer_latency();
    }

    auto tarvo_rates = [&] {
      add(f_lib_1, total_rate(in_processes(1, [&](int i, int go) {
            return library_commits(tcp_config, i, go, seconds);
          })));
      // Both readings are taken around the 32 library committers alone. The single committer has
      // finished before, and the raw committers must not start until the second readings are done.
      const double writes_before = log_writes(server);
      const double cpu_before = server_cpu_seconds();
      const std::vector<report> lib_32 = in_processes(committers, [&](int i, int go) {
        return library_commits(tcp_config, i, go, seconds);
      });
      add(f_lib_32, total_rate(lib_32));
      const double cpu = server_cpu_seconds() - cpu_before;
      const double writes = log_writes(server) - writes_before;
      // The warm-up commits, 20 * 32 = 640, are added because the server's totals include them
      // although the clients do not report them. With 9360 reported commits the sum is 10,000, and
      // 2500 log writes would then give 4 commits per write.
      const double lib_32_commits = total_count(lib_32) + warmup_commits * committers;
      // Left out of this run when the first reading failed or the difference is not positive. Half
      // a second of processor time over 10,000 commits gives 50 microseconds each.
      if (cpu_before >= 0 && cpu > 0) f_cpu_32.values.push_back(cpu * 1e6 / lib_32_commits);
      if (writes_before >= 0 && writes > 0) {
        f_per_write.values.push_back(lib_32_commits / writes);
      }
      add(f_raw_32, total_rate(in_processes(committers, [&](int i, int go) {
            return raw_commits(tcp_address, raw, i, go, seconds);
          })));
    };
    auto peer_rates = [&] {
      if (pg_info != nullptr) {
        add(f_pg_32, threads_rate(committers, [&](int i, const std::atomic<bool>* go) {
              return pg_updates(pg_info, i, go, seconds);
            }));
      }
      add_lite(f_lite_32, threads_rate(committers, [&](int i, const std::atomic<bool>* go) {
                 return lite_updates(lite_path, i, go, seconds);
               }));
    };
    if (flip) {
      peer_rates();
      tarvo_rates();
    } else {
      tarvo_rates();
      peer_rates();
    }

    // In this mode the walk and load figures stay empty, so the code after the loop must return
    // before it asks for their medians.
    if (!walks) {
      printf("run %d: commit lib %.0f us, raw %.0f us; 1 lib %.0f/s, 32 lib %.0f/s (%.1f per "
             "log write, server CPU %.1f us each), raw %.0f/s\n",
             r + 1, f_lib_commit.values.back(), f_raw_commit.values.back(),
             f_lib_1.values.back(), f_lib_32.values.back(),
             f_per_write.values.empty() ? 0.0 : f_per_write.values.back(),
             f_cpu_32.values.empty() ? 0.0 : f_cpu_32.values.back(),
             f_raw_32.values.back());
      fflush(stdout);
      continue;
    }
    auto tarvo_walks = [&] {
      const prefetch_mode modes[] = {prefetch_mode::library_default, prefetch_mode::on,
                                     prefetch_mode::off};
      figure* figs[] = {&f_cold_default, &f_cold_on, &f_cold_off};
      for (int m = 0; m < 3; m++) {
        // Each mode gets a new process and with it an empty client cache, without which the second
        // and third walk would not be cold.
        const report w = in_processes(1, [&](int, int) {
          return library_walks(tcp_config, modes[m]);
        })[0];
        // Turns microseconds per walk into objects per second: 10,000 objects in 50,000
        // microseconds are 200,000 per second. A failed walk becomes -1 and stops the benchmark in
        // add.
        add(*figs[m], w.ok != 0 ? tree_size * 1e6 / w.a : -1);
        // The hot figure comes from the default mode only, so it too has one value per run.
        if (m == 0) add(f_warm, w.ok != 0 ? tree_size * 1e6 / w.b : -1);
      }
    };
    auto peer_walks = [&] {
      if (pg_info != nullptr) {
        const report w = pg_walk(pg_info);
        add(f_pg_walk, w.ok != 0 ? tree_size * 1e6 / w.a : -1);
      }
      const report w = lite_walk(lite_path);
      add(f_lite_walk, w.ok != 0 ? tree_size * 1e6 / w.a : -1);
    };
    if (flip) {
      peer_walks();
      tarvo_walks();
    } else {
      tarvo_walks();
      peer_walks();
    }
    add(f_plain, tree_size * 1e6 / plain_walk_us(plain));

    // Four loads of the same object: library and raw protocol, each over TCP and over the
    // same-host channel, so that either factor can be compared with the other held fixed.
    add(f_lib_rt_tcp, first(in_processes(1, [&](int, int) { return library_loads(tcp_config); })));
    add(f_raw_rt_tcp, raw_loads(tcp_address, sck_global));
    add(f_lib_rt_local,
        first(in_processes(1, [&](int, int) { return library_loads(local_config); })));
    add(f_raw_rt_local, raw_loads(server.address(), sck_local));
    printf("run %d: commit lib %.0f us, raw %.0f us, pg %.0f us, sqlite %.0f us; 32 lib %.0f/s, "
           "pg %.0f/s; cold default %.0f obj/s, pg walk %.0f rows/s\n",
           r + 1, f_lib_commit.values.back(), f_raw_commit.values.back(),
           f_pg_commit.values.empty() ? 0 : f_pg_commit.values.back(),
           f_lite_commit.values.back(), f_lib_32.values.back(),
           f_pg_32.values.empty() ? 0 : f_pg_32.values.back(), f_cold_default.values.back(),
           f_pg_walk.values.empty() ? 0 : f_pg_walk.values.back());
    fflush(stdout);
  }

  printf("\nmedians of %d runs\n", runs);
  const figure* all[] = {&f_alloc, &f_append, &f_tcp, &f_lib_commit, &f_raw_commit,
                         &f_pg_commit, &f_lite_commit, &f_lib_1, &f_lib_32, &f_per_write, &f_cpu_32, &f_raw_32,
                         &f_pg_32, &f_lite_32, &f_cold_default, &f_cold_on, &f_cold_off,
                         &f_pg_walk, &f_lite_walk, &f_warm, &f_plain, &f_lib_rt_tcp,
                         &f_raw_rt_tcp, &f_lib_rt_local, &f_raw_rt_local};
  for (const figure* f : all) {
    // The test guards med() as well, since a skipped step has no values to take a median of.
    if (!f->values.empty()) printf("  %-52s %12.2f %s\n", f->name, f->med(), f->unit);
  }

  printf("\ntargets (ratio, bound)\n");
  // The least a durable commit over the network can take is one synced write plus one round trip.
  // With 50 and 20 microseconds the floor is 70, and a commit of 77 gives 1.10, within the bound
  // of 1.15.
  const double floor_us = f_alloc.med() + f_tcp.med();
  verdict("library commit / (allocated write + fdatasync + TCP round trip)",
          f_lib_commit.med() / floor_us, 1.15, true);
  if (pg_info != nullptr) {
    verdict("library commit / PostgreSQL 1-row UPDATE", f_lib_commit.med() / f_pg_commit.med(),
            1.0, true);
  }
  // SQLite runs inside the calling process and has no network step, so it is set against the write
  // alone.
  printf("  (raw protocol commit / floor: %.3f; SQLite UPDATE / floor without TCP: %.3f)\n",
         f_raw_commit.med() / floor_us, f_lite_commit.med() / f_alloc.med());
  if (!walks) {
    verdict("library 32 committers / 1 committer", f_lib_32.med() / f_lib_1.med(), 12, false);
    if (pg_info != nullptr) {
      verdict("library 32 committers / PostgreSQL 32 connections",
              f_lib_32.med() / f_pg_32.med(), 1.0, false);
    }
    return server.stop() ? 0 : 1;
  }
  verdict("library load round trip / raw, TCP", f_lib_rt_tcp.med() / f_raw_rt_tcp.med(), 1.2,
          true);
  // The only verdict on an absolute time: the bound is 3 microseconds and not a ratio.
  verdict("library load round trip, same-host (us)", f_lib_rt_local.med(), 3.0, true);
  verdict("library load round trip, same-host / TCP", f_lib_rt_local.med() / f_lib_rt_tcp.med(),
          0.1, true);
  verdict("library 32 committers / 1 committer", f_lib_32.med() / f_lib_1.med(), 12, false);
  if (pg_info != nullptr) {
    verdict("library 32 committers / PostgreSQL 32 connections", f_lib_32.med() / f_pg_32.med(),
            1.0, false);
    verdict("cold walk, library defaults / PostgreSQL point SELECTs",
            f_cold_default.med() / f_pg_walk.med(), 4.0, false);
  }
  printf("  (cold walk, library defaults / SQLite point SELECTs in-process: %.3f)\n",
         f_cold_default.med() / f_lite_walk.med());
  // Both figures are rates, so the plain one is divided by the cached one to get the slowdown: 100
  // million against 10 million objects per second is 10 times.
  verdict("plain C++ walk / hot walk from the cache (times slower)", f_plain.med() / f_warm.med(),
          20.0, true);
  // The exit status tells only whether the server stopped properly. A target that was not met
  // still ends with 0.
  return server.stop() ? 0 : 1;
}
