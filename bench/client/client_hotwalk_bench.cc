// The warm walk from the client cache against the same walk over plain C++ objects, measured
// in the same run: a depth-first walk over a tree of 10,000 cached objects through the typed
// API (one read of the node and three of its child references per node), by one thread and
// by several threads walking the same cached tree at once.
// Usage: client_hotwalk_bench [runs] [reader threads]
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_processes.h"
#include "bench_tarvod.h"
#include "bench_tree.h"
#include "tarvo/tarvo.h"

namespace tarvo::bench {

class hot_root : public typed::persistent<hot_root, storage_root> {
 public:
  typed::ref<tree_node> tree;
  typed::ref<tree_node> top() const { return tree; }
  void set(typed::ref<tree_node> t) { tree = t; }
};

TARVO_CLASS(hot_root, tarvo::mop::optimistic, tree)

}  // namespace tarvo::bench

using namespace tarvo;
using namespace tarvo::bench;

namespace {

bool store_tree(const std::string& config) {
  database db;
  if (!db.open(config.c_str())) return false;
  bool ok = false;
  {
    typed::ref<hot_root> root = typed::root<hot_root>(db);
    typed::transaction t;
    root.write()->set(make_tree());
    ok = t.commit();
  }
  db.close();
  return ok;
}

// Median microseconds of `rounds` walks by fn.
template <class Fn>
double median_walk_us(int rounds, Fn fn) {
  std::vector<double> times;
  for (int i = 0; i < rounds; i++) {
    const auto start = clock_type::now();
    if (!fn()) return -1;
    times.push_back(micros_since(start));
  }
  return median(times);
}

struct figures {
  double plain_us = 0;         // one plain walk
  double warm_us = 0;          // one warm walk, one thread
  double warm_txn_us = 0;      // the same inside a transaction scope
  double parallel_us = 0;      // wall time of `threads` walks at once
};

bool run(const std::string& config, const plain_node* plain, int threads, figures& f) {
  database db;
  if (!db.open(config.c_str())) return false;
  set_cache_limits(std::size_t(64) << 20, std::size_t(64) << 20);
  bool ok = true;
  {
    typed::ref<hot_root> root = typed::root<hot_root>(db);
    typed::ref<tree_node> top = root->top();
    std::int64_t sum = 0;
    // Cold, then used again: every copy is in the second generation with its gate open from
    // the third walk on; a few more until the walk's time settles.
    for (int i = 0; i < 12; i++) ok = ok && walk_tree(top, sum) == tree_size;
    f.plain_us = median_walk_us(21, [&] { return walk_plain(plain, sum) == tree_size; });
    f.warm_us = median_walk_us(9, [&] { return walk_tree(top, sum) == tree_size; });
    {
      typed::transaction t;
      f.warm_txn_us = median_walk_us(9, [&] { return walk_tree(top, sum) == tree_size; });
      ok = t.commit() && ok;
    }
    f.parallel_us = median_walk_us(5, [&] {
      std::atomic<int> good{0};
      std::vector<std::thread> ts;
      for (int t = 0; t < threads; t++)
        ts.emplace_back([&] {
          std::int64_t s = 0;
          if (walk_tree(top, s) == tree_size) good++;
        });
      for (auto& t : ts) t.join();
      return good.load() == threads;
    });
  }
  db.close();
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? atoi(argv[1]) : 5;
  const int threads = argc > 2 ? atoi(argv[2]) : 4;
  if (runs <= 0 || runs > 50 || threads < 1 || threads > 64) {
    fprintf(stderr, "usage: %s [runs 1-50] [reader threads 1-64]\n", argv[0]);
    return 2;
  }
  bench_server server;
  if (!server.up()) return 1;
  const std::string config = server.config_file();
  if (!store_tree(config)) {
    fprintf(stderr, "could not store the tree\n%s\n", server.output().c_str());
    return 1;
  }
  const std::vector<std::unique_ptr<plain_node>> plain = make_plain_tree();
  std::vector<double> ratio, ratio_txn, per_node, parallel, parallel_us, warm_us;
  for (int r = 0; r < runs; r++) {
    figures f;
    if (!run(config, plain[0].get(), threads, f)) {
      fprintf(stderr, "run %d failed\n%s\n", r + 1, server.output().c_str());
      return 1;
    }
    ratio.push_back(f.warm_us / f.plain_us);
    ratio_txn.push_back(f.warm_txn_us / f.plain_us);
    per_node.push_back(f.warm_us * 1000 / tree_size);
    parallel.push_back(f.parallel_us / f.warm_us);
    parallel_us.push_back(f.parallel_us);
    warm_us.push_back(f.warm_us);
  }
  printf("tree of %d cached objects, %d runs (medians)\n", tree_size, runs);
  printf("  warm walk: %.1f ns a node\n", median(per_node));
  printf("  warm walk / plain C++ walk (times slower): %.1f; inside a transaction: %.1f\n",
         median(ratio), median(ratio_txn));
  printf("  %d threads walking at once: %.0f us wall time (one walk %.0f us); ratio %.2f (1 = "
         "perfect scaling)\n",
         threads, median(parallel_us), median(warm_us), median(parallel));
  return 0;
}
