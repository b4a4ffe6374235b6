// A running tarvod under load: the round trip of a one-object cmd_load over the same-host
// channel against loopback TCP, and the throughput of a walk over a tree of objects loaded
// one request per object against loads that let the server add a cluster of referenced
// objects to each reply. Both transports and both load modes run alternately in the same
// run against the same server; each figure is the median of several runs.
// Usage: server_load_bench [round trips per run] [runs] [tree levels]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench_processes.h"
#include "bench_tarvod.h"
#include "protocol/object_record.h"
#include "testutil/tarvod_process.h"

using namespace tarvo;
using namespace tarvo::bench;

namespace {

const char* kind_name(socket_kind kind) { return kind == sck_local ? "same-host" : "TCP"; }

// The negative defaults mark failure. round_trip fills the fields only after its last load
// succeeded, so round_trips needs to test nothing but mean.
struct trip_times {
  double mean = -1;  // microseconds
  double p50 = -1;
  double p99 = -1;
};

// Times of one cmd_load of `opid` (no cluster); mean < 0 on failure.
trip_times round_trip(const std::string& address, socket_kind kind, uint32_t opid, int trips) {
  trip_times result;
  raw_connection c(address, kind, "bench:");
  if (!c.ok()) {
    fprintf(stderr, "%s connection failed: %s\n", kind_name(kind), c.error_text().c_str());
    return result;
  }
  dbs_request reply;
  // Untimed loads first, so that the cost of the first requests stays out of the figures: 2001 of
  // them for 20000 trips, and at least one however small trips is.
  for (int i = 0; i < trips / 10 + 1; i++) {
    if (!c.load(opid, 0, reply)) return result;
  }
  // Sized before the clock starts, so the timed loop never allocates for its samples. main refuses
  // trips below 1, which keeps the percentile indexes below valid.
  std::vector<double> each(static_cast<size_t>(trips));
  const auto start = clock_type::now();
  auto before = start;
  for (int i = 0; i < trips; i++) {
    if (!c.load(opid, 0, reply) || reply.arg4 == 0) return result;
    const auto after = clock_type::now();
    each[size_t(i)] = std::chrono::duration<double, std::micro>(after - before).count();
    // The end of one trip is the start of the next, so each trip costs a single clock reading and
    // the samples together cover the whole loop without gaps.
    before = after;
  }
  // Taken over the whole loop and before the sort, whose time must not count.
  result.mean = micros_since(start) / trips;
  std::sort(each.begin(), each.end());
  result.p50 = each[each.size() / 2];
  // For 20000 trips this is each[19800]; for a single trip it is each[0]. The index stays below
  // the size for any non-empty vector.
  result.p99 = each[each.size() * 99 / 100];
  c.close();
  return result;
}

// The same exchange without a server: a thread of this process answers every 16-byte request
// with a 96-byte reply (the size of a cmd_object with one 64-byte object). Mean microseconds,
// or a negative value on failure.
double raw_exchange(socket_kind kind, int trips, int run) {
  constexpr size_t request_size = 16, reply_size = 96;
  const std::string address =
      kind == sck_local ? "bench-load-echo-" + std::to_string(getpid()) + "-" + std::to_string(run)
                        : "127.0.0.1:" + std::to_string(testing::free_port());
  auto listener = kind == sck_local ? socket_t::create_local(address)
                                    : socket_t::create_global(address);
  if (!listener->is_ok()) return -1;
  // Answers one connection until a read or write fails, which is how closing the client ends it.
  // It uses the listener by reference, so it has to be joined before the listener is closed or
  // destroyed.
  std::thread echo([&listener] {
    std::unique_ptr<socket_t> s = listener->accept();
    if (s == nullptr) return;
    uint8_t in[request_size], out[reply_size] = {};
    while (s->read(in, sizeof in) && s->write(out, sizeof out)) {
    }
    s->close();
  });
  double result = -1;
  auto c = socket_t::connect(address, kind, 5, 1);
  if (c->is_ok()) {
    uint8_t out[request_size] = {}, in[reply_size];
    bool ok = true;
    for (int i = 0; i < trips / 10 + 1 && ok; i++) {
      ok = c->write(out, sizeof out) && c->read(in, sizeof in);
    }
    const auto start = clock_type::now();
    // A failed exchange clears ok and ends the loop, and result then keeps its -1 instead of a
    // mean over too few trips.
    for (int i = 0; i < trips && ok; i++) ok = c->write(out, sizeof out) && c->read(in, sizeof in);
    if (ok) result = micros_since(start) / trips;
  }
  // The order matters: closing the client ends the echo loop, cancel_accept is for a thread still
  // waiting because the connect failed, and only after the join is the listener no longer in use.
  // Joining first could wait forever.
  c->close();
  listener->cancel_accept();
  echo.join();
  listener->close();
  return result;
}

// objects_per_second stays negative unless the walk was complete. replies counts answered loads,
// not objects: 9000 objects in 1000 replies means 9 objects per reply on average.
struct walk_result {
  double objects_per_second = -1;
  size_t replies = 0;
};

// Depth-first walk of the whole tree on a fresh session (the server keeps no copies of an
// earlier session's): every node not yet received is loaded with `flags`; the children of
// every record received are followed. Fails unless every node arrives exactly once.
walk_result walk(const std::string& address, socket_kind kind, const node_tree& tree,
                 uint32_t fanout, uint16_t flags) {
  walk_result result;
  raw_connection c(address, kind, "walker:");
  if (!c.ok()) return result;
  // Indexed directly by opid, hence one more entry than max_opid. An entry is set when the
  // object's record arrives, not when its opid is pushed.
  std::vector<uint8_t> seen(size_t(tree.max_opid) + 1, 0);
  std::vector<uint32_t> stack;
  // In a tree each node is pushed at most once, by its one parent, so the stack does not grow its
  // storage while the clock runs.
  stack.reserve(tree.nodes.size());
  size_t received = 0;
  dbs_request reply;
  const auto start = clock_type::now();
  stack.push_back(tree.root);
  while (!stack.empty()) {
    const uint32_t opid = stack.back();
    stack.pop_back();
    // With clusters, a node pushed for a later load may meanwhile have arrived in another reply;
    // it is skipped here without a request, which is where the cluster mode saves round trips.
    if (seen[opid] != 0) continue;
    if (!c.load(opid, flags, reply)) return result;
    result.replies++;
    object_record_reader reader(c.body().data(), c.body().size());
    object_record_view r;
    while (!reader.at_end()) {
      // The range test must come before the lookup in seen, which max_opid bounds. An object that
      // arrives a second time ends the walk as a failure.
      if (reader.next(r) != ps_ok || r.header.cpid != tree.cpid ||
          r.header.opid > tree.max_opid || seen[r.header.opid] != 0) {
        fprintf(stderr, "unexpected record for object %x\n", r.header.opid);
        return result;
      }
      seen[r.header.opid] = 1;
      received++;
      // Pushes the last child first, so that child 0 ends on top and is visited next: with a
      // fan-out of 3 the order is 2, 1, 0. The references are read from the start of the object's
      // data.
      for (uint32_t k = fanout; k-- > 0;) {
        const object_reference ref = object_reference::unpack(r.data + reference_size * k);
        // Null references lead nowhere, and children already received need no load.
        if (!ref.is_null() && ref.opid <= tree.max_opid && seen[ref.opid] == 0) {
          stack.push_back(ref.opid);
        }
      }
    }
  }
  const double us = micros_since(start);
  c.close();
  // Repeats were refused above, so received counts distinct objects, and a smaller number means
  // that part of the tree was never reached.
  if (received != tree.nodes.size()) {
    fprintf(stderr, "walk received %zu of %zu objects\n", received, tree.nodes.size());
    return result;
  }
  // The time is in microseconds: 10000 objects in 500000 us give 20000 objects per second.
  result.objects_per_second = double(received) * 1e6 / us;
  return result;
}

bool round_trips(const bench_server& server, uint32_t opid, int trips, int runs) {
  printf("\n1. Round trip of a one-object cmd_load (64-byte object, no cluster), %d per run\n",
         trips);
  printf("(mean and median trip of each run; raw: the same request and reply sizes between two\n"
         " threads of this process, no server)\n");
  printf("%-5s %20s %20s %14s %14s\n", "run", "TCP mean/p50 (us)", "same-host mean/p50",
         "raw TCP (us)", "raw same-host");
  std::vector<double> tcp, local, tcp50, local50, raw_tcp, raw_local;
  for (int r = 0; r < runs; r++) {
    // The raw exchanges run inside the same loop as the loads, so each run has its own baseline
    // taken under similar conditions.
    const double rt = raw_exchange(sck_global, trips, r);
    const double rl = raw_exchange(sck_local, trips, r);
    if (rt < 0 || rl < 0) return false;
    raw_tcp.push_back(rt);
    raw_local.push_back(rl);
    // Alternate the order so that neither transport always runs on a warmer machine.
    trip_times t, l;
    if (r % 2 == 0) {
      t = round_trip(server.address(), sck_global, opid, trips);
      l = round_trip(server.address(), sck_local, opid, trips);
    } else {
      l = round_trip(server.address(), sck_local, opid, trips);
      t = round_trip(server.address(), sck_global, opid, trips);
    }
    if (t.mean < 0 || l.mean < 0) return false;
    tcp.push_back(t.mean);
    local.push_back(l.mean);
    tcp50.push_back(t.p50);
    local50.push_back(l.p50);
    printf("%-5d %12.2f/%7.2f %12.2f/%7.2f %14.2f %14.2f\n", r + 1, t.mean, t.p50, l.mean, l.p50,
           rt, rl);
  }
  const double mt = median(tcp), ml = median(local);
  const double mt50 = median(tcp50), ml50 = median(local50);
  const double mrt = median(raw_tcp), mrl = median(raw_local);
  printf("median of the runs: TCP %.2f us (trip p50 %.2f), same-host %.2f us (trip p50 %.2f); "
         "raw TCP %.2f us, raw same-host %.2f us\n",
         mt, mt50, ml, ml50, mrt, mrl);
  // Shows what the server adds to the bare transport: a 30 us load over a 10 us raw exchange
  // prints 3.00.
  printf("ratio load / raw exchange: TCP %.2f, same-host %.2f\n", mt / mrt, ml / mrl);
  printf("ratio same-host / TCP: %.3f by mean (the same-host channel is %.1fx as fast), %.3f by "
         "trip p50 (%.1fx)\n",
         ml / mt, mt / ml, ml50 / mt50, mt50 / ml50);
  return true;
}

bool throughput(bench_server& server, const node_tree& tree, uint32_t fanout, int runs,
                socket_kind kind, uint32_t cluster_size) {
  // Changes the running server, and the value stays until the next call sets another. It has to
  // precede the walks, since the value given at startup fits only some of the calls from main.
  if (!server.set_parameter("server.cluster_size", cluster_size)) {
    fprintf(stderr, "could not set the cluster size\n");
    return false;
  }
  printf("\n%s, cluster size %u bytes: %zu objects per walk\n", kind_name(kind), cluster_size,
         tree.nodes.size());
  printf("%-5s %22s %22s\n", "run", "one per load (obj/s)", "with cluster (obj/s)");
  std::vector<double> single, cluster;
  size_t single_replies = 0, cluster_replies = 0;
  for (int r = 0; r < runs; r++) {
    walk_result s, c;
    // Alternates which mode goes first, as round_trips does with the transports.
    if (r % 2 == 0) {
      s = walk(server.address(), kind, tree, fanout, 0);
      c = walk(server.address(), kind, tree, fanout, load_flag_cluster);
    } else {
      c = walk(server.address(), kind, tree, fanout, load_flag_cluster);
      s = walk(server.address(), kind, tree, fanout, 0);
    }
    if (s.objects_per_second < 0 || c.objects_per_second < 0) return false;
    single.push_back(s.objects_per_second);
    cluster.push_back(c.objects_per_second);
    // Overwritten by every run, so the summary shows the reply counts of the last run beside
    // medians of the rates.
    single_replies = s.replies;
    cluster_replies = c.replies;
    printf("%-5d %22.0f %22.0f\n", r + 1, s.objects_per_second, c.objects_per_second);
  }
  const double ms = median(single), mc = median(cluster);
  printf("median: %.0f obj/s one per load (%zu replies), %.0f obj/s with cluster (%zu replies)\n",
         ms, single_replies, mc, cluster_replies);
  printf("ratio with cluster / one per load: %.2fx\n", mc / ms);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int trips = argc > 1 ? atoi(argv[1]) : 20000;
  const int runs = argc > 2 ? atoi(argv[2]) : 7;
  const int levels = argc > 3 ? atoi(argv[3]) : 9;
  // atoi turns text that is not a number into 0, so that is refused here too. The upper bound
  // limits growth: a full tree of fan-out 3 has 9841 nodes at 9 levels and 265720 at 12.
  if (trips <= 0 || runs <= 0 || levels <= 0 || levels > 12) {
    fprintf(stderr, "usage: %s [round trips per run] [runs] [tree levels 1-12]\n", argv[0]);
    return 2;
  }
  constexpr uint32_t fanout = 3, node_size = 64;
  bench_server server("server.cluster_size = 512\n");
  if (!server.up()) return 1;
  node_tree tree;
  {
    raw_connection setup(server.address(), sck_global, "setup:");
    if (!setup.ok() || !build_tree(setup, fanout, uint32_t(levels), node_size, tree)) {
      fprintf(stderr, "could not store the tree\n%s\n", server.output().c_str());
      return 1;
    }
    setup.close();
  }
  printf("tarvod at %s: a tree of %zu objects of %u bytes, fan-out %u\n", server.address().c_str(),
         tree.nodes.size(), node_size, fanout);
  bool ok = round_trips(server, tree.nodes.back(), trips, runs);
  if (ok) {
    printf("\n2. Load throughput: depth-first walk of the whole tree, fresh session per walk\n");
  }
  for (socket_kind kind : {sck_local, sck_global}) {
    for (uint32_t cluster : {512u, 4096u}) {
      // After the first failure the remaining combinations are skipped, and the server's output is
      // printed below.
      ok = ok && throughput(server, tree, fanout, runs, kind, cluster);
    }
  }
  if (!ok) {
    fprintf(stderr, "benchmark failed\n%s\n", server.output().c_str());
    return 1;
  }
  return server.stop() ? 0 : 1;
}
