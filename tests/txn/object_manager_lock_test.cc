// Object locks: granting, the FIFO wait queue, upgrade and downgrade, no_wait, time-out
// victims and clients that leave while they wait. Waiting requests run on their own threads;
// the tests order threads by watching the wait queue and by events, never by sleeping.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "storage_fakes.h"
#include "test_client.h"
#include "txn/object_manager.h"

namespace tarvo {
namespace {

using testing::fake_server;
using testing::test_client;

constexpr uint32_t X = 0x10001;
constexpr uint32_t Y = 0x10002;

// Counts lock time-outs; after the first one the time-out becomes long, so that exactly one
// victim choice happens in a test.
class counting_manager : public object_manager {
 public:
  using object_manager::object_manager;
  std::atomic<int> timeouts{0};
  event timed_out;

 protected:
  void handle_lock_timeout(object_node* node, client_process* client) override {
    set_lock_timeout(600);
    // Counted before the victim is aborted: a test that wakes on the abort reads the count.
    timeouts.fetch_add(1);
    object_manager::handle_lock_timeout(node, client);
    timed_out.signal();
  }
};

// A lock request on a thread of its own.
class locker {
 public:
  locker(object_manager& om, uint32_t opid, lock_mode mode, client_process& c, int attr = 0)
      : thread_([&om, opid, mode, &c, attr, this] {
          lock_mode prev = lck_none;
          result_ = om.lock_object(opid, mode, attr, false, prev, &c);
          done_.store(true);
        }) {}
  ~locker() {
    if (thread_.joinable()) thread_.join();
  }
  bool result() {
    thread_.join();
    return result_;
  }
  bool done() const { return done_.load(); }

 private:
  bool result_ = false;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

class LockTest : public ::testing::Test {
 protected:
  LockTest() { EXPECT_TRUE(om.open(&server)); }

  bool lock(uint32_t opid, lock_mode mode, client_process& c, int attr = 0,
            lock_mode* prev_out = nullptr) {
    lock_mode prev = lock_mode(0xEE);
    bool r = om.lock_object(opid, mode, attr, false, prev, &c);
    if (prev_out) *prev_out = prev;
    return r;
  }
  // Spins until the wait queue of opid holds n requests.
  void wait_queued(uint32_t opid, size_t n) {
    while (om.inspect(opid).waiting.size() != n) std::this_thread::yield();
  }
  std::string owners(uint32_t opid) {
    std::string s;
    for (auto& o : om.inspect(opid).owners) {
      s += o.client->get_name();
      s += o.mode == lck_exclusive ? "X " : "S ";
    }
    return s;
  }

  fake_server server;
  counting_manager om{600};
  test_client a{"a"}, b{"b"}, c{"c"}, d{"d"};
};

TEST_F(LockTest, ExclusiveRequestWaitsAndUpgradesSharedLockInPlace) {
  ASSERT_TRUE(lock(X, lck_shared, a));
  ASSERT_TRUE(lock(X, lck_shared, b));
  locker up(om, X, lck_exclusive, b);
  wait_queued(X, 1);
  EXPECT_FALSE(up.done());
  om.unlock_object(X, lck_none, &a);
  EXPECT_TRUE(up.result());
  EXPECT_EQ(owners(X), "bX ");  // one owner entry, now exclusive
  EXPECT_TRUE(om.inspect(X).waiting.empty());
  EXPECT_TRUE(b.locking != nullptr && b.locking->client_next == nullptr);
}

TEST_F(LockTest, SharedRequestQueuesBehindWaitingExclusive) {
  ASSERT_TRUE(lock(X, lck_shared, a));
  locker wx(om, X, lck_exclusive, b);
  wait_queued(X, 1);
  locker ws(om, X, lck_shared, c);  // compatible with the granted lock, yet it must queue
  wait_queued(X, 2);
  EXPECT_FALSE(ws.done());

  om.unlock_object(X, lck_none, &a);
  EXPECT_TRUE(wx.result());
  EXPECT_EQ(owners(X), "bX ");
  EXPECT_FALSE(ws.done());
  om.unlock_object(X, lck_none, &b);
  EXPECT_TRUE(ws.result());
  EXPECT_EQ(owners(X), "cS ");
}

TEST_F(LockTest, NoWaitRefusesConflictsWithoutQueueing) {
  struct tcase {
    lock_mode held, requested;
    bool granted;
  };
  const tcase cases[] = {
      {lck_shared, lck_shared, true},
      {lck_shared, lck_exclusive, false},
      {lck_exclusive, lck_shared, false},
      {lck_exclusive, lck_exclusive, false},
  };
  for (const tcase& t : cases) {
    ASSERT_TRUE(lock(X, t.held, a));
    EXPECT_EQ(lock(X, t.requested, b, lck_attr_no_wait), t.granted);
    EXPECT_TRUE(om.inspect(X).waiting.empty());
    EXPECT_EQ(b.waiting_for, nullptr);
    om.release_client(&a);
    om.release_client(&b);
    EXPECT_FALSE(om.inspect(X).exists);
  }
}

TEST_F(LockTest, RelockByHolderKeepsHigherModeAndReportsPrevious) {
  lock_mode prev;
  ASSERT_TRUE(lock(X, lck_exclusive, a, 0, &prev));
  EXPECT_EQ(prev, lck_none);
  ASSERT_TRUE(lock(X, lck_shared, a, 0x06, &prev));
  EXPECT_EQ(prev, lck_exclusive);
  EXPECT_EQ(owners(X), "aX ");
  EXPECT_EQ(om.inspect(X).owners[0].attributes, 0x06);  // attributes follow the last request

  ASSERT_TRUE(lock(Y, lck_shared, a));
  ASSERT_TRUE(lock(Y, lck_exclusive, a, 0, &prev));  // sole holder upgrades at once
  EXPECT_EQ(prev, lck_shared);
  EXPECT_EQ(owners(Y), "aX ");
}

TEST_F(LockTest, DowngradeGrantsWaitingSharedRequests) {
  ASSERT_TRUE(lock(X, lck_exclusive, a));
  locker wb(om, X, lck_shared, b);
  wait_queued(X, 1);
  locker wc(om, X, lck_shared, c);
  wait_queued(X, 2);
  om.unlock_object(X, lck_shared, &a);
  EXPECT_TRUE(wb.result());
  EXPECT_TRUE(wc.result());
  EXPECT_EQ(owners(X), "cS bS aS ");
}

TEST_F(LockTest, UnlockCannotRaiseOrCorruptAGrantedLock) {
  ASSERT_TRUE(lock(X, lck_shared, a));
  ASSERT_TRUE(lock(X, lck_shared, b));
  om.unlock_object(X, lck_exclusive, &a);  // would bypass the conflict with b
  om.unlock_object(X, lock_mode(7), &b);
  EXPECT_EQ(owners(X), "bS aS ");
  EXPECT_FALSE(lock(X, lock_mode(0), c));
  EXPECT_FALSE(lock(X, lock_mode(3), c));
  EXPECT_EQ(owners(X), "bS aS ");
}

TEST_F(LockTest, AcknowledgedRequestSendsLockAckFirst) {
  lock_mode prev;
  ASSERT_TRUE(om.lock_object(X, lck_shared, 0, true, prev, &a));
  EXPECT_EQ(a.sent(), std::vector<uint8_t>{cmd_lock_ack});
  ASSERT_TRUE(om.lock_object(Y, lck_shared, 0, false, prev, &a));
  EXPECT_EQ(a.sent().size(), 1u);
}

TEST_F(LockTest, DisconnectWhileWaitingLeavesNoEntryAndPassesLocksOn) {
  ASSERT_TRUE(lock(X, lck_exclusive, a));
  ASSERT_TRUE(lock(Y, lck_exclusive, b));
  locker bx(om, X, lck_exclusive, b);  // b waits for X while holding Y
  wait_queued(X, 1);
  locker cy(om, Y, lck_shared, c);
  wait_queued(Y, 1);

  b.abort();  // the session goes away: its waiting thread returns ...
  EXPECT_FALSE(bx.result());
  om.release_client(&b);  // ... and the session releases everything
  EXPECT_TRUE(om.inspect(X).waiting.empty());
  EXPECT_EQ(owners(X), "aX ");
  EXPECT_TRUE(cy.result());
  EXPECT_EQ(owners(Y), "cS ");
  EXPECT_EQ(b.locking, nullptr);
  EXPECT_EQ(b.waiting_for, nullptr);
}

TEST_F(LockTest, QueuedRequestOfAHolderDoesNotCreateASecondOwnerEntry) {
  ASSERT_TRUE(lock(X, lck_shared, a));
  locker bx(om, X, lck_exclusive, b);
  wait_queued(X, 1);
  locker again(om, X, lck_shared, a);  // a queues behind b for a lock it already holds
  wait_queued(X, 2);
  b.abort();
  EXPECT_FALSE(bx.result());
  om.release_client(&b);
  EXPECT_TRUE(again.result());
  EXPECT_EQ(owners(X), "aS ");
  lock_mode prev;
  EXPECT_TRUE(lock(X, lck_exclusive, a, 0, &prev));
  EXPECT_EQ(prev, lck_shared);
  om.unlock_object(X, lck_none, &a);
  EXPECT_FALSE(om.inspect(X).exists);
}

TEST_F(LockTest, TimeOutAbortsAnOwnerThatItselfWaitsNeverTheWaiter) {
  ASSERT_TRUE(lock(X, lck_shared, a));
  ASSERT_TRUE(lock(X, lck_shared, b));
  ASSERT_TRUE(lock(Y, lck_exclusive, d));
  locker by(om, Y, lck_shared, b);  // b, an owner of X, waits for Y
  wait_queued(Y, 1);  // queued, so its wait keeps the long time-out
  om.set_lock_timeout(1);
  locker cx(om, X, lck_exclusive, c);

  b.aborted_event.wait();
  EXPECT_FALSE(by.result());
  EXPECT_EQ(om.timeouts.load(), 1);
  EXPECT_EQ(a.n_aborts.load(), 0);
  EXPECT_EQ(c.n_aborts.load(), 0);
  om.release_client(&b);
  EXPECT_FALSE(cx.done());  // a still holds its shared lock
  om.unlock_object(X, lck_none, &a);
  EXPECT_TRUE(cx.result());
  EXPECT_EQ(owners(X), "cX ");
}

TEST_F(LockTest, TimeOutWithSuspendedOwnerKeepsWaiting) {
  ASSERT_TRUE(lock(X, lck_exclusive, a));
  a.suspended.store(true);
  om.set_lock_timeout(1);
  locker bx(om, X, lck_shared, b);
  om.timed_out.wait();
  EXPECT_EQ(a.n_aborts.load(), 0);
  EXPECT_EQ(b.n_aborts.load(), 0);
  EXPECT_FALSE(bx.done());
  a.suspended.store(false);
  om.unlock_object(X, lck_none, &a);
  EXPECT_TRUE(bx.result());
}

TEST_F(LockTest, ManyThreadsContendForOneObject) {
  constexpr int n_clients = 8, rounds = 200;
  std::vector<std::unique_ptr<test_client>> clients;
  for (int i = 0; i < n_clients; i++) clients.push_back(std::make_unique<test_client>("t"));
  std::atomic<int> inside{0}, exclusive_overlap{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < n_clients; i++) {
    threads.emplace_back([&, i] {
      client_process* c = clients[i].get();
      for (int r = 0; r < rounds; r++) {
        lock_mode mode = (r + i) % 3 == 0 ? lck_exclusive : lck_shared;
        lock_mode prev;
        ASSERT_TRUE(om.lock_object(X, mode, 0, false, prev, c));
        int now = inside.fetch_add(mode == lck_exclusive ? 1000 : 1) +
                  (mode == lck_exclusive ? 1000 : 1);
        if (mode == lck_exclusive ? now != 1000 : now >= 1000) exclusive_overlap.fetch_add(1);
        inside.fetch_sub(mode == lck_exclusive ? 1000 : 1);
        om.unlock_object(X, lck_none, c);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(exclusive_overlap.load(), 0);
  EXPECT_FALSE(om.inspect(X).exists);
  EXPECT_EQ(om.get_node_count(), 0u);
}

}  // namespace
}  // namespace tarvo
