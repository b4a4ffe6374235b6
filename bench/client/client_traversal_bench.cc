// OO7-like traversal T1 through the client library against a real tarvod: cold (a fresh
// client process, every object loaded from the server) and warm (the same client again,
// every object in its cache), without and with the server's cluster prefetch, over loopback
// TCP and the same-host channel. Baselines measured in the same run: the same walk over the
// same design in plain C++ objects, and a raw protocol walk that loads every object of the
// design once with one cmd_load each. Several runs, medians, ratios.
// Usage: client_traversal_bench [runs] [assembly levels] [composite parts]
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "bench_processes.h"
#include "bench_tarvod.h"
#include "oo7_schema.h"
#include "protocol/object_record.h"

using namespace tarvo;
using namespace tarvo::bench;

namespace {

// What a child process reports through its pipe.
struct child_report {
  int ok = 0;
  std::int64_t visits = 0;
  double cold_us = 0;
  double warm_us = 0;
};

constexpr std::size_t cache_limit = std::size_t(256) << 20;
constexpr int warm_walks = 5;

child_report client_walks(const std::string& config, const oo7_config& c, bool prefetch) {
  child_report r;
  database db;
  if (!db.open(config.c_str())) return r;
  db.set_prefetch(prefetch);
  set_cache_limits(cache_limit, cache_limit);
  auto start = clock_type::now();
  r.visits = traverse_persistent(db, c);
  r.cold_us = micros_since(start);
  std::vector<double> warm;
  for (int i = 0; i < warm_walks && r.visits > 0; i++) {
    start = clock_type::now();
    if (traverse_persistent(db, c) != r.visits) r.visits = -1;
    warm.push_back(micros_since(start));
  }
  r.warm_us = median(warm);
  db.close();
  r.ok = r.visits > 0;
  return r;
}

constexpr int load_trips = 2000;

// Mean microseconds of one load of the root through the client library's connection alone
// (no object model): the request, the receiver thread, the hand-over of the reply.
child_report connection_loads(const std::string& config) {
  child_report r;
  database db;
  if (!db.open(config.c_str())) return r;
  dbs_storage* s = db.get_storage(0)->storage.get();
  std::vector<std::uint8_t> buf;
  for (int i = 0; i < load_trips / 10 && s->load(root_opid, 0, buf); i++) {
  }
  const auto start = clock_type::now();
  for (int i = 0; i < load_trips; i++) {
    if (!s->load(root_opid, 0, buf)) {
      db.close();
      return r;
    }
  }
  r.cold_us = micros_since(start) / load_trips;
  db.close();
  r.ok = 1;
  return r;
}

// The same over a raw connection.
double raw_loads(const std::string& address, socket_kind kind) {
  raw_connection conn(address, kind, "raw-loader:");
  dbs_request reply;
  for (int i = 0; i < load_trips / 10 && conn.ok(); i++) {
    if (!conn.load(root_opid, 0, reply)) return -1;
  }
  const auto start = clock_type::now();
  for (int i = 0; i < load_trips && conn.ok(); i++) {
    if (!conn.load(root_opid, 0, reply)) return -1;
  }
  const double us = micros_since(start) / load_trips;
  conn.close();
  return us;
}

// Loads every object reachable from the root once, one cmd_load per object, following the
// references that the stored class descriptors announce. Objects reached, or -1.
std::int64_t raw_walk(const std::string& address, socket_kind kind, double& us) {
  raw_connection conn(address, kind, "raw-walker:");
  if (!conn.ok()) return -1;
  std::map<uint16_t, dbs_class_descriptor> classes;
  std::vector<uint8_t> seen;
  std::vector<uint32_t> stack{0x10000};
  std::int64_t n = 0;
  dbs_request reply;
  const auto start = clock_type::now();
  while (!stack.empty()) {
    const uint32_t opid = stack.back();
    stack.pop_back();
    if (opid < seen.size() && seen[opid] != 0) continue;
    if (opid >= seen.size()) seen.resize(size_t(opid) * 2, 0);
    seen[opid] = 1;
    if (!conn.load(opid, 0, reply)) return -1;
    object_record_reader reader(conn.body().data(), conn.body().size());
    object_record_view r;
    if (reader.next(r) != ps_ok || r.header.cpid == 0) return -1;
    const std::vector<uint8_t> data(r.data, r.data + r.header.size);
    const uint16_t cpid = r.header.cpid;
    n++;
    if (cpid == RAW_CPID) continue;
    auto found = classes.find(cpid);
    if (found == classes.end()) {
      dbs_request h;
      h.cmd = cmd_get_class;
      h.arg2 = cpid;
      dbs_class_descriptor d;
      if (!conn.send(h) || !conn.read_reply(reply) || reply.cmd != cmd_class ||
          dbs_class_descriptor::unpack(conn.body().data(), conn.body().size(), &d) !=
              descriptor_status::ok) {
        return -1;
      }
      found = classes.emplace(cpid, d).first;
    }
    const uint32_t refs = found->second.number_of_references(uint32_t(data.size()));
    for (uint32_t k = refs; k-- > 0;) {
      const object_reference ref = object_reference::unpack(data.data() + reference_size * k);
      if (!ref.is_null() && ref.sid == 0) stack.push_back(ref.opid);
    }
  }
  us = micros_since(start);
  conn.close();
  return n;
}

struct series {
  std::vector<double> raw, cold, cold_prefetch, warm, raw_trip, connection_trip;
};

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? atoi(argv[1]) : 5;
  oo7_config c;
  if (argc > 2) c.levels = atoi(argv[2]);
  if (argc > 3) c.composites = atoi(argv[3]);
  if (runs <= 0 || c.levels < 1 || c.levels > 7 || c.composites < 1 || c.composites > 500) {
    fprintf(stderr, "usage: %s [runs] [assembly levels 1-7] [composite parts 1-500]\n", argv[0]);
    return 2;
  }
  const oo7_plan plan(c);

  bench_server server("", "localhost");
  if (!server.up()) return 1;
  const std::string tcp_config = server.client_config("tcp.cfg", "127.0.0.1");
  const std::string local_config = server.client_config("local.cfg", "localhost");

  const child_report built = in_child([&] {
    child_report r;
    database db;
    if (!db.open(tcp_config.c_str())) return r;
    r.ok = build_persistent(db, c, plan) ? 1 : 0;
    db.close();
    return r;
  });
  if (built.ok == 0) {
    fprintf(stderr, "could not store the design\n%s\n", server.output().c_str());
    return 1;
  }

  memory_design memory;
  build_memory(memory, c, plan);
  std::vector<double> memory_us;
  std::int64_t memory_visits = 0;
  for (int i = 0; i < 21; i++) {
    const auto start = clock_type::now();
    memory_visits = traverse_memory(memory, c);
    memory_us.push_back(micros_since(start));
  }

  printf("OO7-like design: %d assembly levels (%d base assemblies), %d composite parts of %d "
         "atomic parts with %d connections each\n",
         c.levels, c.base_assemblies(), c.composites, c.atomics, c.connections);
  printf("T1 visits %lld atomic parts; warm walks per client: %d\n",
         static_cast<long long>(memory_visits), warm_walks);

  struct transport {
    const char* name;
    socket_kind kind;
    std::string address;
    const std::string* config;
    series s;
  };
  transport transports[] = {
      {"loopback TCP", sck_global, "127.0.0.1:" + std::to_string(server.port()), &tcp_config, {}},
      {"same-host", sck_local, server.address(), &local_config, {}},
  };
  std::int64_t objects = 0;
  for (int r = 0; r < runs; r++) {
    for (int t = 0; t < 2; t++) {
      transport& tr = transports[(t + r) % 2];
      double raw_us = 0;
      objects = raw_walk(tr.address, tr.kind, raw_us);
      const double raw_trip = raw_loads(tr.address, tr.kind);
      const child_report trips = in_child([&] { return connection_loads(*tr.config); });
      const child_report plain = in_child([&] { return client_walks(*tr.config, c, false); });
      const child_report prefetch = in_child([&] { return client_walks(*tr.config, c, true); });
      if (objects <= 0 || raw_trip < 0 || trips.ok == 0 || plain.ok == 0 || prefetch.ok == 0 || plain.visits != memory_visits ||
          prefetch.visits != memory_visits) {
        fprintf(stderr, "run %d over %s failed (objects %lld, visits %lld/%lld)\n%s\n", r + 1,
                tr.name, static_cast<long long>(objects), static_cast<long long>(plain.visits),
                static_cast<long long>(prefetch.visits), server.output().c_str());
        return 1;
      }
      tr.s.raw.push_back(raw_us);
      tr.s.raw_trip.push_back(raw_trip);
      tr.s.connection_trip.push_back(trips.cold_us);
      tr.s.cold.push_back(plain.cold_us);
      tr.s.cold_prefetch.push_back(prefetch.cold_us);
      tr.s.warm.push_back(plain.warm_us);
    }
  }
  const double per_second = double(objects) * 1e6;
  const double mem = median(memory_us);
  printf("%lld stored objects reached by T1; figures in objects per second (median of %d runs)\n",
         static_cast<long long>(objects), runs);
  printf("in-memory baseline: %.0f obj/s (%.1f us per walk)\n", per_second / mem, mem);
  for (transport& tr : transports) {
    const double raw = median(tr.s.raw), cold = median(tr.s.cold);
    const double pre = median(tr.s.cold_prefetch), warm = median(tr.s.warm);
    printf("\n%s\n", tr.name);
    printf("  raw protocol walk, one cmd_load per object: %10.0f obj/s\n", per_second / raw);
    printf("  client cold:                                %10.0f obj/s\n", per_second / cold);
    printf("  client cold with cluster prefetch:          %10.0f obj/s\n", per_second / pre);
    printf("  client warm:                                %10.0f obj/s\n", per_second / warm);
    printf("  ratio cold / raw walk (speed): %.2f; prefetch / cold: %.2f; warm / cold: %.1f\n",
           raw / cold, cold / pre, cold / warm);
    printf("  ratio warm / in-memory walk (speed): %.3f (%.0fx slower)\n", mem / warm, warm / mem);
    const double rt = median(tr.s.raw_trip), ct = median(tr.s.connection_trip);
    printf("  one-object load round trip: raw %.2f us, client connection %.2f us (ratio %.2f)\n",
           rt, ct, ct / rt);
  }
  return server.stop() ? 0 : 1;
}
