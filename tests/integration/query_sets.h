// Persistent classes of a set that the server can walk in a query: an owner whose first
// and last references are the first and last element, elements chained through next/prev
// whose fourth reference is the member's object, and the members themselves. Shared by the
// query tests against tarvod. Single-threaded use.
#pragma once

#include <cstdint>
#include <string>

#include "tarvo/tarvo.h"

namespace tarvo::query_sets {

class set_owner;

class member : public typed::persistent<member> {
 public:
  typed::ref<member> peer;
  typed::ref<set_owner> items;
  std::int32_t qty = 0;
  double price = 0;
  db_string name;
};
TARVO_CLASS(member, tarvo::mop::optimistic, peer, items, qty, price, name)

class element : public typed::persistent<element> {
 public:
  typed::ref<element> next;
  typed::ref<element> prev;
  typed::ref<set_owner> owner;
  typed::ref<member> object;
};
TARVO_CLASS(element, tarvo::mop::optimistic, next, prev, owner, object)

class set_owner : public typed::persistent<set_owner> {
 public:
  typed::ref<element> first;
  typed::ref<element> last;
  typed::ref<set_owner> up;
  std::int32_t size = 0;

  // Appends m at the end of the set.
  void add(typed::ref<member> m) {
    auto e = typed::make<element>();
    auto w = e.write();
    w->owner = self();
    w->object = m;
    w->prev = last;
    if (last) {
      last.write()->next = e;
    } else {
      first = e;
    }
    last = e;
    size++;
  }
};
TARVO_CLASS(set_owner, tarvo::mop::optimistic, first, last, up, size)

class catalogue : public typed::persistent<catalogue, storage_root> {
 public:
  typed::ref<set_owner> all;
  typed::ref<set_owner> loop;
};
TARVO_CLASS(catalogue, tarvo::mop::optimistic, all, loop)

}  // namespace tarvo::query_sets
