// A writer of the collector tests: gc_writer_program CONFIG W N_WRITERS FIRST_ID MS
// rewires the graph of gc_graph.h for MS milliseconds. It owns the edges of the nodes whose
// id is W modulo N_WRITERS and the slots of root s when s is W modulo N_WRITERS, so that no
// two writers write one object; it links them to nodes it found by walking from the roots.
// Every committed change is printed, one line each:
//   N id sid opid   a new node (ids FIRST_ID + W, + N_WRITERS, ...)
//   E id k target   edge k of node id now leads to node target (-1: none)
//   R sid k target  slot k of root sid now leads to node target (-1: none)
// Single-threaded program.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "gc_graph.h"

namespace {

using namespace tarvo;
using namespace tarvo::gc_test;

struct known {
  std::int32_t id;
  sid_t sid;
  opid_t opid;
};

// Nodes reachable from the roots now (the walk loads each once).
std::vector<known> walk(database& db, int n_storages) {
  std::vector<known> found;
  std::vector<typed::ref<gnode>> todo;
  std::vector<std::pair<sid_t, opid_t>> seen;
  auto visit = [&](const typed::ref<gnode>& r) {
    if (r == nullptr) return;
    const std::pair<sid_t, opid_t> key{sid_of(r), r.opid()};
    for (const auto& s : seen) {
      if (s == key) return;
    }
    seen.push_back(key);
    todo.push_back(r);
  };
  for (int s = 0; s < n_storages; s++) {
    auto root = typed::root<groot>(db, sid_t(s));
    for (int k = 0; k < n_slots; k++) visit(root->get(k));
  }
  while (!todo.empty()) {
    typed::ref<gnode> r = todo.back();
    todo.pop_back();
    found.push_back(known{r->get_id(), sid_of(r), r.opid()});
    for (int k = 0; k < 2; k++) visit(r->edge(k));
  }
  return found;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: gc_writer_program CONFIG W N_WRITERS FIRST_ID MS\n");
    return 2;
  }
  const int w = std::atoi(argv[2]);
  const int n_writers = std::atoi(argv[3]);
  std::int32_t next_id = std::atoi(argv[4]) + w;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::atoi(argv[5]));
  database db;
  if (!db.open(argv[1])) return 1;
  set_abort_handler(nullptr);
  const int n_storages = int(db.n_storages);
  std::mt19937 rng(unsigned(w * 7919 + next_id));
  std::vector<known> nodes;
  int step = 0;
  while (std::chrono::steady_clock::now() < end) {
    if (step++ % 16 == 0) {
      try {
        nodes = walk(db, n_storages);
      } catch (const std::exception&) {
        continue;
      }
    }
    std::vector<known> mine;
    for (const known& k : nodes) {
      if (k.id % n_writers == w) mine.push_back(k);
    }
    const bool own_root = w < n_storages;
    const bool use_slot = own_root && (mine.empty() || rng() % 4 == 0);
    if (!use_slot && mine.empty()) {
      nodes = walk(db, n_storages);
      continue;
    }
    const int slot = int(rng() % n_slots);
    const int k = int(rng() % 2);
    const known src = use_slot ? known{} : mine[rng() % mine.size()];
    const bool has_target = !nodes.empty() && rng() % 3 != 0;
    const known dst = has_target ? nodes[rng() % nodes.size()] : known{-1, 0, 0};
    const bool fresh = rng() % 3 == 0 || nodes.size() < 8;
    try {
      typed::transaction t;
      typed::ref<gnode> to;
      std::int32_t target = -1;
      if (has_target) {
        to = node_at(db, dst.sid, dst.opid);
        if (to->get_id() == dst.id) {
          target = dst.id;
        } else {
          to = nullptr;  // gone since the walk, and its opid taken by another node
        }
      }
      typed::ref<gnode> made;
      if (fresh) {
        made = typed::make<gnode>();
        made.write()->set_id(next_id);
        made.write()->link(0, to);
      }
      if (use_slot) {
        typed::root<groot>(db, sid_t(w)).write()->set(slot, fresh ? made : to);
      } else {
        auto a = node_at(db, src.sid, src.opid);
        if (a->get_id() != src.id) {
          t.abort();
          continue;
        }
        a.write()->link(k, fresh ? made : to);
      }
      if (!t.commit()) continue;
      std::int32_t now = target;
      if (fresh) {
        if (made.opid() == 0) {
          std::printf("LOST\n");  // reported committed without an opid for the new node
          continue;
        }
        std::printf("N %d %u %u\n", next_id, unsigned(sid_of(made)), made.opid());
        std::printf("E %d 0 %d\n", next_id, target);
        nodes.push_back(known{next_id, sid_of(made), made.opid()});
        now = next_id;
        next_id += n_writers;
      }
      if (use_slot) {
        std::printf("R %d %d %d\n", w, slot, now);
      } else {
        std::printf("E %d %d %d\n", src.id, k, now);
      }
      std::fflush(stdout);
    } catch (const std::exception&) {
      // A node gone since the walk, a refused commit: the graph is as it was.
    }
  }
  db.close();
  return 0;
}
