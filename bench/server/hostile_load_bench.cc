// Commit throughput of 1 and 32 clients against a real tarvod, alone and beside 500 idle
// connections and one client that never reads (it holds copies of the committed objects, so
// their invalidations queue up for it, and its channel is full of replies it asked for). Both runs
// use the same server; the figures are commits per second and their ratio.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "bench_tarvod.h"
#include "protocol/transaction_body.h"

namespace tarvo::bench {
namespace {

using clock_type = std::chrono::steady_clock;
constexpr auto run_time = std::chrono::milliseconds(2000);
constexpr int max_clients = 32;

struct committer {
  std::unique_ptr<raw_connection> c;
  uint32_t opid = 0;
};

std::vector<uint8_t> record_body(uint32_t opid, uint16_t cpid, uint8_t fill) {
  std::vector<uint8_t> body;
  object_record_header h;
  h.flags = trf_modified;
  h.opid = opid;
  h.cpid = cpid;
  h.size = 64;
  std::vector<uint8_t> data(64, fill);
  append_object_record(body, h, data.data());
  return body;
}

// Commits per second of the first `n` committers, each changing its own object.
double throughput(std::vector<committer>& all, int n, uint16_t cpid) {
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> commits{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < n; i++) {
    threads.emplace_back([&, i] {
      uint64_t mine = 0;
      for (uint8_t k = 0; !stop.load(std::memory_order_relaxed); k++) {
        if (all[size_t(i)].c->commit(record_body(all[size_t(i)].opid, cpid, k)) != 1) break;
        mine++;
      }
      commits += mine;
    });
  }
  const auto start = clock_type::now();
  std::this_thread::sleep_for(run_time);
  stop = true;
  for (auto& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(clock_type::now() - start).count();
  return double(commits.load()) / seconds;
}

int run() {
  bench_server server("memmgr.init_map_file_size = 1024\nmemmgr.init_index_file_size = 1024\n"
                      "transmgr.sync_log_writes = 0\n");
  if (!server.up()) return 1;
  std::vector<committer> all(max_clients);
  uint16_t cpid = 0;
  for (int i = 0; i < max_clients; i++) {
    all[size_t(i)].c = std::make_unique<raw_connection>(server.address(), sck_global,
                                                        "c" + std::to_string(i) + ":x");
    if (!all[size_t(i)].c->ok()) return 1;
    if (i == 0) cpid = all[0].c->put_class(node_class("Counter", 0));
    all[size_t(i)].opid = all[size_t(i)].c->alloc(cpid, 64);
    if (all[size_t(i)].c->commit(record_body(all[size_t(i)].opid, cpid, 0)) != 1) return 1;
  }

  const double alone1 = throughput(all, 1, cpid);
  const double alone32 = throughput(all, max_clients, cpid);

  // The attackers: idle sessions, and one that loads every object and then never reads.
  std::vector<std::unique_ptr<raw_connection>> idle;
  for (int i = 0; i < 500; i++) {
    idle.push_back(std::make_unique<raw_connection>(server.address(), sck_global,
                                                    "idle" + std::to_string(i) + ":x"));
    if (!idle.back()->ok()) {
      fprintf(stderr, "idle connection %d failed\n", i);
      return 1;
    }
  }
  const double idle32 = throughput(all, max_clients, cpid);
  raw_connection silent(server.address(), sck_global, "silent:x");
  dbs_request reply;
  for (const committer& c : all) {
    if (!silent.load(c.opid, 0, reply)) return 1;
  }
  // Then it asks for far more than its connection holds and reads none of it.
  const uint32_t big = all[0].c->alloc(cpid, 1 << 20);
  {
    std::vector<uint8_t> body;
    object_record_header h;
    h.flags = trf_modified;
    h.opid = big;
    h.cpid = cpid;
    h.size = 1 << 20;
    std::vector<uint8_t> data(h.size, 1);
    append_object_record(body, h, data.data());
    if (all[0].c->commit(body) != 1) return 1;
  }
  dbs_request load;
  load.cmd = cmd_load;
  load.arg4 = big;
  for (int i = 0; i < 64; i++) (void)silent.send(load);

  const double hostile1 = throughput(all, 1, cpid);
  const double hostile32 = throughput(all, max_clients, cpid);

  printf("commits/s, 1 client:   alone %.0f, beside 500 idle + 1 silent %.0f, ratio %.2f\n",
         alone1, hostile1, hostile1 / alone1);
  printf("commits/s, 32 clients: alone %.0f, beside 500 idle + 1 silent %.0f, ratio %.2f\n",
         alone32, hostile32, hostile32 / alone32);
  printf("commits/s, 32 clients beside the 500 idle alone: %.0f, ratio %.2f\n", idle32,
         idle32 / alone32);
  idle.clear();
  return server.stop() ? 0 : 1;
}

}  // namespace
}  // namespace tarvo::bench

int main() { return tarvo::bench::run(); }
