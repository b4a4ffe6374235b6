// Logins against a real tarvod: logins per second over TCP without a password file, with a
// file of plain passwords and with one of hashed passwords (the default iteration count);
// and the commit latency of another session while logins against the hashed file run from
// several threads, against the same session's latency with no logins. All figures come from
// one run on this machine; the ratios are what to compare.
// Usage: login_bench [seconds per figure] [login threads]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench_processes.h"
#include "bench_tarvod.h"
#include "protocol/object_record.h"
#include "protocol/transaction_body.h"
#include "server/password_field.h"
#include "testutil/tarvod_process.h"
#include "testutil/temp_dir.h"

using namespace tarvo;
using namespace tarvo::bench;

namespace {

// Logins per second from `threads` threads, each logging in and closing again for
// `seconds`; negative when a login failed.
double logins_per_second(const std::string& address, const std::string& login, double seconds,
                         int threads) {
  std::atomic<long> done{0};
  std::atomic<bool> failed{false};
  const auto start = clock_type::now();
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; t++) {
    workers.emplace_back([&] {
      while (!failed.load() && seconds_since(start) < seconds) {
        raw_connection c(address, sck_global, login);
        if (!c.ok()) {
          failed.store(true);
          return;
        }
        c.close();
        done++;
      }
    });
  }
  for (auto& w : workers) w.join();
  return failed.load() ? -1 : double(done.load()) / seconds_since(start);
}

struct latency {
  double p50 = -1, p99 = -1;  // microseconds
};

// Commits of one 64-byte object for `seconds` on a session of its own.
latency commit_latency(raw_connection& c, uint16_t cpid, uint32_t opid, double seconds) {
  std::vector<uint8_t> body, data(64);
  std::vector<double> each;
  const auto start = clock_type::now();
  while (seconds_since(start) < seconds) {
    data[0]++;
    body.clear();
    object_record_header rh;
    rh.flags = trf_modified;
    rh.opid = opid;
    rh.cpid = cpid;
    rh.size = uint32_t(data.size());
    append_object_record(body, rh, data.data());
    const auto before = clock_type::now();
    if (c.commit(body) != 1) return {};
    each.push_back(std::chrono::duration<double, std::micro>(clock_type::now() - before).count());
  }
  latency l;
  std::sort(each.begin(), each.end());
  if (each.empty()) return l;
  l.p50 = each[each.size() / 2];
  l.p99 = each[each.size() * 99 / 100];
  return l;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  const int threads = argc > 2 ? std::atoi(argv[2]) : 4;
  testutil::temp_dir files{"login_bench"};
  const std::string plain = files.file("plain"), hashed = files.file("hashed");
  testing::write_file(files.path(), "plain", "bench pw\n");
  testing::write_file(files.path(), "hashed", "bench " + password_field::hash("pw") + "\n");
  const std::string base = "transmgr.sync_log_writes = 1\n";

  bench_server none(base);
  bench_server with_plain(base + "server.passwd_file = \"" + plain + "\"\n");
  bench_server with_hash(base + "server.passwd_file = \"" + hashed + "\"\n");
  if (!none.up() || !with_plain.up() || !with_hash.up()) return 1;

  const double r_none = logins_per_second(none.address(), "bench:pw", seconds, 1);
  const double r_plain = logins_per_second(with_plain.address(), "bench:pw", seconds, 1);
  const double r_hash = logins_per_second(with_hash.address(), "bench:pw", seconds, 1);
  const double r_hash_n = logins_per_second(with_hash.address(), "bench:pw", seconds, threads);
  printf("logins per second over TCP, one thread:\n");
  printf("  no password file      %9.1f\n", r_none);
  printf("  plain password file   %9.1f  (%.2fx of none)\n", r_plain, r_plain / r_none);
  printf("  hashed password file  %9.1f  (%.4fx of none; %u iterations)\n", r_hash,
         r_hash / r_none, password_field::default_iterations);
  printf("  hashed, %d threads     %9.1f  (%.2fx of one thread)\n", threads, r_hash_n,
         r_hash_n / r_hash);

  raw_connection writer(with_hash.address(), sck_global, "bench:pw");
  const uint16_t cpid = writer.put_class(node_class("Counter", 0));
  const uint32_t opid = cpid != 0 ? writer.alloc(cpid, 64) : 0;
  if (!writer.ok() || opid == 0) return 1;
  const latency quiet = commit_latency(writer, cpid, opid, seconds);
  std::atomic<bool> stop{false};
  std::thread logins([&] {
    while (!stop.load()) (void)logins_per_second(with_hash.address(), "bench:pw", 0.5, threads);
  });
  const latency busy = commit_latency(writer, cpid, opid, seconds);
  stop.store(true);
  logins.join();
  printf("commit latency of another session (microseconds, write-through log):\n");
  printf("  no logins             p50 %8.1f  p99 %8.1f\n", quiet.p50, quiet.p99);
  printf("  %d threads logging in  p50 %8.1f  p99 %8.1f  (p50 %.2fx, p99 %.2fx)\n", threads,
         busy.p50, busy.p99, busy.p50 / quiet.p50, busy.p99 / quiet.p99);
  writer.close();
  return none.stop() && with_plain.stop() && with_hash.stop() ? 0 : 1;
}
