// One-object load round trips through the client library's connection against the raw
// protocol on a lean request loop, over loopback TCP and the same-host channel of one real
// tarvod, alternated in pairs so that both sides of a ratio meet the same machine; then cold
// depth-first walks through the typed API over a tree of 10,000 small objects with prefetch
// on (the library's default) and off, with the round trips each walk needed. Each client runs
// in a forked process of its own. Prints every pair, the medians and the ratios.
// Usage: client_round_trip_bench [pairs=7] [trips per measurement=5000]
//        client_round_trip_bench loop lib|raw tcp|local trips   (one loop, for strace/perf)
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "bench_processes.h"
#include "bench_tarvod.h"
#include "client/dbs_client_storage.h"
#include "tarvo/tarvo.h"

using namespace tarvo;
using namespace tarvo::bench;

namespace {

// Runs fn in a fresh process and returns what it reports (negative: failed); `count` gets
// the count it reports beside.
double in_child(const std::function<double(std::int64_t&)>& fn, std::int64_t* count = nullptr) {
  const std::vector<worker_report> r = in_processes(1, [&](int, int) {
    worker_report w;
    w.elapsed_us = fn(w.committed);
    w.ok = w.elapsed_us >= 0 ? 1 : 0;
    return w;
  });
  if (count != nullptr) *count = r[0].committed;
  return r[0].ok != 0 ? r[0].elapsed_us : -1;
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

class trip_node : public typed::persistent<trip_node> {
 public:
  std::int32_t id = 0;
  std::array<std::int32_t, 4> payload{};
  std::array<typed::ref<trip_node>, 3> child;

  std::int32_t ident() const { return id; }
  typed::ref<trip_node> next(int k) const { return child[size_t(k)]; }
  void set(std::int32_t i) {
    id = i;
    payload = {i, i * 3, i * 5, i * 7};
  }
  void set_child(int k, typed::ref<trip_node> c) { child[size_t(k)] = c; }
};

// A root object of a few bytes (so that every load carries one record) and the tree's top.
class trip_root : public typed::persistent<trip_root, storage_root> {
 public:
  std::int64_t value = 0;
  typed::ref<trip_node> tree;
  void set(std::int64_t v, typed::ref<trip_node> t) {
    value = v;
    tree = t;
  }
  typed::ref<trip_node> top() const { return tree; }
};

TARVO_CLASS(trip_node, tarvo::mop::optimistic, id, payload, child)
TARVO_CLASS(trip_root, tarvo::mop::optimistic, value, tree)

constexpr int tree_size = 10000;  // node i has the children 3i+1 .. 3i+3 below tree_size
constexpr int fanout = 3;

bool store_tree(database& db) {
  typed::transaction t;
  std::vector<typed::ref<trip_node>> nodes(tree_size);
  for (int i = 0; i < tree_size; i++) {
    nodes[size_t(i)] = typed::make<trip_node>();
    nodes[size_t(i)].write()->set(i);
  }
  for (int i = 0; i < tree_size; i++) {
    for (int k = 0; k < fanout; k++) {
      const int c = fanout * i + 1 + k;
      if (c < tree_size) nodes[size_t(i)].write()->set_child(k, nodes[size_t(c)]);
    }
  }
  typed::root<trip_root>(db).write()->set(1, nodes[0]);
  return t.commit();
}

// A fresh client walks the tree depth-first: microseconds, and the round trips in `trips`.
double cold_walk(const std::string& config, bool prefetch, std::int64_t& trips) {
  database db;
  if (!db.open(config.c_str())) return -1;
  if (!prefetch) db.set_prefetch(false);
  set_cache_limits(std::size_t(64) << 20, std::size_t(64) << 20);
  auto* conn = dynamic_cast<dbs_client_storage*>(db.get_storage(0)->storage.get());
  if (conn == nullptr) return -1;
  std::int64_t n = 0;
  double us = 0;
  {
    typed::transaction t;
    const std::uint64_t before = conn->exchanges;
    const auto start = clock_type::now();
    std::vector<typed::ref<trip_node>> stack{typed::root<trip_root>(db)->top()};
    std::int64_t sum = 0;
    while (!stack.empty()) {
      typed::ref<trip_node> p = std::move(stack.back());
      stack.pop_back();
      sum += p->ident();
      n++;
      for (int k = fanout; k-- > 0;) {
        typed::ref<trip_node> c = p->next(k);
        if (c) stack.push_back(std::move(c));
      }
    }
    us = micros_since(start);
    trips = std::int64_t(conn->exchanges - before);
    if (!t.commit() || sum < 0) n = -1;
  }
  db.close();
  return n == tree_size ? us : -1;
}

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
  const double made = in_child([&](std::int64_t&) {
    database db;
    if (!db.open(tcp_config.c_str())) return -1.0;
    const bool ok = store_tree(db);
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
      const auto measure_lib = [&] {
        lib = in_child([&](std::int64_t&) { return library_loads(tr.config, trips); });
      };
      const auto measure_raw = [&] {
        raw = in_child([&](std::int64_t&) { return raw_loads(tr.address, tr.kind, trips); });
      };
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

  printf("\ncold walks of %d objects through the typed API (objects/s, round trips per walk)\n",
         tree_size);
  for (transport& tr : transports) {
    for (const bool prefetch : {true, false}) {
      std::vector<double> rates;
      std::int64_t trips = 0;
      for (int p = 0; p < pairs; p++) {
        const double us = in_child(
            [&](std::int64_t& n) { return cold_walk(tr.config, prefetch, n); }, &trips);
        if (us <= 0) {
          fprintf(stderr, "cold walk over %s failed\n%s\n", tr.name, server.output().c_str());
          return 1;
        }
        rates.push_back(tree_size * 1e6 / us);
      }
      printf("  %-13s prefetch %-3s %10.0f obj/s, %6lld round trips (%.1f objects each)\n",
             tr.name, prefetch ? "on" : "off", median(rates), static_cast<long long>(trips),
             double(tree_size) / double(trips));
    }
  }
  return server.stop() ? 0 : 1;
}
