// global_transactions: the control blocks of the global commits in progress on this server,
// their wait results, and the handling of the transaction manager's messages between servers
// (votes, decisions, status questions, restart notices). The block list has its own mutex;
// every member may be called from any thread. Messages are sent after that mutex is
// released; a block is marked decided under it first, so a late answer for it is refused and
// a status question about it gets the decision.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <vector>

#include "protocol/dbs_request.h"
#include "support/sync.h"

namespace tarvo {

class history_file;

class global_transactions {
 public:
  // Sends a cmd_tm_sync header to server `sid` (no body). Must not block on this object.
  using send_fn = std::function<void(uint16_t sid, const dbs_request& message)>;

  // What waiting on a block gives.
  enum wait_result : int { wr_aborted = 0, wr_confirmed = 1, wr_timed_out = 3 };

  // One commit in progress. Fields other than the identity are guarded by the list mutex.
  struct block {
    static constexpr int ts_confirmed = 1;

    uint32_t tid = 0;
    uint16_t coordinator = 0;
    std::vector<uint16_t> participants;  // every server of the transaction, coordinator included
    uint32_t expected = 0;               // answers that complete the wait
    semaphore done;
    int status = ts_confirmed;  // 0 once any answer refuses
    std::vector<uint16_t> answered;
    bool decided = false;  // the coordinator has sent its decision
  };

  // `history` (may be null: nothing committed) lives as long as this object.
  global_transactions(history_file* history, send_fn send);
  global_transactions(const global_transactions&) = delete;
  global_transactions& operator=(const global_transactions&) = delete;

  void set_own_sid(uint16_t sid);
  uint16_t own_sid();

  // Registers a block: a coordinator waits for one answer from each other participant, a
  // participant (or a recovering server) for the coordinator's decision. The block stays valid
  // until remove().
  block* add(uint32_t tid, uint16_t coordinator, std::vector<uint16_t> participants);
  void remove(block* b);
  // Waits at most `milliseconds` for the block to complete.
  wait_result wait(block* b, uint64_t milliseconds);

  // At the coordinator, after the wait: commit marks the history (on disk when this returns)
  // and sends tm_confirm to every server that answered; otherwise tm_refuse goes to them.
  void decide(block* b, bool commit);
  // Sends `type` (tm_confirm, tm_refuse, tm_get_status) about (coordinator, tid) to `sid`.
  void send(uint16_t sid, uint8_t type, uint16_t coordinator, uint32_t tid);

  // A cmd_tm_sync message from server `sender`.
  void handle_message(uint16_t sender, const dbs_request& message);
  // Waiting coordinators abort (the manager is stopping).
  void stop();

  size_t size();

 private:
  // REQUIRES: mtx_ held.
  block* find(uint32_t tid, uint16_t coordinator);
  // handle_message's work on the blocks; true when `sender` is to be answered (as our own
  // transaction's coordinator) with the outcome in `committed`. REQUIRES: mtx_ held.
  bool handle_locked(uint16_t sender, uint8_t type, uint16_t coordinator, uint32_t tid, bool& committed);
  void count_answer(block* b, uint16_t sender);

  history_file* history_;
  send_fn send_;
  mutex mtx_;
  uint16_t own_sid_ = 0;  // guarded by mtx_
  std::list<block> blocks_;
};

}  // namespace tarvo
