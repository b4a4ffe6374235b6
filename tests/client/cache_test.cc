// The object cache: byte limits of the two generations while copies are loaded and used,
// promotion of copies used again, the copy just released never evicted, pinned copies kept
// outside the limits.
#include <gtest/gtest.h>

#include "client/cache_manager.h"
#include "fake_server.h"
#include "mop_test_classes.h"

namespace tarvo::test {
namespace {

class cache_test : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(db.open_fake());
    auto root = typed::root<holder>(db);
    typed::transaction t;
    typed::ref<item> first;
    for (int i = 0; i < n; ++i) {
      auto it = typed::make<item>();
      it.write()->add(i);
      it.write()->link(first);
      first = it;
    }
    root.write()->set_head(first, n);
    ASSERT_TRUE(t.commit());
    // Read everything back through a second connection that starts with an empty cache.
    ASSERT_TRUE(reader.open_fake());
  }
  void TearDown() override { set_cache_limits(1048576, 1048576); }

  static cache_manager& cache() { return cache_manager::instance(); }
  static std::int64_t bytes(int g) {
    object_lock_guard l;
    return cache().bytes(g);
  }

  static constexpr int n = 60;
  const std::size_t item_size = typed::class_of<item>().fixed_size;
  fake_store store;
  fake_database db{{&store}};
  fake_database reader{{&store}};
};

TEST_F(cache_test, generations_never_hold_more_bytes_than_their_limits) {
  std::size_t limit = 5 * item_size + item_size / 2;
  set_cache_limits(limit, limit);
  std::int64_t sum = 0;
  int visited = 0;
  // Two passes: the second finds most copies evicted and loads them again.
  for (int pass = 0; pass < 2; ++pass) {
    for (auto it = typed::root<holder>(reader)->head(); it; it = it->following()) {
      sum += it->get();
      ++visited;
      EXPECT_LE(bytes(0), std::int64_t(limit));
      EXPECT_LE(bytes(1), std::int64_t(limit));
    }
  }
  EXPECT_EQ(visited, 2 * n);
  EXPECT_EQ(sum, 2 * (n * (n - 1) / 2));
  EXPECT_GT(reader.connection(0).n_loads, n + 1);  // evicted copies came back
}

TEST_F(cache_test, copy_used_again_below_the_head_goes_to_the_second_generation) {
  auto root = typed::root<holder>(reader);
  typed::ref<item> a = root->head();
  typed::ref<item> b = a->following();
  EXPECT_EQ(a->get(), n - 1);  // first use after the load
  EXPECT_EQ(b->get(), n - 2);  // b now lies above a in generation 0
  EXPECT_EQ(a->get(), n - 1);  // fixed below the head: promoted at this release
  object_lock_guard l;
  auto* obj_a = static_cast<object*>(a.handle()->obj);
  auto* obj_b = static_cast<object*>(b.handle()->obj);
  EXPECT_TRUE(cache().in_generation(obj_a, 1));
  EXPECT_TRUE(cache().in_generation(obj_b, 0));
}

TEST_F(cache_test, the_copy_just_released_stays_even_above_the_limit) {
  auto root = typed::root<holder>(reader);
  typed::ref<item> a = root->head();
  typed::ref<item> b = a->following();
  set_cache_limits(1, 1);
  EXPECT_EQ(a->get(), n - 1);
  {
    object_lock_guard l;
    ASSERT_TRUE(copy_present(a.handle()));
    EXPECT_EQ(cache().length(0), 1u);
  }
  int throws = reader.connection(0).n_throws;
  EXPECT_EQ(b->get(), n - 2);
  object_lock_guard l;
  EXPECT_FALSE(copy_present(a.handle()));  // evicted for b; a's reference stays valid
  EXPECT_TRUE(copy_present(b.handle()));
  EXPECT_EQ(cache().length(0), 1u);
  EXPECT_EQ(reader.connection(0).n_throws, throws + 1);  // the server hears of it
}

TEST_F(cache_test, pinned_copies_stay_outside_the_limits) {
  auto root = typed::root<holder>(reader);
  typed::ref<item> a = root->head();
  EXPECT_EQ(a->get(), n - 1);
  std::int64_t before = bytes(0);
  {
    object_lock_guard l;
    static_cast<object*>(a.handle()->obj)->mop->pin_object(a.handle());
    EXPECT_EQ(cache().bytes(0), before - std::int64_t(item_size));
  }
  set_cache_limits(1, 1);
  for (auto it = a->following(); it; it = it->following()) (void)it->get();
  object_lock_guard l;
  EXPECT_TRUE(copy_present(a.handle()));
  EXPECT_EQ(cache().pinned_length(), 1u);
  // Back into the cache, so that closing the storage drops it.
  object* obj = static_cast<object*>(a.handle()->obj);
  obj->mop->unpin_object(a.handle());
  obj->state &= ~object_header::pinned;
  obj->mop->release_to_cache(a.handle());
  EXPECT_EQ(cache().pinned_length(), 0u);
}

TEST_F(cache_test, copy_of_a_class_without_metaobject_is_counted_once_released) {
  typed::ref<item> first = typed::root<holder>(reader)->head();
  typed::class_of<item>().mop = nullptr;  // copies loaded now are never handed to a cache
  typed::ref<item> second = first->following();
  typed::class_of<item>().mop = &mop::optimistic;
  std::int64_t before = bytes(0);
  EXPECT_EQ(second->get(), n - 2);  // the bracket fixes and then releases the copy
  object_lock_guard l;
  EXPECT_EQ(cache().bytes(0), before + std::int64_t(item_size));
  EXPECT_TRUE(cache().in_generation(static_cast<object*>(second.handle()->obj), 0));
}

TEST_F(cache_test, signalling_copy_leaves_the_list_but_keeps_its_bytes_counted) {
  typed::ref<item> a = typed::root<holder>(reader)->head();
  EXPECT_EQ(a->get(), n - 1);
  object_lock_guard l;
  auto* obj = static_cast<object*>(a.handle()->obj);
  std::int64_t bytes0 = cache().bytes(0);
  std::size_t length0 = cache().length(0);
  event e1, e2;
  obj->mop->signal_on_modification(a.handle(), &e1);
  obj->mop->signal_on_modification(a.handle(), &e2);
  EXPECT_EQ(cache().length(0), length0 - 1);
  EXPECT_EQ(cache().bytes(0), bytes0);
  obj->mop->remove_signal(a.handle(), &e1);  // e2 still registered
  EXPECT_EQ(cache().length(0), length0 - 1);
  obj->mop->remove_signal(a.handle(), &e2);
  EXPECT_EQ(cache().length(0), length0);
  EXPECT_EQ(cache().bytes(0), bytes0);
  EXPECT_EQ(obj->state & object_header::signalling, 0u);
}

}  // namespace
}  // namespace tarvo::test
