// gc_memory_manager over real index, map and data files: opid allocation and the free list,
// placement, commit and recovery updates, limits, refusal of bad input, and persistence.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

#include "storage/bitmap_file_memory_manager.h"
#include "support/sync.h"
#include "test_storage.h"

namespace tarvo::memmgr_test {
namespace {

constexpr cpid_t cls = 2;  // any class: these tests register no descriptors

bitmap_file_memory_manager* map_of(test_storage& s) {
  return static_cast<bitmap_file_memory_manager*>(s.mm->get_file_memory_manager());
}

class MemoryManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { s.open_or_throw(); }
  test_storage s;
  storage_client client{1};
};

TEST_F(MemoryManagerTest, NewStorageHasRootAndStartsAfterIt) {
  EXPECT_EQ(s.mm->get_last_opid(), 3145728u / 12);  // a short index is extended to 3 MiB
  EXPECT_EQ(s.mm->get_max_opid(), ROOT_OPID);
  index_entry root;
  s.mm->get_entry(ROOT_OPID, root);
  EXPECT_EQ(root.get_cpid(), RAW_CPID);
  EXPECT_EQ(root.get_size(), 0u);
  EXPECT_EQ(root.get_pos(), 0u);

  EXPECT_EQ(s.mm->alloc(cls, 100, 0, 0, &client), ROOT_OPID + 1);
  EXPECT_EQ(s.mm->alloc(cls, 100, 0, 0, &client), ROOT_OPID + 2);
  ASSERT_EQ(s.new_objects.size(), 2u);
  EXPECT_EQ(s.new_objects[1], std::make_pair(&client, ROOT_OPID + 2));
  EXPECT_EQ(s.mm->get_used_space(), 200u);
}

TEST_F(MemoryManagerTest, FreedOpidIsReusedButDescriptorsNeverEnterTheFreeList) {
  // Fill up to 70000 so that 70000 is an ordinary used opid.
  opid_t last = 0;
  while (last < 70001) last = s.mm->alloc(cls, 32, 0, 0, &client);
  const uint64_t pos = s.mm->get_pos(70000);
  s.mm->free(70000);
  EXPECT_EQ(map_of(s)->check_location(pos, 32), 0);  // space released
  EXPECT_EQ(s.mm->alloc(cls, 50, 0, 0, &client), 70000u);

  // A class descriptor entry (opid below 65536) is cleared but never handed out again.
  ASSERT_TRUE(s.mm->set_entry(5, 5, 0, empty_object_position));
  s.mm->free(5);
  EXPECT_EQ(s.mm->get_cpid(5), 0);
  EXPECT_NE(s.mm->get_free_list_head(), 5u);
  EXPECT_EQ(s.mm->alloc(cls, 10, 0, 0, &client), 70002u);

  // Freeing the same opid twice must not link it into the free list twice.
  s.mm->free(70001);
  s.mm->free(70001);
  EXPECT_EQ(s.mm->alloc(cls, 10, 0, 0, &client), 70001u);
  EXPECT_EQ(s.mm->alloc(cls, 10, 0, 0, &client), 70003u);
}

TEST_F(MemoryManagerTest, EmptyObjectTakesNoSpace) {
  const uint64_t extent = s.mm->get_used_extent();
  const opid_t o = s.mm->alloc(cls, 0, 0, 0, &client);
  EXPECT_EQ(s.mm->get_pos(o), empty_object_position);
  EXPECT_EQ(s.mm->get_used_extent(), extent);
  s.mm->free(o);  // no map bits to release
  EXPECT_EQ(s.mm->get_used_extent(), extent);
}

// A free-list head that names no free ordinary entry is reported once, the allocation takes
// a fresh opid, and from then on freed opids stay off the broken list.
TEST_F(MemoryManagerTest, BrokenFreeListIsReportedAndBypassed) {
  const opid_t used = ROOT_OPID + 1;
  struct bad_head {
    const char* what;
    opid_t head;
  };
  const bad_head cases[] = {{"used entry", used},
                            {"header entry", 1},
                            {"class descriptor", 300},
                            {"root", ROOT_OPID},
                            {"beyond the index", 0xFFFFFF00u}};
  for (const auto& c : cases) {
    test_storage t;
    t.open_or_throw();
    storage_client cl{1};
    ASSERT_EQ(t.mm->alloc(cls, 40, 0, 0, &cl), used);
    t.raw_entry(0)->set_next(c.head);
    capture_console out;
    EXPECT_EQ(t.mm->alloc(cls, 40, 0, 0, &cl), used + 1) << c.what;
    EXPECT_EQ(out.count("Allocation list is not up-to-date"), 1) << c.what;
    EXPECT_EQ(out.count("I'll re-build it."), 1) << c.what;
    EXPECT_TRUE(t.mm->is_allocation_list_broken()) << c.what;
    EXPECT_EQ(t.mm->get_free_list_head(), 0u) << c.what;
    t.mm->free(used);
    EXPECT_EQ(t.mm->alloc(cls, 40, 0, 0, &cl), used + 2) << c.what;
    EXPECT_EQ(out.count("Allocation list is not up-to-date"), 1) << c.what;
  }
}

TEST_F(MemoryManagerTest, ClusterPlacesAlignedObjectsFirst) {
  opid_t reserved[3];
  ASSERT_TRUE(s.mm->alloc_cluster(nullptr, nullptr, 0, reserved, 3, nullptr, 0, &client));
  EXPECT_EQ(reserved[0], ROOT_OPID + 1);
  EXPECT_EQ(client.reserved_head, reserved[0]);
  EXPECT_EQ(client.reserved_tail, reserved[2]);
  index_entry e;
  s.mm->get_entry(reserved[1], e);
  EXPECT_TRUE(e.is_free());  // reserved opids stay free entries until placed

  const uint32_t sizes[] = {100, 4096 | memory_manager::page_aligned_size_bit, 40};
  const cpid_t cpids[] = {cls, 3, 4};
  opid_t next[2];
  ASSERT_TRUE(s.mm->alloc_cluster(sizes, cpids, 3, next, 2, nullptr, 0, &client));
  const uint64_t start = s.mm->get_pos(reserved[1]);
  EXPECT_EQ(start % 4096, 0u);
  EXPECT_EQ(s.mm->get_pos(reserved[0]), start + 4096);
  EXPECT_EQ(s.mm->get_pos(reserved[2]), start + 4096 + 128);
  EXPECT_EQ(s.mm->get_size(reserved[1]), 4096u);
  EXPECT_EQ(s.mm->get_size(reserved[0]), 100u);
  EXPECT_EQ(s.mm->get_cpid(reserved[2]), 4);
  EXPECT_EQ(s.mm->get_used_space(), 4096u + 128 + 64);
  EXPECT_EQ(map_of(s)->check_location(start, 4096 + 128 + 64), 1);
  // The new reservation is the client's list now.
  EXPECT_EQ(client.reserved_head, next[0]);
  EXPECT_EQ(client.reserved_tail, next[1]);
  EXPECT_EQ(next[0], reserved[2] + 1);

  // Placing more objects than reserved opids is refused and changes nothing.
  const uint32_t three[] = {10, 10, 10};
  const uint64_t used = s.mm->get_used_space();
  capture_console out;
  EXPECT_FALSE(s.mm->alloc_cluster(three, cpids, 3, next, 0, nullptr, 0, &client));
  EXPECT_EQ(s.mm->get_used_space(), used);
  EXPECT_EQ(client.reserved_head, next[0]);

  // A departing client's reservation goes back to the free list.
  s.mm->release_reserved(&client);
  EXPECT_EQ(client.reserved_head, 0u);
  EXPECT_EQ(s.mm->alloc(cls, 8, 0, 0, &client), next[0]);
  EXPECT_EQ(s.mm->alloc(cls, 8, 0, 0, &client), next[1]);
}

TEST_F(MemoryManagerTest, ClusteredAllocationGoesIntoTheNeighboursPage) {
  const opid_t a = s.mm->alloc(cls, 100, 0, 0, &client);
  for (int i = 0; i < 200; i++) (void)s.mm->alloc(cls, 100, 0, 0, &client);  // fill pages
  const opid_t b = s.mm->alloc(cls, 64, memory_manager::clustered, a, &client);
  EXPECT_EQ(s.mm->get_pos(b) / 4096, s.mm->get_pos(a) / 4096);
  const opid_t c = s.mm->alloc(cls, 64, memory_manager::aligned, 0, &client);
  EXPECT_EQ(s.mm->get_pos(c) % 4096, 0u);
}

TEST_F(MemoryManagerTest, CommitOfAShrunkVersionReleasesOnlyTheTail) {
  const opid_t o = s.mm->alloc(cls, 200, 0, 0, &client);  // 7 quanta
  const uint64_t pos = s.mm->get_pos(o);
  ASSERT_TRUE(s.mm->set_entry(o, cls, 40, pos));
  EXPECT_EQ(map_of(s)->check_location(pos, 64), 1);
  EXPECT_EQ(map_of(s)->check_location(pos + 64, 224 - 64), 0);

  // A version committed elsewhere releases the whole old place.
  uint64_t moved = pos;
  ASSERT_TRUE(s.mm->realloc(moved, 40, 500, &client));
  EXPECT_NE(moved, pos);
  ASSERT_TRUE(s.mm->set_entry(o, cls, 500, moved));
  EXPECT_EQ(map_of(s)->check_location(pos, 64), 0);
  EXPECT_EQ(map_of(s)->check_location(moved, 500), 1);
  EXPECT_EQ(s.mm->get_pos(o), moved);

  // Undo of a version that never reached the index.
  uint64_t spare = 0;
  ASSERT_TRUE(s.mm->realloc(spare, 0, 300, &client));
  s.mm->free_space(0, 300, spare);
  EXPECT_EQ(map_of(s)->check_location(spare, 300), 0);
}

TEST_F(MemoryManagerTest, RebuildFreesAnOlderObjectOverlappingAReplayedOne) {
  const opid_t old_obj = s.mm->alloc(cls, 100, 0, 0, &client);
  const opid_t keep = s.mm->alloc(cls, 64, 0, 0, &client);
  const opid_t empty = s.mm->alloc(cls, 0, 0, 0, &client);
  const uint64_t pos = s.mm->get_pos(old_obj);
  const uint64_t keep_pos = s.mm->get_pos(keep);
  // A crash: the map is rebuilt from the index and the replayed log.
  s.mm->rebuild_map(0);
  EXPECT_EQ(map_of(s)->check_location(pos, 100), 0);
  const opid_t replayed = 80000;
  ASSERT_TRUE(s.mm->restore_entry(replayed, 7, 64, pos + 32));
  EXPECT_EQ(s.mm->get_pos(replayed), pos + 32);  // restored flag not part of the position
  capture_console out;
  s.mm->rebuild_map(1);
  EXPECT_EQ(out.count("Horror!  Object overlap detected.  Freeing object " +
                      std::to_string(old_obj) + " to prevent further damage."),
            1);
  EXPECT_EQ(s.mm->get_cpid(old_obj), 0);
  EXPECT_EQ(s.mm->get_cpid(keep), cls);
  EXPECT_EQ(map_of(s)->check_location(keep_pos, 64), 1);
  EXPECT_EQ(map_of(s)->check_location(pos + 32, 64), 1);
  EXPECT_EQ(s.mm->get_cpid(empty), cls);  // an empty object survives recovery
  index_entry e;
  s.mm->get_entry(replayed, e);
  EXPECT_FALSE(e.is_restored());
  EXPECT_EQ(s.mm->get_max_opid(), replayed);
  EXPECT_EQ(s.mm->get_max_cpid(), 0);  // recomputed from the descriptor entries (none here)
  EXPECT_EQ(s.mm->get_used_objects(), 4u);  // root, keep, empty, replayed
  EXPECT_EQ(s.mm->get_free_list_head(), old_obj);
  std::string text;
  s.mm->dump(text);
  EXPECT_NE(text.find("Object index size: 262144\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Number of used objects in storage: 4\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Total used space in storage: 128\n"), std::string::npos) << text;
  EXPECT_EQ(s.mm->alloc(cls, 8, 0, 0, &client), old_obj);
}

TEST_F(MemoryManagerTest, RevokeDropsAnOlderVersionStillInPlace) {
  const opid_t o = s.mm->alloc(cls, 96, 0, 0, &client);
  const uint64_t pos = s.mm->get_pos(o);
  capture_console out;
  s.mm->revoke(o, pos, 96, 90000, pos, 200);
  EXPECT_EQ(out.count("Revoke object"), 1);
  EXPECT_EQ(s.mm->get_cpid(o), 0);
  // Same place, the newer one is larger: the space belongs to the newer version now.
  EXPECT_EQ(map_of(s)->check_location(pos, 96), 1);
  s.mm->revoke(o, pos, 96, 90000, pos + 4096, 200);
  EXPECT_EQ(map_of(s)->check_location(pos, 96), 0);
}

TEST_F(MemoryManagerTest, CheckObjectAcceptsCompatibleClassesOnly) {
  const opid_t raw = ROOT_OPID;
  const opid_t o = s.mm->alloc(3, 10, 0, 0, &client);
  ASSERT_TRUE(s.mm->set_entry(4, 4, 0, empty_object_position));  // raises max_cpid to 4
  struct row {
    opid_t opid;
    cpid_t cpid;
    bool ok;
  };
  const row rows[] = {
      {o, 3, true},         // same class
      {raw, 4, true},       // root starts as the raw class
      {o, 4, false},        // different class, no names to compare
      {o, 5, false},        // beyond max_cpid
      {o, 1, false},        // raw class may not be committed
      {o + 1, 3, false},    // beyond max_opid
      {4, 4, true},         // descriptor already there
      {6, 6, true},         // new descriptor into a free entry
      {1, 1, false},        // the index header
      {0, 0, false},
      {0xFFFFFFFFu, 3, false},
  };
  for (const auto& r : rows) EXPECT_EQ(s.mm->check_object(r.opid, r.cpid), r.ok) << r.opid;

  EXPECT_TRUE(s.mm->check_reference(0));
  EXPECT_TRUE(s.mm->check_reference(o));
  EXPECT_FALSE(s.mm->check_reference(4));
  EXPECT_FALSE(s.mm->check_reference(o + 1));
  EXPECT_FALSE(s.mm->check_reference(0xFFFFFFFFu));
}

// Opids, classes and positions that arrive from clients, logs or files never reach an
// assertion: they are refused, and nothing changes.
TEST_F(MemoryManagerTest, BadInputIsRefused) {
  const opid_t o = s.mm->alloc(cls, 64, 0, 0, &client);
  const opid_t beyond = 0xFFFFFFF0u;
  capture_console out;
  EXPECT_EQ(s.mm->alloc(0, 10, 0, 0, &client), 0u);
  EXPECT_EQ(s.mm->alloc(RAW_CPID, 10, 0, 0, &client), 0u);
  EXPECT_EQ(s.mm->alloc(cls, 10, memory_manager::clustered, beyond, &client), 0u);
  EXPECT_EQ(s.mm->get_pos(beyond), 0u);
  EXPECT_EQ(s.mm->get_size(beyond), 0u);
  EXPECT_EQ(s.mm->get_cpid(beyond), 0);
  index_entry e;
  s.mm->get_entry(beyond, e);
  EXPECT_TRUE(e.is_free());
  s.mm->free(beyond);
  s.mm->free(0);
  s.mm->free(1);
  EXPECT_FALSE(s.mm->set_entry(beyond, cls, 10, 0));
  EXPECT_FALSE(s.mm->set_entry(0, cls, 10, 0));
  EXPECT_FALSE(s.mm->set_entry(o + 5, cls, 10, 0));  // free ordinary entry
  EXPECT_FALSE(s.mm->set_entry(o, 0, 10, 0));        // class 0 would mark it free
  EXPECT_FALSE(s.mm->set_entry(o, cls, 10, uint64_t{1} << 50));
  EXPECT_FALSE(s.mm->restore_entry(1, cls, 10, 0));
  EXPECT_FALSE(s.mm->restore_entry(70000, 1, 10, 0));
  EXPECT_FALSE(s.mm->restore_entry(0xFFFFFFFFu, cls, 10, 0));
  s.mm->revoke(beyond, 0, 10, 1, 0, 10);
  s.mm->free_space(beyond, 100, 4096);
  s.mm->free_space(0, 100, external_blob_position);  // a reserved position holds no space
  const uint32_t sizes[] = {10};
  const cpid_t bad_cpid[] = {1};
  const cpid_t good_cpid[] = {cls};
  const opid_t far_cluster[] = {beyond};
  opid_t r[1];
  EXPECT_FALSE(s.mm->alloc_cluster(sizes, bad_cpid, 1, r, 0, nullptr, 0, &client));
  EXPECT_FALSE(s.mm->alloc_cluster(sizes, good_cpid, 1, r, 0, nullptr, 0, &client));
  EXPECT_FALSE(s.mm->alloc_cluster(sizes, good_cpid, 1, r, 0, far_cluster, 2, &client));
  EXPECT_FALSE(s.mm->alloc_cluster(sizes, good_cpid, 1, r, 0, nullptr, 0, nullptr));

  EXPECT_EQ(s.mm->get_max_opid(), o);
  EXPECT_EQ(s.mm->get_cpid(o), cls);
  EXPECT_EQ(s.mm->get_cpid(1), 0);
  EXPECT_EQ(s.mm->get_used_space(), 64u);
  EXPECT_TRUE(s.mm->check());
}

TEST_F(MemoryManagerTest, CheckFindsSpaceAndReferenceFaults) {
  const opid_t o = s.mm->alloc(cls, 64, 0, 0, &client);
  EXPECT_TRUE(s.mm->check());
  map_of(s)->free(s.mm->get_pos(o), 64);
  capture_console out;
  EXPECT_FALSE(s.mm->check());
  EXPECT_EQ(out.count("is not allocated"), 1);
}

TEST_F(MemoryManagerTest, IndexGrowsWhenFull) {
  test_storage t;
  t.open_or_throw();
  const uint64_t last = t.mm->get_last_opid();
  ASSERT_TRUE(t.mm->restore_entry(opid_t(last - 1), cls, 0, empty_object_position));
  storage_client cl{1};
  EXPECT_EQ(t.mm->alloc(cls, 8, 0, 0, &cl), last);
  EXPECT_GE(t.mm->get_last_opid(), 2 * last);
  t.write_body(static_cast<opid_t>(last));
  EXPECT_EQ(t.read_body(static_cast<opid_t>(last)), test_storage::body_of(opid_t(last), 8));
}

// ---------------------------------------------------------------------------------------
// Limits: an allocation blocks until a collection ends, or fails when the server closes.

void wait_until_blocked(gc_memory_manager& mm, storage_client& c) {
  for (int i = 0; i < 20000 && (mm.get_blocked_allocations() == 0 || !c.suspended); i++) {
    sleep_ms(1);
  }
}

TEST(MemoryManagerLimits, MaxObjectsBlocksUntilTheCollectorFreesAnOpid) {
  storage_options o;
  o.max_objects = 65540;
  test_storage s(o);
  s.open_or_throw();
  {
    std::lock_guard<std::mutex> g(s.m);
    s.hold_new_objects = true;  // every object stays held until the test lets one go
  }
  storage_client c{1};
  for (opid_t want = 65537; want < 65540; want++) ASSERT_EQ(s.mm->alloc(cls, 8, 0, 0, &c), want);
  capture_console out;
  std::atomic<opid_t> got{1};
  std::thread t([&] { got = s.mm->alloc(cls, 8, 0, 0, &c); });
  wait_until_blocked(*s.mm, c);
  EXPECT_EQ(s.mm->get_blocked_allocations(), 1u);
  EXPECT_TRUE(c.suspended);
  EXPECT_EQ(out.count("Limitation for number of objects in storage (65540) is exhausted"), 1);
  // Collections run while the client waits, but free nothing while every object is held.
  for (int i = 0; i < 5000 && s.mm->get_collector().get_completed() < 2; i++) sleep_ms(1);
  EXPECT_GE(s.mm->get_collector().get_completed(), 2u);
  EXPECT_EQ(got, 1u);
  {
    std::lock_guard<std::mutex> g(s.m);
    s.hold_new_objects = false;
    for (opid_t kept : {65537u, 65539u}) s.held.push_back(kept);
  }
  t.join();
  EXPECT_EQ(got, 65538u);
  EXPECT_FALSE(c.suspended);
  EXPECT_EQ(s.mm->get_blocked_allocations(), 0u);
  EXPECT_NE(s.mm->get_cpid(65537), 0);
  EXPECT_NE(s.mm->get_cpid(65539), 0);
}

TEST(MemoryManagerLimits, ShutdownReleasesBlockedAllocations) {
  struct limit_case {
    const char* what;
    storage_options opt;
    uint32_t size;
    const char* message;
  };
  storage_options objects;
  objects.max_objects = 65539;
  storage_options space;
  space.max_data_file_size = 65536;  // the first map pages
  space.map_init_size = 256;         // 64 KiB of data file
  const limit_case cases[] = {
      {"objects", objects, 8, "Limitation for number of objects"},
      {"space", space, 30000, "Limitation for data file size is exhausted"},
  };
  for (const auto& lc : cases) {
    test_storage s(lc.opt);
    s.open_or_throw();
    s.hold_new_objects = true;  // the collections it triggers free nothing
    storage_client c{1};
    ASSERT_NE(s.mm->alloc(cls, lc.size, 0, 0, &c), 0u) << lc.what;
    ASSERT_NE(s.mm->alloc(cls, lc.size, 0, 0, &c), 0u) << lc.what;
    capture_console out;
    std::atomic<opid_t> got{1};
    std::thread t([&] { got = s.mm->alloc(cls, lc.size, 0, 0, &c); });
    wait_until_blocked(*s.mm, c);
    EXPECT_EQ(out.count(lc.message), 1) << lc.what;
    s.mm->shutdown();
    t.join();
    EXPECT_EQ(got, 0u) << lc.what;
    EXPECT_EQ(s.mm->alloc(cls, lc.size, 0, 0, &c), 0u) << lc.what;  // closing: no waiting
  }
}

// An object that can never fit under the data-file limit is refused at once instead of
// blocking its client for good.
TEST(MemoryManagerLimits, ObjectsBeyondTheLimitAreRefusedWithoutWaiting) {
  test_storage s;
  s.open_or_throw();
  s.mm->set_max_data_file_size(65536);  // the administrator's set, at run time
  storage_client c{1};
  capture_console out;
  EXPECT_EQ(s.mm->alloc(cls, 65537, 0, 0, &c), 0u);
  uint64_t pos = 0;
  EXPECT_FALSE(s.mm->realloc(pos, 0, 70000, &c));
  opid_t r[2];
  ASSERT_TRUE(s.mm->alloc_cluster(nullptr, nullptr, 0, r, 2, nullptr, 0, &c));
  const uint32_t sizes[] = {40000, 40000};
  const cpid_t cpids[] = {cls, cls};
  EXPECT_FALSE(s.mm->alloc_cluster(sizes, cpids, 2, r, 0, nullptr, 0, &c));
  const uint32_t huge[] = {0x7FFFFFFF};
  EXPECT_FALSE(s.mm->alloc_cluster(huge, cpids, 1, r, 0, nullptr, memory_manager::clustered, &c));
  EXPECT_EQ(s.mm->get_blocked_allocations(), 0u);
  EXPECT_EQ(out.count("is exhausted"), 0);
  EXPECT_NE(s.mm->alloc(cls, 60000, 0, 0, &c), 0u);
}

// Sessions allocate, place clusters and free at the same time: every opid is handed to one
// object only and the map matches the index afterwards.
TEST(MemoryManagerConcurrency, ParallelSessionsNeverShareOpidsOrSpace) {
  test_storage s;
  s.open_or_throw();
  constexpr int n_threads = 6;
  constexpr int rounds = 300;
  std::vector<std::vector<opid_t>> kept(n_threads);
  std::vector<std::thread> threads;
  for (int t = 0; t < n_threads; t++) {
    threads.emplace_back([&, t] {
      storage_client c{uint32_t(t + 1)};
      opid_t r[4];
      if (!s.mm->alloc_cluster(nullptr, nullptr, 0, r, 4, nullptr, 0, &c)) return;
      for (int i = 0; i < rounds; i++) {
        const opid_t o = s.mm->alloc(cls, 40 + (i % 5) * 100, 0, 0, &c);
        if (i % 3 == 0) {
          s.mm->free(o);
        } else {
          kept[t].push_back(o);
        }
        if (i % 50 == 49) {
          const opid_t placed[4] = {r[0], r[1], r[2], r[3]};
          const uint32_t sizes[4] = {10, 200, 4096 | memory_manager::page_aligned_size_bit, 0};
          const cpid_t cpids[4] = {cls, cls, cls, cls};
          if (!s.mm->alloc_cluster(sizes, cpids, 4, r, 4, nullptr, 0, &c)) return;
          kept[t].insert(kept[t].end(), placed, placed + 4);
        }
      }
      s.mm->release_reserved(&c);
    });
  }
  for (auto& th : threads) th.join();
  std::vector<opid_t> all;
  for (const auto& k : kept) all.insert(all.end(), k.begin(), k.end());
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
  EXPECT_EQ(all.size(), size_t(n_threads) * (rounds - rounds / 3 + 6 * 4));
  // No two live objects overlap: rebuilding the map from the index finds no overlap.
  for (opid_t o : all) ASSERT_NE(s.mm->get_cpid(o), 0) << o;
  EXPECT_TRUE(s.mm->check());
  capture_console out;
  s.mm->rebuild_map(0);
  s.mm->rebuild_map(1);
  EXPECT_EQ(out.count("Horror!"), 0);
  for (opid_t o : all) ASSERT_NE(s.mm->get_cpid(o), 0) << o;
}

TEST(MemoryManagerBackup, IndexAndMapSectionsRestoreIntoAnotherStorage) {
  test_storage s;
  s.open_or_throw();
  storage_client c{1};
  std::vector<opid_t> objects;
  for (int i = 0; i < 50; i++) objects.push_back(s.mm->alloc(cls, 100 + i, 0, 0, &c));
  s.mm->free(objects[10]);
  s.mm->flush();
  const std::string stream = s.dir.file("backup");
  {
    os_file f(stream.c_str());
    ASSERT_EQ(f.open(file::fa_write, file::fo_create | file::fo_truncate), file::ok);
    ASSERT_TRUE(s.mm->backup(&f));
    ASSERT_EQ(f.close(), file::ok);
  }
  test_storage t;
  t.open_or_throw();
  {
    os_file f(stream.c_str());
    ASSERT_EQ(f.open(file::fa_read, 0), file::ok);
    capture_console out;
    EXPECT_FALSE(t.mm->restore(&f));  // not while the storage is open
    EXPECT_EQ(out.count("Cannot restore the object index of an open storage"), 1);
    t.close_all();
    ASSERT_EQ(f.set_position(0), file::ok);
    ASSERT_TRUE(t.mm->restore(&f));
  }
  t.open_or_throw();
  EXPECT_EQ(t.mm->get_max_opid(), s.mm->get_max_opid());
  EXPECT_EQ(t.mm->get_free_list_head(), objects[10]);
  for (opid_t o : objects) {
    index_entry a, b;
    s.mm->get_entry(o, a);
    t.mm->get_entry(o, b);
    ASSERT_EQ(std::memcmp(a.b, b.b, sizeof a.b), 0) << o;
    if (!a.is_free()) {
      EXPECT_EQ(map_of(t)->check_location(a.get_pos(), a.get_size()), 1) << o;
    }
  }
  // A damaged stream is refused.
  {
    os_file f(s.dir.file("bad").c_str());
    ASSERT_EQ(f.open(file::fa_readwrite, file::fo_create | file::fo_truncate), file::ok);
    const uint8_t huge[8] = {0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    ASSERT_EQ(f.write(huge, sizeof huge), file::ok);
    ASSERT_EQ(f.set_position(0), file::ok);
    t.close_all();
    capture_console out;
    EXPECT_FALSE(t.mm->restore(&f));
    EXPECT_EQ(out.count("Invalid object index section length"), 1);
  }
}

// ---------------------------------------------------------------------------------------
// Persistence: objects written through the pool, the index and the map read back the same
// after the files are closed and opened again.

struct persistence_case {
  const char* name;
  const char* cipher_key;
  bool multi_segment;
};

class MemoryManagerPersistence : public ::testing::TestWithParam<persistence_case> {};

TEST_P(MemoryManagerPersistence, DataIndexAndMapSurviveReopen) {
  storage_options o;
  o.cipher_key = GetParam().cipher_key;
  o.multi_segment = GetParam().multi_segment;
  test_storage s(o);
  s.open_or_throw();
  storage_client c{1};
  std::vector<opid_t> objects;
  // Enough bytes to cross the first segment's end (1 MiB).
  for (int i = 0; i < 400; i++) {
    const uint32_t size = 1000 + (i % 7) * 500;
    objects.push_back(s.mm->alloc(cls + (i % 3), size, i % 5 == 0 ? 1 : 0, 0, &c));
    s.write_body(objects.back());
  }
  for (int i = 0; i < 400; i += 9) s.mm->free(objects[i]);
  const opid_t empty = s.mm->alloc(cls, 0, 0, 0, &c);
  ASSERT_GT(s.mm->get_used_extent(), 1048576u);

  std::vector<index_entry> entries;
  // Entries 0 and 1 (the header) reach the file at flush; they are compared through the
  // values they hold below.
  for (opid_t op = 0; op <= s.mm->get_max_opid(); op++) {
    index_entry e;
    s.mm->get_entry(op, e);
    entries.push_back(e);
  }
  const std::vector<uint8_t> bitmap(map_of(s)->get_bitmap(),
                                    map_of(s)->get_bitmap() + map_of(s)->get_map_size());
  const opid_t max_opid = s.mm->get_max_opid();
  const uint64_t used = s.mm->get_used_space();
  const opid_t head = s.mm->get_free_list_head();

  // Once with the same manager objects closed and opened again, once as a new process.
  s.close_all();
  s.open_or_throw();
  EXPECT_EQ(s.mm->get_max_opid(), max_opid);
  EXPECT_EQ(s.read_body(objects[1]), test_storage::body_of(objects[1], s.mm->get_size(objects[1])));
  s.restart();
  EXPECT_EQ(s.mm->get_max_opid(), max_opid);
  EXPECT_EQ(s.mm->get_used_space(), used);
  EXPECT_EQ(s.mm->get_free_list_head(), head);
  for (opid_t op = MIN_CPID; op <= max_opid; op++) {
    index_entry e;
    s.mm->get_entry(op, e);
    ASSERT_EQ(std::memcmp(e.b, entries[op].b, sizeof e.b), 0) << op;
  }
  EXPECT_EQ(std::vector<uint8_t>(map_of(s)->get_bitmap(),
                                 map_of(s)->get_bitmap() + map_of(s)->get_map_size()),
            bitmap);
  for (int i = 0; i < 400; i++) {
    if (i % 9 == 0) continue;
    ASSERT_EQ(s.read_body(objects[i]), test_storage::body_of(objects[i], s.mm->get_size(objects[i])))
        << i;
  }
  EXPECT_EQ(s.mm->get_pos(empty), empty_object_position);
  EXPECT_EQ(s.mm->alloc(cls, 10, 0, 0, &c), head);  // the free list carries on
  EXPECT_TRUE(s.mm->check());
}

INSTANTIATE_TEST_SUITE_P(Files, MemoryManagerPersistence,
                         ::testing::Values(persistence_case{"plain", nullptr, false},
                                           persistence_case{"cipher", "secret key", false},
                                           persistence_case{"segments", nullptr, true},
                                           persistence_case{"segments_cipher", "k", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarvo::memmgr_test
