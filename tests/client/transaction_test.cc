// Client transactions over in-process fake servers: commit of new linked objects and of the
// replaced root, read-only transactions, optimistic conflicts, pessimistic waits, lock
// refusal, the lazy lock, commits to several storages, invalidation and signals.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "fake_server.h"
#include "mop_test_classes.h"

namespace tarvo::test {
namespace {

int aborts_seen = 0;
void count_abort() { ++aborts_seen; }

class transaction_test : public ::testing::Test {
 protected:
  void SetUp() override {
    aborts_seen = 0;
    client_transaction_manager::set_isolation_level(PER_PROCESS_TRANSACTION);
    typed::class_of<item>().mop = &mop::optimistic;
  }
  void TearDown() override {
    client_transaction_manager::set_isolation_level(PER_PROCESS_TRANSACTION);
    typed::class_of<item>().mop = &mop::optimistic;
  }
  // Root of storage 0 holding a list of n items with values 1..n, committed.
  static void build_list(database& db, int n) { ASSERT_TRUE(commit_list(db, n)); }
  static std::int32_t sum_list(database& db) {
    auto root = typed::root<holder>(db);
    std::int32_t sum = 0;
    for (auto it = root->head(); it; it = it->following()) sum += it->get();
    return sum;
  }
  // The first item of storage 0's list as seen by db.
  static typed::ref<item> first_item(database& db) { return typed::root<holder>(db)->head(); }

  fake_store store;
};

TEST_F(transaction_test, new_linked_objects_commit_with_their_root_and_reload_elsewhere) {
  {
    fake_database db({&store});
    ASSERT_TRUE(db.open_fake());
    build_list(db, 4);
    EXPECT_EQ(store.commits, 2);  // the replaced root, then the list with the root
    EXPECT_EQ(store.objects.size(), 5u);
  }
  fake_database other({&store});
  ASSERT_TRUE(other.open_fake());
  EXPECT_EQ(typed::root<holder>(other)->size(), 4);
  EXPECT_EQ(sum_list(other), 1 + 2 + 3 + 4);
  EXPECT_EQ(store.commits, 2);  // reading sent no commit
}

TEST_F(transaction_test, objects_from_a_bulk_reservation_are_reported_before_the_commit) {
  {
    fake_database db({&store});
    db.set_bulk_allocation(3);
    ASSERT_TRUE(db.open_fake());
    build_list(db, 5);  // reserves 3, hands out 3, reports them and reserves 3 more, ...
    EXPECT_GE(db.connection(0).n_bulk_requests, 3);
  }
  fake_database other({&store});
  ASSERT_TRUE(other.open_fake());
  EXPECT_EQ(sum_list(other), 1 + 2 + 3 + 4 + 5);
}

TEST_F(transaction_test, read_only_transaction_sends_nothing_and_pessimistic_reads_unlock) {
  fake_database db({&store});
  ASSERT_TRUE(db.open_fake());
  build_list(db, 2);
  int commits = store.commits;
  EXPECT_EQ(sum_list(db), 3);
  EXPECT_EQ(store.commits, commits);

  typed::class_of<item>().mop = &mop::pessimistic_rr;
  fake_database fresh({&store});
  ASSERT_TRUE(fresh.open_fake());
  {
    typed::transaction t;
    EXPECT_EQ(first_item(fresh)->get(), 1);  // an exclusive read lock joins the transaction
    EXPECT_EQ(fresh.connection(0).n_lock_requests, 1);
    EXPECT_TRUE(t.commit());
  }
  EXPECT_EQ(store.commits, commits);
  EXPECT_EQ(fresh.connection(0).n_unlocks, 1);  // lock type 0 at the end
  EXPECT_TRUE(store.xlocks.empty());
}

TEST_F(transaction_test, optimistic_conflict_one_commit_wins_and_the_other_retries) {
  {
    fake_database db({&store});
    ASSERT_TRUE(db.open_fake());
    build_list(db, 1);
  }
  client_transaction_manager::set_isolation_level(PER_THREAD_TRANSACTION);
  std::atomic<int> step{0};
  std::atomic<int> second_first_try{-1}, second_retry{-1};
  auto client = [&](bool first) {
    fake_database db({&store});
    ASSERT_TRUE(db.open_fake());
    set_abort_handler(nullptr);
    typed::ref<item> x = first_item(db);
    {
      typed::transaction t;
      x.write()->add(first ? 10 : 100);
      if (first) {
        while (step < 1) sleep_ms(1);
        EXPECT_TRUE(t.commit());
        step = 2;
      } else {
        step = 1;
        while (step < 2) sleep_ms(1);
        second_first_try = t.commit();
      }
    }
    if (!first) {
      typed::transaction t;
      x.write()->add(100);
      second_retry = t.commit();
    }
  };
  std::thread a(client, true), b(client, false);
  a.join();
  b.join();
  EXPECT_EQ(second_first_try, 0);
  EXPECT_EQ(second_retry, 1);
  client_transaction_manager::set_isolation_level(PER_PROCESS_TRANSACTION);
  fake_database check({&store});
  ASSERT_TRUE(check.open_fake());
  EXPECT_EQ(first_item(check)->get(), 1 + 10 + 100);
}

TEST_F(transaction_test, pessimistic_writer_waits_for_the_lock_and_sees_the_first_change) {
  {
    fake_database db({&store});
    ASSERT_TRUE(db.open_fake());
    build_list(db, 1);
  }
  typed::class_of<item>().mop = &mop::pessimistic;
  client_transaction_manager::set_isolation_level(PER_THREAD_TRANSACTION);
  std::atomic<int> step{0};
  auto client = [&](bool first) {
    fake_database db({&store});
    ASSERT_TRUE(db.open_fake());
    typed::ref<item> x = first_item(db);
    typed::transaction t;
    if (first) {
      x.write()->add(10);
      step = 1;
      while (db.connection(0).n_lock_requests == 0 || step < 2) sleep_ms(1);
      for (;;) {  // until the other client blocks on the server lock
        {
          std::lock_guard<tarvo::mutex> l(store.m);
          if (!store.xlocks.empty() && store.connections.size() == 2) break;
        }
        sleep_ms(1);
      }
    } else {
      while (step < 1) sleep_ms(1);
      step = 2;
      x.write()->add(100);  // waits for the lock, then reloads the changed copy
      EXPECT_EQ(x->get(), 111);
      EXPECT_GE(db.connection(0).n_lock_waits, 1);
    }
    EXPECT_TRUE(t.commit());
  };
  std::thread a(client, true), b(client, false);
  a.join();
  b.join();
  client_transaction_manager::set_isolation_level(PER_PROCESS_TRANSACTION);
  fake_database check({&store});
  ASSERT_TRUE(check.open_fake());
  EXPECT_EQ(first_item(check)->get(), 111);
}

TEST_F(transaction_test, refused_lock_aborts_and_restores_modified) {
  fake_database db({&store});
  ASSERT_TRUE(db.open_fake());
  build_list(db, 1);
  typed::class_of<item>().mop = &mop::pessimistic;
  fake_database fresh({&store});
  ASSERT_TRUE(fresh.open_fake());
  set_abort_handler(&count_abort);
  typed::ref<item> x = first_item(fresh);
  int commits = store.commits;
  store.refuse_locks = true;
  {
    object_lock_guard g;
    hnd* h = x.handle();
    metaobject* m = static_cast<object*>(h->obj)->mop;
    m->begin_write(h);
    EXPECT_EQ(aborts_seen, 1);
    EXPECT_EQ(h->obj->state & object_header::modified, 0u);
    EXPECT_EQ(h->obj->state & object_header::in_trans, 0u);
    m->end_write(h);
  }
  store.refuse_locks = false;
  EXPECT_EQ(store.commits, commits);
  set_abort_handler(&default_abort_handler);
}

TEST_F(transaction_test, nothing_of_a_transaction_commits_after_a_refused_lock) {
  fake_database db({&store});
  ASSERT_TRUE(db.open_fake());
  build_list(db, 2);
  typed::class_of<item>().mop = &mop::pessimistic;
  fake_database fresh({&store});
  ASSERT_TRUE(fresh.open_fake());
  set_abort_handler(nullptr);
  typed::ref<item> x = first_item(fresh);
  typed::ref<item> y = x->following();
  int commits = store.commits;
  {
    typed::transaction t;
    store.refuse_locks = true;
    x.write()->add(1000);  // refused: the transaction is aborted, the change dropped
    store.refuse_locks = false;
    y.write()->add(1000);  // granted, but part of the aborted transaction
    EXPECT_FALSE(t.commit());
  }
  EXPECT_EQ(store.commits, commits);
  EXPECT_EQ(x->get(), 1);
  EXPECT_EQ(y->get(), 2);
  EXPECT_TRUE(store.xlocks.empty());
  set_abort_handler(&default_abort_handler);
}

// A commit the storage refuses for its own fault tells the application why; a later commit
// clears it.
TEST_F(transaction_test, a_storage_fault_is_told_with_the_refused_commit) {
  fake_database db({&store});
  ASSERT_TRUE(db.open_fake());
  build_list(db, 1);
  set_abort_handler(nullptr);
  typed::ref<item> x = first_item(db);
  {
    typed::transaction t;
    store.refuse_commits = "the storage's disk is full";
    x.write()->add(5);
    EXPECT_FALSE(t.commit());
    store.refuse_commits = nullptr;
  }
  ASSERT_NE(client_transaction_manager::current()->last_refusal, nullptr);
  EXPECT_STREQ(client_transaction_manager::current()->last_refusal, "the storage's disk is full");
  {
    typed::transaction t;
    x.write()->add(5);
    EXPECT_TRUE(t.commit());
  }
  EXPECT_EQ(client_transaction_manager::current()->last_refusal, nullptr);
  set_abort_handler(&default_abort_handler);
}

TEST_F(transaction_test, server_lock_is_requested_at_begin_or_at_end_of_the_first_change) {
  struct row {
    metaobject* mop;
    int after_begin;
  };
  for (row r : {row{&mop::pessimistic, 1}, row{&mop::lazy_pessimistic, 0}}) {
    fake_store s;
    fake_database db({&s});
    ASSERT_TRUE(db.open_fake());
    build_list(db, 1);
    typed::class_of<item>().mop = r.mop;
    fake_database fresh({&s});
    ASSERT_TRUE(fresh.open_fake());
    typed::ref<item> x = first_item(fresh);
    typed::transaction t;
    {
      object_lock_guard g;
      hnd* h = x.handle();
      metaobject* m = static_cast<object*>(h->obj)->mop;
      m->begin_write(h);
      EXPECT_EQ(fresh.connection(0).n_lock_requests, r.after_begin);
      m->end_write(h);
      EXPECT_EQ(fresh.connection(0).n_lock_requests, 1);
    }
    EXPECT_TRUE(t.commit());
    typed::class_of<item>().mop = &mop::optimistic;
  }
}

TEST_F(transaction_test, commit_to_several_storages_uses_the_lowest_as_coordinator) {
  fake_store stores[4];
  fake_database db({&stores[0], &stores[1], &stores[2], &stores[3]});
  ASSERT_TRUE(db.open_fake());
  auto r3 = typed::root<holder>(db, 3);
  auto r1 = typed::root<holder>(db, 1);
  {
    typed::transaction t;
    r3.write()->set_head(nullptr, 3);
    r1.write()->set_head(nullptr, 1);
    EXPECT_TRUE(t.commit());
  }
  std::vector<sid_t> expected{1, 3};
  EXPECT_EQ(stores[1].participant_lists.back(), expected);
  EXPECT_EQ(stores[3].participant_lists.back(), expected);
  EXPECT_TRUE(stores[2].participant_lists.empty());
  fake_database other({&stores[0], &stores[1], &stores[2], &stores[3]});
  ASSERT_TRUE(other.open_fake());
  EXPECT_EQ(typed::root<holder>(other, 3)->size(), 3);
  EXPECT_EQ(typed::root<holder>(other, 1)->size(), 1);
}

// The coordinator's answer is the outcome of a commit across storages; without it the
// outcome is unknown, which is not a refusal.
TEST_F(transaction_test, a_commit_across_storages_ends_as_its_coordinator_answers) {
  struct row {
    int silent;  // the storage whose answer never arrives
    bool committed;
  };
  for (row r : {row{3, true}, row{1, false}}) {
    SCOPED_TRACE(r.silent);
    fake_store stores[4];
    fake_database db({&stores[0], &stores[1], &stores[2], &stores[3]});
    ASSERT_TRUE(db.open_fake());
    auto r3 = typed::root<holder>(db, 3);
    auto r1 = typed::root<holder>(db, 1);
    set_abort_handler(nullptr);
    stores[r.silent].silent_outcome = true;
    bool committed = false;
    bool unknown = false;
    try {
      typed::transaction t;
      r3.write()->set_head(nullptr, 3);
      r1.write()->set_head(nullptr, 1);
      committed = t.commit();
    } catch (const CommitOutcomeUnknownException& e) {
      unknown = true;
      EXPECT_EQ(e.sid(), 1u);
    }
    EXPECT_EQ(committed, r.committed);
    EXPECT_EQ(unknown, !r.committed);
    if (!r.committed) {
      EXPECT_EQ(client_transaction_manager::current()->last_abort_reason,
                client_transaction_manager::ar_outcome_unknown);
      // The changes are dropped from the cache: a read asks the servers, which did commit.
      EXPECT_EQ(r3->size(), 3);
      EXPECT_EQ(r1->size(), 1);
    }
    set_abort_handler(&default_abort_handler);
  }
}

TEST_F(transaction_test, invalidated_unused_copy_is_dropped_reloaded_and_signalled) {
  fake_database db({&store});
  ASSERT_TRUE(db.open_fake());
  build_list(db, 1);
  fake_database reader({&store});
  ASSERT_TRUE(reader.open_fake());
  typed::ref<item> seen = first_item(reader);
  EXPECT_EQ(seen->get(), 1);
  event changed;
  {
    object_lock_guard g;
    static_cast<object*>(seen.handle()->obj)->mop->signal_on_modification(seen.handle(), &changed);
  }
  int loads = reader.connection(0).n_loads;
  first_item(db).write()->add(5);  // commits at once: no transaction is open
  EXPECT_TRUE(changed.is_signalled());
  {
    object_lock_guard g;
    EXPECT_FALSE(copy_present(seen.handle()));
  }
  EXPECT_EQ(seen->get(), 6);
  EXPECT_EQ(reader.connection(0).n_loads, loads + 1);
}

TEST_F(transaction_test, aborted_new_objects_give_their_opids_back) {
  fake_database db({&store});
  ASSERT_TRUE(db.open_fake());
  auto root = typed::root<holder>(db);
  std::size_t before = store.objects.size();
  {
    typed::transaction t;
    auto fresh = typed::make<item>();
    {
      object_lock_guard g;
      ASSERT_TRUE(mop::optimistic.make_persistent(fresh.handle(), root.handle()));
    }
    EXPECT_NE(fresh.opid(), 0u);
    t.abort();
    EXPECT_EQ(fresh.opid(), 0u);
  }
  EXPECT_EQ(db.connection(0).n_deallocated, 1);
  EXPECT_EQ(store.objects.size(), before);
}

TEST_F(transaction_test, exception_through_an_invocation_aborts_the_transaction) {
  fake_database db({&store});
  ASSERT_TRUE(db.open_fake());
  build_list(db, 1);
  int commits = store.commits;
  try {
    typed::transaction t;
    first_item(db).write()->add(1);
    throw std::runtime_error("application failure");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(store.commits, commits);
  EXPECT_EQ(first_item(db)->get(), 1);  // the changed copy was dropped and read again
}

TEST_F(transaction_test, repeatable_read_aborts_when_an_object_it_read_changed) {
  fake_database db({&store});
  ASSERT_TRUE(db.open_fake());
  build_list(db, 2);
  typed::class_of<item>().mop = &mop::optimistic_rr;
  client_transaction_manager::set_isolation_level(PER_THREAD_TRANSACTION);
  fake_database reader({&store});
  ASSERT_TRUE(reader.open_fake());
  set_abort_handler(nullptr);
  typed::ref<item> x = first_item(reader);
  typed::ref<item> y = x->following();
  int records = reader.connection(0).n_records;
  {
    typed::transaction t;
    std::int32_t seen = x->get();  // joins the transaction as a read object
    std::thread other([&] {        // another client changes x meanwhile
      db.attach();
      first_item(db).write()->add(5);
      db.detach();
    });
    other.join();
    y.write()->add(seen);
    EXPECT_FALSE(t.commit());
  }
  {
    typed::transaction t;  // again, with x read afresh
    std::int32_t seen = x->get();
    y.write()->add(seen);
    EXPECT_TRUE(t.commit());
  }
  EXPECT_EQ(reader.connection(0).n_records, records + 2);  // y with data, x checked
  EXPECT_EQ(y->get(), 2 + 6);
  set_abort_handler(&default_abort_handler);
  client_transaction_manager::set_isolation_level(PER_PROCESS_TRANSACTION);
}

// A commit that crosses the load of a copy the client had dropped (its handle still owes
// the server a forget): the invalidation arrives before the stale reply and must not be
// lost, or a pessimistic writer changes the stale copy under its lock and overwrites the
// other client's change. The connection drops that invalidation today: enable this test
// with the fix.
TEST_F(transaction_test, invalidation_crossing_the_reload_of_a_dropped_copy_is_kept) {
  {
    fake_database db({&store});
    ASSERT_TRUE(db.open_fake());
    build_list(db, 2);
  }
  typed::class_of<item>().mop = &mop::pessimistic;
  client_transaction_manager::set_isolation_level(PER_THREAD_TRANSACTION);
  fake_database reader({&store});
  ASSERT_TRUE(reader.open_fake());
  typed::ref<item> x = first_item(reader);
  typed::ref<item> y = x->following();
  EXPECT_EQ(x->get(), 1);
  set_cache_limits(1, 1);
  EXPECT_EQ(y->get(), 2);  // x's copy is evicted; its handle is kept by the reference
  set_cache_limits(1048576, 1048576);
  reader.connection(0).during_load = [&] {
    std::thread writer([&] {
      fake_database db({&store});
      ASSERT_TRUE(db.open_fake());
      first_item(db).write()->add(10);
    });
    writer.join();
  };
  x.write()->add(100);  // reloads x; the writer commits while the reply travels
  EXPECT_EQ(x->get(), 111);
  client_transaction_manager::set_isolation_level(PER_PROCESS_TRANSACTION);
  fake_database check({&store});
  ASSERT_TRUE(check.open_fake());
  EXPECT_EQ(first_item(check)->get(), 111);
}

}  // namespace
}  // namespace tarvo::test
