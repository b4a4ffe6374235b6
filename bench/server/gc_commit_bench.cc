// Commit latency of eight client processes on one tarvod while collections run back to back
// (startgc every 10 ms) against the same clients without collections, measured in the same
// run. The storage also holds a graph of 20000 linked objects for every collection to mark.
// Each client adds 1 to its own tally per commit. Prints commits per second, the median and
// 99th percentile commit latency of both cases and their ratios; several runs, medians.
// Usage: gc_commit_bench [seconds per measurement] [runs]
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench_processes.h"
#include "bench_tarvod.h"
#include "integration/tarvod_cluster.h"
#include "tarvo/tarvo.h"

namespace tarvo::bench {

// Also sizes the slots array in gc_root, so there is one tally for each worker index.
constexpr int n_clients = 8;
constexpr int n_chains = 8;
// 8 chains of 2500 make the 20000 linked objects.
constexpr int chain_length = 2500;

// Each worker writes only the tally in its own slot, so no two clients change the same object.
class tally : public typed::persistent<tally> {
 public:
  std::int64_t value = 0;
  void add(std::int64_t d) { value += d; }
};

class link_node : public typed::persistent<link_node> {
 public:
  std::int64_t value = 0;
  typed::ref<link_node> next;
  void set(std::int64_t v, typed::ref<link_node> n) {
    value = v;
    next = n;
  }
};

// Everything the benchmark stores hangs from this root: the tallies that the workers update and
// the chains that give a collection something to mark.
class gc_root : public typed::persistent<gc_root, storage_root> {
 public:
  typed::ref<tally> slots[n_clients];
  typed::ref<link_node> chains[n_chains];
  typed::ref<tally> slot(int i) const { return slots[i]; }
  void set_slot(int i, typed::ref<tally> t) { slots[i] = t; }
  void set_chain(int i, typed::ref<link_node> c) { chains[i] = c; }
};

TARVO_CLASS(tally, tarvo::mop::optimistic, value)
TARVO_CLASS(link_node, tarvo::mop::optimistic, value, next)
TARVO_CLASS(gc_root, tarvo::mop::optimistic, slots, chains)

}  // namespace tarvo::bench

using namespace tarvo;
using namespace tarvo::bench;

namespace {


// Commits of client `index` for `seconds`; every commit's latency (in microseconds) goes to
// `latency_file`.
worker_report commit_worker(const std::string& config, int n, double seconds, int index, int go,
                            const std::string& latency_file) {
  // ok stays 0 until the latencies are written, so an early return counts as a failed worker.
  worker_report r;
  database db;
  if (!db.open(config.c_str())) return r;
  set_abort_handler(nullptr);
  std::vector<typed::ref<tally>> mine;
  // One tally from each storage, so a single transaction spans all n of them.
  for (int sid = 0; sid < n; sid++) mine.push_back(typed::root<gc_root>(db, sid_t(sid))->slot(index));
  for (auto& t : mine) (void)t->value;  // in the cache before the clock starts
  std::vector<double> latencies;
  // Room for 65536 commits, so the vector does not have to grow inside the timed loop before that.
  latencies.reserve(1 << 16);
  wait_for_start(go);
  const auto start = clock_type::now();
  // The limit is checked only between transactions, so the last one may overrun it; elapsed_us
  // records the real time.
  while (micros_since(start) < seconds * 1e6) {
    // Taken before the transaction opens, so the latency includes the writes as well as the
    // commit.
    const auto begin = clock_type::now();
    typed::transaction t;
    for (auto& x : mine) x.write()->add(1);
    if (t.commit()) {
      r.committed++;
      latencies.push_back(micros_since(begin));
    } else {
      // A refused commit leaves no latency and is not repeated; the lost time shows up in the
      // rate.
      r.refused++;
    }
  }
  r.elapsed_us = micros_since(start);
  // The references are let go while the database is still open.
  mine.clear();
  db.close();
  // The latencies travel by file because a worker_report is copied through the pipe as plain bytes
  // and cannot carry a vector. Opening the file truncates what an earlier measurement left under
  // the same name.
  std::ofstream out(latency_file, std::ios::binary);
  out.write(reinterpret_cast<const char*>(latencies.data()), std::streamsize(latencies.size() * sizeof(double)));
  r.ok = out.good() ? 1 : 0;
  return r;
}

// Opening at the end makes tellg the file size. A file that cannot be opened gives -1 and so an
// empty vector.
std::vector<double> read_latencies(const std::string& file) {
  std::ifstream in(file, std::ios::binary | std::ios::ate);
  const std::streamsize size = in.tellg();
  std::vector<double> v(size > 0 ? size_t(size) / sizeof(double) : 0);
  in.seekg(0);
  in.read(reinterpret_cast<char*>(v.data()), std::streamsize(v.size() * sizeof(double)));
  return v;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  // Takes the element at index p * size, rounded down: 150 values at 0.99 give index 148. The min
  // keeps p = 1 inside the vector. Unlike median(), an even count is not averaged.
  return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

// -1 marks a figure that was not obtained.
struct figures {
  double rate = -1;  // commits per second
  double p50 = -1;   // microseconds
  double p99 = -1;
  std::int64_t refused = 0;
};

// `clients` processes committing to storages 0 to n-1 for `seconds`.
figures measure(const std::string& config, const std::string& folder, int n, int clients, double seconds) {
  figures f;
  // in_processes returns only after it has waited for every worker, so the latency files are
  // complete when read below, and reports[i] belongs to the worker that wrote latency<i>.
  std::vector<worker_report> reports = in_processes(clients, [&](int index, int go) {
    return commit_worker(config, n, seconds, index, go, folder + "/latency" + std::to_string(index));
  });
  std::int64_t committed = 0;
  double longest = 0;
  std::vector<double> all;
  for (int i = 0; i < clients; i++) {
    const worker_report& r = reports[size_t(i)];
    // One failed client voids the measurement: rate, p50 and p99 stay at -1.
    if (r.ok == 0) return f;
    committed += r.committed;
    f.refused += r.refused;
    longest = std::max(longest, r.elapsed_us);
    const std::vector<double> l = read_latencies(folder + "/latency" + std::to_string(i));
    // Percentiles are taken over the commits of all clients together, not averaged from one client
    // to the next.
    all.insert(all.end(), l.begin(), l.end());
  }
  // Divides by the slowest client's time: 4000 commits with a longest time of 2000000 us give 2000
  // per second.
  f.rate = longest > 0 ? double(committed) * 1e6 / longest : -1;
  f.p50 = percentile(all, 0.5);
  f.p99 = percentile(all, 0.99);
  return f;
}

// Fills the storage from a forked child, so the parent, which later forks the workers, never opens
// the database itself. The single worker ignores the start pipe, having nobody to start with.
bool make_storage(const std::string& config) {
  std::vector<worker_report> made = in_processes(1, [&](int, int) {
    worker_report r;
    database db;
    if (!db.open(config.c_str())) return r;
    r.ok = 1;
    {
      // commit_worker dereferences its slot without a check, so every slot must be filled before
      // the first measurement.
      typed::transaction t;
      auto root = typed::root<gc_root>(db, 0);
      for (int i = 0; i < n_clients; i++) root.write()->set_slot(i, typed::make<tally>());
      r.ok = t.commit() ? 1 : 0;
    }
    // One transaction per chain; the first refused commit ends the loop.
    for (int c = 0; c < n_chains && r.ok != 0; c++) {
      typed::transaction t;
      typed::ref<link_node> head;
      for (int i = 0; i < chain_length; i++) {
        auto n = typed::make<link_node>();
        // The chain grows at its head: node i points to node i - 1, the head ends with value 2499
        // and node 0 has no successor.
        n.write()->set(i, head);
        head = n;
      }
      // Hooked to the root in the same transaction, so the chain is reachable from the moment it
      // is committed.
      typed::root<gc_root>(db, 0).write()->set_chain(c, head);
      r.ok = t.commit() ? 1 : 0;
    }
    db.close();
    return r;
  });
  return made[0].ok != 0;
}

// Reads the server's own count of finished collections: -1 when no answer came, 0 when the answer
// has no such line. Only output after `from` is searched, so an older answer is not read again.
long completed(tarvo::testing::tarvod_cluster& c) {
  const size_t from = c.output(0).size();
  if (!c.ask(0, "show memory", "Page pool access:")) return -1;
  const std::string out = c.output(0).substr(from);
  const size_t at = out.find("Number of completed GC: ");
  // 24 is the length of the label searched for above; the two must change together.
  return at == std::string::npos ? 0 : std::atol(out.c_str() + at + 24);
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? atof(argv[1]) : 2;
  const int runs = argc > 2 ? atoi(argv[2]) : 3;
  if (seconds <= 0 || seconds > 60 || runs <= 0 || runs > 50) {
    fprintf(stderr, "usage: %s [seconds per measurement] [runs]\n", argv[0]);
    return 2;
  }
  tarvo::testing::tarvod_cluster cluster(1, "memmgr.gc_init_allocated = 0\n");
  if (!cluster.start_all()) {
    fprintf(stderr, "the server did not start\n%s", cluster.output(0).c_str());
    return 1;
  }
  if (!make_storage(cluster.config_file())) {
    fprintf(stderr, "the storage could not be filled\n");
    return 1;
  }
  tarvo::testutil::temp_dir scratch("gc_commit_bench");
  std::vector<figures> quiet, busy;
  long collections = 0;
  for (int run = 0; run < runs; run++) {
    // Alternating the order keeps a drift of the machine out of the ratio.
    if (run % 2 == 0) quiet.push_back(measure(cluster.config_file(), scratch.path(), 1, n_clients, seconds));
    // Read before the trigger starts and again after it is joined, so this thread and the trigger
    // never use the console at once.
    const long before = completed(cluster);
    std::atomic<bool> stop{false};
    std::thread trigger([&] {
      while (!stop) {
        // Sent every 10 ms whether or not the previous collection has ended, so the number of
        // requests says nothing about how many completed.
        cluster.process(0).send("startgc\n");
        tarvo::sleep_ms(10);
      }
    });
    busy.push_back(measure(cluster.config_file(), scratch.path(), 1, n_clients, seconds));
    stop = true;
    trigger.join();
    collections += completed(cluster) - before;
    // Three runs go quiet, busy, busy, quiet, quiet, busy. The trigger has been joined, so no new
    // startgc is sent during this measurement.
    if (run % 2 == 1) quiet.push_back(measure(cluster.config_file(), scratch.path(), 1, n_clients, seconds));
  }
  // Each figure gets its own median, so the rate, p50 and p99 printed on one line may come from
  // different runs.
  auto med = [](const std::vector<figures>& v, double figures::*field) {
    std::vector<double> x;
    for (const figures& f : v) x.push_back(f.*field);
    return median(x);
  };
  const double qr = med(quiet, &figures::rate), q50 = med(quiet, &figures::p50), q99 = med(quiet, &figures::p99);
  const double br = med(busy, &figures::rate), b50 = med(busy, &figures::p50), b99 = med(busy, &figures::p99);
  printf("gc_commit_bench: %d runs of %.1f s, medians; one tarvod, %d client processes, %d linked objects\n",
         runs, seconds, n_clients, n_chains * chain_length);
  printf("%-22s %12s %10s %10s\n", "", "commits/s", "p50 us", "p99 us");
  printf("%-22s %12.0f %10.0f %10.0f\n", "no collection (base)", qr, q50, q99);
  printf("%-22s %12.0f %10.0f %10.0f\n", "collections running", br, b50, b99);
  // Ratios of the medians, busy over quiet: a rate of 1500 against 2000 prints 0.75. Below 1 is
  // worse for the rate, above 1 is worse for the latencies.
  printf("%-22s %12.2f %10.2f %10.2f\n", "ratio", br / qr, b50 / q50, b99 / q99);
  printf("collections completed while measuring: %ld\n", collections);
  // Only reported: the figures are already printed, so the exit status stays 0.
  if (!cluster.shut_down(0)) fprintf(stderr, "the server did not shut down\n");
  return 0;
}
