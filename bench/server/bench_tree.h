// The tree the warm-walk benchmarks walk: tree_size nodes of fan-out 3, as persistent objects
// and as plain C++ objects, with the same depth-first walk over each. It registers the node
// class, so one source file of a program includes it. Build it from one thread.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "tarvo/tarvo.h"

namespace tarvo::bench {

constexpr int tree_size = 10000;  // node i has the children 3i+1 .. 3i+3 below tree_size
constexpr int fanout = 3;

class tree_node : public typed::persistent<tree_node> {
 public:
  std::int32_t id = 0;
  std::array<std::int32_t, 4> payload{};
  std::array<typed::ref<tree_node>, 3> child;

  std::int32_t ident() const { return id; }
  typed::ref<tree_node> next(int k) const { return child[size_t(k)]; }
  void set(std::int32_t i) {
    id = i;
    payload = {i, i * 3, i * 5, i * 7};
  }
  void set_child(int k, typed::ref<tree_node> c) { child[size_t(k)] = c; }
};

TARVO_CLASS(tree_node, tarvo::mop::optimistic, id, payload, child)

// Makes and links the nodes inside the caller's transaction; returns the top.
inline typed::ref<tree_node> make_tree() {
  std::vector<typed::ref<tree_node>> nodes(tree_size);
  for (int i = 0; i < tree_size; i++) {
    nodes[size_t(i)] = typed::make<tree_node>();
    nodes[size_t(i)].write()->set(i);
  }
  for (int i = 0; i < tree_size; i++) {
    for (int k = 0; k < fanout; k++) {
      const int c = fanout * i + 1 + k;
      if (c < tree_size) nodes[size_t(i)].write()->set_child(k, nodes[size_t(c)]);
    }
  }
  return nodes[0];
}

// Visits every node below top (each reference copied onto the walk's stack); returns how
// many, and adds their ids to sum.
inline std::int64_t walk_tree(const typed::ref<tree_node>& top, std::int64_t& sum) {
  std::vector<typed::ref<tree_node>> stack{top};
  std::int64_t n = 0;
  while (!stack.empty()) {
    typed::ref<tree_node> p = std::move(stack.back());
    stack.pop_back();
    sum += p->ident();
    n++;
    for (int k = fanout; k-- > 0;) {
      typed::ref<tree_node> c = p->next(k);
      if (c) stack.push_back(std::move(c));
    }
  }
  return n;
}

// The same tree as plain C++ objects, each allocated on its own.
struct plain_node {
  std::int32_t id = 0;
  std::array<std::int32_t, 4> payload{};
  std::array<plain_node*, 3> child{};
};

// The plain tree; element 0 is the top.
inline std::vector<std::unique_ptr<plain_node>> make_plain_tree() {
  std::vector<std::unique_ptr<plain_node>> plain(tree_size);
  for (auto& p : plain) p = std::make_unique<plain_node>();
  for (int i = 0; i < tree_size; i++) {
    plain[size_t(i)]->id = i;
    for (int k = 0; k < fanout; k++) {
      const int c = fanout * i + 1 + k;
      if (c < tree_size) plain[size_t(i)]->child[size_t(k)] = plain[size_t(c)].get();
    }
  }
  return plain;
}

inline std::int64_t walk_plain(const plain_node* top, std::int64_t& sum) {
  std::vector<const plain_node*> stack{top};
  std::int64_t n = 0;
  while (!stack.empty()) {
    const plain_node* p = stack.back();
    stack.pop_back();
    sum += p->id;
    n++;
    for (int k = fanout; k-- > 0;) {
      if (p->child[size_t(k)] != nullptr) stack.push_back(p->child[size_t(k)]);
    }
  }
  return n;
}

}  // namespace tarvo::bench
