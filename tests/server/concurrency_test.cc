// Many sessions at once: commits, loads, invalidations, lock waits and user messages from
// several client threads against one server, with every acknowledged commit read back.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "protocol/transaction_body.h"
#include "server/raw_client.h"
#include "server/server_fixture.h"

namespace tarvo::testing {
namespace {

// Several raw protocol clients work against one fixture server, each thread with its own
// connection, and results are judged from what the clients receive. The first test lets writers
// commit to a private object and to a shared counter, then reads all of them back through a fresh
// session. The second closes the server while some sessions wait for a lock and others keep
// sending requests. Worker threads report through atomics, and the main thread reads the totals
// only after joining them.
constexpr int n_writers = 6;
constexpr int n_rounds = 40;

// The value sits big-endian in the first four bytes and the rest is zero. The 64 bytes must match
// the size given to alloc and the size checked after a load.
std::vector<uint8_t> counter_data(uint32_t value) {
  std::vector<uint8_t> d(64, 0);
  put_be32(d.data(), value);
  return d;
}

TEST(concurrency_test, parallel_sessions_commit_and_see_each_others_changes) {
  server_fixture fx;
  ASSERT_TRUE(fx.open());
  raw_client setup(fx.address());
  ASSERT_EQ(setup.login("setup:x"), cmd_ok);
  const uint16_t cpid = setup.put_class(node_class("Counter", 0).pack());
  ASSERT_GE(cpid, 2);
  const uint32_t shared = setup.alloc(cpid, 64);
  std::vector<uint8_t> body;
  add_record(body, trf_modified, shared, cpid, counter_data(0));
  ASSERT_EQ(setup.commit(body).arg1, 1);

  std::atomic<int> failures{0};
  std::atomic<int> invalidations{0};
  // Sized before any thread starts, and each writer touches only its own element, so no lock is
  // needed. The main thread reads it after the joins.
  std::vector<uint32_t> own(n_writers);
  std::vector<std::thread> threads;
  for (int w = 0; w < n_writers; w++) {
    threads.emplace_back([&, w] {
      raw_client c(fx.address(), w % 2 == 0 ? sck_global : sck_local);
      if (c.login("writer" + std::to_string(w) + ":x") != cmd_ok) {
        failures++;
        return;
      }
      own[w] = c.alloc(cpid, 64);
      for (int round = 1; round <= n_rounds; round++) {
        std::vector<uint8_t> b;
        add_record(b, trf_modified, own[w], cpid, counter_data(uint32_t(round)));
        // Collects messages that arrive ahead of an awaited reply, such as invalidations caused by
        // other writers, so that they can be counted at the end of the round.
        std::vector<raw_message> skipped;
        dbs_request h;
        h.cmd = cmd_transaction;
        h.arg1 = 1;
        h.arg4 = uint32_t(b.size());
        h.arg12 = crc32(b.data(), b.size());
        c.send(h, b.data(), b.size());
        raw_message status = c.expect(cmd_transaction_status, &skipped);
        if (!status.ok || status.header.arg1 != 1) failures++;
        // The shared object, changed by everybody under an exclusive lock.
        dbs_request lock;
        lock.cmd = cmd_lock;
        lock.arg1 = lck_exclusive;
        lock.arg4 = shared;
        c.send(lock);
        // The load must wait for this grant. Without the lock two writers could both read 5 and
        // both commit 6, and one increment would be lost.
        if (c.expect(cmd_lock_result, &skipped).header.arg1 != 1) failures++;
        raw_message reply;
        auto records = c.load(shared, 0, reply);
        if (records.size() != 1 || records[0].header.size != 64) {
          failures++;
        } else {
          uint32_t value = get_be32(records[0].data);
          std::vector<uint8_t> s;
          add_record(s, trf_modified, shared, cpid, counter_data(value + 1));
          // The header is reused from the first commit, so length and checksum must be set again
          // for the new body.
          h.arg4 = uint32_t(s.size());
          h.arg12 = crc32(s.data(), s.size());
          c.send(h, s.data(), s.size());
          if (c.expect(cmd_transaction_status, &skipped).header.arg1 != 1) failures++;
        }
        dbs_request unlock;
        unlock.cmd = cmd_unlock;
        unlock.arg4 = shared;
        c.send(unlock);
        for (const raw_message& m : skipped) {
          // One message stands for arg8 + 1 invalidations: an arg8 of 2 adds 3.
          if (m.header.cmd == cmd_invalidate) invalidations += int(m.header.arg8) + 1;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GT(invalidations.load(), 0);

  raw_client check(fx.address());
  ASSERT_EQ(check.login("check:x"), cmd_ok);
  raw_message reply;
  auto records = check.load(shared, 0, reply);
  ASSERT_EQ(records.size(), 1u);
  // 6 writers times 40 rounds give 240.
  EXPECT_EQ(get_be32(records[0].data), uint32_t(n_writers * n_rounds)) << "no lost update";
  for (uint32_t opid : own) {
    records = check.load(opid, 0, reply);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(get_be32(records[0].data), uint32_t(n_rounds));
  }
}

TEST(concurrency_test, close_while_sessions_are_busy_and_waiting_for_locks) {
  server_fixture fx;
  ASSERT_TRUE(fx.open());
  raw_client holder(fx.address());
  ASSERT_EQ(holder.login("holder:x"), cmd_ok);
  const uint32_t opid = holder.alloc(holder.put_class(node_class("Thing", 0).pack()), 16);
  dbs_request lock;
  lock.cmd = cmd_lock;
  lock.arg1 = lck_exclusive;
  lock.arg4 = opid;
  holder.send(lock);
  ASSERT_EQ(holder.expect(cmd_lock_result).header.arg1, 1);

  // Sessions that wait for the lock, and sessions that keep sending requests.
  std::vector<std::unique_ptr<raw_client>> waiting;
  for (int i = 0; i < 3; i++) {
    waiting.push_back(std::make_unique<raw_client>(fx.address()));
    ASSERT_EQ(waiting.back()->login("waiter" + std::to_string(i)), cmd_ok);
    // The same request that holder was granted. No reply is awaited here, because holder never
    // unlocks.
    waiting.back()->send(lock);
  }
  std::atomic<bool> stop{false};
  std::vector<std::thread> busy;
  for (int i = 0; i < 3; i++) {
    busy.emplace_back([&, i] {
      raw_client c(fx.address());
      if (c.login("busy" + std::to_string(i)) != cmd_ok) return;
      dbs_request h;
      h.cmd = cmd_get_size;
      // A failed send or a missing reply also ends the loop, so the threads finish even if close
      // comes before stop is set.
      while (!stop && c.send(h) && c.expect(cmd_location).ok) {
      }
    });
  }
  // One holder, three waiters and three busy sessions make 7. Closing earlier could miss some of
  // them.
  ASSERT_TRUE(fx.wait_for_clients(7));
  fx.close();
  stop = true;
  for (auto& t : busy) t.join();
  EXPECT_EQ(fx.server().get_number_of_clients(), 0u);
  for (auto& w : waiting) {
    // Even a session whose lock request was never granted must be told goodbye.
    raw_message m = w->expect(cmd_bye);
    EXPECT_TRUE(m.ok);
  }
}

}  // namespace
}  // namespace tarvo::testing
