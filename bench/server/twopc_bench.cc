// Commits across storages against commits to one storage, measured in the same run: a
// database of three tarvod processes on this host (TCP on loopback, every log write durable,
// the servers' default). Each client process adds 1 to its own counter on each of the storages
// 0 to n-1 in one transaction per commit, with n = 1 (the baseline: a local commit), 2 and 3,
// and 1 and 16 client processes at once. Prints commits per second and the median and 99th
// percentile commit latency of each case, and their ratios to the single-storage case with
// as many clients. Several runs, medians.
// Usage: twopc_bench [seconds per measurement] [runs]
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "bench_processes.h"
#include "bench_tarvod.h"
#include "integration/tarvod_cluster.h"
#include "tarvo/tarvo.h"

namespace tarvo::bench {

constexpr int max_clients = 16;
constexpr int n_storages = 3;

class tally : public typed::persistent<tally> {
 public:
  std::int64_t value = 0;
  void add(std::int64_t d) { value += d; }
};

// Every storage's root: one tally per client process, so that clients never conflict.
class tally_root : public typed::persistent<tally_root, storage_root> {
 public:
  typed::ref<tally> slots[max_clients];
  typed::ref<tally> slot(int i) const { return slots[i]; }
  void set_slot(int i, typed::ref<tally> t) { slots[i] = t; }
};

TARVO_CLASS(tally, tarvo::mop::optimistic, value)
TARVO_CLASS(tally_root, tarvo::mop::optimistic, slots)

}  // namespace tarvo::bench

using namespace tarvo;
using namespace tarvo::bench;

namespace {


// Commits of client `index` to storages 0 to n-1 for `seconds`; every commit's latency (in
// microseconds) goes to `latency_file`.
worker_report commit_worker(const std::string& config, int n, double seconds, int index, int go,
                            const std::string& latency_file) {
  worker_report r;
  database db;
  if (!db.open(config.c_str())) return r;
  set_abort_handler(nullptr);
  std::vector<typed::ref<tally>> mine;
  for (int sid = 0; sid < n; sid++) mine.push_back(typed::root<tally_root>(db, sid_t(sid))->slot(index));
  for (auto& t : mine) (void)t->value;  // in the cache before the clock starts
  std::vector<double> latencies;
  latencies.reserve(1 << 16);
  wait_for_start(go);
  const auto start = clock_type::now();
  while (micros_since(start) < seconds * 1e6) {
    const auto begin = clock_type::now();
    typed::transaction t;
    for (auto& x : mine) x.write()->add(1);
    if (t.commit()) {
      r.committed++;
      latencies.push_back(micros_since(begin));
    } else {
      r.refused++;
    }
  }
  r.elapsed_us = micros_since(start);
  mine.clear();
  db.close();
  std::ofstream out(latency_file, std::ios::binary);
  out.write(reinterpret_cast<const char*>(latencies.data()), std::streamsize(latencies.size() * sizeof(double)));
  r.ok = out.good() ? 1 : 0;
  return r;
}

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
  return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

struct figures {
  double rate = -1;  // commits per second
  double p50 = -1;   // microseconds
  double p99 = -1;
  std::int64_t refused = 0;
};

// `clients` processes committing to storages 0 to n-1 for `seconds`.
figures measure(const std::string& config, const std::string& folder, int n, int clients, double seconds) {
  figures f;
  std::vector<worker_report> reports = in_processes(clients, [&](int index, int go) {
    return commit_worker(config, n, seconds, index, go, folder + "/latency" + std::to_string(index));
  });
  std::int64_t committed = 0;
  double longest = 0;
  std::vector<double> all;
  for (int i = 0; i < clients; i++) {
    const worker_report& r = reports[size_t(i)];
    if (r.ok == 0) return f;
    committed += r.committed;
    f.refused += r.refused;
    longest = std::max(longest, r.elapsed_us);
    const std::vector<double> l = read_latencies(folder + "/latency" + std::to_string(i));
    all.insert(all.end(), l.begin(), l.end());
  }
  f.rate = longest > 0 ? double(committed) * 1e6 / longest : -1;
  f.p50 = percentile(all, 0.5);
  f.p99 = percentile(all, 0.99);
  return f;
}

// Every storage's root with a tally per client, one local commit each.
bool make_tallies(const std::string& config) {
  std::vector<worker_report> made = in_processes(1, [&](int, int) {
    worker_report r;
    database db;
    if (!db.open(config.c_str())) return r;
    r.ok = 1;
    for (int sid = 0; sid < n_storages && r.ok != 0; sid++) {
      typed::transaction t;
      auto root = typed::root<tally_root>(db, sid_t(sid));
      for (int i = 0; i < max_clients; i++) root.write()->set_slot(i, typed::make<tally>());
      r.ok = t.commit() ? 1 : 0;
    }
    db.close();
    return r;
  });
  return made[0].ok != 0;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? atof(argv[1]) : 1.5;
  const int runs = argc > 2 ? atoi(argv[2]) : 3;
  if (seconds <= 0 || seconds > 60 || runs <= 0 || runs > 50) {
    fprintf(stderr, "usage: %s [seconds per measurement] [runs]\n", argv[0]);
    return 2;
  }
  tarvo::testing::tarvod_cluster cluster(n_storages);
  if (!cluster.start_all()) {
    fprintf(stderr, "the database did not start\n%s%s%s", cluster.output(0).c_str(), cluster.output(1).c_str(),
            cluster.output(2).c_str());
    return 1;
  }
  for (int i = 1; i < n_storages; i++) {
    if (!cluster.saw(0, "Establish connection with server " + std::to_string(i))) return 1;
  }
  if (!make_tallies(cluster.config_file())) {
    fprintf(stderr, "the tallies could not be made\n");
    return 1;
  }
  tarvo::testutil::temp_dir scratch("twopc_bench");

  const int client_counts[] = {1, max_clients};
  // figures[clients][storages - 1] of every run
  std::vector<figures> all[2][n_storages];
  for (int run = 0; run < runs; run++) {
    for (int c = 0; c < 2; c++) {
      for (int n = 1; n <= n_storages; n++) {
        all[c][n - 1].push_back(measure(cluster.config_file(), scratch.path(), n, client_counts[c], seconds));
      }
    }
  }
  auto med = [](const std::vector<figures>& v, double figures::*field) {
    std::vector<double> x;
    for (const figures& f : v) x.push_back(f.*field);
    return median(x);
  };
  printf("twopc_bench: %d runs of %.1f s, medians; three tarvod processes on loopback, durable log writes\n",
         runs, seconds);
  printf("%-8s %-9s %12s %10s %10s %9s %9s %9s %8s\n", "clients", "storages", "commits/s", "p50 us", "p99 us",
         "rate/1", "p50/1", "p99/1", "refused");
  for (int c = 0; c < 2; c++) {
    const double base_rate = med(all[c][0], &figures::rate);
    const double base_p50 = med(all[c][0], &figures::p50);
    const double base_p99 = med(all[c][0], &figures::p99);
    for (int n = 1; n <= n_storages; n++) {
      const std::vector<figures>& v = all[c][n - 1];
      std::int64_t refused = 0;
      for (const figures& f : v) refused += f.refused;
      const double rate = med(v, &figures::rate), p50 = med(v, &figures::p50), p99 = med(v, &figures::p99);
      printf("%-8d %-9s %12.0f %10.0f %10.0f %9.2f %9.2f %9.2f %8lld\n", client_counts[c],
             n == 1 ? "1 (base)" : std::to_string(n).c_str(), rate, p50, p99, rate / base_rate, p50 / base_p50,
             p99 / base_p99, (long long)refused);
    }
  }
  for (int i = n_storages - 1; i >= 0; i--) {
    if (!cluster.shut_down(i)) fprintf(stderr, "server %d did not shut down\n", i);
  }
  return 0;
}
