// Test helpers shared by the tests against real servers: a small persistent class and a
// local commit of handles' copies to storage 0. For one test thread at a time.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <initializer_list>

#include "protocol/byte_order.h"
#include "protocol/transaction_body.h"
#include "tarvo/class.h"
#include "tarvo/database.h"

#pragma GCC diagnostic ignored "-Winvalid-offsetof"

namespace tarvo::testing {

class item : public object {
 public:
  struct hnd* next;
  std::int32_t amount;
  db_string label;
};

inline class_descriptor item_class(
    "item", sizeof(item), nullptr, &construct_instance<item>,
    {{"next", sizeof(hnd*), 1, std::ptrdiff_t(offsetof(item, next)), fld_reference},
     {"amount", 4, 1, std::ptrdiff_t(offsetof(item, amount)), fld_signed_integer},
     {"label", sizeof(db_string), 1, std::ptrdiff_t(offsetof(item, label)), fld_string}});

// Commits the copies of the given handles to storage 0 of db in one local transaction;
// referenced objects without opid are made persistent on the way. Returns the status.
inline int commit(database& db, std::initializer_list<hnd*> handles) {
  obj_storage* s = db.get_storage(0);
  std::vector<std::uint8_t> buf;
  s->storage->begin_transaction_buffer(buf);
  object_lock_guard guard;
  for (hnd* h : handles) {
    object* o = static_cast<object*>(h->obj);
    std::size_t at = buf.size();
    buf.resize(at + 16 + o->desc->packed_size(o));
    o->desc->pack(buf.data() + at, h,
                  [](hnd* r, hnd* p) { EXPECT_TRUE(make_object_persistent(r, p->storage)); });
    put_be32(buf.data() + at, trf_modified);
  }
  const sid_t sids[] = {0};
  std::uint32_t tid = 0;
  object_unlock_guard unlocked;
  scoped_lock storage_guard(s->mtx);
  return s->storage->commit_coordinator(1, sids, buf, tid);
}

}  // namespace tarvo::testing
