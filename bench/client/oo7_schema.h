// The OO7-like design database of the client benchmarks, twice: as persistent classes of the
// client library and as plain C++ objects in memory, built from the same generator so that
// both hold the same structure. A module holds an assembly hierarchy whose base assemblies
// use composite parts; each composite part is a graph of atomic parts joined by connection
// objects. Single-threaded: one process builds or walks one copy.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "tarvo/tarvo.h"

namespace tarvo::bench {

// Sizes of the design: levels of the assembly hierarchy (fan-out 3), composite parts in the
// module, atomic parts per composite part, connections per atomic part (at most 3).
struct oo7_config {
  int levels = 5;
  int composites = 100;
  int atomics = 20;
  int connections = 3;
  uint32_t seed = 1993;

  int base_assemblies() const;
  int assemblies() const;
  // Every object of the design, the module root included.
  int objects() const;
};

// Which atomic parts the connections of part j of a composite part lead to: the ring j+1
// (so every part is reachable from part 0) and random others; which composite parts each
// base assembly uses. Drawn once from the seed.
struct oo7_plan {
  explicit oo7_plan(const oo7_config& c);
  std::vector<std::vector<int>> targets;  // [composite * atomics + j][k]
  std::vector<std::array<int, 3>> uses;   // [base assembly] -> composite indexes
};

class p_atomic;
class p_composite;
class p_assembly;

class p_connection : public typed::persistent<p_connection> {
 public:
  std::int32_t type = 0;
  std::int32_t length = 0;
  typed::ref<p_atomic> from;
  typed::ref<p_atomic> to;

  typed::ref<p_atomic> target() const { return to; }
  void set(std::int32_t t, std::int32_t l, typed::ref<p_atomic> f, typed::ref<p_atomic> d) {
    type = t;
    length = l;
    from = f;
    to = d;
  }
};

class p_atomic : public typed::persistent<p_atomic> {
 public:
  std::int32_t id = 0;
  std::int32_t build_date = 0;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t n_out = 0;
  std::array<typed::ref<p_connection>, 3> out;
  typed::ref<p_composite> part_of;

  std::int32_t ident() const { return id; }
  std::int32_t fan_out() const { return n_out; }
  typed::ref<p_connection> connection(int k) const { return out[size_t(k)]; }
  void set(std::int32_t i, std::int32_t date, typed::ref<p_composite> owner) {
    id = i;
    build_date = date;
    x = i * 7;
    y = i * 11;
    part_of = owner;
  }
  void add_connection(typed::ref<p_connection> c) { out[size_t(n_out++)] = c; }
  void swap_xy() { std::swap(x, y); }
};

class p_composite : public typed::persistent<p_composite> {
 public:
  std::int32_t id = 0;
  std::int32_t build_date = 0;
  std::int32_t n_parts = 0;
  typed::ref<p_atomic> root_part;

  typed::ref<p_atomic> root() const { return root_part; }
  std::int32_t parts() const { return n_parts; }
  void set(std::int32_t i, std::int32_t n, typed::ref<p_atomic> r) {
    id = i;
    build_date = i * 3;
    n_parts = n;
    root_part = r;
  }
};

class p_assembly : public typed::persistent<p_assembly> {
 public:
  std::int32_t id = 0;
  std::int32_t level = 0;  // 1 = base assembly
  std::array<typed::ref<p_assembly>, 3> sub;
  std::array<typed::ref<p_composite>, 3> uses;

  std::int32_t depth() const { return level; }
  typed::ref<p_assembly> child(int k) const { return sub[size_t(k)]; }
  typed::ref<p_composite> component(int k) const { return uses[size_t(k)]; }
  void set(std::int32_t i, std::int32_t l) {
    id = i;
    level = l;
  }
  void set_child(int k, typed::ref<p_assembly> a) { sub[size_t(k)] = a; }
  void set_component(int k, typed::ref<p_composite> c) { uses[size_t(k)] = c; }
};

class p_module : public typed::persistent<p_module, storage_root> {
 public:
  typed::ref<p_assembly> design_root;
  std::int32_t n_objects = 0;

  typed::ref<p_assembly> design() const { return design_root; }
  std::int32_t objects() const { return n_objects; }
  void set(typed::ref<p_assembly> r, std::int32_t n) {
    design_root = r;
    n_objects = n;
  }
};

TARVO_CLASS(p_connection, tarvo::mop::optimistic, type, length, from, to)
TARVO_CLASS(p_atomic, tarvo::mop::optimistic, id, build_date, x, y, n_out, out, part_of)
TARVO_CLASS(p_composite, tarvo::mop::optimistic, id, build_date, n_parts, root_part)
TARVO_CLASS(p_assembly, tarvo::mop::optimistic, id, level, sub, uses)
TARVO_CLASS(p_module, tarvo::mop::optimistic, design_root, n_objects)

// Builds the design into storage 0 of db and commits it; true when the commit succeeded.
bool build_persistent(database& db, const oo7_config& c, const oo7_plan& plan);
// T1: depth-first over the hierarchy, and in each composite part used by a base assembly a
// depth-first walk of its atomic parts along the connections. Returns the atomic parts
// visited (the same number for every copy of the design).
std::int64_t traverse_persistent(database& db, const oo7_config& c);

// The same design as plain objects.
struct m_atomic;
struct m_connection {
  std::int32_t type = 0, length = 0;
  m_atomic* from = nullptr;
  m_atomic* to = nullptr;
};
struct m_composite;
struct m_atomic {
  std::int32_t id = 0, build_date = 0, x = 0, y = 0, n_out = 0;
  std::array<m_connection*, 3> out{};
  m_composite* part_of = nullptr;
};
struct m_composite {
  std::int32_t id = 0, build_date = 0, n_parts = 0;
  m_atomic* root_part = nullptr;
};
struct m_assembly {
  std::int32_t id = 0, level = 0;
  std::array<m_assembly*, 3> sub{};
  std::array<m_composite*, 3> uses{};
};
// Owns every object (each kind in its own vector, as separate allocations).
struct memory_design {
  std::vector<std::unique_ptr<m_assembly>> assemblies;
  std::vector<std::unique_ptr<m_composite>> composites;
  std::vector<std::unique_ptr<m_atomic>> atomics;
  std::vector<std::unique_ptr<m_connection>> connections;
  m_assembly* root = nullptr;
};
void build_memory(memory_design& d, const oo7_config& c, const oo7_plan& plan);
std::int64_t traverse_memory(const memory_design& d, const oo7_config& c);

}  // namespace tarvo::bench
