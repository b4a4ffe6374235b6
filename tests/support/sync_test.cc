// Synchronisation primitives and thread start, under contention (also run under TSan).
#include "support/sync.h"

#include <gtest/gtest.h>

#include "support/spin_semaphore.h"

#include <atomic>
#include <vector>

namespace tarvo {
namespace {

TEST(Mutex, IsRecursive) {
  mutex m;
  m.lock();
  m.lock();
  std::atomic<bool> other_got_it{false};
  event done;
  start_thread([&] {
    other_got_it = m.try_lock();
    if (other_got_it) m.unlock();
    done.signal();
  });
  done.wait();
  EXPECT_FALSE(other_got_it);
  m.unlock();
  m.unlock();
  EXPECT_TRUE(m.try_lock());
  m.unlock();
}

TEST(Event, ManualResetStaysSignalledUntilReset) {
  event e;
  EXPECT_FALSE(e.wait_for(0));
  e.signal();
  e.wait();
  e.wait();
  EXPECT_TRUE(e.wait_for(0));
  e.reset();
  EXPECT_FALSE(e.wait_for(0));
  EXPECT_FALSE(e.wait_for_ms(20));

  event initially(true);
  EXPECT_TRUE(initially.wait_for(0));
}

TEST(Event, OneSignalReleasesEveryWaiter) {
  event go;
  semaphore left;
  constexpr int n = 8;
  for (int k = 0; k < n; k++) {
    start_thread([&] {
      go.wait();
      left.signal();
    });
  }
  go.signal();
  for (int k = 0; k < n; k++) EXPECT_TRUE(left.wait_for(10));
}

TEST(Semaphore, CountsUnits) {
  semaphore s(2);
  EXPECT_TRUE(s.wait_for(0));
  EXPECT_TRUE(s.wait_for(0));
  EXPECT_FALSE(s.wait_for(0));
  EXPECT_FALSE(s.wait_for_ms(20));
  s.signal();
  s.wait();
  EXPECT_FALSE(s.wait_for(0));
}

TEST(Semaphore, NoUnitLostOrDuplicatedUnderContention) {
  semaphore units;
  semaphore finished;
  std::atomic<int> taken{0};
  constexpr int producers = 4, consumers = 4, per_thread = 2000;
  for (int c = 0; c < consumers; c++) {
    start_thread([&] {
      for (int k = 0; k < per_thread; k++) {
        units.wait();
        taken.fetch_add(1);
      }
      finished.signal();
    });
  }
  for (int p = 0; p < producers; p++) {
    start_thread([&] {
      for (int k = 0; k < per_thread; k++) units.signal();
      finished.signal();
    });
  }
  for (int k = 0; k < producers + consumers; k++) ASSERT_TRUE(finished.wait_for(30));
  EXPECT_EQ(taken.load(), producers * per_thread);
  EXPECT_FALSE(units.wait_for(0));
}

TEST(SpinSemaphore, CountsUnitsAndTimesOut) {
  spin_semaphore s(2);
  EXPECT_TRUE(s.wait_for_ms(0));
  s.wait();
  EXPECT_FALSE(s.wait_for_ms(0));
  EXPECT_FALSE(s.wait_for_ms(20));
  s.signal();
  s.signal();
  s.wait();
  EXPECT_TRUE(s.wait_for_ms(20));
  EXPECT_FALSE(s.wait_for_ms(0));
}

// Two threads hand a token back and forth, as a receiver and a requester do; some rounds
// start after a pause long enough that the waiter has gone to sleep. No wake-up is lost.
TEST(SpinSemaphore, PingPongLosesNoWakeUp) {
  spin_semaphore ping, pong;
  semaphore finished;
  constexpr int rounds = 3000;
  std::atomic<int> seen{0};
  start_thread([&] {
    for (int k = 0; k < rounds; k++) {
      ping.wait();
      seen.fetch_add(1);
      pong.signal();
    }
    finished.signal();
  });
  for (int k = 0; k < rounds; k++) {
    if (k % 500 == 0) sleep_ms(5);  // the other side sleeps in the kernel by now
    ping.signal();
    ASSERT_TRUE(pong.wait_for_ms(30000)) << "round " << k;
  }
  ASSERT_TRUE(finished.wait_for(30));
  EXPECT_EQ(seen.load(), rounds);
  EXPECT_FALSE(ping.wait_for_ms(0));
  EXPECT_FALSE(pong.wait_for_ms(0));
}

TEST(Semaphore, CountStopsAtMaximum) {
  semaphore s(semaphore::max_count);
  s.signal();  // dropped
  int n = 0;
  while (s.wait_for(0)) n++;
  EXPECT_EQ(uint32_t(n), semaphore::max_count);
}

TEST(GuardedEvent, SignalWithoutWaitersStaysSet) {
  mutex m;
  scoped_lock guard(m);
  guarded_event ge(m);
  ge.signal();
  EXPECT_TRUE(ge.is_signalled());
  ge.wait();  // returns at once
  ge.reset();
  EXPECT_FALSE(ge.is_signalled());

  guarded_event initially(m, true);
  initially.wait();
}

TEST(GuardedEvent, SignalReturnsAfterAllWaitersWokeAndTheyTakeTheMutexInTurn) {
  mutex m;
  guarded_event ge(m);
  semaphore about_to_wait, finished;
  int woke = 0;        // guarded by m
  int inside = 0;      // guarded by m
  bool overlap = false;  // guarded by m
  constexpr int n = 3;
  for (int k = 0; k < n; k++) {
    start_thread([&] {
      m.lock();
      about_to_wait.signal();  // m is released only inside wait()
      ge.wait();
      inside++;
      if (inside != 1) overlap = true;
      woke++;
      inside--;
      m.unlock();
      finished.signal();
    });
  }
  for (int k = 0; k < n; k++) about_to_wait.wait();
  m.lock();  // all three have released m, so all three are in wait()
  ge.signal();
  // Every waiter has left the event, but none can return before the mutex is free.
  EXPECT_EQ(woke, 0);
  m.unlock();
  for (int k = 0; k < n; k++) ASSERT_TRUE(finished.wait_for(10));
  m.lock();
  EXPECT_EQ(woke, n);
  EXPECT_FALSE(overlap);
  // Still signalled: a later waiter passes; after reset it would block.
  ge.wait();
  ge.reset();
  EXPECT_FALSE(ge.is_signalled());
  m.unlock();
}

TEST(GuardedEvent, RepeatedRoundsUnderContention) {
  mutex m;
  guarded_event ge(m);
  semaphore finished;
  constexpr int n = 6, rounds = 200;
  std::atomic<int> passes{0};
  for (int k = 0; k < n; k++) {
    start_thread([&] {
      for (int r = 0; r < rounds; r++) {
        m.lock();
        ge.wait();
        passes.fetch_add(1);
        m.unlock();
      }
      finished.signal();
    });
  }
  // Wake whoever waits, then block again, until every thread got through all rounds.
  int done = 0;
  while (done < n) {
    m.lock();
    ge.signal();
    ge.reset();
    m.unlock();
    while (finished.wait_for(0)) done++;
  }
  EXPECT_EQ(passes.load(), n * rounds);
}

struct entry_args {
  thread_id seen = 0;
  int priority = -1;
  event done;
};

void entry_fn(void* p) {
  auto* a = static_cast<entry_args*>(p);
  a->seen = current_thread_id();
  a->priority = current_thread_priority();
  a->done.signal();
}

TEST(Threads, StartReturnsTheIdTheThreadSeesAndRecordsPriority) {
  struct {
    int level;
    size_t stack;
  } cases[] = {{pri_normal, 0x10000}, {pri_lowest, 0x40000}, {pri_below_normal, 1}};
  for (const auto& c : cases) {
    entry_args a;
    thread_id id = start_thread(entry_fn, &a, c.level, c.stack);
    a.done.wait();
    EXPECT_EQ(a.seen, id);
    EXPECT_NE(id, current_thread_id());
    EXPECT_EQ(a.priority, c.level);
  }
  entry_args a;
  thread_id id = start_thread(entry_fn, &a);
  a.done.wait();
  EXPECT_EQ(a.seen, id);
  EXPECT_EQ(a.priority, pri_normal);
}

TEST(Threads, ExitThreadEndsOnlyTheCallingThread) {
  event before, after;
  start_thread([&] {
    before.signal();
    exit_thread();
    after.signal();  // never reached
  });
  EXPECT_TRUE(before.wait_for(10));
  EXPECT_FALSE(after.wait_for_ms(50));
}

TEST(Threads, SmallStackStillFitsDeepFrames) {
  // A 64 KiB request gets a larger stack: frames of this size would overflow 64 KiB.
  event done;
  start_thread(
      [&] {
        volatile char big[200 * 1024];
        big[0] = 1;
        big[sizeof big - 1] = 2;
        done.signal();
      },
      pri_normal, default_thread_stack);
  EXPECT_TRUE(done.wait_for(10));
}

}  // namespace
}  // namespace tarvo
