// gc_collector: the distributed mark-and-sweep collector of one storage. Storage 0
// coordinates: it prepares every server (gcc_prepare, gcc_ready or gcc_busy), orders the mark
// phase (gcc_mark), collects the servers' reference counters (gcc_finish) until every
// reference sent has been received and nobody has work left, and orders the sweep
// (gcc_sweep). Marking scans the reference prefix of each object, mostly in page order, and
// sends references into other storages in batches of up to 1024 (gcc_refs).
//
// Threads: one collector thread per storage does the marking, the sweep, the idle trigger and
// every send; the other entry points (requests, marks from the object manager, messages from
// the links) only record what is to be done and wake it. The collector mutex is innermost:
// nothing else is taken while it is held, so the allocation path (under the memory manager's
// main mutex) and the object manager (under its own) may call in. No message is sent while
// any lock is held.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "storage/gc_grey_set.h"
#include "storage/object_index.h"

namespace tarvo {

class gc_memory_manager;
class collector_host;
struct dbs_request;

class gc_collector {
 public:
  // Collector state bits (gc_state).
  enum state_bits : std::uint32_t {
    gcs_prepare = 1,
    gcs_active = 2,
    gcs_marking = 4,
    gcs_grey = 8,
    gcs_sweep = 16,
    gcs_aborted = 32,
  };
  static constexpr std::uint16_t coordinator = 0;
  static constexpr std::size_t refs_batch = 1024;
  static constexpr opid_t sweep_chunk = 4096;

  explicit gc_collector(gc_memory_manager& memory);
  ~gc_collector();
  gc_collector(const gc_collector&) = delete;
  gc_collector& operator=(const gc_collector&) = delete;

  // Lifecycle, from the memory manager: open sizes the per-server tables; start runs the
  // collector thread (after initialize); stop aborts a collection that has not reached its
  // sweep, waits for the end of one that has, and ends the thread. Without a host (null) no
  // thread starts and no collection runs.
  void open(collector_host* host, int n_servers, std::uint16_t own_id);
  void start();
  void stop();

  // Asks for a collection (any thread, any lock held): at storage 0 one starts unless one
  // runs; elsewhere the collector thread sends gcc_init to storage 0.
  void request();
  // A message from server `sid` with its body (`length` bytes, as the link read it).
  void receive(std::uint16_t sid, const dbs_request& request, const std::uint8_t* body,
               std::size_t length);
  // Cancels a collection that has not reached its sweep; `wait`: until it ended.
  void abort(bool wait);
  // A reference reached during a collection (the object manager's hooks, the scan, gcc_refs).
  void mark_reference(std::uint16_t sid, opid_t opid);
  // Marks a local opid live without scanning it (objects new in this collection).
  void mark_new(opid_t opid);
  // Marks a new object and its class when a collection runs. REQUIRES: main mutex.
  void mark_allocated(opid_t opid, cpid_t cpid);

  // Runs one collection that starts after this call and waits (at most `seconds`) for its
  // end: true when one ended in time. REQUIRES: no lock held.
  bool collect_and_wait(std::uint64_t seconds);
  // Waits until no collection runs and keeps new ones from starting (a prepare is answered
  // busy) until release(). REQUIRES: no lock held.
  void hold();
  void release();

  void set_idle_period(std::uint64_t seconds);
  void wake();  // a parameter changed

  bool is_active() const { return active_.load(std::memory_order_acquire); }
  std::uint32_t get_state();
  bool is_marked(opid_t opid);
  std::uint64_t get_completed();
  // Microseconds the mark phase of the last completed collection took.
  std::uint64_t get_last_mark_us();
  // State lines, timing statistics and the class profile of the last sweep.
  void dump(std::string& out);

 private:
  struct peer {
    std::uint32_t received = 0;  // references received from this server
    std::uint32_t sent = 0;      // references sent to it
    std::vector<opid_t> buffer;  // not sent yet
  };
  struct outgoing {
    std::uint16_t sid;
    std::uint8_t code;
    std::uint32_t value;
    std::vector<std::uint8_t> body;
  };
  enum class end_kind { finished, aborted, cancelled };

  void run();
  void collect();  // one collection, coordinator or participant
  bool prepare();  // coordinator, several servers: true when every server is ready
  // True when marking ended everywhere, false when aborted. A participant that hears nothing
  // for `response_timeout` seconds after reporting aborts its part.
  bool mark(std::uint64_t response_timeout);
  void scan(opid_t opid, std::vector<std::uint8_t>& refs);
  void sweep();
  void finish(end_kind how, std::uint64_t started);
  void idle_trigger();

  // REQUIRES: mu_ held.
  void reset_locked(std::size_t bitmap_words);
  bool test_and_set(opid_t opid);
  bool cancel_prepared_locked();
  void mark_locked(std::uint16_t sid, opid_t opid);
  bool balanced_locked();
  bool locally_idle_locked() const;
  void queue_locked(std::uint16_t sid, std::uint8_t code, std::uint32_t value,
                    std::vector<std::uint8_t> body = {});
  void queue_refs_locked(std::uint16_t sid);
  void queue_all_locked(std::uint8_t code, std::uint32_t value);
  // Sends what was queued. REQUIRES: no lock held.
  void send_queued();
  void greyen_incoming();
  const char* name_of(std::uint8_t code) const;

  gc_memory_manager& memory_;
  collector_host* host_ = nullptr;
  int n_servers_ = 1;
  std::uint16_t own_id_ = 0;

  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable finished_cv_;
  std::thread thread_;
  bool running_ = false;  // the thread runs; guarded by mu_
  bool stopping_ = false;
  bool held_ = false;  // hold(): no collection starts
  std::atomic<bool> active_{false};  // a collection is prepared or running (read unlocked)

  // Guarded by mu_.
  std::uint32_t state_ = 0;
  bool start_requested_ = false;  // coordinator: start one
  bool init_requested_ = false;   // participant: ask storage 0 for one
  bool mark_ordered_ = false;     // participant: gcc_mark arrived
  bool in_collection_ = false;    // the thread is inside collect()
  bool busy_ = false;             // the thread holds work taken from `incoming_`
  bool report_due_ = true;        // participant: counters changed since the last gcc_finish
  bool table_changed_ = false;    // coordinator: a gcc_finish or gcc_ready arrived
  bool offline_ = false;          // a participating server went offline
  std::uint64_t gc_id_ = 0;
  std::uint64_t last_gc_id_ = 0;
  int n_ready_ = 0;
  // Mark bitmap, one bit per index entry at the start of the collection; replaced only with
  // the main mutex and mu_ held, bits set atomically under either.
  std::unique_ptr<std::atomic<std::uint32_t>[]> map_;
  std::size_t map_words_ = 0;
  std::vector<opid_t> incoming_;  // marked, waiting for their page to be looked up
  std::vector<peer> peers_;
  std::vector<std::uint32_t> table_;  // coordinator: n x 2n, row i = server i's last report
  std::vector<outgoing> outbox_;
  std::vector<bool> foreign_reported_;  // a reference to a sid beyond the database was reported
  std::uint64_t generation_ = 0;        // completed or ended collections
  std::uint64_t idle_period_ = 0;
  std::uint32_t last_request_count_ = 0;

  // Statistics, guarded by mu_.
  std::uint64_t longest_ = 0;
  std::uint64_t total_ = 0;
  std::uint64_t completed_ = 0;
  std::uint64_t last_mark_us_ = 0;
  std::vector<std::uint64_t> profile_count_;
  std::vector<std::uint64_t> profile_size_;

  // Owned by the collector thread; its size is published for dump.
  gc_grey_set grey_;
  std::atomic<std::size_t> grey_count_{0};
};

}  // namespace tarvo
