// Two clients (threads with their own transactions and database connections) each add to
// one object whose value starts at 1: the first adds 10 and commits while the second's
// change of 100 is still open. Optimistically the second commit is refused and retried;
// pessimistically the second client waits for the lock, and the first commits only once the
// server reports that wait, so the test shows the queue rather than assuming it. Used by the
// client library's tests against an in-process server and against a tarvod process. One
// object per test thread.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/sync.h"
#include "tarvo/tarvo.h"

namespace tarvo::testutil {

template <class Object>
struct two_writers {
  std::string config;
  bool pessimistic = false;
  // The object both clients change, reached from an opened database.
  std::function<typed::ref<Object>(database&)> object_of;
  // Pessimistic: returns once the server holds the second client's lock request in its
  // queue (false when it never does).
  std::function<bool()> second_is_waiting;

  int second_first_try = -1;            // the second client's first commit
  int32_t second_saw_after_abort = -1;  // its value when it retried

  void run() {
    client_transaction_manager::set_isolation_level(PER_THREAD_TRANSACTION);
    std::atomic<int> step{0};
    auto client = [&](bool first) {
      database db;
      ASSERT_TRUE(db.open(config.c_str()));
      set_abort_handler(nullptr);
      {
        typed::ref<Object> x = object_of(db);
        EXPECT_EQ(x->get(), 1);
        typed::transaction tr;
        if (first) {
          x.write()->add(10);
          step = 1;
          while (step < 2) sleep_ms(1);
          if (pessimistic) {
            EXPECT_TRUE(second_is_waiting());
          }
          EXPECT_TRUE(tr.commit());
          step = 3;
        } else {
          while (step < 1) sleep_ms(1);
          step = 2;
          x.write()->add(100);  // pessimistic: waits here for the first client's commit
          if (!pessimistic) {
            while (step < 3) sleep_ms(1);
          }
          second_first_try = tr.commit();
        }
        if (!first && second_first_try == 0) {
          typed::transaction retry;
          second_saw_after_abort = x->get();
          x.write()->add(100);
          EXPECT_TRUE(retry.commit());
        }
      }
      db.close();
    };
    std::thread a(client, true), b(client, false);
    a.join();
    b.join();
    client_transaction_manager::set_isolation_level(PER_PROCESS_TRANSACTION);
  }
};

}  // namespace tarvo::testutil
