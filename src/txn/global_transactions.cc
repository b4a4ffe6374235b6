// global_transactions: control blocks and the messages of the commit across servers.
#include "txn/global_transactions.h"

#include <algorithm>

#include "support/console.h"
#include "support/kill_point.h"
#include "txn/history_file.h"

namespace tarvo {

namespace {

const char* type_name(uint8_t type) {
  switch (type) {
    case tm_confirm: return "tm_confirm";
    case tm_refuse: return "tm_refuse";
    case tm_checkpoint: return "tm_checkpoint";
    case tm_get_status: return "tm_get_status";
    default: return "unknown";
  }
}

bool contains(const std::vector<uint16_t>& v, uint16_t sid) {
  return std::find(v.begin(), v.end(), sid) != v.end();
}

}  // namespace

global_transactions::global_transactions(history_file* history, send_fn send)
    : history_(history), send_(std::move(send)) {}

void global_transactions::set_own_sid(uint16_t sid) { locked_store(mtx_, own_sid_, sid); }

uint16_t global_transactions::own_sid() { return locked_copy(mtx_, own_sid_); }

global_transactions::block* global_transactions::add(uint32_t tid, uint16_t coordinator,
                                                     std::vector<uint16_t> participants) {
  scoped_lock guard(mtx_);
  block& b = blocks_.emplace_back();
  b.tid = tid;
  b.coordinator = coordinator;
  b.participants = std::move(participants);
  b.expected = coordinator == own_sid_ ? uint32_t(std::max<size_t>(b.participants.size(), 1) - 1) : 1;
  return &b;
}

void global_transactions::remove(block* b) {
  scoped_lock guard(mtx_);
  blocks_.remove_if([b](const block& x) { return &x == b; });
}

global_transactions::wait_result global_transactions::wait(block* b, uint64_t milliseconds) {
  if (!b->done.wait_for_ms(milliseconds)) return wr_timed_out;
  scoped_lock guard(mtx_);
  return b->status == block::ts_confirmed ? wr_confirmed : wr_aborted;
}

void global_transactions::send(uint16_t sid, uint8_t type, uint16_t coordinator, uint32_t tid) {
  dbs_request m;
  m.cmd = cmd_tm_sync;
  m.arg1 = type;
  m.arg2 = coordinator;
  m.arg4 = tid;
  send_(sid, m);
}

void global_transactions::decide(block* b, bool commit) {
  // The history bit is durable before the block is marked decided, so no status question is
  // answered "committed" and no confirm leaves before it.
  if (commit && history_ != nullptr) history_->mark_committed(b->tid);
  if (commit) kill_point("tm_coordinator_marked");
  std::vector<uint16_t> to;
  uint16_t own;
  {
    scoped_lock guard(mtx_);
    // From here a late vote is refused and a status question gets the decision.
    b->decided = true;
    b->status = commit ? block::ts_confirmed : 0;
    to = b->answered;
    own = own_sid_;
  }
  // Sent without the list mutex: a send may wait for a peer (a full socket, a re-established
  // link), and the other commits' messages must not wait with it.
  for (uint16_t sid : to) {
    send(sid, commit ? tm_confirm : tm_refuse, own, b->tid);
    if (commit) kill_point("tm_coordinator_one_confirm");
  }
}

global_transactions::block* global_transactions::find(uint32_t tid, uint16_t coordinator) {
  for (block& b : blocks_) {
    if (b.tid == tid && b.coordinator == coordinator) return &b;
  }
  return nullptr;
}

void global_transactions::count_answer(block* b, uint16_t sender) {
  b->answered.push_back(sender);
  if (b->answered.size() == b->expected) b->done.signal();
}

void global_transactions::handle_message(uint16_t sender, const dbs_request& m) {
  const uint8_t type = m.arg1;
  const uint16_t coordinator = m.arg2;
  const uint32_t tid = m.arg4;
  console_message(trace_class::request, "tm_sync request from server %d, tid = %lu: %s\n", int(sender),
                  (unsigned long)tid, type_name(type));
  bool answer = false;  // a status answer to send once the mutex is released
  bool committed = false;
  {
    scoped_lock guard(mtx_);
    answer = handle_locked(sender, type, coordinator, tid, committed);
  }
  if (answer) send(sender, committed ? tm_confirm : tm_refuse, coordinator, tid);
}

bool global_transactions::handle_locked(uint16_t sender, uint8_t type, uint16_t coordinator, uint32_t tid,
                                        bool& committed) {
  switch (type) {
    case tm_confirm:
    case tm_refuse: {
      block* b = find(tid, coordinator);
      if (b == nullptr) {
        console_message(trace_class::error | trace_class::time_stamp,
                        "Unexpected %s notification from server %u to coordinator %u for transaction %lu\n",
                        type == tm_confirm ? "confirm" : "abort", unsigned(sender), unsigned(coordinator),
                        (unsigned long)tid);
        return false;
      }
      // A coordinator counts one vote per participant; a participant takes the decision from
      // its coordinator only. Anything else would let one server speak for another.
      const bool at_coordinator = b->coordinator == own_sid_;
      const bool valid = at_coordinator
                             ? sender != own_sid_ && contains(b->participants, sender) &&
                                   !contains(b->answered, sender) && !b->decided
                             : sender == b->coordinator && b->answered.empty();
      if (!valid) {
        console_message(trace_class::error | trace_class::time_stamp,
                        "Ignored %s notification from server %u to coordinator %u for transaction %lu\n",
                        type == tm_confirm ? "confirm" : "abort", unsigned(sender), unsigned(coordinator),
                        (unsigned long)tid);
        return false;
      }
      if (type == tm_refuse) b->status = 0;
      count_answer(b, sender);
      return false;
    }
    case tm_checkpoint:
      // `sender` has opened after a restart: what it had logged for our transactions is gone
      // from its memory, so they cannot commit any more.
      for (block& b : blocks_) {
        if (b.coordinator == own_sid_ && !b.decided && contains(b.participants, sender)) {
          b.status = 0;
          b.done.signal();
        }
      }
      return false;
    case tm_get_status: {
      if (coordinator != own_sid_) {
        console_message(trace_class::error | trace_class::time_stamp,
                        "Status request from server %u for transaction %lu of coordinator %u ignored\n",
                        unsigned(sender), (unsigned long)tid, unsigned(coordinator));
        return false;
      }
      block* b = find(tid, coordinator);
      if (b != nullptr && !b->decided) {
        // Still in progress: the question counts as the sender's vote; it gets the decision
        // with the others.
        if (sender != own_sid_ && contains(b->participants, sender) && !contains(b->answered, sender)) {
          count_answer(b, sender);
        }
        return false;
      }
      if (b != nullptr) {
        committed = b->status == block::ts_confirmed;
      } else {
        committed = history_ != nullptr && history_->is_committed(tid);
      }
      return true;
    }
    default:
      console_message(trace_class::error | trace_class::time_stamp, "Illegal request to transaction manager: %d\n",
                      int(type));
      return false;
  }
}

void global_transactions::stop() {
  scoped_lock guard(mtx_);
  for (block& b : blocks_) {
    if (b.coordinator == own_sid_) {
      b.status = 0;
      b.done.signal();
    }
  }
}

size_t global_transactions::size() {
  scoped_lock guard(mtx_);
  return blocks_.size();
}

}  // namespace tarvo
