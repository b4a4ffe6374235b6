// Persistent classes shared by the metaobject tests.
#pragma once

#include <cstdint>

#include "tarvo/tarvo.h"

namespace tarvo::test {

class item : public typed::persistent<item> {
 public:
  std::int32_t value = 0;
  typed::ref<item> next;

  std::int32_t get() const { return value; }
  void add(std::int32_t d) { value += d; }
  void link(typed::ref<item> n) { next = n; }
  typed::ref<item> following() const { return next; }
};

class holder : public typed::persistent<holder, storage_root> {
 public:
  typed::ref<item> first;
  std::int32_t count = 0;

  typed::ref<item> head() const { return first; }
  void set_head(typed::ref<item> f, std::int32_t n) {
    first = f;
    count = n;
  }
  std::int32_t size() const { return count; }
};

TARVO_CLASS(item, tarvo::mop::optimistic, value, next)
TARVO_CLASS(holder, tarvo::mop::optimistic, first, count)

// Gives storage 0's root of `db` a list of n new items with the values 1..n from its head, in
// one transaction; false when the commit was refused.
inline bool commit_list(database& db, int n) {
  auto root = typed::root<holder>(db);
  typed::transaction t;
  typed::ref<item> first;
  for (int i = n; i >= 1; --i) {
    auto it = typed::make<item>();
    it.write()->add(i);
    it.write()->link(first);
    first = it;
  }
  root.write()->set_head(first, n);
  return t.commit();
}

}  // namespace tarvo::test
