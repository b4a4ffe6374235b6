// Commit latency and throughput of a primary with a standby against the same server alone,
// measured in the same run: 1 and 16 clients, each rewriting its own 64-byte object over
// loopback TCP, with the log written synchronously on both nodes. Figures are medians of
// several runs; the ratio is "with standby" over "alone".
// Usage: standby_bench [seconds per run] [runs]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_tarvod.h"
#include "protocol/byte_order.h"
#include "protocol/object_record.h"
#include "protocol/transaction_body.h"
#include "testutil/tarvod_process.h"
#include "testutil/temp_dir.h"

using namespace tarvo;
using namespace tarvo::bench;

namespace {

using clock_type = std::chrono::steady_clock;
constexpr uint32_t object_size = 64;
constexpr int start_timeout_ms = 30000;

// Settings shared by every node; launch adds the replication line only where one is wanted.
const std::string small_files =
    "memmgr.init_map_file_size = 1024\n"
    "memmgr.init_index_file_size = 1024\n"
    "poolmgr.page_pool_size = 4096\n";

// One node: a tarvod in its own folder, configured with `replication_node` (may be empty).
struct node {
  // Declared before process, so it is destroyed after it and the folder outlives the tarvod that
  // runs in it.
  testutil::temp_dir dir{"tarvo_standby_bench"};
  // Chosen at construction, before any launch, so that a primary can be configured with the
  // address of a standby that is not running yet.
  uint16_t port = testing::free_port();
  std::unique_ptr<testing::tarvod_process> process;
  std::string address() const { return "127.0.0.1:" + std::to_string(port); }
  void launch(const std::string& replication_node) {
    // Both configuration files have to be in place before the process is created, as it is started
    // on them by the name db.
    testing::write_file(dir.path(), "db.cfg", "1\n0:" + address() + "\n");
    std::string srv = small_files;
    if (!replication_node.empty()) srv += "transmgr.replication_node = \"" + replication_node + "\"\n";
    testing::write_file(dir.path(), "db.srv", srv);
    process = std::make_unique<testing::tarvod_process>(dir.path(), std::vector<std::string>{"db"});
  }
  bool saw(const std::string& text) const {
    return process->wait_for(text, start_timeout_ms) != std::string::npos;
  }
  ~node() {
    // process is null for a node that was never launched, such as the standby of a server measured
    // alone. The kill comes first, so that the channel objects are removed once their user is
    // gone.
    if (process != nullptr && process->running()) process->kill_now();
    testing::remove_channel_objects(port);
  }
};

struct figures {
  double commits_per_second = 0;
  double p50_us = 0;
  double p99_us = 0;
};

// `clients` threads commit for `seconds` against `address`, each its own object.
bool measure(const std::string& address, uint16_t cpid, const std::vector<uint32_t>& opids,
             int clients, double seconds, figures& out) {
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  // One vector per client, so the threads record their samples without a lock; they are merged
  // only after all threads are joined.
  std::vector<std::vector<double>> times(static_cast<size_t>(clients));
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; i++) {
    threads.emplace_back([&, i] {
      raw_connection c(address, sck_global, "bench:");
      if (!c.ok()) {
        failures++;
        return;
      }
      std::vector<uint8_t> data(object_size, uint8_t(i));
      for (uint32_t n = 0; !stop; n++) {
        // A new counter value in the first four bytes makes every commit write different data.
        put_be32(data.data(), n);
        std::vector<uint8_t> body;
        object_record_header h;
        h.flags = trf_modified;
        h.opid = opids[size_t(i)];
        h.cpid = cpid;
        h.size = object_size;
        append_object_record(body, h, data.data());
        // The clock starts after the body is built, so a sample covers the commit alone.
        const auto before = clock_type::now();
        if (c.commit(body) != 1) {
          failures++;
          return;
        }
        times[size_t(i)].push_back(std::chrono::duration<double, std::micro>(clock_type::now() - before).count());
      }
      c.close();
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (std::thread& t : threads) t.join();
  std::vector<double> all;
  for (const auto& v : times) all.insert(all.end(), v.begin(), v.end());
  // One failed client voids the whole measurement, since the rate would be that of fewer clients.
  // The test for empty also protects the indexes and the size() - 1 below.
  if (failures != 0 || all.empty()) return false;
  std::sort(all.begin(), all.end());
  out.commits_per_second = double(all.size()) / seconds;
  out.p50_us = all[all.size() / 2];
  // For 200 samples this is index 198, for a single one index 0.
  out.p99_us = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  return true;
}

// A server alone, or a primary with its standby attached; the objects the clients rewrite.
struct setup {
  node primary, standby;
  uint16_t cpid = 0;
  std::vector<uint32_t> opids;

  bool start(bool with_standby, int n_objects) {
    // The primary is told of its standby from the start, although that node is launched only after
    // the objects are stored.
    primary.launch(with_standby ? standby.address() : "");
    if (!primary.saw("server is up...\n")) return false;
    raw_connection c(primary.address(), sck_global, "setup:");
    if (!c.ok()) return false;
    cpid = c.put_class(node_class("Counter", 0));
    // Stored once here: objects allocated and never committed go with the session.
    std::vector<uint8_t> body, data(object_size, 0);
    for (int i = 0; i < n_objects; i++) {
      opids.push_back(c.alloc(cpid, object_size));
      object_record_header h;
      h.flags = trf_modified;
      h.opid = opids.back();
      h.cpid = cpid;
      h.size = object_size;
      // All records go into one body, so a single commit stores every object or the start fails.
      append_object_record(body, h, data.data());
    }
    if (c.commit(body) != 1) return false;
    c.close();
    if (!with_standby) return cpid >= 2;
    // Remembers how much the primary had printed before the standby starts, so that the wait below
    // looks only at later output.
    const size_t from = primary.process->output().size();
    standby.launch(primary.address());
    return primary.process->wait_for("Standby node is attached", start_timeout_ms, from) != std::string::npos;
  }
};

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
  // At least one run, so that the medians have a value to work on.
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  constexpr int max_clients = 16;
  // Both setups stay up throughout, which lets their runs alternate; the node destructors stop the
  // processes on every return from main.
  setup alone, paired;
  if (!alone.start(false, max_clients) || !paired.start(true, max_clients)) {
    fprintf(stderr, "tarvod did not start:\n%s\n%s\n", alone.primary.process->output().c_str(),
            paired.primary.process->output().c_str());
    return 1;
  }
  printf("standby_bench: %.1f s per run, %d runs, synchronous log writes, loopback TCP\n", seconds, runs);
  printf("%-8s %-13s %12s %10s %10s\n", "clients", "server", "commits/s", "p50 us", "p99 us");
  for (int clients : {1, max_clients}) {
    // Index 0 is the server alone, index 1 the primary with its standby, in the order of names
    // below.
    std::vector<double> rate[2], p50[2], p99[2];
    for (int run = 0; run < runs; run++) {
      // Alternate, so that both see the same machine.
      for (int k = 0; k < 2; k++) {
        setup& s = k == 0 ? alone : paired;
        figures f;
        if (!measure(s.primary.address(), s.cpid, s.opids, clients, seconds, f)) {
          fprintf(stderr, "commits failed:\n%s\n", s.primary.process->output().c_str());
          return 1;
        }
        rate[k].push_back(f.commits_per_second);
        p50[k].push_back(f.p50_us);
        p99[k].push_back(f.p99_us);
      }
    }
    const char* names[2] = {"alone", "with standby"};
    for (int k = 0; k < 2; k++) {
      printf("%-8d %-13s %12.0f %10.1f %10.1f\n", clients, names[k], median(rate[k]), median(p50[k]),
             median(p99[k]));
    }
    // With 1000 commits/s alone and 800 with the standby the throughput ratio is 0.80; for
    // latency, 500 us against 650 us gives 1.30.
    printf("%-8d ratio with standby / alone: throughput %.2f, p50 latency %.2f\n", clients,
           median(rate[1]) / median(rate[0]), median(p50[1]) / median(p50[0]));
  }
  // Looked for at the end over the whole output, because commits may go on succeeding after the
  // standby is lost, and measure would not notice.
  if (paired.primary.process->output().find("Connection with standby node is broken") != std::string::npos) {
    fprintf(stderr, "the standby was dropped during the run: the figures are not of a pair\n");
    return 1;
  }
  return 0;
}
