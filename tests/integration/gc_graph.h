// The persistent graph of the collector tests: nodes with an id and two edges, and a root of
// four slots per storage; shared by the test and its writer program. Single-threaded use.
#pragma once

#include <cstdint>

#include "tarvo/tarvo.h"

namespace tarvo::gc_test {

constexpr int n_slots = 4;

class gnode : public typed::persistent<gnode> {
 public:
  std::int32_t id = 0;
  typed::ref<gnode> out[2];
  std::int32_t get_id() const { return id; }
  typed::ref<gnode> edge(int k) const { return out[k]; }
  void set_id(std::int32_t v) { id = v; }
  void link(int k, typed::ref<gnode> to) { out[k] = to; }
};
TARVO_CLASS(gnode, tarvo::mop::optimistic, id, out)

class groot : public typed::persistent<groot, storage_root> {
 public:
  typed::ref<gnode> slot[n_slots];
  typed::ref<gnode> get(int k) const { return slot[k]; }
  void set(int k, typed::ref<gnode> to) { slot[k] = to; }
};
TARVO_CLASS(groot, tarvo::mop::optimistic, slot)

inline typed::ref<gnode> node_at(database& db, sid_t sid, opid_t opid) {
  tarvo::ref r;
  db.get_object(sid, opid, r);
  return typed::ref<gnode>::from_handle(r.handle());
}

inline sid_t sid_of(const typed::ref<gnode>& r) { return r.handle()->storage->sid; }

}  // namespace tarvo::gc_test
