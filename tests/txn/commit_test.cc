// Commit, refusal, checkpoint and replay through the real managers of one storage.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "protocol/transaction_body.h"
#include "testutil/class_builder.h"
#include "testutil/temp_dir.h"
#include "txn/assembled_storage.h"

namespace tarvo::testing {
namespace {

// Drives commits through the real managers and checks object bytes, positions in the data file,
// log size and delivered invalidations. The fixture keeps one folder per test, and reopen replaces
// the managers over the same files, so whatever is read afterwards came from disk. Tests build a
// body with append_record, commit it as client a or b and compare with a pattern made from a seed.
// The two tests with threads check registration and commits that run at the same time.
std::vector<uint8_t> pattern(size_t size, uint8_t seed) {
  std::vector<uint8_t> v(size);
  // Seed 1 gives 1, 8, 15 and so on, wrapping at 256. Two different seeds differ in every byte, so
  // old and new data cannot be confused.
  for (size_t i = 0; i < size; i++) v[i] = uint8_t(seed + i * 7);
  return v;
}

class CommitTest : public ::testing::Test {
 protected:
  // Nothing is open yet at this point, so reopen only builds and opens the first storage.
  void SetUp() override { reopen(); }
  void TearDown() override {
    if (storage_) storage_->close_storage();
  }

  void reopen(log_transaction_manager::parameters p = {}) {
    if (storage_) storage_->close_storage();
    // The old managers and their files are gone before new ones are made over the same folder.
    storage_.reset();
    // Parameters do not carry over: a plain reopen() goes back to the defaults, so a test with its
    // own settings passes them each time.
    params_ = p;
    storage_ = std::make_unique<assembled_storage>(storage_files{dir_.path()}, params_);
    ASSERT_TRUE(storage_->open_storage());
    storage_->add_client(&a_);
    storage_->add_client(&b_);
  }

  // A new object of a registered class, committed once with `data`.
  uint32_t new_object(const std::vector<uint8_t>& data) {
    // Registered once per test; cpid_ stays in use after a reopen because the class is stored with
    // the data.
    if (cpid_ == 0) {
      cpid_ = storage_->classes().put_class(testutil::named_class("Blob"), &a_);
      // EXPECT rather than ASSERT, as ASSERT returns without a value and cannot be used in a
      // function that returns one.
      EXPECT_GE(cpid_, 2);
    }
    uint32_t opid = storage_->memory().alloc(cpid_, uint32_t(data.size()), 0, 0, &a_);
    EXPECT_GT(opid, 0x10000u);
    std::vector<uint8_t> body;
    append_record(body, trf_modified, opid, cpid_, data);
    EXPECT_TRUE(storage_->commit(body, &a_));
    return opid;
  }

  std::vector<uint8_t> read(uint32_t opid) {
    std::vector<uint8_t> out;
    EXPECT_TRUE(storage_->read_object(opid, out));
    return out;
  }

  testutil::temp_dir dir_;
  log_transaction_manager::parameters params_;
  std::unique_ptr<assembled_storage> storage_;
  test_client a_{"a", 1}, b_{"b", 2};
  uint16_t cpid_ = 0;
};

TEST_F(CommitTest, CommittedObjectsSurviveACleanReopen) {
  uint32_t small = new_object(pattern(100, 1));
  uint32_t large = new_object(pattern(20000, 2));
  reopen();
  EXPECT_EQ(read(small), pattern(100, 1));
  EXPECT_EQ(read(large), pattern(20000, 2));
  // A clean close leaves no transactions in the log to replay, so the data must have reached the
  // data file itself.
  EXPECT_EQ(storage_->log().get_replayed_transactions(), 0u);
  EXPECT_TRUE(storage_->memory().check());
}

TEST_F(CommitTest, GrowingObjectMovesAndShrinkingObjectStays) {
  uint32_t opid = new_object(pattern(64, 1));
  uint64_t before = storage_->memory().get_pos(opid);
  std::vector<uint8_t> body;
  append_record(body, trf_modified, opid, cpid_, pattern(32, 2));
  ASSERT_TRUE(storage_->commit(body, &a_));
  // 32 bytes fit in the space allocated for 64, so the object is overwritten in place.
  EXPECT_EQ(storage_->memory().get_pos(opid), before);
  body.clear();
  append_record(body, trf_modified, opid, cpid_, pattern(5000, 3));
  ASSERT_TRUE(storage_->commit(body, &a_));
  // 5000 bytes do not fit there, so the index must now point to a new place.
  EXPECT_NE(storage_->memory().get_pos(opid), before);
  EXPECT_EQ(read(opid), pattern(5000, 3));
  EXPECT_TRUE(storage_->memory().check());
}

TEST_F(CommitTest, RefusedCommitsChangeNothing) {
  uint32_t opid = new_object(pattern(100, 1));
  // The yardstick for the cases below: a refused commit must not have added a byte to the log.
  uint64_t log_size = storage_->log().get_allocated_log_size();

  struct refusal {
    const char* what;
    std::vector<uint8_t> body;
  };
  std::vector<refusal> cases;
  {
    std::vector<uint8_t> b;
    append_record(b, trf_modified, 0x5, 0x6, pattern(10, 9));  // class opid with another cpid
    cases.push_back({"bad class record", b});
  }
  {
    std::vector<uint8_t> b;
    append_record(b, trf_modified, opid, 1, pattern(10, 9));  // cpid below 2
    cases.push_back({"raw cpid", b});
  }
  {
    std::vector<uint8_t> b;
    append_record(b, trf_lock, opid, cpid_, pattern(10, 9));  // data without trf_modified
    cases.push_back({"size without data flag", b});
  }
  {
    std::vector<uint8_t> b;
    append_record(b, trf_modified, opid, cpid_, pattern(10, 9));
    // The header still announces 10 bytes of data, but only 7 follow.
    b.resize(b.size() - 3);  // record cut short
    cases.push_back({"truncated record", b});
  }
  {
    std::vector<uint8_t> b;
    append_record(b, trf_lock, opid, cpid_);
    append_record(b, trf_modified, opid, cpid_, pattern(10, 9));  // written after unwritten
    cases.push_back({"written record after a locked one", b});
  }
  {
    std::vector<uint8_t> b;
    append_record(b, trf_modified, 0x7FFFFFF0, cpid_, pattern(10, 9));  // beyond the index
    cases.push_back({"opid beyond the index", b});
  }
  for (const auto& c : cases) {
    // All cases run against the same object one after another, so a refusal that left something
    // behind would also show in the next case.
    EXPECT_FALSE(storage_->commit(c.body, &a_)) << c.what;
    EXPECT_EQ(storage_->log().get_allocated_log_size(), log_size) << c.what;
    EXPECT_EQ(read(opid), pattern(100, 1)) << c.what;
  }

  // b holds an exclusive lock: a's commit-time lock is refused, and a's earlier
  // commit-time locks of the same commit are released again.
  uint32_t other = new_object(pattern(100, 2));
  // Read again, because creating `other` has just added a record to the log.
  log_size = storage_->log().get_allocated_log_size();
  lock_mode prev;
  ASSERT_TRUE(storage_->om().lock_object(opid, lck_exclusive, 0, false, prev, &b_));
  std::vector<uint8_t> body;
  // trf_lock asks for the lock during the commit. The lock on `other` is free and can be granted
  // first; the one on opid is held by b.
  append_record(body, trf_modified | trf_lock, other, cpid_, pattern(10, 3));
  append_record(body, trf_modified | trf_lock, opid, cpid_, pattern(10, 4));
  EXPECT_FALSE(storage_->commit(body, &a_));
  EXPECT_EQ(storage_->log().get_allocated_log_size(), log_size);
  EXPECT_EQ(read(other), pattern(100, 2));
  // With lck_attr_no_wait a lock still held by a makes this return false instead of blocking the
  // test.
  EXPECT_TRUE(storage_->om().lock_object(other, lck_exclusive, lck_attr_no_wait, false, prev, &b_))
      << "the refused commit kept its lock on the first object";
  // Both locks of b must go before a commits to opid again below.
  storage_->om().unlock_object(opid, lck_none, &b_);
  storage_->om().unlock_object(other, lck_none, &b_);

  // A stale copy: b loaded the object, a changed it, b's commit is refused.
  storage_->om().load_object(opid, 0, &b_);
  storage_->om().release_object(opid);
  body.clear();
  append_record(body, trf_modified, opid, cpid_, pattern(100, 5));
  ASSERT_TRUE(storage_->commit(body, &a_));
  // The client queues invalidations and moves them to its delivered list on a flush, so this also
  // proves that the commit flushed them.
  EXPECT_EQ(b_.delivered(), std::vector<uint32_t>{opid}) << "exactly one invalidation";
  body.clear();
  append_record(body, trf_modified | trf_lock, opid, cpid_, pattern(100, 6));
  // b still works from the bytes before a's commit, so accepting this write would silently undo
  // that commit.
  EXPECT_FALSE(storage_->commit(body, &b_));
  EXPECT_EQ(read(opid), pattern(100, 5));
}

TEST_F(CommitTest, LockOnlyTransactionWritesNoLogRecord) {
  uint32_t opid = new_object(pattern(100, 1));
  uint64_t log_size = storage_->log().get_allocated_log_size();
  std::vector<uint8_t> body;
  // The record has a header but no data and no trf_modified, so there is nothing to replay.
  append_record(body, trf_lock | trf_unlock, opid, cpid_);
  EXPECT_TRUE(storage_->commit(body, &a_));
  EXPECT_EQ(storage_->log().get_allocated_log_size(), log_size);
}

TEST_F(CommitTest, SmallLogCheckpointsBeforeEveryCommit) {
  log_transaction_manager::parameters p;
  // One commit leaves 8 + 20 + 16 + 100 = 144 bytes in the log. A second would add at least its
  // 116-byte body and pass 200, so the log has to start over first.
  p.max_log_size = 200;  // just above one record
  reopen(p);
  uint32_t opid = new_object(pattern(100, 1));
  uint32_t seqno = storage_->log().get_seqno();
  for (int i = 0; i < 3; i++) {
    std::vector<uint8_t> body;
    append_record(body, trf_modified, opid, cpid_, pattern(100, uint8_t(i + 10)));
    ASSERT_TRUE(storage_->commit(body, &a_));
    EXPECT_EQ(storage_->log().get_seqno(), seqno + i + 1);
    // Exactly one record each time, which shows that the previous one was dropped before this
    // commit was logged.
    EXPECT_EQ(storage_->log().get_allocated_log_size(), 8u + 20 + 16 + 100);
  }
  reopen(p);
  // The last pass had i = 2, hence seed 12.
  EXPECT_EQ(read(opid), pattern(100, 12));
}

TEST_F(CommitTest, DynamicReclusteringPlacesSmallObjectsTogether) {
  log_transaction_manager::parameters p;
  // Both records below, with 40 and 70 bytes of data, are under this limit.
  p.dynamic_reclustering_limit = 256;
  reopen(p);
  uint32_t x = new_object(pattern(40, 1));
  uint32_t y = new_object(pattern(40, 2));
  std::vector<uint8_t> body;
  append_record(body, trf_modified, x, cpid_, pattern(40, 3));
  append_record(body, trf_modified, y, cpid_, pattern(70, 4));
  ASSERT_TRUE(storage_->commit(body, &a_));
  // x's 40 bytes take up 64 in the file, so y placed directly behind it starts 64 further on.
  EXPECT_EQ(storage_->memory().get_pos(y), storage_->memory().get_pos(x) + 64);
  EXPECT_EQ(read(y), pattern(70, 4));
  EXPECT_TRUE(storage_->memory().check());
}

TEST_F(CommitTest, LoggingDisabledStillAppliesAndInvalidates) {
  uint32_t opid = new_object(pattern(100, 1));
  // Switched off only now, so the creation of the object was still logged and log_size is taken
  // after it.
  storage_->log().set_logging_enabled(false);
  uint64_t log_size = storage_->log().get_allocated_log_size();
  // b has to hold a copy, otherwise the commit would have nobody to invalidate.
  storage_->om().load_object(opid, 0, &b_);
  storage_->om().release_object(opid);
  std::vector<uint8_t> body;
  append_record(body, trf_modified, opid, cpid_, pattern(100, 2));
  ASSERT_TRUE(storage_->commit(body, &a_));
  EXPECT_EQ(read(opid), pattern(100, 2));
  EXPECT_EQ(storage_->log().get_allocated_log_size(), log_size);
  EXPECT_EQ(b_.delivered().size(), 1u);
}

}  // namespace
}  // namespace tarvo::testing

namespace tarvo::testing {
namespace {

// Sessions that register the same class at once may use it at once: the class is committed
// before any of them learns its identifier.
TEST(ClassRegistration, ConcurrentRegistrantsCommitObjectsOfTheClassAtOnce) {
  testutil::temp_dir dir;
  assembled_storage s(storage_files{dir.path()}, {});
  ASSERT_TRUE(s.open_storage());
  constexpr int sessions = 6;
  std::vector<std::unique_ptr<test_client>> clients;
  // The storage keeps bare pointers to the clients. They stay valid when this vector grows,
  // because it moves only the unique_ptrs.
  for (int i = 0; i < sessions; i++) {
    clients.push_back(std::make_unique<test_client>("c" + std::to_string(i), i + 1));
    s.add_client(clients.back().get());
  }
  for (int round = 0; round < 20; round++) {
    // A new name each round, since a class registered in an earlier round would leave nothing to
    // race for.
    dbs_class_descriptor d = testutil::named_class("Shared" + std::to_string(round));
    std::atomic<int> ready{0}, committed{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < sessions; i++) {
      threads.emplace_back([&, i] {
        // Each thread counts itself in and waits for the other five, so that the put_class calls
        // overlap.
        ready++;
        while (ready < sessions) std::this_thread::yield();
        cpid_t cpid = s.classes().put_class(d, clients[i].get());
        uint32_t opid = s.memory().alloc(cpid, 16, 0, 0, clients[i].get());
        std::vector<uint8_t> body;
        // The new identifier is used without delay; if put_class returned before the class was
        // committed, this commit could be refused.
        append_record(body, trf_modified, opid, cpid, pattern(16, uint8_t(i)));
        if (s.commit(body, clients[i].get())) committed++;
      });
    }
    for (auto& t : threads) t.join();
    // Read after the joins, so the count is final: all six commits must have been accepted.
    ASSERT_EQ(committed, sessions) << "round " << round;
  }
  s.close_storage();
}

}  // namespace
}  // namespace tarvo::testing

namespace tarvo::testing {
namespace {

// Two sessions commit the same two objects over and over, one naming them in the opposite
// order of the other. Every commit must finish, and each leaves both objects written by the
// same transaction.
TEST_F(CommitTest, CommitsNamingTheSameObjectsInOppositeOrdersAllFinish) {
  const uint32_t x = new_object(pattern(32, 1));
  const uint32_t y = new_object(pattern(32, 2));
  constexpr int rounds = 1000;
  // Failures are counted in the threads and judged by the main thread at the end.
  std::atomic<int> finished{0}, refused{0};
  auto writer = [&](test_client* c, uint32_t first, uint32_t second, uint8_t seed) {
    for (int i = 0; i < rounds; i++) {
      std::vector<uint8_t> body;
      // Both records of a commit carry the same bytes, so equal objects mean one transaction wrote
      // both. A mix would show: the last seeds are 10 + 999, which wraps to 241, and 100 + 999,
      // which wraps to 75.
      append_record(body, trf_modified, first, cpid_, pattern(32, uint8_t(seed + i)));
      append_record(body, trf_modified, second, cpid_, pattern(32, uint8_t(seed + i)));
      if (!storage_->commit(body, c)) refused++;
    }
    finished++;
  };
  std::thread ta(writer, &a_, x, y, uint8_t(10));
  std::thread tb(writer, &b_, y, x, uint8_t(100));
  // Commits that wait for each other never return: report it and end the process rather
  // than hang the suite.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Polls instead of joining, because join has no time limit and would hang along with the
  // commits.
  while (finished < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (finished < 2) {
    fprintf(stderr, "commits naming the same objects in opposite orders wait for each other\n");
    // Ends the process without running destructors, which would otherwise meet two threads that
    // are still running.
    std::_Exit(1);
  }
  ta.join();
  tb.join();
  EXPECT_EQ(refused, 0);
  EXPECT_EQ(read(x), read(y));
}

}  // namespace
}  // namespace tarvo::testing
