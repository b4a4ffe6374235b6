// The handle table on its own (a process of its own, so that the table starts empty):
// prime-sized growth at load factor 1.4, and pooled handles reused after release.
#include <gtest/gtest.h>

#include <vector>

#include "tarvo/database.h"
#include "tarvo/object.h"

namespace tarvo {
namespace {

TEST(HandleTable, GrowsToTheNextPrimeWhenTheLimitIsPassed) {
  obj_storage* s = new obj_storage(nullptr, 1);
  s->own_reference = true;
  s->ref_count = 1;
  handle_table_stats st = get_handle_table_stats();
  ASSERT_EQ(st.entries, 0u);
  EXPECT_EQ(st.buckets, 2729u);
  EXPECT_EQ(st.limit, 3820u);
  std::vector<hnd*> handles;
  {
    object_lock_guard guard;
    for (opid_t o = 1; o <= 3820; o++) handles.push_back(find_or_create_handle(s, o, 1));
    EXPECT_EQ(get_handle_table_stats().buckets, 2729u);
    handles.push_back(find_or_create_handle(s, 3821, 1));
  }
  st = get_handle_table_stats();
  EXPECT_EQ(st.buckets, 5471u);
  EXPECT_EQ(st.limit, 7659u);
  EXPECT_EQ(s->ref_count, 1 + 3821);
  // Every handle is still found after the rehash, and the same pair gives the same handle.
  for (opid_t o = 1; o <= 3821; o++) ASSERT_EQ(find_handle(s, o), handles[o - 1]);
  {
    object_lock_guard guard;
    EXPECT_EQ(find_or_create_handle(s, 77, 0), handles[76]);
    EXPECT_EQ(find_handle(nullptr, 77), nullptr) << "the storage is part of the key";
  }
  hnd* last = handles.back();
  for (hnd* h : handles) release_handle(h);
  EXPECT_EQ(get_handle_table_stats().entries, 0u);
  EXPECT_EQ(s->ref_count, 1);
  {
    object_lock_guard guard;
    EXPECT_EQ(new_handle(), last) << "a freed handle is reused first";
  }
  s->close();
}

}  // namespace
}  // namespace tarvo
