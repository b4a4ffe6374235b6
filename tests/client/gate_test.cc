// Reads without the global lock: a second-generation cached copy is read through its handle's
// gate while another thread holds the lock; an invalidation, a writer, the cache and a nested
// invocation of the same copy that arrive while a lock-free reader is inside treat it as an
// invocation in progress; an exception inside one aborts the enclosing transaction.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include "client/object_monitor.h"
#include "fake_server.h"
#include "mop_test_classes.h"

namespace tarvo::test {

// A copy whose const methods can be held open, call themselves again, or throw.
class probe : public typed::persistent<probe> {
 public:
  std::int32_t value = 0;
  typed::ref<probe> next;

  std::int32_t get() const { return value; }
  // Reports that it is inside, then stays until released.
  std::int32_t get_when(std::atomic<int>& stage) const {
    stage = 1;
    while (stage.load() != 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return value;
  }
  std::int32_t plus_self(const typed::ref<probe>& self) const { return value + self->get(); }
  std::int32_t fail() const { throw std::runtime_error("inside a read"); }
  typed::ref<probe> following() const { return next; }
  void add(std::int32_t d) { value += d; }
  void link(typed::ref<probe> n) { next = n; }
};

class probe_root : public typed::persistent<probe_root, storage_root> {
 public:
  typed::ref<probe> first;
  typed::ref<probe> head() const { return first; }
  void set(typed::ref<probe> f) { first = f; }
};

TARVO_CLASS(probe, tarvo::mop::optimistic, value, next)
TARVO_CLASS(probe_root, tarvo::mop::optimistic, first)

namespace {

using namespace std::chrono_literals;

bool is_open(const typed::ref<probe>& r) {
  const std::uint32_t g = r.handle()->gate.load();
  return g == gate_open || g == gate_open_used;
}

bool present(const typed::ref<probe>& r) {
  object_lock_guard l;
  return copy_present(r.handle());
}

class gate_test : public ::testing::Test {
 protected:
  static constexpr int n = 8;

  void SetUp() override {
    ASSERT_TRUE(writer.open_fake());
    auto root = typed::root<probe_root>(writer);
    typed::transaction t;
    typed::ref<probe> first;
    for (int i = n; i >= 1; --i) {
      auto p = typed::make<probe>();
      p.write()->add(i);
      p.write()->link(first);
      first = p;
    }
    root.write()->set(first);
    ASSERT_TRUE(t.commit());
    ASSERT_TRUE(reader.open_fake());
    for (auto p = typed::root<probe_root>(reader)->head(); p; p = p->following()) items.push_back(p);
    // Used again below the head of the first generation: every copy but the last is in the
    // second generation and its gate is open.
    for (int round = 0; round < 2; ++round)
      for (auto& p : items) (void)p->get();
    for (int i = 0; i < n - 1; ++i) ASSERT_TRUE(is_open(items[size_t(i)])) << i;
  }
  void TearDown() override { set_cache_limits(1048576, 1048576); }

  // Another client adds d to the first item and commits, which invalidates the reader's copy.
  void first_item_write(std::int32_t d) {
    typed::root<probe_root>(writer)->head().write()->add(d);
  }

  // Starts x->get_when(stage) in a thread of its own and waits until it is inside.
  std::future<std::int32_t> hold(const typed::ref<probe>& x, std::atomic<int>& stage) {
    auto f = std::async(std::launch::async, [&x, &stage] { return x->get_when(stage); });
    while (stage.load() != 1) std::this_thread::sleep_for(1ms);
    return f;
  }

  fake_store store;
  fake_database writer{{&store}};
  fake_database reader{{&store}};
  std::vector<typed::ref<probe>> items;
};

TEST_F(gate_test, warm_reads_and_reference_copies_need_no_lock) {
  std::promise<void> locked, done;
  std::thread lock_holder([&] {
    object_lock_guard l;
    locked.set_value();
    (void)done.get_future().wait_for(5s);
  });
  locked.get_future().wait();
  // Along the copies with open gates, taking and dropping references on the way.
  auto walk = std::async(std::launch::async, [&] {
    std::int32_t sum = 0;
    typed::ref<probe> p = items[0];
    for (int i = 0; i < n - 2; ++i) {
      sum += p->get();
      p = p->following();
    }
    return sum + p->get();
  });
  const bool finished = walk.wait_for(2s) == std::future_status::ready;
  done.set_value();
  lock_holder.join();
  EXPECT_TRUE(finished) << "a warm walk waited for the global lock";
  EXPECT_EQ(walk.get(), (n - 1) * n / 2);
  EXPECT_EQ(items[0].handle()->gate.load(), gate_open_used);
}

TEST_F(gate_test, invalidation_during_a_lock_free_read_drops_the_copy_after_it) {
  typed::ref<probe> x = items[0];
  std::atomic<int> stage{0};
  auto f = hold(x, stage);
  first_item_write(1);  // the reader's copy is invalidated while the read is inside
  {
    object_lock_guard l;
    ASSERT_TRUE(copy_present(x.handle()));
    EXPECT_NE(x.handle()->obj->state & object_header::invalidated, 0u);
    EXPECT_EQ(x.handle()->obj->n_invokations, 1u);
  }
  EXPECT_FALSE(is_open(x));
  stage = 2;
  EXPECT_EQ(f.get(), 1);  // the read saw the copy it started with
  EXPECT_FALSE(present(x));
  EXPECT_EQ(x->get(), 2);  // loaded afresh
}

TEST_F(gate_test, writer_waits_for_a_lock_free_reader_of_the_same_copy) {
  typed::ref<probe> x = items[1];
  std::atomic<int> stage{0};
  auto f = hold(x, stage);
  auto w = std::async(std::launch::async, [&] { x.write()->add(10); });
  EXPECT_EQ(w.wait_for(100ms), std::future_status::timeout) << "the writer did not wait";
  stage = 2;
  EXPECT_EQ(f.get(), 2);
  w.get();
  EXPECT_EQ(x->get(), 12);
}

TEST_F(gate_test, cache_keeps_a_copy_a_lock_free_reader_is_in) {
  typed::ref<probe> x = items[2];
  std::atomic<int> stage{0};
  auto f = hold(x, stage);
  set_cache_limits(1, 1);
  // Each commit releases its copy into the second generation, over its limit now.
  for (int i = 3; i < n; ++i) items[size_t(i)].write()->add(0);
  EXPECT_TRUE(present(x));
  stage = 2;
  EXPECT_EQ(f.get(), 3);
  EXPECT_EQ(x->get(), 3);
}

TEST_F(gate_test, nested_read_of_the_same_copy_in_the_same_thread) {
  typed::ref<probe> x = items[3];
  EXPECT_EQ(x->plus_self(x), 8);  // the inner read finds the gate taken by its own thread
  {
    object_lock_guard l;
    EXPECT_EQ(x.handle()->obj->n_invokations, 0u);
    EXPECT_FALSE(x.handle()->obj->monitor != nullptr && x.handle()->obj->monitor->is_busy());
  }
  EXPECT_TRUE(is_open(x));  // open again once both ended
}

TEST_F(gate_test, exception_inside_a_lock_free_read_aborts_the_transaction) {
  typed::ref<probe> changed = items[4], failing = items[5];
  {
    typed::transaction t;
    changed.write()->add(100);
    EXPECT_THROW((void)failing->fail(), std::runtime_error);
    (void)t.commit();
  }
  fake_database check({&store});
  ASSERT_TRUE(check.open_fake());
  auto p = typed::root<probe_root>(check)->head();
  for (int i = 0; i < 4; ++i) p = p->following();
  EXPECT_EQ(p->get(), 5) << "the change of an aborted transaction was committed";
}

// Readers on several threads over the same copies while another client keeps changing one
// of them: every read sees a whole value and nothing is lost.
TEST_F(gate_test, concurrent_lock_free_readers_and_invalidations) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  std::atomic<long> reads{0};
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      while (!stop) {
        std::int32_t sum = 0;
        for (auto p = items[0]; p; p = p->following()) sum += p->get();
        EXPECT_GE(sum, n * (n + 1) / 2);
        reads++;
      }
    });
  }
  for (int i = 0; i < 50; ++i) first_item_write(1);
  while (reads.load() < 200) std::this_thread::sleep_for(1ms);
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(items[0]->get(), 1 + 50);
}

}  // namespace
}  // namespace tarvo::test
