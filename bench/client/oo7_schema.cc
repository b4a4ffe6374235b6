// Building and walking the OO7-like design, persistent and in memory.
#include "oo7_schema.h"

#include <algorithm>

namespace tarvo::bench {

int oo7_config::base_assemblies() const {
  int n = 1;
  for (int l = 1; l < levels; l++) n *= 3;
  return n;
}

// Adds up the width of each level: five levels give 1 + 3 + 9 + 27 + 81 = 121, where the last term
// is what base_assemblies() returns.
int oo7_config::assemblies() const {
  int n = 0, width = 1;
  for (int l = 0; l < levels; l++, width *= 3) n += width;
  return n;
}

// The factor 1 + connections stands for an atomic part with its connection objects. The defaults
// give 1 + 121 + 100 + 100 * 20 * 4 = 8222.
int oo7_config::objects() const {
  return 1 + assemblies() + composites + composites * atomics * (1 + connections);
}

oo7_plan::oo7_plan(const oo7_config& c) {
  // The order of the draws is part of the design: all targets come first, then all uses, so an
  // extra draw in between changes everything after it for the same seed. Taking remainders of the
  // raw engine output keeps the plan equal across standard libraries, whose distributions may
  // differ.
  std::mt19937 rng(c.seed);
  targets.resize(size_t(c.composites) * size_t(c.atomics));
  for (int i = 0; i < c.composites; i++) {
    for (int j = 0; j < c.atomics; j++) {
      std::vector<int>& t = targets[size_t(i * c.atomics + j)];
      // With 20 atomic parts, part 19 leads back to part 0. The random targets that follow may
      // repeat one another or lead back to part j itself, which the walkers tolerate through their
      // visited array.
      t.push_back((j + 1) % c.atomics);
      while (int(t.size()) < c.connections) t.push_back(int(rng() % uint32_t(c.atomics)));
    }
  }
  uses.resize(size_t(c.base_assemblies()));
  for (std::array<int, 3>& u : uses) {
    for (int& k : u) k = int(rng() % uint32_t(c.composites));
  }
}

namespace {

typed::ref<p_assembly> build_assembly(int level, int& next_id, int& next_base,
                                      const std::vector<typed::ref<p_composite>>& comps,
                                      const oo7_plan& plan) {
  typed::ref<p_assembly> a = typed::make<p_assembly>();
  // The id is taken before the recursion, so a parent has a lower id than its children.
  // build_memory_assembly must keep the same order for the two copies to agree.
  a.write()->set(next_id++, level);
  if (level == 1) {
    const std::array<int, 3>& u = plan.uses[size_t(next_base++)];
    for (int k = 0; k < 3; k++) a.write()->set_component(k, comps[size_t(u[size_t(k)])]);
  } else {
    for (int k = 0; k < 3; k++) {
      a.write()->set_child(k, build_assembly(level - 1, next_id, next_base, comps, plan));
    }
  }
  return a;
}

m_assembly* build_memory_assembly(memory_design& d, int level, int& next_id, int& next_base,
                                  const oo7_plan& plan) {
  d.assemblies.push_back(std::make_unique<m_assembly>());
  // The vector may reallocate during the recursion below, but it moves only the unique_ptrs, so
  // this raw pointer to the heap object stays valid.
  m_assembly* a = d.assemblies.back().get();
  a->id = next_id++;
  a->level = level;
  if (level == 1) {
    const std::array<int, 3>& u = plan.uses[size_t(next_base++)];
    for (int k = 0; k < 3; k++) a->uses[size_t(k)] = d.composites[size_t(u[size_t(k)])].get();
  } else {
    for (int k = 0; k < 3; k++) {
      a->sub[size_t(k)] = build_memory_assembly(d, level - 1, next_id, next_base, plan);
    }
  }
  return a;
}

std::int64_t walk_composite(const typed::ref<p_composite>& cp, std::vector<char>& visited,
                            std::vector<typed::ref<p_atomic>>& stack, int atomics) {
  std::fill(visited.begin(), visited.end(), 0);
  std::int64_t n = 0;
  stack.clear();
  stack.push_back(cp->root());
  while (!stack.empty()) {
    typed::ref<p_atomic> p = std::move(stack.back());
    stack.pop_back();
    // Ids run on across composite parts as i * atomics + j, so the remainder recovers j: with 20
    // atomic parts, id 47 is part 7 of composite 2.
    const int id = p->ident() % atomics;
    // A part can be stacked several times before its first visit, because it is marked when popped
    // and not when pushed. This test keeps it from being counted twice.
    if (visited[size_t(id)] != 0) continue;
    visited[size_t(id)] = 1;
    n++;
    const int fan_out = p->fan_out();
    for (int k = 0; k < fan_out; k++) {
      typed::ref<p_atomic> to = p->connection(k)->target();
      if (visited[size_t(to->ident() % atomics)] == 0) stack.push_back(std::move(to));
    }
  }
  return n;
}

std::int64_t walk_assembly(const typed::ref<p_assembly>& a, std::vector<char>& visited,
                           std::vector<typed::ref<p_atomic>>& stack, int atomics) {
  std::int64_t n = 0;
  if (a->depth() == 1) {
    for (int k = 0; k < 3; k++) n += walk_composite(a->component(k), visited, stack, atomics);
  } else {
    for (int k = 0; k < 3; k++) n += walk_assembly(a->child(k), visited, stack, atomics);
  }
  return n;
}

std::int64_t walk_memory_composite(const m_composite* cp, std::vector<char>& visited,
                                   std::vector<const m_atomic*>& stack, int atomics) {
  std::fill(visited.begin(), visited.end(), 0);
  std::int64_t n = 0;
  stack.clear();
  stack.push_back(cp->root_part);
  while (!stack.empty()) {
    const m_atomic* p = stack.back();
    stack.pop_back();
    const int id = p->id % atomics;
    if (visited[size_t(id)] != 0) continue;
    visited[size_t(id)] = 1;
    n++;
    for (int k = 0; k < p->n_out; k++) {
      const m_atomic* to = p->out[size_t(k)]->to;
      if (visited[size_t(to->id % atomics)] == 0) stack.push_back(to);
    }
  }
  return n;
}

std::int64_t walk_memory_assembly(const m_assembly* a, std::vector<char>& visited,
                                  std::vector<const m_atomic*>& stack, int atomics) {
  std::int64_t n = 0;
  if (a->level == 1) {
    for (const m_composite* c : a->uses) n += walk_memory_composite(c, visited, stack, atomics);
  } else {
    for (const m_assembly* s : a->sub) n += walk_memory_assembly(s, visited, stack, atomics);
  }
  return n;
}

}  // namespace

bool build_persistent(database& db, const oo7_config& c, const oo7_plan& plan) {
  typed::ref<p_module> module = typed::root<p_module>(db);
  typed::transaction t;
  std::vector<typed::ref<p_composite>> comps;
  std::vector<typed::ref<p_atomic>> parts(size_t(c.atomics));
  for (int i = 0; i < c.composites; i++) {
    typed::ref<p_composite> cp = typed::make<p_composite>();
    for (int j = 0; j < c.atomics; j++) {
      parts[size_t(j)] = typed::make<p_atomic>();
      parts[size_t(j)].write()->set(i * c.atomics + j, 1000 + (i + j) % 1000, cp);
    }
    // Connections need a second pass: a target may have a higher index than j, so every part of
    // the composite must exist first. The vector parts is then overwritten by the next composite.
    for (int j = 0; j < c.atomics; j++) {
      const std::vector<int>& targets = plan.targets[size_t(i * c.atomics + j)];
      for (int k = 0; k < c.connections; k++) {
        typed::ref<p_connection> cn = typed::make<p_connection>();
        cn.write()->set(k, j + k, parts[size_t(j)], parts[size_t(targets[size_t(k)])]);
        parts[size_t(j)].write()->add_connection(cn);
      }
    }
    cp.write()->set(i, c.atomics, parts[0]);
    comps.push_back(cp);
  }
  int next_id = 0, next_base = 0;
  typed::ref<p_assembly> design = build_assembly(c.levels, next_id, next_base, comps, plan);
  module.write()->set(design, c.objects());
  return t.commit();
}

std::int64_t traverse_persistent(database& db, const oo7_config& c) {
  typed::ref<p_module> module = typed::root<p_module>(db);
  std::vector<char> visited(size_t(c.atomics));
  std::vector<typed::ref<p_atomic>> stack;
  typed::transaction t;
  const std::int64_t n = walk_assembly(module->design(), visited, stack, c.atomics);
  // A failed commit turns the count into -1, which a walk cannot return.
  return t.commit() ? n : -1;
}

void build_memory(memory_design& d, const oo7_config& c, const oo7_plan& plan) {
  for (int i = 0; i < c.composites; i++) {
    d.composites.push_back(std::make_unique<m_composite>());
    m_composite* cp = d.composites.back().get();
    // Atomic parts of all composites share one vector, so the plan's indexes, which are local to a
    // composite, are offset by this position.
    const size_t first = d.atomics.size();
    for (int j = 0; j < c.atomics; j++) {
      d.atomics.push_back(std::make_unique<m_atomic>());
      m_atomic* p = d.atomics.back().get();
      p->id = i * c.atomics + j;
      p->build_date = 1000 + (i + j) % 1000;
      p->x = p->id * 7;
      p->y = p->id * 11;
      p->part_of = cp;
    }
    for (int j = 0; j < c.atomics; j++) {
      m_atomic* p = d.atomics[first + size_t(j)].get();
      const std::vector<int>& targets = plan.targets[size_t(i * c.atomics + j)];
      for (int k = 0; k < c.connections; k++) {
        d.connections.push_back(std::make_unique<m_connection>());
        m_connection* cn = d.connections.back().get();
        cn->type = k;
        cn->length = j + k;
        cn->from = p;
        cn->to = d.atomics[first + size_t(targets[size_t(k)])].get();
        // Slots fill in order k = 0, 1, 2, and out has three of them, so connections must not
        // exceed 3.
        p->out[size_t(p->n_out++)] = cn;
      }
    }
    cp->id = i;
    cp->n_parts = c.atomics;
    cp->root_part = d.atomics[first].get();
  }
  int next_id = 0, next_base = 0;
  d.root = build_memory_assembly(d, c.levels, next_id, next_base, plan);
}

std::int64_t traverse_memory(const memory_design& d, const oo7_config& c) {
  std::vector<char> visited(size_t(c.atomics));
  std::vector<const m_atomic*> stack;
  return walk_memory_assembly(d.root, visited, stack, c.atomics);
}

}  // namespace tarvo::bench
