// Members examined per second by a set query that the server evaluates, against the client
// library loading every member of the same set and filtering it itself: cold (a fresh client
// process, every object from the server), cold with the server's cluster prefetch, and warm
// (the same client again, every object in its cache). One real tarvod over loopback TCP, several runs, medians and
// ratios of the same run.
// Usage: query_bench [runs] [members]
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "bench_processes.h"
#include "bench_tarvod.h"
#include "integration/query_sets.h"
#include "protocol/object_record.h"
#include "tarvo/tarvo.h"

using namespace tarvo;
using namespace tarvo::bench;
using namespace tarvo::query_sets;

namespace {

struct report {
  int ok = 0;
  long matches = 0;
  double cold_s = 0;
  double warm_s = 0;
  double prefetch_s = 0;
};

bool build(const std::string& config, int n) {
  database db;
  if (!db.open(config.c_str())) return false;
  db.set_bulk_allocation(4096);
  {
    auto root = typed::root<catalogue>(db);
    typed::transaction t;
    auto all = typed::make<set_owner>();
    typed::ref<member> previous;
    for (int i = 0; i < n; i++) {
      auto m = typed::make<member>();
      auto w = m.write();
      w->qty = i % 97 - 40;
      w->price = (i % 1000) * 0.25;
      const std::string name = "item" + std::to_string(i);
      set_string(w->name, std::u16string(name.begin(), name.end()));
      w->peer = previous;
      previous = m;
      all.write()->add(m);
    }
    root.write()->all = all;
    if (!t.commit()) return false;
  }
  db.close();
  return true;
}

// One server-side walk of the whole set: the number of matching members.
long server_query(dbs_storage* s, opid_t owner, const char* condition) {
  long matches = 0;
  opid_t at = owner;
  std::vector<std::uint8_t> buf;
  do {
    if (!s->query(at, condition, 0xFFFFFFFFu, 0, 0xFFFFFFFFu, buf)) return -1;
    std::vector<object_record_view> records;
    if (decode_object_records(buf.data(), buf.size(), records) != ps_ok) return -1;
    matches += long(records.size());
  } while (at != 0);
  return matches;
}

// The client walks the chain and filters each member itself. It holds on to what it
// loaded (as an application that keeps the set would), so that a second walk finds every
// object in its cache.
long client_filter(database& db, const std::function<bool(const member&)>& keep,
                   std::vector<typed::ref<element>>& held) {
  auto root = typed::root<catalogue>(db);
  long matches = 0;
  held.clear();
  for (typed::ref<element> e = root->all->first; e; e = e->next) {
    held.push_back(e);
    typed::ref<member> m = e->object;
    if (keep(*m.operator->())) matches++;
  }
  return matches;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 3;
  const int n = argc > 2 ? std::atoi(argv[2]) : 100000;
  if (runs < 1 || n < 1) {
    std::fprintf(stderr, "usage: %s [runs] [members]\n", argv[0]);
    return 2;
  }
  bench_server server("poolmgr.page_pool_size = 262144\n");
  if (!server.up()) {
    std::fprintf(stderr, "tarvod did not start:\n%s\n", server.output().c_str());
    return 1;
  }
  const std::string config = server.config_file();
  const auto built = clock_type::now();
  if (!build(config, n)) {
    std::fprintf(stderr, "building the set failed\n%s\n", server.output().c_str());
    return 1;
  }
  std::printf("set of %d members built in %.1f s\n", n, seconds_since(built));

  const struct {
    const char* condition;
    std::function<bool(const member&)> keep;
  } cases[] = {
      {"qty = 5", [](const member& m) { return m.qty == 5; }},
      {"price > 100 and name like 'item1%'",
       [](const member& m) {
         const std::u16string s = string_value(m.name);
         return m.price > 100 && s.compare(0, 5, u"item1") == 0;
       }},
      {"peer.qty = 5", [](const member& m) { return m.peer && m.peer->qty == 5; }},
  };
  std::printf("\nmembers examined per second (millions), median of %d runs\n", runs);
  std::printf("%-36s %10s %10s %10s %10s %9s %9s %9s\n", "condition", "server", "cold",
              "prefetch", "warm", "srv/cold", "srv/pref", "srv/warm");
  for (const auto& c : cases) {
    std::vector<double> srv, cold, warm, prefetch;
    long srv_matches = -1, client_matches = -1;
    for (int r = 0; r < runs; r++) {
      report q = in_child([&] {
        report out;
        database db;
        if (!db.open(config.c_str())) return out;
        auto root = typed::root<catalogue>(db);
        const opid_t owner = root->all.opid();
        const auto start = clock_type::now();
        out.matches = server_query(db.get_storage(0)->storage.get(), owner, c.condition);
        out.cold_s = seconds_since(start);
        out.ok = out.matches >= 0;
        db.close();
        return out;
      });
      report f = in_child([&] {
        report out;
        // Room for every copy: the second walk is served from the cache.
        set_cache_limits(size_t(1) << 30, size_t(1) << 30);
        database db;
        if (!db.open(config.c_str())) return out;
        std::vector<typed::ref<element>> held;
        auto start = clock_type::now();
        out.matches = client_filter(db, c.keep, held);
        out.cold_s = seconds_since(start);
        start = clock_type::now();
        (void)client_filter(db, c.keep, held);
        out.warm_s = seconds_since(start);
        out.ok = 1;
        held.clear();
        db.close();
        return out;
      });
      // The same cold walk with the server's cluster prefetch: referenced objects come with
      // the object that names them.
      report p = in_child([&] {
        report out;
        database db;
        if (!db.open(config.c_str())) return out;
        db.set_prefetch(true);
        std::vector<typed::ref<element>> held;
        auto start = clock_type::now();
        out.matches = client_filter(db, c.keep, held);
        out.prefetch_s = seconds_since(start);
        out.ok = out.matches >= 0;
        held.clear();
        db.close();
        return out;
      });
      if (!q.ok || !f.ok || !p.ok || p.matches != f.matches) {
        std::fprintf(stderr, "run failed\n%s\n", server.output().c_str());
        return 1;
      }
      srv.push_back(n / q.cold_s / 1e6);
      cold.push_back(n / f.cold_s / 1e6);
      warm.push_back(n / f.warm_s / 1e6);
      prefetch.push_back(n / p.prefetch_s / 1e6);
      srv_matches = q.matches;
      client_matches = f.matches;
    }
    if (srv_matches != client_matches) {
      std::fprintf(stderr, "%s: server found %ld members, client %ld\n", c.condition, srv_matches,
                   client_matches);
      return 1;
    }
    const double s = median(srv), co = median(cold), wa = median(warm), pr = median(prefetch);
    std::printf("%-36s %10.3f %10.3f %10.3f %10.3f %9.1f %9.1f %9.2f   (%ld matches)\n",
                c.condition, s, co, pr, wa, s / co, s / pr, s / wa, srv_matches);
  }
  server.stop();
  return 0;
}
