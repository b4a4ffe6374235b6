// Object monitors: shared and exclusive holds, upgrade, the mode that stays exclusive until
// downgraded, and deadlock detection between threads crossing two objects' monitors.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <thread>

#include "client/object_monitor.h"
#include "mop_test_classes.h"
#include "support/console.h"

namespace tarvo::test {
namespace {

// Waits (without holding the global lock) until a thread blocks on the monitor.
void wait_blocked(object_monitor* m, std::uint32_t n = 1) {
  for (;;) {
    {
      object_lock_guard g;
      if (m->n_blocked >= n) return;
    }
    sleep_ms(1);
  }
}

struct monitor_fixture : ::testing::Test {
  typed::ref<item> x = typed::make<item>();
  object_monitor* m = nullptr;
  void SetUp() override {
    object_lock_guard g;
    m = object_monitor::attach(x.handle());
  }
  // Starts a thread that takes the monitor in `mode`, reports, and releases it on request.
  std::thread holder_thread(int mode, std::atomic<bool>& got, std::atomic<bool>& release) {
    return std::thread([this, mode, &got, &release] {
      {
        object_lock_guard g;
        m->lock(mode);
      }
      got = true;
      while (!release) sleep_ms(1);
      object_lock_guard g;
      m->unlock();
    });
  }
};

TEST_F(monitor_fixture, readers_share_and_a_writer_waits_for_them) {
  {
    object_lock_guard g;
    m->lock(mon_shared);
  }
  std::atomic<bool> got{false}, release{false};
  std::thread reader = holder_thread(mon_shared, got, release);
  while (!got) sleep_ms(1);  // a second reader gets in at once
  {
    object_lock_guard g;
    EXPECT_EQ(m->n_shared, 2u);
    EXPECT_EQ(m->owner, 0u);  // shared by several threads
    m->unlock();
  }
  std::atomic<bool> wgot{false}, wrelease{true};
  std::thread writer = holder_thread(mon_exclusive, wgot, wrelease);
  wait_blocked(m);
  EXPECT_FALSE(wgot);
  release = true;
  reader.join();
  writer.join();
  EXPECT_TRUE(wgot);
  object_lock_guard g;
  EXPECT_FALSE(m->is_busy());
}

TEST_F(monitor_fixture, sole_shared_holder_upgrades_without_waiting) {
  object_lock_guard g;
  m->lock(mon_shared);
  m->lock(mon_exclusive);
  EXPECT_EQ(m->n_shared, 0u);
  EXPECT_EQ(m->n_exclusive, 2u);
  m->unlock();
  m->unlock();
  EXPECT_FALSE(m->is_busy());
  EXPECT_EQ(m->owner, 0u);
}

TEST_F(monitor_fixture, second_reader_waits_until_the_first_downgrades) {
  {
    object_lock_guard g;
    m->lock(mon_shared_after_prepare);
  }
  std::atomic<bool> got{false}, release{true};
  std::thread reader = holder_thread(mon_shared, got, release);
  wait_blocked(m);
  EXPECT_FALSE(got);
  {
    object_lock_guard g;
    m->downgrade();
  }
  reader.join();  // got in while the first reader still holds it shared
  EXPECT_TRUE(got);
  object_lock_guard g;
  m->unlock();
  EXPECT_FALSE(m->is_busy());
}

TEST(monitor, threads_crossing_two_monitors_give_the_second_a_deadlock) {
  typed::ref<item> x = typed::make<item>(), y = typed::make<item>();
  metaobject& mo = mop::optimistic;
  std::atomic<int> deadlocks{0};
  std::atomic<bool> a_holds{false}, b_holds{false};
  // a: x then y; b: y then x, asking only once a waits for y.
  std::thread a([&] {
    object_lock_guard g;
    mo.begin_write(x.handle());
    a_holds = true;
    {
      object_unlock_guard u;
      while (!b_holds) sleep_ms(1);
    }
    try {
      mo.begin_write(y.handle());
      mo.end_write(y.handle());
    } catch (const DeadlockException&) {
      ++deadlocks;
    }
    mo.end_write(x.handle());
  });
  std::thread b([&] {
    object_lock_guard g;
    mo.begin_write(y.handle());
    b_holds = true;
    {
      object_unlock_guard u;
      while (!a_holds) sleep_ms(1);
      wait_blocked(y.handle()->obj->monitor);
    }
    try {
      mo.begin_write(x.handle());
      mo.end_write(x.handle());
    } catch (const DeadlockException&) {
      ++deadlocks;
    }
    mo.end_write(y.handle());  // lets a go on
  });
  a.join();
  b.join();
  EXPECT_EQ(deadlocks, 1);
  object_lock_guard g;
  EXPECT_FALSE(x.handle()->obj->monitor->is_busy());
  EXPECT_FALSE(y.handle()->obj->monitor->is_busy());
  EXPECT_EQ(client_transaction_manager::current()->n_nested_transactions, 0);
  // Nothing of the failed wait stays registered: the monitors work as before.
  mo.begin_write(y.handle());
  mo.begin_write(x.handle());
  mo.end_write(x.handle());
  mo.end_write(y.handle());
}

TEST(monitor, a_cycle_through_three_threads_is_found_by_the_last_to_wait) {
  typed::ref<item> objs[3] = {typed::make<item>(), typed::make<item>(), typed::make<item>()};
  metaobject& mo = mop::optimistic;
  std::atomic<int> holding{0}, deadlocked{-1};
  // Thread i holds objs[i] and asks for objs[i + 1]; thread 0 asks first, then 1, then 2.
  auto worker = [&](int i) {
    object_lock_guard g;
    hnd* mine = objs[i].handle();
    hnd* next = objs[(i + 1) % 3].handle();
    mo.begin_write(mine);
    ++holding;
    {
      object_unlock_guard u;
      while (holding < 3) sleep_ms(1);
      for (int k = 0; k < i; ++k) wait_blocked(objs[k + 1].handle()->obj->monitor);
    }
    try {
      mo.begin_write(next);
      mo.end_write(next);
    } catch (const DeadlockException&) {
      deadlocked = i;
    }
    mo.end_write(mine);
  };
  std::thread t0(worker, 0), t1(worker, 1), t2(worker, 2);
  t0.join();
  t1.join();
  t2.join();
  EXPECT_EQ(deadlocked, 2);
}

TEST(monitor, pool_reuses_idle_monitors_and_grows_when_all_are_busy) {
  std::size_t initial = object_monitor::pool_size();
  std::vector<typed::ref<item>> items;
  for (std::size_t i = 0; i < initial + 1; ++i) items.push_back(typed::make<item>());
  object_lock_guard g;
  for (auto& it : items) {
    object_monitor::attach(it.handle());
    it.handle()->obj->monitor->lock(mon_exclusive);
  }
  EXPECT_GT(object_monitor::pool_size(), initial);
  for (auto& it : items) it.handle()->obj->monitor->unlock();
  // An idle monitor is taken from its object for another one.
  typed::ref<item> extra = typed::make<item>();
  object_monitor* m = object_monitor::attach(extra.handle());
  EXPECT_EQ(m->h, extra.handle());
  std::size_t still_attached = 0;
  for (auto& it : items) still_attached += it.handle()->obj->monitor == m;
  EXPECT_EQ(still_attached, 0u);
}

}  // namespace
}  // namespace tarvo::test

namespace tarvo::test {
namespace {

// Sends console output to standard error, where the death test looks for it.
class stderr_console : public console {
 public:
  void output(int, const char* format, va_list args) override {
    std::vfprintf(stderr, format, args);
  }
};

TEST(transaction_level_death, per_thread_level_without_an_attached_manager_fails) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        stderr_console err;
        set_active_console(&err);
        client_transaction_manager::detach_thread();
        client_transaction_manager::set_isolation_level(PER_THREAD_TRANSACTION);
        typed::ref<item> x = typed::make<item>();
        (void)x->get();
      },
      "mng != NULL");
}

TEST(transaction_level, per_thread_or_process_falls_back_to_the_process_manager) {
  client_transaction_manager::detach_thread();
  client_transaction_manager::set_isolation_level(PER_THREAD_OR_PROCESS_TRANSACTION);
  {
    object_lock_guard g;
    EXPECT_EQ(client_transaction_manager::current(), &client_transaction_manager::process_wide());
  }
  client_transaction_manager::attach_thread();
  {
    object_lock_guard g;
    EXPECT_EQ(client_transaction_manager::current(), client_transaction_manager::of_thread());
    EXPECT_NE(client_transaction_manager::of_thread(), nullptr);
  }
  client_transaction_manager::detach_thread();
  client_transaction_manager::set_isolation_level(PER_PROCESS_TRANSACTION);
}

}  // namespace
}  // namespace tarvo::test
