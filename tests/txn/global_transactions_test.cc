// The control blocks of global commits: votes and decisions, who may send them, status
// questions during and after a commit, restart notices and stop.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "protocol/dbs_request.h"
#include "support/os_file.h"
#include "testutil/temp_dir.h"
#include "txn/global_transactions.h"
#include "txn/history_file.h"

namespace tarvo {
namespace {

// The part of an outgoing message that the tests compare. Comparing whole vectors of these checks
// the order of the sends and that nothing extra went out.
struct sent {
  uint16_t to;
  uint8_t type;
  uint16_t coordinator;
  uint32_t tid;
  bool operator==(const sent&) const = default;
};

// Builds a message without its sender, which goes to handle_message separately, so a test can let
// any server send for any coordinator and tid.
dbs_request tm(uint8_t type, uint16_t coordinator, uint32_t tid) {
  dbs_request m;
  m.cmd = cmd_tm_sync;
  m.arg1 = type;
  m.arg2 = coordinator;
  m.arg4 = tid;
  return m;
}

// Server `own` of a database with a history on disk; every message sent is recorded.
struct server_fixture {
  explicit server_fixture(uint16_t own)
      : history_os(dir.file("db.his").c_str()),
        history(&history_os),
        gt(&history, [this](uint16_t sid, const dbs_request& m) {
          // Recorded before the hook runs, so a send that is being held up already shows in `out`.
          out.push_back({sid, m.arg1, m.arg2, m.arg4});
          if (on_send) on_send();
        }) {
    EXPECT_TRUE(history.open(false));
    gt.set_own_sid(own);
  }
  ~server_fixture() { history.close(); }

  // Declaration order matters: each member is built from those above it, and `gt` comes last
  // because its send callback uses `out` and `on_send`, which must outlive it.
  testutil::temp_dir dir;
  os_file history_os;
  history_file history;
  std::vector<sent> out;
  std::function<void()> on_send;  // runs inside every send
  global_transactions gt;
};

// Every wait that is expected to time out costs this long. The other waits do not depend on it,
// since their messages were handled before the wait began.
constexpr uint64_t short_wait_ms = 50;

TEST(GlobalTransactions, CoordinatorCommitsWhenBothParticipantsConfirm) {
  server_fixture s(0);
  uint32_t tid = s.history.new_tid();
  auto* b = s.gt.add(tid, 0, {0, 1, 2});
  s.gt.handle_message(2, tm(tm_confirm, 0, tid));
  // One of two votes is in. Timing out leaves the block usable, so the vote that follows still
  // completes it.
  EXPECT_EQ(s.gt.wait(b, short_wait_ms), global_transactions::wr_timed_out);
  s.gt.handle_message(1, tm(tm_confirm, 0, tid));
  ASSERT_EQ(s.gt.wait(b, short_wait_ms), global_transactions::wr_confirmed);
  s.gt.decide(b, true);
  EXPECT_TRUE(s.history.is_committed(tid));
  // Decisions go out in the order the votes came in, 2 before 1, and the coordinator sends none to
  // itself.
  EXPECT_EQ(s.out, (std::vector<sent>{{2, tm_confirm, 0, tid}, {1, tm_confirm, 0, tid}}));
  s.gt.remove(b);
  EXPECT_EQ(s.gt.size(), 0u);
}

TEST(GlobalTransactions, SilentParticipantAbortsAndOnlyTheOneThatAnsweredHearsIt) {
  server_fixture s(0);
  uint32_t tid = s.history.new_tid();
  auto* b = s.gt.add(tid, 0, {0, 1, 2});
  s.gt.handle_message(1, tm(tm_confirm, 0, tid));
  ASSERT_EQ(s.gt.wait(b, short_wait_ms), global_transactions::wr_timed_out);
  s.gt.decide(b, false);
  EXPECT_FALSE(s.history.is_committed(tid));
  // Server 2 never voted, so it is sent nothing.
  EXPECT_EQ(s.out, (std::vector<sent>{{1, tm_refuse, 0, tid}}));
  s.gt.remove(b);
}

TEST(GlobalTransactions, ARefusalAbortsAtOnce) {
  server_fixture s(0);
  auto* b = s.gt.add(7, 0, {0, 1, 2});
  s.gt.handle_message(1, tm(tm_confirm, 0, 7));
  // One refusal settles the wait although server 1 confirmed; the result is an abort, not a
  // timeout.
  s.gt.handle_message(2, tm(tm_refuse, 0, 7));
  EXPECT_EQ(s.gt.wait(b, short_wait_ms), global_transactions::wr_aborted);
}

TEST(GlobalTransactions, VotesThatMustNotCountAreIgnored) {
  struct row {
    const char* what;
    uint16_t sender;
    uint16_t coordinator;
    uint32_t tid;
  };
  // The vote still missing is sender 2, coordinator 0, tid 5. Each row differs from it in exactly
  // one field, so each tests one check alone.
  const row rows[] = {
      {"a second confirm from server 1", 1, 0, 5},
      {"a server outside the transaction", 3, 0, 5},
      {"the coordinator itself", 0, 0, 5},
      {"another coordinator's transaction", 2, 1, 5},
      {"another transaction", 2, 0, 6},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    server_fixture s(0);
    auto* b = s.gt.add(5, 0, {0, 1, 2});
    s.gt.handle_message(1, tm(tm_confirm, 0, 5));
    s.gt.handle_message(r.sender, tm(tm_confirm, r.coordinator, r.tid));
    // Had the row's message counted, it would have been the second of two votes and this would be
    // wr_confirmed.
    EXPECT_EQ(s.gt.wait(b, short_wait_ms), global_transactions::wr_timed_out);
    s.gt.handle_message(2, tm(tm_confirm, 0, 5));  // the real second vote still completes it
    EXPECT_EQ(s.gt.wait(b, short_wait_ms), global_transactions::wr_confirmed);
  }
}

TEST(GlobalTransactions, ParticipantTakesTheDecisionFromItsCoordinatorOnly) {
  server_fixture s(1);
  auto* b = s.gt.add(9, 0, {0, 1, 2});
  s.gt.handle_message(2, tm(tm_refuse, 0, 9));  // a fellow participant cannot decide
  EXPECT_EQ(s.gt.wait(b, short_wait_ms), global_transactions::wr_timed_out);
  s.gt.handle_message(0, tm(tm_confirm, 0, 9));
  EXPECT_EQ(s.gt.wait(b, short_wait_ms), global_transactions::wr_confirmed);
  s.gt.handle_message(0, tm(tm_refuse, 0, 9));  // a second decision changes nothing
  // The confirmation was used up by the wait that returned it, so a timeout here shows that the
  // late refusal left no new result.
  EXPECT_EQ(s.gt.wait(b, short_wait_ms), global_transactions::wr_timed_out);
  EXPECT_TRUE(s.out.empty());
}

TEST(GlobalTransactions, StatusQuestionCountsAsVoteDuringTheWaitAndIsAnsweredAfterIt) {
  server_fixture s(0);
  uint32_t committed = s.history.new_tid();
  // Handed out but never marked committed, so a question about it is answered with a refusal.
  uint32_t aborted = s.history.new_tid();
  auto* b = s.gt.add(committed, 0, {0, 1, 2});
  s.gt.handle_message(1, tm(tm_confirm, 0, committed));
  s.gt.handle_message(2, tm(tm_get_status, 0, committed));  // timed out at 2: counts as its vote
  s.gt.handle_message(2, tm(tm_get_status, 0, committed));  // asked again: still one answer
  ASSERT_EQ(s.gt.wait(b, short_wait_ms), global_transactions::wr_confirmed);
  EXPECT_TRUE(s.out.empty()) << "nothing is answered before the decision";
  s.gt.decide(b, true);
  // With the block gone, the questions below can only be answered from the history. Clearing `out`
  // drops the two decisions just sent.
  s.gt.remove(b);
  s.out.clear();

  s.gt.handle_message(2, tm(tm_get_status, 0, committed));
  s.gt.handle_message(1, tm(tm_get_status, 0, aborted));
  s.gt.handle_message(1, tm(tm_get_status, 3, aborted));  // not ours to answer
  EXPECT_EQ(s.out, (std::vector<sent>{{2, tm_confirm, 0, committed}, {1, tm_refuse, 0, aborted}}));
}

TEST(GlobalTransactions, RestartNoticeAndStopAbortWaitingCoordinators) {
  server_fixture s(0);
  auto* with_2 = s.gt.add(1, 0, {0, 2});
  auto* without_2 = s.gt.add(2, 0, {0, 1});
  auto* participant = s.gt.add(3, 4, {4, 0, 2});  // another coordinator's transaction
  // Tid 77 matches no block: the sender alone selects the commits to abort, here those coordinated
  // by this server with server 2 taking part.
  s.gt.handle_message(2, tm(tm_checkpoint, 0, 77));
  EXPECT_EQ(s.gt.wait(with_2, short_wait_ms), global_transactions::wr_aborted);
  EXPECT_EQ(s.gt.wait(without_2, short_wait_ms), global_transactions::wr_timed_out);
  s.gt.stop();
  EXPECT_EQ(s.gt.wait(without_2, short_wait_ms), global_transactions::wr_aborted);
  // Server 2 takes part here too, but neither its restart nor the stop settles a commit that
  // server 4 coordinates.
  EXPECT_EQ(s.gt.wait(participant, short_wait_ms), global_transactions::wr_timed_out);
  s.gt.handle_message(2, tm(9, 0, 1));  // an unknown type is reported and dropped
  EXPECT_TRUE(s.out.empty());
}

// A send may wait for its peer (a full socket, a link being re-established): meanwhile the
// messages of other commits are still handled.
TEST(GlobalTransactions, ASendThatWaitsHoldsUpNoOtherCommit) {
  // The three paths that send: a decision either way, and the answer to a status question.
  enum class sender_kind { commit, abort, status_answer };
  for (sender_kind kind : {sender_kind::commit, sender_kind::abort, sender_kind::status_answer}) {
    SCOPED_TRACE(int(kind));
    server_fixture s(0);
    const uint32_t tid = s.history.new_tid();
    auto* b = s.gt.add(tid, 0, {0, 1});
    auto* other = s.gt.add(s.history.new_tid(), 0, {0, 2});
    s.gt.handle_message(1, tm(tm_confirm, 0, tid));
    ASSERT_EQ(s.gt.wait(b, short_wait_ms), global_transactions::wr_confirmed);
    bool held = false, other_counted = false;
    std::thread vote;
    auto hold_the_send = [&] {
      // Only the first send is held; a second pass would assign to a `vote` that is still
      // joinable, which terminates the process.
      if (held) return;
      held = true;
      // Server 2's vote for the other commit arrives on its own link while this send waits.
      std::promise<void> counted;
      std::future<void> done = counted.get_future();
      // The promise moves into the thread, so it stays valid even if the hook gives up waiting and
      // returns first.
      vote = std::thread([&s, other, counted = std::move(counted)]() mutable {
        s.gt.handle_message(2, tm(tm_confirm, 0, other->tid));
        counted.set_value();
      });
      // If the send kept the other commit's vote from being handled, this would run out after two
      // seconds and the test would fail instead of hanging.
      other_counted = done.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
    };
    // The hook is set only after the decision has gone out, so that the status answer is the send
    // being held.
    if (kind == sender_kind::status_answer) {
      s.gt.decide(b, true);
      s.gt.remove(b);
      s.on_send = hold_the_send;
      s.gt.handle_message(1, tm(tm_get_status, 0, tid));
    } else {
      s.on_send = hold_the_send;
      s.gt.decide(b, kind == sender_kind::commit);
    }
    // Joined before `s` goes away, since the thread uses it. If nothing was sent there is no
    // thread, and `held` fails the check.
    if (vote.joinable()) vote.join();
    EXPECT_TRUE(held && other_counted);
    EXPECT_EQ(s.gt.wait(other, short_wait_ms), global_transactions::wr_confirmed);
  }
}

}  // namespace
}  // namespace tarvo
