// Instances and invalidation, short-term access, removed references and the collector hooks,
// session release, the node table and the listings.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <future>
#include <thread>

#include "protocol/object_record.h"
#include "storage_fakes.h"
#include "support/console.h"
#include "test_client.h"
#include "txn/object_manager.h"
#include "testutil/console_capture.h"

namespace tarvo {
namespace {

using testing::blob_class;
using testing::fake_server;
using testing::plain_class;
using testing::refs_class;
using testing::test_client;
using testing::unknown_class;

constexpr uint32_t X = 0x10001;
// Where store() puts a version's bytes. commit() writes at new_pos instead, so the old bytes stay
// readable for a comparison with the new ones.
constexpr uint64_t old_pos = 0x1000;
constexpr uint64_t new_pos = 0x2000;

using capture_console = testutil::console_capture;

// Packs references back to back, 6 bytes each, as the content of a refs_class object: three
// references give 18 bytes, and an empty list gives an empty body.
std::vector<uint8_t> refs_bytes(const std::vector<object_reference>& refs) {
  std::vector<uint8_t> out(refs.size() * 6);
  for (size_t i = 0; i < refs.size(); i++) refs[i].pack(out.data() + 6 * i);
  return out;
}

class InstanceTest : public ::testing::Test {
 protected:
  // EXPECT and not ASSERT, because a fatal assertion returns from its function and cannot be used
  // in a constructor.
  InstanceTest() { EXPECT_TRUE(om.open(&server)); }

  // load_object leaves shared short-term access held, so it needs the matching release_object;
  // without it the next modify_object of the same object would wait. The client's instance
  // outlives the release.
  void load(uint32_t opid, test_client& c, int flags = 0) {
    om.load_object(opid, flags, &c);
    om.release_object(opid);
  }
  // A commit of one object by c (null: the administrator).
  void commit(uint32_t opid, uint16_t cpid, const std::vector<uint8_t>& data, test_client* c) {
    // The order matters: modify_object takes exclusive access, update_object applies the new
    // version under it, and release_object lets waiting readers and writers go on.
    om.modify_object(opid);
    om.update_object(opid, cpid, new_pos, uint32_t(data.size()), data.data(), c);
    om.release_object(opid);
  }
  // Stores a version of opid with the given references as if committed earlier.
  void store(uint32_t opid, const std::vector<object_reference>& refs) {
    // Must run before the load or commit that is to see this version. The ASSERT below ends only
    // this helper, not the test that called it.
    std::vector<uint8_t> bytes = refs_bytes(refs);
    server.memory.put(opid, refs_class, uint32_t(bytes.size()), old_pos);
    ASSERT_TRUE(server.pool.write(old_pos, bytes.data(), bytes.size()));
  }

  // Declared before the manager, and so destroyed after it, because the manager works on this
  // server from open() on.
  fake_server server;
  object_manager om{600};
  test_client a{"a"}, b{"b"}, c{"c"};
};

TEST_F(InstanceTest, UpdateQueuesExactlyOneInvalidationPerStaleCopy) {
  load(X, a);
  load(X, b);
  load(X, c);
  // c stays known as a client of the object but has no copy left, so the commit below has nothing
  // to invalidate for it.
  om.throw_object(X, &c);
  ASSERT_EQ(om.get_instance_state(X, &c), cis_thrown);

  commit(X, plain_class, {1, 2, 3, 4}, &b);
  EXPECT_EQ(om.get_instance_state(X, &a), cis_invalid);
  EXPECT_EQ(om.get_instance_state(X, &b), cis_valid);
  EXPECT_EQ(om.get_instance_state(X, &c), cis_thrown);
  EXPECT_EQ(a.invalidations(), std::vector<uint32_t>{X});
  EXPECT_TRUE(b.invalidations().empty());
  EXPECT_TRUE(c.invalidations().empty());
  EXPECT_EQ(a.n_invalidated_objects, 1u);
  EXPECT_EQ(om.inspect(X).n_invalid, 1);

  // a's copy is already invalid and its notice already queued, so the list stays at one entry and
  // does not grow with each commit.
  commit(X, plain_class, {5, 6, 7, 8}, &b);  // second update before the reload
  EXPECT_EQ(a.invalidations().size(), 1u);

  load(X, a, load_flag_no_revalidate);  // the client asked to keep its copy as it is
  EXPECT_EQ(om.get_instance_state(X, &a), cis_invalid);
  load(X, a);
  EXPECT_EQ(om.get_instance_state(X, &a), cis_valid);
  EXPECT_EQ(a.n_invalidated_objects, 0u);
  EXPECT_EQ(om.inspect(X).n_invalid, 0);
  // Counts instances and not calls: a has loaded the object three times by now.
  EXPECT_EQ(a.n_loaded_objects, 1);
}

TEST_F(InstanceTest, WriterOfAnInvalidCopyIsRevalidated) {
  load(X, a);
  load(X, b);
  commit(X, plain_class, {1}, &b);
  ASSERT_EQ(om.get_instance_state(X, &a), cis_invalid);
  capture_console out;
  // The commit of a stale copy is not refused, only reported on the console with the opid in hex.
  // Afterwards the roles are swapped: a holds the current version and b's copy is the invalid one,
  // so the count of 1 moves from a to b.
  commit(X, plain_class, {2}, &a);
  EXPECT_NE(out.text().find("Process a modify invalid instance 10001"), std::string::npos);
  EXPECT_EQ(om.get_instance_state(X, &a), cis_valid);
  EXPECT_EQ(om.get_instance_state(X, &b), cis_invalid);
  EXPECT_EQ(a.n_invalidated_objects, 0u);
  EXPECT_EQ(b.n_invalidated_objects, 1u);
}

TEST_F(InstanceTest, InstanceLifecycleAndNodeDiscard) {
  EXPECT_EQ(om.get_instance_state(X, &a), cis_none);
  om.throw_object(X, &a);  // unknown objects are ignored
  om.forget_object(X, &a);
  EXPECT_EQ(om.get_node_count(), 0u);

  load(X, a);
  EXPECT_EQ(om.get_node_count(), 1u);
  // a's instance was the only thing holding the node, so the node goes with it. A thrown copy, by
  // contrast, still leaves an instance behind.
  om.forget_object(X, &a);
  EXPECT_EQ(om.get_instance_state(X, &a), cis_none);
  EXPECT_EQ(om.get_node_count(), 0u);

  // A client's own new object may be loaded and thrown before it is ever stored.
  const uint32_t N = 0x20000;
  // The node starts out raw, meaning known but without a stored version. Loading and throwing it
  // must work in that state, for its creator as well as for others.
  om.new_object(N, &a);
  EXPECT_EQ(om.get_instance_state(N, &a), cis_new);
  EXPECT_EQ(om.inspect(N).state, object_node::raw);
  load(N, a);
  om.throw_object(N, &a);
  EXPECT_EQ(om.get_instance_state(N, &a), cis_thrown);
  load(N, b);  // another client guessing the opid
  om.throw_object(N, &b);
  EXPECT_EQ(om.get_instance_state(N, &b), cis_thrown);

  om.new_object(0x20001, nullptr);  // for the server itself: nothing to remember
  EXPECT_FALSE(om.inspect(0x20001).exists);
}

TEST_F(InstanceTest, ReleaseClientDropsLocksAndInstances) {
  for (uint32_t o = X; o < X + 3; o++) load(o, a);
  load(X + 1, b);
  lock_mode prev;
  ASSERT_TRUE(om.lock_object(X + 2, lck_exclusive, 0, false, prev, &a));
  // Of the three nodes only X + 1 survives, held by b's instance. X loses its only instance, and X
  // + 2 loses both a's instance and a's lock.
  om.release_client(&a);
  EXPECT_EQ(a.instances, nullptr);
  EXPECT_EQ(a.locking, nullptr);
  EXPECT_EQ(om.get_node_count(), 1u);
  EXPECT_EQ(om.get_instance_state(X + 1, &b), cis_valid);
  // With no_wait a lock left behind by a makes this fail at once; a plain request would hang the
  // test.
  ASSERT_TRUE(om.lock_object(X + 2, lck_exclusive, lck_attr_no_wait, false, prev, &b));
}

TEST_F(InstanceTest, NodeTableGrowsBeyondItsInitialBuckets) {
  // More nodes than initial buckets, so at least 5000 of them would have to share a bucket if the
  // table kept its first size. Every 997th is then looked up as a sample.
  const uint32_t n = object_manager::initial_buckets + 5000;
  for (uint32_t i = 0; i < n; i++) load(0x10000 + i * 3, a);  // several opids per bucket
  EXPECT_EQ(om.get_node_count(), n);
  for (uint32_t i = 0; i < n; i += 997) {
    ASSERT_EQ(om.get_instance_state(0x10000 + i * 3, &a), cis_valid) << i;
  }
  om.release_client(&a);
  EXPECT_EQ(om.get_node_count(), 0u);
}

// The count of pool writes tells the two paths apart: a blob_class commit leaves it unchanged,
// while the same bytes as plain_class add exactly one write.
TEST_F(InstanceTest, ExternalBlobGoesToItsOwnFile) {
  const std::vector<uint8_t> data = {'b', 'l', 'o', 'b'};
  const int writes = server.pool.writes();
  commit(X, blob_class, data, &a);
  EXPECT_EQ(server.blob(X), "blob");
  EXPECT_EQ(server.pool.writes(), writes);
  commit(X, plain_class, data, &a);
  EXPECT_EQ(server.pool.writes(), writes + 1);
  std::vector<uint8_t> back(4);
  ASSERT_TRUE(server.pool.read(new_pos, back.data(), 4));
  EXPECT_EQ(back, data);
}

TEST_F(InstanceTest, ShortTermAccessExcludesWritersFromReaders) {
  // Returns once the other thread is really queued. Checking the flag earlier could pass merely
  // because that thread had not started yet.
  auto wait_blocked = [&] {
    while (om.inspect(X).n_waiters != 1) std::this_thread::yield();
  };
  // Called directly and not through load(), since the access has to stay held until the release
  // further down.
  om.load_object(X, 0, &a);  // a reader holds shared access
  std::atomic<bool> modified{false};
  std::thread writer([&] {
    om.modify_object(X);
    modified.store(true);
    om.update_object(X, plain_class, new_pos, 1, "w", &b);
    om.release_object(X);
  });
  wait_blocked();
  EXPECT_FALSE(modified.load());
  om.release_object(X);
  writer.join();
  EXPECT_TRUE(modified.load());

  om.modify_object(X);  // now a reader must wait for the writer
  std::atomic<bool> loaded{false};
  std::thread reader([&] {
    om.load_object(X, 0, &c);
    loaded.store(true);
    om.release_object(X);
  });
  wait_blocked();
  EXPECT_FALSE(loaded.load());
  EXPECT_EQ(om.inspect(X).n_accessors, 1);  // the reader announced itself before waiting
  // Applied before the release, so the waiting reader gets the new version and its copy ends up
  // valid and not stale.
  om.update_object(X, plain_class, new_pos, 1, "v", nullptr);
  om.release_object(X);
  reader.join();
  EXPECT_TRUE(loaded.load());
  EXPECT_EQ(om.get_instance_state(X, &c), cis_valid);
  auto v = om.inspect(X);
  EXPECT_EQ(v.n_accessors, 0);
  EXPECT_FALSE(v.exclusive);
}

// A client's notice that it dropped or forgot its copy does not wait for another client's
// commit of the object, which may be a commit across storages waiting for a vote that this
// client's session has yet to read behind the notice.
TEST_F(InstanceTest, CopyNoticesDoNotWaitForACommitInProgress) {
  for (bool forget : {false, true}) {
    SCOPED_TRACE(forget);
    // A server and manager of its own for each round, so that the forget round starts without the
    // instances and the node of the throw round.
    fake_server srv;
    object_manager m{600};
    ASSERT_TRUE(m.open(&srv));
    test_client writer{"w"}, reader{"r"};
    m.load_object(X, 0, &writer);
    m.release_object(X);
    m.load_object(X, 0, &reader);
    m.release_object(X);
    m.modify_object(X);  // the writer's commit, not yet applied
    std::promise<void> noticed;
    std::future<void> done = noticed.get_future();
    std::thread notice([&] {
      if (forget) {
        m.forget_object(X, &reader);
      } else {
        m.throw_object(X, &reader);
      }
      noticed.set_value();
    });
    // The wait is bounded, and its result is only stored here. If the notice does block, the
    // update and release below still run and free it, so the join returns and the test fails
    // instead of hanging.
    const bool went_ahead = done.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
    m.update_object(X, plain_class, new_pos, 1, "w", &writer);
    m.release_object(X);
    notice.join();
    EXPECT_TRUE(went_ahead);
    EXPECT_EQ(m.get_instance_state(X, &reader), forget ? cis_none : cis_thrown);
    // The copy was given up before the update was applied, so there was nothing left to
    // invalidate.
    EXPECT_TRUE(reader.invalidations().empty());
    const auto v = m.inspect(X);
    EXPECT_EQ(v.n_accessors, 0);
    EXPECT_FALSE(v.exclusive);
  }
}

using ref = object_reference;

// Each case stores the references in before, commits those in after and expects the opids found
// only in before. For "one replaced", 1, 2, 3 becomes 1, 8, 3: 2 is recorded, and the added 8
// plays no part. With an unknown new class the bytes cannot be read as references, so 1 counts as
// removed too although it is still in the data.
TEST_F(InstanceTest, UpdateRecordsTheReferencesItRemoved) {
  struct tcase {
    const char* what;
    std::vector<ref> before, after;
    std::vector<uint32_t> removed;
    uint16_t new_class = refs_class;
  };
  const tcase cases[] = {
      {"one from the middle", {{3, 1}, {3, 2}, {3, 3}, {3, 4}}, {{3, 1}, {3, 3}, {3, 4}}, {2}},
      {"one inserted", {{3, 1}, {3, 2}, {3, 3}}, {{3, 1}, {3, 9}, {3, 2}, {3, 3}}, {}},
      {"one replaced", {{3, 1}, {3, 2}, {3, 3}}, {{3, 1}, {3, 8}, {3, 3}}, {2}},
      {"the last", {{3, 1}, {3, 2}, {3, 3}}, {{3, 1}, {3, 2}}, {3}},
      {"unchanged", {{3, 1}, {2, 2}}, {{3, 1}, {2, 2}}, {}},
      {"all", {{3, 1}, {1, 2}}, {}, {1, 2}},
      {"null and foreign-marked ones are not kept", {{0, 0}, {0x8001, 5}, {3, 6}}, {}, {6}},
      {"new class unknown: no new references", {{3, 1}, {3, 2}}, {{3, 1}}, {1, 2},
       unknown_class},
  };
  // A new opid for each case, from X + 1 up, keeps instances and removed references of one case
  // out of the next. The cases share old_pos, which works because each is stored and compared
  // before the next overwrites it.
  uint32_t opid = X;
  for (const tcase& t : cases) {
    opid += 1;
    store(opid, t.before);
    load(opid, a);  // another client's copy makes the comparison necessary
    commit(opid, t.new_class, refs_bytes(t.after), &b);
    EXPECT_EQ(om.inspect(opid).removed_opids, t.removed) << t.what;

    load(opid, a);  // the stale copy is current again: nothing left to keep
    EXPECT_EQ(om.inspect(opid).n_removed_refs, 0u) << t.what;
  }
}

TEST_F(InstanceTest, RemovedReferencesAreNotKeptForThrownCopies) {
  for (int round = 0; round < 3; round++) {
    // Stored again in each round, since the previous commit left a version with only one reference
    // and there would be nothing to remove.
    store(X, {{3, 1}, {3, 2}});
    load(X, a);
    om.throw_object(X, &a);  // a keeps the object known, but no copy
    commit(X, refs_class, refs_bytes({{3, 1}}), &b);
    EXPECT_EQ(om.inspect(X).n_removed_refs, 0u) << round;
  }
}

// Both references go, but the writer holds the only copy and no collection is running, so nobody
// needs to know what was removed.
TEST_F(InstanceTest, NoComparisonWithoutOtherCopiesOrCollection) {
  store(X, {{3, 1}, {3, 2}});
  load(X, b);
  commit(X, refs_class, refs_bytes({}), &b);
  EXPECT_EQ(om.inspect(X).n_removed_refs, 0u);
}

TEST_F(InstanceTest, CollectionKeepsRemovedReferencesUntilTheObjectIsScanned) {
  store(X, {{3, 1}, {3, 2}, {3, 3}});
  // Has to come before the commit: no client has loaded the object, so the running collection is
  // the only reason to record reference 2.
  om.set_gc_active(true);
  commit(X, refs_class, refs_bytes({{3, 1}, {3, 3}}), &b);
  auto v = om.inspect(X);
  EXPECT_EQ(v.removed_opids, std::vector<uint32_t>{2});
  EXPECT_TRUE(v.state & object_node::keep_removed_refs);
  om.release_client(&b);
  EXPECT_TRUE(om.inspect(X).exists);  // kept for the collector

  om.scan_object(X);
  om.release_object(X);
  // Scanning marks the object behind the removed reference, 2. The references 1 and 3, which are
  // still in the object, are not marked by this call.
  EXPECT_EQ(server.memory.marked(), (std::vector<std::pair<uint16_t, uint32_t>>{{3, 2}}));
  EXPECT_FALSE(om.inspect(X).exists);  // scanned, nothing else holds it
}

TEST_F(InstanceTest, MarkPhaseTreatsTouchedObjectsAsRoots) {
  load(X, a);
  om.new_object(X + 1, &a);  // never stored: nothing to mark
  om.gc_phase(1);
  EXPECT_EQ(server.memory.marked(), (std::vector<std::pair<uint16_t, uint32_t>>{{3, X}}));
}

TEST_F(InstanceTest, ObjectCreatedDuringCollectionSurvivesTheSweep) {
  const uint32_t N = 0x30000, S = 0x30001;
  om.set_gc_active(true);
  om.new_object(N, &a);
  // Storing the object clears raw. The state is then exactly keep_removed_refs, and that alone
  // holds the node after a forgets it.
  commit(N, plain_class, {1, 2}, &a);
  EXPECT_EQ(om.inspect(N).state, object_node::keep_removed_refs);
  om.forget_object(N, &a);
  EXPECT_TRUE(om.inspect(N).exists);

  om.scan_object(S);  // scanned in this collection: the sweep decides about it
  om.release_object(S);
  // The second phase reports N, created and not scanned in this collection, as new and then drops
  // its node. S was scanned, so it is not reported.
  om.gc_phase(2);
  EXPECT_EQ(server.memory.marked_new(), std::vector<uint32_t>{N});
  EXPECT_FALSE(om.inspect(N).exists);
  EXPECT_EQ(om.get_node_count(), 0u);
}

TEST_F(InstanceTest, CollectionEndWithoutSweepDropsKeptState) {
  om.set_gc_active(true);
  om.new_object(X, &a);
  commit(X, plain_class, {1}, &a);
  om.release_client(&a);
  ASSERT_TRUE(om.inspect(X).exists);
  // Ends the collection without gc_phase(2), so this call itself must discard nodes that were kept
  // only for the collector.
  om.set_gc_active(false);
  EXPECT_FALSE(om.inspect(X).exists);
}

// Sessions loading, committing, throwing and forgetting a few shared objects at once. Run
// under the thread sanitizer this exercises every path that crosses threads; afterwards the
// table must be empty and each session's counters consistent.
TEST_F(InstanceTest, ConcurrentSessionsLeaveNothingBehind) {
  constexpr int n_threads = 6, rounds = 300, n_objects = 8;
  std::vector<std::unique_ptr<test_client>> clients;
  for (int i = 0; i < n_threads; i++) clients.push_back(std::make_unique<test_client>("s"));
  std::vector<std::thread> threads;
  for (int t = 0; t < n_threads; t++) {
    threads.emplace_back([&, t] {
      test_client* me = clients[t].get();
      // Fixed seeds give each thread the same sequence of operations in every run; only the
      // interleaving varies.
      uint32_t seed = 12345u + t;
      for (int r = 0; r < rounds; r++) {
        seed = seed * 1103515245u + 12345u;
        // Object and operation come from different bits of the seed. In thread 0 the first seed is
        // 3554416254: shifted by 8 and modulo 8 it gives 6, so opid 0x10007, and shifted by 20 and
        // modulo 5 it gives 4, a forget.
        const uint32_t opid = X + (seed >> 8) % n_objects;
        switch ((seed >> 20) % 5) {
          case 0:
          case 1:
            om.load_object(opid, 0, me);
            om.release_object(opid);
            break;
          case 2: {
            uint8_t data[4] = {uint8_t(t), uint8_t(r), 0, 0};
            om.modify_object(opid);
            // Each thread writes to a range of its own. Short-term access excludes others per
            // object only, so commits of different objects may write at the same time.
            om.update_object(opid, plain_class, new_pos + 64 * t, 4, data, me);
            om.release_object(opid);
            break;
          }
          case 3:
            om.throw_object(opid, me);
            break;
          case 4:
            om.forget_object(opid, me);
            break;
        }
      }
      // Run by each thread itself while others may still be committing the same objects, so a
      // release can meet an invalidation of the same session.
      om.release_client(me);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(om.get_node_count(), 0u);
  for (auto& c : clients) {
    EXPECT_EQ(c->instances, nullptr);
    EXPECT_EQ(c->n_invalidated_objects, 0u);
  }
}

TEST_F(InstanceTest, Listings) {
  load(X, a);
  load(X, b);
  commit(X, plain_class, {1}, &b);
  lock_mode prev;
  ASSERT_TRUE(om.lock_object(X, lck_shared, 0, false, prev, &a));
  ASSERT_TRUE(om.lock_object(X + 1, lck_exclusive, 0, false, prev, &a));
  a.n_requests.store(7);
  // Created only now, so that output of the steps above cannot get into the exact comparison. In
  // the expected text the letter is the lock mode, the opids are in hex, and the lock taken last
  // comes first.
  capture_console out;
  om.dump_client(&a);
  EXPECT_EQ(out.text(),
            "Client \"a\", 7 proceed requests, 1 loaded objects, 1 invalidated\n"
            "+++ locking objects: X:10002 S:10001\n");
  om.dump_memory_usage();
  EXPECT_NE(out.text().find("Memory usage: nodes="), std::string::npos);
}

}  // namespace
}  // namespace tarvo
