// A linked structure in a TARVO database: a binary tree whose nodes also point back to
// their parents is built in memory, committed in one transaction, and walked again after
// the database was closed and opened anew. Single-threaded program.
//
//   tarvo_graph build CONFIG DEPTH    build and commit a tree of 2^DEPTH - 1 nodes
//   tarvo_graph walk CONFIG           count the nodes, add up the keys, check the links
//   tarvo_graph demo CONFIG DEPTH     build, close, reopen, walk
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tarvo/tarvo.h"

namespace graph_example {

using tarvo::typed::persistent;
using tarvo::typed::ref;

class node : public persistent<node> {
 public:
  std::int32_t key = 0;
  ref<node> left, right, parent;

  std::int32_t get_key() const { return key; }
  ref<node> left_child() const { return left; }
  ref<node> right_child() const { return right; }
  ref<node> up() const { return parent; }
  // Hangs two subtrees below this node; each learns its parent.
  void grow(std::int32_t k, ref<node> l, ref<node> r) {
    key = k;
    left = l;
    right = r;
    if (l) l.write()->adopt(self());
    if (r) r.write()->adopt(self());
  }
  void adopt(ref<node> p) { parent = p; }
};
TARVO_CLASS(node, tarvo::mop::optimistic, key, left, right, parent)

class forest : public persistent<forest, tarvo::storage_root> {
 public:
  ref<node> tree;
  std::int32_t n_nodes = 0;

  ref<node> top() const { return tree; }
  std::int32_t size() const { return n_nodes; }
  void plant(ref<node> t, std::int32_t n) {
    tree = t;
    n_nodes = n;
  }
};
TARVO_CLASS(forest, tarvo::mop::optimistic, tree, n_nodes)

// Keys are the positions of a breadth-first numbering starting at 1.
ref<node> make_tree(int depth, std::int32_t key) {
  if (depth == 0) return nullptr;
  auto n = tarvo::typed::make<node>();
  n.write()->grow(key, make_tree(depth - 1, 2 * key), make_tree(depth - 1, 2 * key + 1));
  return n;
}

int build(tarvo::database& db, int depth) {
  auto f = tarvo::typed::root<forest>(db);
  tarvo::typed::transaction t;
  f.write()->plant(make_tree(depth, 1), (1 << depth) - 1);
  if (!t.commit()) return 1;
  std::printf("built %d nodes\n", f->size());
  return 0;
}

struct walk_result {
  long nodes = 0;
  long long key_sum = 0;
  long bad_links = 0;
};

void walk(const ref<node>& n, const ref<node>& parent, walk_result& r) {
  if (!n) return;
  r.nodes++;
  r.key_sum += n->get_key();
  if (!(n->up() == parent)) r.bad_links++;
  walk(n->left_child(), n, r);
  walk(n->right_child(), n, r);
}

int walk_tree(tarvo::database& db) {
  auto f = tarvo::typed::root<forest>(db);
  walk_result r;
  walk(f->top(), nullptr, r);
  std::printf("nodes %ld key sum %lld bad links %ld (root says %d)\n", r.nodes, r.key_sum,
              r.bad_links, f->size());
  return r.bad_links == 0 && r.nodes == f->size() ? 0 : 1;
}

}  // namespace graph_example

int main(int argc, char** argv) {
  using namespace graph_example;
  const char* usage =
      "usage: tarvo_graph build CONFIG DEPTH\n"
      "       tarvo_graph walk CONFIG\n"
      "       tarvo_graph demo CONFIG DEPTH\n";
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::fputs(usage, stdout);
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("tarvo_graph %s\n", TARVO_EXAMPLE_VERSION);
    return 0;
  }
  if (argc < 3) {
    std::fputs(usage, stderr);
    return 2;
  }
  const char* cmd = argv[1];
  if (std::strcmp(cmd, "build") != 0 && std::strcmp(cmd, "walk") != 0 &&
      std::strcmp(cmd, "demo") != 0) {
    std::fputs(usage, stderr);
    return 2;
  }
  int depth = argc > 3 ? std::atoi(argv[3]) : 0;
  if ((std::strcmp(cmd, "walk") != 0 && (argc != 4 || depth < 1 || depth > 20)) ||
      (std::strcmp(cmd, "walk") == 0 && argc != 3)) {
    std::fputs(usage, stderr);
    return 2;
  }
  int rc = 2;
  {
    tarvo::database db;
    if (!db.open(argv[2])) return 1;
    if (std::strcmp(cmd, "walk") == 0)
      rc = walk_tree(db);
    else if (std::strcmp(cmd, "build") == 0 || std::strcmp(cmd, "demo") == 0)
      rc = build(db, depth);
    else
      std::fputs(usage, stderr);
    db.close();
  }
  if (rc == 0 && std::strcmp(cmd, "demo") == 0) {
    // A new connection: every node comes from the server.
    tarvo::database db;
    if (!db.open(argv[2])) return 1;
    rc = walk_tree(db);
    db.close();
  }
  return rc;
}
