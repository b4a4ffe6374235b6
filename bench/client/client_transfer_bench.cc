// Bank transfers through the client library against a real tarvod: each transaction moves
// an amount between two random accounts (two objects updated, optimistic metaobject, retried
// when the server refuses it), from 1, 8 and 32 client processes at once. Baseline measured
// in the same run: the raw commit rate of the server, the same number of processes sending
// two-object commits over the raw protocol. Every commit is durable (synchronous log
// writes, the server's default). Afterwards a fresh client checks that the total of all
// balances is unchanged. Several runs, medians, ratios.
// The client figure is also measured with every process on its own slice of the accounts,
// which shows what the sharing (refusals, invalidations, reloads) costs.
// Usage: client_transfer_bench [seconds per measurement] [runs] [accounts]
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "bench_processes.h"
#include "bench_tarvod.h"
#include "protocol/object_record.h"
#include "protocol/transaction_body.h"
#include "tarvo/tarvo.h"

namespace tarvo::bench {

class account : public typed::persistent<account> {
 public:
  std::int64_t balance = 0;
  std::int32_t number = 0;
  typed::ref<account> next;  // the bank's list of accounts

  std::int64_t get() const { return balance; }
  void add(std::int64_t amount) { balance += amount; }
  void open(std::int32_t n, std::int64_t initial, typed::ref<account> following) {
    number = n;
    balance = initial;
    next = following;
  }
};

class bank : public typed::persistent<bank, storage_root> {
 public:
  typed::ref<account> first;
  std::int32_t n_accounts = 0;

  void set(typed::ref<account> f, std::int32_t n) {
    first = f;
    n_accounts = n;
  }
};

TARVO_CLASS(account, tarvo::mop::optimistic, balance, number, next)
TARVO_CLASS(bank, tarvo::mop::optimistic, first, n_accounts)

}  // namespace tarvo::bench

using namespace tarvo;
using namespace tarvo::bench;

namespace {

constexpr std::int64_t initial_balance = 1000000;

// The transfer workers' report: the shared one's counts and what this benchmark adds.
struct transfer_report {
  int ok = 0;
  std::int64_t committed = 0;
  std::int64_t refused = 0;
  double elapsed_us = 0;
  std::uint64_t received = 0;  // bytes that came from the server during the transfers
  std::int64_t total = 0;      // the checker's sum of balances
};

typed::ref<account> account_ref(database& db, uint32_t opid) {
  tarvo::ref r;
  db.get_object(0, opid, r);
  return typed::ref<account>::from_handle(r.handle());
}

// Transfers through the client library until `seconds` have passed after the start, between
// all accounts, or with `slices` > 1 only between those of slice `index` % `slices` (with a
// slice per process, no other process touches them: no conflicts and no invalidations).
transfer_report library_worker(const std::string& config, const std::vector<uint32_t>& opids,
                             double seconds, int index, int go, int slices) {
  transfer_report r;
  database db;
  if (!db.open(config.c_str())) return r;
  set_abort_handler(nullptr);
  std::vector<typed::ref<account>> accounts;
  const size_t width = opids.size() / size_t(slices);
  const size_t first = slices > 1 ? size_t(index % slices) * width : 0;
  const size_t end = slices > 1 ? first + width : opids.size();
  if (end - first < 2) return r;
  for (size_t i = first; i < end; i++) accounts.push_back(account_ref(db, opids[i]));
  std::mt19937 rng(uint32_t(index) * 7919u + 17u);
  wait_for_start(go);
  const std::uint64_t received_before = db.total_bytes_received();
  const auto start = clock_type::now();
  while (micros_since(start) < seconds * 1e6) {
    const size_t a = rng() % accounts.size();
    size_t b = rng() % (accounts.size() - 1);
    if (b >= a) b++;
    const std::int64_t amount = 1 + std::int64_t(rng() % 100);
    for (;;) {
      typed::transaction t;
      accounts[a].write()->add(-amount);
      accounts[b].write()->add(amount);
      if (t.commit()) break;
      r.refused++;
    }
    r.committed++;
  }
  r.elapsed_us = micros_since(start);
  r.received = db.total_bytes_received() - received_before;
  accounts.clear();
  db.close();
  r.ok = 1;
  return r;
}

// Two-object commits of the raw accounts over the raw protocol.
transfer_report raw_worker(const std::string& address, uint16_t cpid,
                         const std::vector<uint32_t>& opids, double seconds, int index, int go) {
  transfer_report r;
  raw_connection c(address, sck_local, "raw-" + std::to_string(index) + ":");
  if (!c.ok()) return r;
  std::mt19937 rng(uint32_t(index) * 7919u + 17u);
  std::vector<uint8_t> body, data(12, 0);
  wait_for_start(go);
  const auto start = clock_type::now();
  while (micros_since(start) < seconds * 1e6) {
    const size_t a = rng() % opids.size();
    size_t b = rng() % (opids.size() - 1);
    if (b >= a) b++;
    body.clear();
    for (size_t k : {a, b}) {
      data[0] = uint8_t(rng());
      object_record_header rh;
      rh.flags = trf_modified;
      rh.opid = opids[k];
      rh.cpid = cpid;
      rh.size = uint32_t(data.size());
      append_object_record(body, rh, data.data());
    }
    const int status = c.commit(body);
    if (status < 0) return r;
    if (status == 1) r.committed++;
    else r.refused++;
  }
  r.elapsed_us = micros_since(start);
  c.close();
  r.ok = 1;
  return r;
}

// Transactions per second of a set of reports (-1 when a worker failed), the refusals and
// the bytes received per committed transaction.
double rate(const std::vector<transfer_report>& reports, std::int64_t& refused,
            double& received_per_commit) {
  std::int64_t committed = 0;
  std::uint64_t received = 0;
  double longest = 0;
  refused = 0;
  for (const transfer_report& r : reports) {
    if (r.ok == 0) return -1;
    committed += r.committed;
    refused += r.refused;
    received += r.received;
    longest = std::max(longest, r.elapsed_us);
  }
  received_per_commit = committed > 0 ? double(received) / double(committed) : 0;
  return longest > 0 ? double(committed) * 1e6 / longest : -1;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? atof(argv[1]) : 1.2;
  const int runs = argc > 2 ? atoi(argv[2]) : 3;
  const int n_accounts = argc > 3 ? atoi(argv[3]) : 1000;
  if (seconds <= 0 || seconds > 60 || runs <= 0 || n_accounts < 2 || n_accounts > 100000) {
    fprintf(stderr, "usage: %s [seconds per measurement] [runs] [accounts 2-100000]\n", argv[0]);
    return 2;
  }
  bench_server server("", "localhost");
  if (!server.up()) return 1;
  const std::string config = server.client_config("local.cfg", "localhost");

  // The accounts of the client library, made by one client process; their opids come back
  // through a file.
  const std::string opid_file = server.folder() + "/accounts.bin";
  std::vector<transfer_report> made = in_processes(1, [&](int, int) {
    transfer_report r;
    database db;
    if (!db.open(config.c_str())) return r;
    std::vector<typed::ref<account>> accounts;
    {
      typed::ref<bank> root = typed::root<bank>(db);
      typed::transaction t;
      typed::ref<account> following;
      for (int i = 0; i < n_accounts; i++) {
        accounts.push_back(typed::make<account>());
        accounts.back().write()->open(i, initial_balance, following);
        following = accounts.back();
      }
      root.write()->set(following, n_accounts);
      if (!t.commit()) return r;
    }
    FILE* f = fopen(opid_file.c_str(), "wb");
    if (f == nullptr) return r;
    for (const typed::ref<account>& a : accounts) {
      const uint32_t opid = a.opid();
      if (opid == 0) break;
      fwrite(&opid, sizeof opid, 1, f);
    }
    r.ok = fclose(f) == 0;
    accounts.clear();
    db.close();
    return r;
  });
  std::vector<uint32_t> opids(static_cast<size_t>(n_accounts));
  {
    FILE* f = fopen(opid_file.c_str(), "rb");
    const size_t got = f != nullptr ? fread(opids.data(), sizeof(uint32_t), opids.size(), f) : 0;
    if (f != nullptr) fclose(f);
    if (made[0].ok == 0 || got != opids.size()) {
      fprintf(stderr, "could not store the accounts\n%s\n", server.output().c_str());
      return 1;
    }
  }
  // The raw accounts: objects of their own class, written blindly by the raw workers.
  uint16_t raw_cpid = 0;
  std::vector<uint32_t> raw_opids;
  {
    raw_connection c(server.address(), sck_local, "raw-setup:");
    raw_cpid = c.ok() ? c.put_class(node_class("RawAccount", 0)) : 0;
    std::vector<uint8_t> body, data(12, 0);
    for (int i = 0; i < n_accounts && raw_cpid != 0; i++) {
      const uint32_t opid = c.alloc(raw_cpid, 12);
      if (opid == 0) break;
      raw_opids.push_back(opid);
      object_record_header rh;
      rh.flags = trf_modified;
      rh.opid = opid;
      rh.cpid = raw_cpid;
      rh.size = 12;
      append_object_record(body, rh, data.data());
    }
    if (raw_opids.size() != size_t(n_accounts) || c.commit(body) != 1) {
      fprintf(stderr, "could not store the raw accounts\n%s\n", server.output().c_str());
      return 1;
    }
    c.close();
  }

  printf("Transfers between %d accounts, %.1f s per measurement, same-host channel, durable "
         "commits\n",
         n_accounts, seconds);
  printf("(refused: client transactions the server refused and the client retried; bytes/tx:\n"
         " what a client received per committed transfer: replies, invalidations, reloads)\n");
  printf("(own slice: each client process transfers only between accounts no other touches)\n");
  printf("%-5s %-10s %16s %16s %10s %10s %18s\n", "run", "processes", "raw (commit/s)",
         "client (tx/s)", "refused", "bytes/tx", "own slice (tx/s)");
  const int counts[] = {1, 8, 32};
  std::vector<double> raw_rates[3], client_rates[3], slice_rates[3];
  for (int r = 0; r < runs; r++) {
    for (int ci = 0; ci < 3; ci++) {
      const int n = counts[ci];
      std::int64_t raw_refused = 0, refused = 0;
      double raw = -1, lib = -1, raw_bytes = 0, bytes = 0, slice = -1, slice_bytes = 0;
      std::int64_t slice_refused = 0;
      auto run_raw = [&] {
        raw = rate(in_processes(n, [&](int i, int go) {
                     return raw_worker(server.address(), raw_cpid, raw_opids, seconds, i, go);
                   }),
                   raw_refused, raw_bytes);
      };
      auto run_lib = [&] {
        lib = rate(in_processes(n, [&](int i, int go) {
                     return library_worker(config, opids, seconds, i, go, 1);
                   }),
                   refused, bytes);
      };
      auto run_slices = [&] {
        slice = rate(in_processes(n, [&](int i, int go) {
                       // Processes share slices only when there are too few accounts.
                       const int slices = std::min(n, int(opids.size() / 2));
                       return library_worker(config, opids, seconds, i, go, slices);
                     }),
                     slice_refused, slice_bytes);
      };
      if (r % 2 == 0) {
        run_raw();
        run_lib();
        run_slices();
      } else {
        run_slices();
        run_lib();
        run_raw();
      }
      if (raw < 0 || lib < 0 || slice < 0) {
        fprintf(stderr, "run %d with %d processes failed\n%s\n", r + 1, n,
                server.output().c_str());
        return 1;
      }
      raw_rates[ci].push_back(raw);
      client_rates[ci].push_back(lib);
      slice_rates[ci].push_back(slice);
      printf("%-5d %-10d %16.0f %16.0f %10lld %10.0f %18.0f\n", r + 1, n, raw, lib,
             static_cast<long long>(refused + raw_refused), bytes, slice);
    }
  }

  // A fresh client adds up every balance: transfers move money, they never make or lose it.
  std::vector<transfer_report> check = in_processes(1, [&](int, int) {
    transfer_report r;
    database db;
    if (!db.open(config.c_str())) return r;
    for (uint32_t opid : opids) r.total += account_ref(db, opid)->get();
    db.close();
    r.ok = 1;
    return r;
  });
  const std::int64_t expected = std::int64_t(n_accounts) * initial_balance;
  printf("\nmedians (transactions per second):\n");
  for (int ci = 0; ci < 3; ci++) {
    const double raw = median(raw_rates[ci]), lib = median(client_rates[ci]);
    const double own = median(slice_rates[ci]);
    printf("  %2d processes: raw commits %8.0f/s, client transfers %8.0f/s (own slice %8.0f/s), "
           "ratio client / raw %.2f (own slice %.2f)\n",
           counts[ci], raw, lib, own, lib / raw, own / raw);
  }
  printf("scaling 32 / 1 process: raw %.2fx, client %.2fx, client on own slices %.2fx\n",
         median(raw_rates[2]) / median(raw_rates[0]),
         median(client_rates[2]) / median(client_rates[0]),
         median(slice_rates[2]) / median(slice_rates[0]));
  const bool kept = check[0].ok != 0 && check[0].total == expected;
  printf("total of all balances after the transfers: %lld (%s)\n",
         static_cast<long long>(check[0].total), kept ? "unchanged" : "WRONG");
  return server.stop() && kept ? 0 : 1;
}
