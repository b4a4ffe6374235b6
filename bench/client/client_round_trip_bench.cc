// One-object load round trips through the client library's connection against the raw
// protocol on a lean request loop, over loopback TCP and the same-host channel of one real
// tarvod, alternated in pairs so that both sides of a ratio meet the same machine. Each
// client runs in a forked process of its own. Prints every pair, the medians and the ratios.
// Usage: client_round_trip_bench [pairs=7] [trips per measurement=5000]
//        client_round_trip_bench loop lib|raw tcp|local trips   (one loop, for strace/perf)
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "bench_tarvod.h"
#include "tarvo/tarvo.h"

using namespace tarvo;
using namespace tarvo::bench;

namespace {

using clock_type = std::chrono::steady_clock;

double micros_since(clock_type::time_point start) {
  return std::chrono::duration<double, std::micro>(clock_type::now() - start).count();
}

// Runs fn in a fresh process and returns what it reports (negative: failed).
double in_child(const std::function<double()>& fn) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  fflush(stdout);
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    const double v = fn();
    (void)!write(fds[1], &v, sizeof v);
    _exit(0);
  }
  close(fds[1]);
  double v = -1;
  if (pid < 0 || read(fds[0], &v, sizeof v) != sizeof v) v = -1;
  close(fds[0]);
  int status = 0;
  if (pid > 0) waitpid(pid, &status, 0);
  return v;
}

// Mean microseconds of one load of the root through the library's connection (flags 0: the
// reply carries the one object).
double library_loads(const std::string& config, int trips) {
  database db;
  if (!db.open(config.c_str())) return -1;
  dbs_storage* s = db.get_storage(0)->storage.get();
  std::vector<std::uint8_t> buf;
  for (int i = 0; i < trips / 10; i++) {
    if (!s->load(root_opid, 0, buf)) return -1;
  }
  const auto start = clock_type::now();
  for (int i = 0; i < trips; i++) {
    if (!s->load(root_opid, 0, buf)) return -1;
  }
  const double us = micros_since(start) / trips;
  db.close();
  return us;
}

double raw_loads(const std::string& address, socket_kind kind, int trips) {
  raw_connection conn(address, kind, "raw-loader:");
  if (!conn.ok()) return -1;
  dbs_request reply;
  for (int i = 0; i < trips / 10; i++) {
    if (!conn.load(root_opid, 0, reply)) return -1;
  }
  const auto start = clock_type::now();
  for (int i = 0; i < trips; i++) {
    if (!conn.load(root_opid, 0, reply)) return -1;
  }
  const double us = micros_since(start) / trips;
  conn.close();
  return us;
}

}  // namespace

namespace tarvo::bench {

// A root object of a few bytes, so that every load carries one record.
class trip_root : public typed::persistent<trip_root, storage_root> {
 public:
  std::int64_t value = 0;
  void set(std::int64_t v) { value = v; }
};

TARVO_CLASS(trip_root, tarvo::mop::optimistic, value)

}  // namespace tarvo::bench

int main(int argc, char** argv) {
  const bool loop = argc > 1 && std::strcmp(argv[1], "loop") == 0;
  if (loop && argc != 5) {
    fprintf(stderr, "usage: %s loop lib|raw tcp|local trips\n", argv[0]);
    return 2;
  }
  const int pairs = loop ? 1 : argc > 1 ? atoi(argv[1]) : 7;
  const int trips = loop ? atoi(argv[4]) : argc > 2 ? atoi(argv[2]) : 5000;
  if (pairs <= 0 || trips < 10) {
    fprintf(stderr, "usage: %s [pairs] [trips]\n", argv[0]);
    return 2;
  }
  bench_server server("", "localhost");
  if (!server.up()) return 1;
  const std::string tcp_address = "127.0.0.1:" + std::to_string(server.port());
  const std::string tcp_config = server.client_config("tcp.cfg", "127.0.0.1");
  const std::string local_config = server.client_config("local.cfg", "localhost");
  const double made = in_child([&] {
    database db;
    if (!db.open(tcp_config.c_str())) return -1.0;
    bool ok;
    {
      typed::transaction t;
      typed::root<trip_root>(db).write()->set(1);
      ok = t.commit();
    }
    db.close();
    return ok ? 0.0 : -1.0;
  });
  if (made < 0) {
    fprintf(stderr, "could not store the root\n%s\n", server.output().c_str());
    return 1;
  }

  struct transport {
    const char* name;
    socket_kind kind;
    std::string address;
    std::string config;
    std::vector<double> lib, raw;
  };
  transport transports[] = {
      {"loopback TCP", sck_global, tcp_address, tcp_config, {}, {}},
      {"same-host", sck_local, server.address(), local_config, {}, {}},
  };
  if (loop) {
    transport& tr = transports[std::strcmp(argv[3], "tcp") == 0 ? 0 : 1];
    const bool lib = std::strcmp(argv[2], "lib") == 0;
    const double us = lib ? library_loads(tr.config, trips) : raw_loads(tr.address, tr.kind, trips);
    printf("%s %s: %.2f us per load\n", lib ? "library" : "raw", tr.name, us);
    return us > 0 && server.stop() ? 0 : 1;
  }

  printf("one-object load round trips, %d per measurement, %d pairs (library and raw "
         "alternate)\n", trips, pairs);
  for (int p = 0; p < pairs; p++) {
    for (transport& tr : transports) {
      double lib = -1, raw = -1;
      const auto measure_lib = [&] { lib = in_child([&] { return library_loads(tr.config, trips); }); };
      const auto measure_raw = [&] { raw = in_child([&] { return raw_loads(tr.address, tr.kind, trips); }); };
      if (p % 2 == 0) {
        measure_lib();
        measure_raw();
      } else {
        measure_raw();
        measure_lib();
      }
      if (lib < 0 || raw < 0) {
        fprintf(stderr, "pair %d over %s failed\n%s\n", p + 1, tr.name, server.output().c_str());
        return 1;
      }
      tr.lib.push_back(lib);
      tr.raw.push_back(raw);
      printf("pair %d %-13s library %8.2f us, raw %8.2f us, ratio %.3f\n", p + 1, tr.name, lib,
             raw, lib / raw);
    }
  }
  printf("\nmedians of %d pairs\n", pairs);
  for (transport& tr : transports) {
    std::vector<double> ratios;
    for (size_t i = 0; i < tr.lib.size(); i++) ratios.push_back(tr.lib[i] / tr.raw[i]);
    printf("  %-13s library %8.2f us, raw %8.2f us, median ratio library / raw %.3f\n",
           tr.name, median(tr.lib), median(tr.raw), median(ratios));
  }
  printf("  library same-host / TCP %.3f\n", median(transports[1].lib) / median(transports[0].lib));
  return server.stop() ? 0 : 1;
}
