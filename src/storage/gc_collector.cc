// gc_collector: requests, messages, marking, termination and the sweep. Locking rules are in
// gc_collector.h: the collector mutex `mu_` is innermost, and sends happen only from the
// collector thread (or the receiving thread's own answer) with no lock held.
#include "storage/gc_collector.h"

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <ctime>

#include "protocol/dbs_request.h"
#include "storage/class_manager.h"
#include "storage/file_memory_manager.h"
#include "storage/gc_memory_internal.h"
#include "storage/gc_memory_manager.h"
#include "storage/pool_manager.h"
#include "storage/collector_host.h"
#include "support/console.h"
#include "support/kill_point.h"

namespace tarvo {

using namespace memmgr_detail;

namespace {

// Runs a mark-and-sweep collection across the servers of a database, with one server as
// coordinator. The collector thread waits in run for a request or a mark order; the coordinator
// first gets every server to agree in prepare. Each server then marks from its own root, sends
// references to foreign objects to their owners in batches, and counts what it sent and received.
// When the counts match pairwise, the coordinator orders the sweep, which frees unmarked objects
// chunk by chunk. Link threads feed messages in through receive, sharing state with the collector
// thread under mu_.
constexpr std::uint32_t all_running = gc_collector::gcs_active | gc_collector::gcs_marking;

// Numbers travel with the highest byte first: the bytes 00 00 01 02 give 258. put32 writes the
// same order.
std::uint32_t get32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         p[3];
}
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 24));
  out.push_back(static_cast<std::uint8_t>(v >> 16));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

// Indexed by the message code, so the order must follow the numeric values of the gcc_ constants.
const char* const code_names[] = {"gcc_init",  "gcc_prepare", "gcc_ready",  "gcc_busy",
                                  "gcc_cancel", "gcc_mark",    "gcc_refs",   "gcc_abort",
                                  "gcc_finish", "gcc_sweep"};

}  // namespace

gc_collector::gc_collector(gc_memory_manager& memory) : memory_(memory) {}

gc_collector::~gc_collector() { stop(); }

const char* gc_collector::name_of(std::uint8_t code) const {
  return code < sizeof code_names / sizeof code_names[0] ? code_names[code] : "unknown";
}

// ---------------------------------------------------------------------------------------
// Lifecycle

void gc_collector::open(collector_host* host, int n_servers, std::uint16_t own_id) {
  std::lock_guard<std::mutex> lk(mu_);
  host_ = host;
  n_servers_ = n_servers < 1 ? 1 : n_servers;
  own_id_ = own_id;
  peers_.assign(static_cast<std::size_t>(n_servers_), peer{});
  // One row per server, holding a (received, sent) pair for each server. With three servers that
  // is 18 words, and the row of server 1 starts at word 6.
  table_.assign(static_cast<std::size_t>(n_servers_) * 2 * n_servers_, 0);
  state_ = 0;
  active_ = false;
  start_requested_ = init_requested_ = mark_ordered_ = false;
  incoming_.clear();
  outbox_.clear();
  map_.reset();
  map_words_ = 0;
  longest_ = total_ = completed_ = 0;
  profile_count_.clear();
  profile_size_.clear();
}

// Does nothing before open has supplied a host or while the thread is running. The new thread
// blocks on mu_ in run until this method returns.
void gc_collector::start() {
  std::lock_guard<std::mutex> lk(mu_);
  if (running_ || host_ == nullptr) return;
  stopping_ = false;
  running_ = true;
  thread_ = std::thread([this] { run(); });
}

void gc_collector::stop() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (!running_) return;
    stopping_ = true;
    // A sweep that has begun runs to its end; anything before it stops here.
    if ((state_ & (gcs_prepare | gcs_active)) != 0 && (state_ & gcs_sweep) == 0) {
      state_ |= gcs_aborted;
    }
    cv_.notify_all();
  }
  // Joined without mu_, because the thread needs the mutex to notice stopping_ and wind down.
  // Waiters are woken afterwards and see running_ false.
  if (thread_.joinable()) thread_.join();
  std::lock_guard<std::mutex> lk(mu_);
  running_ = false;
  state_ = 0;
  active_ = false;
  finished_cv_.notify_all();
}

// ---------------------------------------------------------------------------------------
// Requests and parameters

void gc_collector::request() {
  std::lock_guard<std::mutex> lk(mu_);
  if (!running_ || stopping_ || held_) return;
  if (own_id_ == coordinator) {
    if (state_ == 0) start_requested_ = true;
  } else if (state_ == 0) {
    init_requested_ = true;
  }
  cv_.notify_all();
}

// Refuses the collector thread, which would wait for itself. One deadline covers both waits: for a
// running collection to end and for the next one. True means that a collection ended here in time,
// even if it was aborted, since finish advances generation_ for every outcome.
bool gc_collector::collect_and_wait(std::uint64_t seconds) {
  std::unique_lock<std::mutex> lk(mu_);
  if (!running_ || stopping_ || std::this_thread::get_id() == thread_.get_id()) return false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  // One that runs already began before the call: let it end first.
  if (!finished_cv_.wait_until(lk, deadline, [&] { return state_ == 0 || !running_; })) {
    return false;
  }
  const std::uint64_t generation = generation_;
  if (own_id_ == coordinator) {
    start_requested_ = true;
  } else {
    init_requested_ = true;
  }
  cv_.notify_all();
  return finished_cv_.wait_until(lk, deadline,
                                 [&] { return generation_ != generation || !running_; }) &&
         running_;
}

// Returns once no collection is running, or the collector has stopped. Until release, request is
// ignored and a gcc_prepare is answered with gcc_busy. It must not be called from the collector
// thread, which has to run for state_ to reach 0.
void gc_collector::hold() {
  std::unique_lock<std::mutex> lk(mu_);
  held_ = true;
  start_requested_ = init_requested_ = false;
  finished_cv_.wait(lk, [&] { return state_ == 0 || !running_; });
}

void gc_collector::release() {
  std::lock_guard<std::mutex> lk(mu_);
  held_ = false;
}

void gc_collector::set_idle_period(std::uint64_t seconds) {
  std::lock_guard<std::mutex> lk(mu_);
  idle_period_ = seconds;
  cv_.notify_all();
}

void gc_collector::wake() {
  std::lock_guard<std::mutex> lk(mu_);
  cv_.notify_all();
}

std::uint32_t gc_collector::get_state() {
  std::lock_guard<std::mutex> lk(mu_);
  return state_;
}

std::uint64_t gc_collector::get_last_mark_us() {
  std::lock_guard<std::mutex> lk(mu_);
  return last_mark_us_;
}

std::uint64_t gc_collector::get_completed() {
  std::lock_guard<std::mutex> lk(mu_);
  return completed_;
}

// Opid 70 is bit 6 of word 2. Opids beyond the bitmap count as unmarked here.
bool gc_collector::is_marked(opid_t opid) {
  std::lock_guard<std::mutex> lk(mu_);
  const std::size_t word = opid >> 5;
  return word < map_words_ && (map_[word].load(std::memory_order_relaxed) & (1u << (opid & 31)));
}

// ---------------------------------------------------------------------------------------
// Marks

bool gc_collector::test_and_set(opid_t opid) {
  const std::size_t word = opid >> 5;
  // Entries beyond the bitmap were made after the collection began: never swept.
  if (word >= map_words_) return false;
  const std::uint32_t bit = 1u << (opid & 31);
  return (map_[word].fetch_or(bit, std::memory_order_relaxed) & bit) == 0;
}

void gc_collector::mark_reference(std::uint16_t sid, opid_t opid) {
  std::lock_guard<std::mutex> lk(mu_);
  mark_locked(sid, opid);
}

void gc_collector::mark_locked(std::uint16_t sid, opid_t opid) {
  // Opid 0 is the null reference, and a sid with the top bit set is not followed either.
  if (opid == 0 || (sid & 0x8000) != 0) return;
  // Once the sweep has begun nothing more is queued: marking is over and no one would scan the
  // object.
  if ((state_ & (gcs_prepare | gcs_active)) == 0 || (state_ & gcs_sweep) != 0) return;
  if (sid == own_id_) {
    if (test_and_set(opid)) {
      incoming_.push_back(opid);
      state_ |= gcs_grey;
      cv_.notify_all();
    }
    return;
  }
  if (sid >= n_servers_) {
    // Damaged data: counting it as sent would keep the collection from ever balancing.
    if (!foreign_reported_.empty() && !foreign_reported_[0]) {
      foreign_reported_[0] = true;
      console_message(trace_class::gc | trace_class::error,
                      "Reference to object %x of storage %u, which is not in the database, "
                      "ignored by the collector\n",
                      opid, sid);
    }
    return;
  }
  peer& p = peers_[sid];
  // Only the batch being filled is searched. An opid sent in an earlier batch may go out again,
  // which costs a message slot but no second scan, since the owner's bitmap rejects it.
  if (std::find(p.buffer.begin(), p.buffer.end(), opid) != p.buffer.end()) return;
  // Counted when buffered, not when sent, so the balance cannot come out even while the reference
  // still waits here or is on its way.
  p.sent += 1;
  p.buffer.push_back(opid);
  report_due_ = true;
  // A full batch goes out from the collector thread, where no lock is held.
  if (p.buffer.size() == refs_batch) queue_refs_locked(sid);
}

void gc_collector::mark_new(opid_t opid) {
  std::lock_guard<std::mutex> lk(mu_);
  (void)test_and_set(opid);
}

// The first test avoids the mutex when no collection is running; the state is tested again under
// it. It also applies during the sweep, so an object created in a chunk not yet swept survives.
// The class descriptor is marked along with the object, because its opid is the cpid.
void gc_collector::mark_allocated(opid_t opid, cpid_t cpid) {
  if (!active_.load(std::memory_order_acquire)) return;
  std::lock_guard<std::mutex> lk(mu_);
  if ((state_ & (gcs_prepare | gcs_active)) == 0) return;
  (void)test_and_set(opid);
  if (cpid >= MIN_CPID) (void)test_and_set(cpid);
}

// ---------------------------------------------------------------------------------------
// Outgoing messages

void gc_collector::queue_locked(std::uint16_t sid, std::uint8_t code, std::uint32_t value,
                                std::vector<std::uint8_t> body) {
  outbox_.push_back(outgoing{sid, code, value, std::move(body)});
  cv_.notify_all();
}

// Sends the count as the value and four bytes per opid as the body. The sent counter is left
// alone, since mark_locked has already counted these references.
void gc_collector::queue_refs_locked(std::uint16_t sid) {
  peer& p = peers_[sid];
  std::vector<std::uint8_t> body;
  body.reserve(p.buffer.size() * 4);
  for (opid_t o : p.buffer) put32(body, o);
  const auto n = static_cast<std::uint32_t>(p.buffer.size());
  p.buffer.clear();
  queue_locked(sid, gcc_refs, n, std::move(body));
}

void gc_collector::queue_all_locked(std::uint8_t code, std::uint32_t value) {
  for (int s = 0; s < n_servers_; s++) {
    if (s != own_id_) queue_locked(static_cast<std::uint16_t>(s), code, value);
  }
}

void gc_collector::send_queued() {
  std::vector<outgoing> out;
  {
    std::lock_guard<std::mutex> lk(mu_);
    // Takes the whole queue at once and sends it without the lock, in the order queued. A slow
    // link then does not block threads that mark objects or queue messages.
    out.swap(outbox_);
  }
  for (const outgoing& m : out) {
    dbs_request h;
    h.cmd = cmd_gc_sync;
    h.arg1 = m.code;
    h.arg4 = m.value;
    host_->send_to_server(m.sid, h, m.body.data(), m.body.size());
  }
}

// ---------------------------------------------------------------------------------------
// Messages from the links

// A collection still in its prepare phase ends here, before any mark was made. REQUIRES: mu_.
bool gc_collector::cancel_prepared_locked() {
  if ((state_ & (gcs_prepare | gcs_active)) != gcs_prepare) return false;
  state_ = 0;
  active_ = false;
  finished_cv_.notify_all();
  return true;
}

void gc_collector::receive(std::uint16_t sid, const dbs_request& request,
                           const std::uint8_t* body, std::size_t length) {
  const std::uint8_t code = request.arg1;
  const std::uint32_t value = request.arg4;
  // get_state locks mu_, so this line has to stay ahead of the cases that take it.
  console_message(trace_class::request, "gc_sync request from server %d: %s, state = %x\n", sid,
                  name_of(code), get_state());
  const bool from_coordinator = sid == coordinator;
  const bool at_coordinator = own_id_ == coordinator;
  auto illegal = [&] {
    console_message(trace_class::error, "Illegal request to memory manager: %d\n", int(code));
  };
  if (sid >= n_servers_ || sid == own_id_) {
    illegal();
    return;
  }
  switch (code) {
    case gcc_init:
      if (!at_coordinator) return illegal();
      memory_.start_gc();
      return;

    case gcc_prepare: {
      if (!from_coordinator) return illegal();
      // Asked before the two mutexes are taken; the collector's own conditions are then tested
      // under them, in the same step that sets the prepare state.
      bool ready = memory_.is_ready_for_gc();
      if (ready) {
        // The bitmap is replaced under both mutexes, the main one first.
        scoped_lock main(memory_.main_mutex_);
        std::lock_guard<std::mutex> lk(mu_);
        ready = running_ && !stopping_ && !held_ && (state_ & gcs_active) == 0;
        if (ready) {
          // The bitmap is set up on agreement and not at gcc_mark, because another server may
          // start marking earlier and its gcc_refs can arrive first. An index of 65 entries needs
          // (65 + 31) / 32 = 3 words.
          reset_locked((memory_.index_.size() + 31) / 32);
          state_ = gcs_prepare;
          active_ = true;
        }
      }
      if (ready) host_->set_gc_active(true);
      dbs_request answer;
      answer.cmd = cmd_gc_sync;
      answer.arg1 = ready ? gcc_ready : gcc_busy;
      // The answer returns the round's number, by which the coordinator tells it from an answer to
      // an earlier round.
      answer.arg4 = value;
      host_->send_to_server(coordinator, answer, nullptr, 0);
      return;
    }

    case gcc_ready:
    case gcc_busy: {
      if (!at_coordinator) return illegal();
      std::lock_guard<std::mutex> lk(mu_);
      // A late answer to an earlier round is of no interest.
      if ((state_ & gcs_prepare) == 0 || value != static_cast<std::uint32_t>(gc_id_)) return;
      if (code == gcc_ready) {
        n_ready_ += 1;
      } else {
        state_ |= gcs_aborted;
        // With the number cleared, the remaining answers to this round no longer match and are
        // ignored.
        gc_id_ = 0;
      }
      cv_.notify_all();
      return;
    }

    case gcc_cancel: {
      if (!from_coordinator) return illegal();
      bool cancelled = false;
      {
        std::lock_guard<std::mutex> lk(mu_);
        cancelled = cancel_prepared_locked();
      }
      if (cancelled) host_->set_gc_active(false);
      return;
    }

    case gcc_mark: {
      if (!from_coordinator) return illegal();
      std::lock_guard<std::mutex> lk(mu_);
      if (!stopping_ && running_ && (state_ & gcs_prepare) != 0 && (state_ & gcs_active) == 0) {
        state_ = gcs_active | gcs_marking | gcs_grey;
        mark_ordered_ = true;
        cv_.notify_all();
      } else {
        console_message(trace_class::gc | trace_class::error,
                        "Receive unexpected GC start mark phase request\n");
      }
      return;
    }

    case gcc_refs: {
      // The value and the body must agree: three references need exactly 12 bytes. This check
      // keeps the loop below inside the body.
      if (value > refs_batch || length != std::size_t{value} * 4) return illegal();
      std::lock_guard<std::mutex> lk(mu_);
      if ((state_ & (gcs_prepare | gcs_active)) == 0 || (state_ & gcs_sweep) != 0) {
        console_message(trace_class::gc | trace_class::error,
                        "Receving gcc_refs message from server %u when GC is not active\n",
                        unsigned(sid));
        return;
      }
      // Counts every reference in the message, including duplicates and zeros, because the sender
      // counted them all. Counting only the newly marked ones would leave the totals unequal for
      // good.
      peers_[sid].received += value;
      // New counters: a participant reports again, the coordinator tests the balance again,
      // even when every opid was marked already.
      report_due_ = true;
      table_changed_ = true;
      for (std::uint32_t i = 0; i < value; i++) {
        const opid_t opid = get32(body + 4 * i);
        if (opid != 0 && test_and_set(opid)) incoming_.push_back(opid);
      }
      if (!incoming_.empty()) state_ |= gcs_grey;
      cv_.notify_all();
      return;
    }

    case gcc_abort: {
      if (!from_coordinator) return illegal();
      bool cancelled = false;
      {
        std::lock_guard<std::mutex> lk(mu_);
        // A server that has not started marking can drop the collection right here. One that is
        // marking only gets the flag, and its collector thread ends the work in mark.
        if (cancel_prepared_locked()) {
          cancelled = true;
        } else if ((state_ & gcs_active) == 0 || (state_ & gcs_sweep) != 0) {
          console_message(trace_class::gc | trace_class::error,
                          "Receive unexpected GC abort request\n");
        } else {
          state_ |= gcs_aborted;
          console_message(trace_class::gc, "GC process aborted by server\n");
          cv_.notify_all();
        }
      }
      if (cancelled) host_->set_gc_active(false);
      return;
    }

    case gcc_finish: {
      if (!at_coordinator) return illegal();
      const std::size_t n = static_cast<std::size_t>(n_servers_);
      // A report is one full row: with three servers, 6 words in 24 bytes.
      if (value != n * 2 || length != n * 8) return illegal();
      std::lock_guard<std::mutex> lk(mu_);
      if ((state_ & gcs_active) == 0) {
        console_message(trace_class::gc | trace_class::error,
                        "Receving gcc_finish message from server %u when GC is not active\n",
                        unsigned(sid));
        return;
      }
      for (std::size_t k = 0; k < n * 2; k++) table_[sid * n * 2 + k] = get32(body + 4 * k);
      table_changed_ = true;
      cv_.notify_all();
      return;
    }

    case gcc_sweep: {
      if (!from_coordinator) return illegal();
      std::lock_guard<std::mutex> lk(mu_);
      // Demands exactly active and marking: the grey bit is cleared once local work has run out,
      // and an aborted collection must not go on to sweep.
      if (state_ == all_running) {
        state_ = gcs_active | gcs_sweep;
        cv_.notify_all();
      } else {
        console_message(trace_class::gc | trace_class::error,
                        "Receive unexpected start sweep phase request, GC state %x\n", state_);
      }
      return;
    }

    default:
      illegal();
  }
}

// Flags the collection for the collector thread to end, except where this server has merely agreed
// to one, which is dropped on the spot. A sweep is not interrupted, but with `wait` the call still
// lasts until it ends. The collector thread itself does not wait, as it would block its own
// progress.
void gc_collector::abort(bool wait) {
  bool cancelled = false;
  {
    std::unique_lock<std::mutex> lk(mu_);
    if ((state_ & (gcs_prepare | gcs_active)) == 0) return;
    if (own_id_ != coordinator && (state_ & (gcs_prepare | gcs_active)) == gcs_prepare) {
      // Agreed to a collection that has not begun here.
      state_ = 0;
      active_ = false;
      cancelled = true;
      finished_cv_.notify_all();
    } else if ((state_ & gcs_sweep) == 0) {
      state_ |= gcs_aborted;
      cv_.notify_all();
    }
    if (!cancelled && wait && std::this_thread::get_id() != thread_.get_id()) {
      const std::uint64_t generation = generation_;
      finished_cv_.wait(lk, [&] { return generation_ != generation || !running_; });
    }
  }
  if (cancelled) host_->set_gc_active(false);
}

// ---------------------------------------------------------------------------------------
// The collector thread

void gc_collector::run() {
  std::unique_lock<std::mutex> lk(mu_);
  while (!stopping_) {
    if (!outbox_.empty()) {
      lk.unlock();
      send_queued();
      lk.lock();
      continue;
    }
    if (own_id_ == coordinator ? start_requested_ : mark_ordered_) {
      start_requested_ = mark_ordered_ = false;
      // Set before the mutex is released, so that request and collect_and_wait already see a
      // collection under way.
      if (own_id_ == coordinator) state_ = gcs_prepare;
      in_collection_ = true;
      lk.unlock();
      collect();
      lk.lock();
      in_collection_ = false;
      continue;
    }
    if (init_requested_) {
      init_requested_ = false;
      // Skipped when the coordinator has begun a collection in the meantime, since that one serves
      // the request.
      if (state_ == 0) queue_locked(coordinator, gcc_init, 0);
      continue;
    }
    if (idle_period_ == 0) {
      cv_.wait(lk);
      continue;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(idle_period_);
    const std::uint32_t before = memory_.get_request_count();
    bool timed_out = false;
    // A wakeup without work keeps the same deadline. The idle trigger fires only if the full
    // period passed and the request count did not change during it.
    while (!stopping_ && outbox_.empty() && !start_requested_ && !mark_ordered_ &&
           !init_requested_ && !timed_out) {
      timed_out = cv_.wait_until(lk, deadline) == std::cv_status::timeout;
    }
    if (timed_out && memory_.get_request_count() == before) {
      lk.unlock();
      idle_trigger();
      lk.lock();
    }
  }
}

// Copies the two numbers under the main mutex and calls start_gc after releasing it. An idle
// storage that has allocated no more than the minimum since the last collection is left alone.
void gc_collector::idle_trigger() {
  std::uint32_t allocated;
  std::uint32_t minimum;
  {
    scoped_lock main(memory_.main_mutex_);
    allocated = memory_.allocated_since_gc_;
    minimum = memory_.gc_init_min_allocated_;
  }
  if (allocated > minimum) memory_.start_gc();
}

// Gives the collection a zeroed bitmap and fresh counters. The caller holds the main mutex, so the
// index size that bitmap_words was computed from is still current, and mu_.
void gc_collector::reset_locked(std::size_t bitmap_words) {
  map_ = std::make_unique<std::atomic<std::uint32_t>[]>(bitmap_words);
  for (std::size_t i = 0; i < bitmap_words; i++) map_[i].store(0, std::memory_order_relaxed);
  map_words_ = bitmap_words;
  incoming_.clear();
  for (peer& p : peers_) p = peer{};
  const std::size_t n = static_cast<std::size_t>(n_servers_);
  std::fill(table_.begin(), table_.end(), 0);
  // Until server i reports, its row claims one reference sent to itself: no balance before
  // every participant has spoken.
  for (std::size_t i = 1; i < n; i++) table_[i * n * 2 + 2 * i + 1] = 1;
  foreign_reported_.assign(1, false);
  report_due_ = true;
  table_changed_ = false;
  offline_ = false;
  busy_ = false;
}

void gc_collector::collect() {
  console_message(trace_class::gc, "Prepare to start GC\n");
  std::uint32_t threshold;
  std::uint64_t response_timeout;
  {
    scoped_lock main(memory_.main_mutex_);
    threshold = memory_.gc_grey_set_threshold_;
    response_timeout = memory_.gc_response_timeout_;
    // Only the coordinator resets here. A participant did so when it agreed, and a second reset
    // would lose references that have arrived since.
    if (own_id_ == coordinator) {
      std::lock_guard<std::mutex> lk(mu_);
      reset_locked((memory_.index_.size() + 31) / 32);
      state_ = gcs_prepare;
      active_ = true;
    }
  }
  grey_.reset(threshold);
  if (own_id_ == coordinator) {
    host_->set_gc_active(true);
    if (n_servers_ > 1 && !prepare()) {
      // prepare has already sent gcc_cancel to the others, so this ending sends no gcc_abort.
      finish(end_kind::cancelled, 0);
      return;
    }
    std::lock_guard<std::mutex> lk(mu_);
    state_ = gcs_active | gcs_marking | gcs_grey;
    queue_all_locked(gcc_mark, 0);
  }
  send_queued();
  const std::uint64_t started = static_cast<std::uint64_t>(std::time(nullptr));
  console_message(trace_class::gc, "Start mark phase of garbage collector\n");
  host_->gc_phase(1);
  {
    std::lock_guard<std::mutex> lk(mu_);
    // Each server starts from its own root object; objects that only other servers refer to arrive
    // through gcc_refs.
    if (test_and_set(ROOT_OPID)) incoming_.push_back(ROOT_OPID);
  }
  if (own_id_ != coordinator) kill_point("gc_participant_marking");
  const auto mark_start = std::chrono::steady_clock::now();
  if (!mark(response_timeout)) {
    finish(end_kind::aborted, started);
    return;
  }
  {
    const auto took = std::chrono::steady_clock::now() - mark_start;
    std::lock_guard<std::mutex> lk(mu_);
    last_mark_us_ = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(took).count());
  }
  sweep();
  finish(end_kind::finished, started);
}

bool gc_collector::prepare() {
  std::unique_lock<std::mutex> lk(mu_);
  std::uint64_t timeout;
  {
    // mu_ is the innermost mutex, so it has to be released before the main one is taken.
    lk.unlock();
    scoped_lock main(memory_.main_mutex_);
    timeout = memory_.gc_init_timeout_;
    lk.lock();
  }
  // One pass is one round of asking. If the timeout passes without a refusal and answers are still
  // missing, another round starts under a new number.
  for (;;) {
    bool all_online = true;
    lk.unlock();
    for (int s = 1; s < n_servers_; s++) {
      all_online = all_online && host_->is_server_online(static_cast<std::uint16_t>(s));
    }
    lk.lock();
    if (!all_online || offline_) {
      console_message(trace_class::gc, "GC cancelled: a server of the database is offline\n");
      state_ |= gcs_aborted;
    }
    if ((state_ & gcs_aborted) == 0 && !stopping_) {
      std::uint64_t id = static_cast<std::uint64_t>(std::time(nullptr));
      // Keeps the numbers rising when two rounds fall into the same second: after 100 at time 100
      // comes 101. Otherwise a late answer to the first would count for the second.
      if (id <= last_gc_id_) id = last_gc_id_ + 1;
      gc_id_ = last_gc_id_ = id;
      // The coordinator counts itself as ready.
      n_ready_ = 1;
      queue_all_locked(gcc_prepare, static_cast<std::uint32_t>(id));
      lk.unlock();
      send_queued();
      lk.lock();
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout);
      cv_.wait_until(lk, deadline, [&] {
        return n_ready_ >= n_servers_ || (state_ & gcs_aborted) != 0 || stopping_ || offline_;
      });
    }
    console_message(trace_class::gc, "Prepare for GC: %d servers ready, state %x\n", n_ready_,
                    state_);
    if ((state_ & gcs_aborted) != 0 || stopping_ || offline_) {
      queue_all_locked(gcc_cancel, 0);
      lk.unlock();
      send_queued();
      // Allocations blocked on a limit ask again at once; a pause keeps that from spinning
      // while a server is away.
      if (!stopping_ && (offline_ || !all_online)) {
        lk.lock();
        cv_.wait_for(lk, std::chrono::seconds(1), [&] { return stopping_; });
        lk.unlock();
      }
      return false;
    }
    if (n_ready_ >= n_servers_) return true;
  }
}

// Moves newly marked opids into the grey set together with the data-file page of each body. The
// index is read for the whole batch under one hold of the main mutex, and the grey set is filled
// after its release.
void gc_collector::greyen_incoming() {
  std::vector<opid_t> batch;
  {
    std::lock_guard<std::mutex> lk(mu_);
    batch.swap(incoming_);
    // Between the swap and the puts the batch is in neither incoming_ nor grey_; busy_ shows that
    // work is still outstanding. mark clears it.
    busy_ = true;
  }
  std::vector<std::uint64_t> pages(batch.size(), 0);
  std::vector<bool> keep(batch.size(), true);
  {
    scoped_lock main(memory_.main_mutex_);
    const unsigned bits = memory_.page_bits_;
    for (std::size_t i = 0; i < batch.size(); i++) {
      if (!memory_.index_.contains(batch[i])) {
        keep[i] = false;
        continue;
      }
      const index_entry& e = memory_.index_[batch[i]];
      if (e.is_free()) {
        keep[i] = false;  // nothing to scan; a peer's stale or bogus reference
        continue;
      }
      const std::uint64_t pos = e.get_pos();
      // With page_bits_ 13, position 20000 lies in page 2. Reserved positions name no place in the
      // data file, so they get page 0.
      pages[i] = is_reserved_position(pos) ? 0 : pos >> bits;
    }
  }
  for (std::size_t i = 0; i < batch.size(); i++) {
    if (keep[i]) grey_.put(batch[i], pages[i], batch[i] == ROOT_OPID);
  }
  grey_count_.store(grey_.size());
}

void gc_collector::scan(opid_t opid, std::vector<std::uint8_t>& refs) {
  // Held until release_object, so that the index entry copied below and the bytes read from its
  // position belong to the same version of the object.
  host_->scan_object(opid);
  index_entry e;
  {
    scoped_lock main(memory_.main_mutex_);
    if (memory_.index_.contains(opid)) {
      e = memory_.index_[opid];
    } else {
      // An opid outside the index is treated as a free entry, so neither references nor a class
      // are taken from it.
      e.set_free(0);
    }
  }
  long n_refs = 0;
  const cpid_t cpid = e.get_cpid();
  const std::uint32_t size = e.get_size();
  const std::uint64_t pos = e.get_pos();
  // An object not yet written holds another object's old bytes, not references.
  if (!e.is_free() && !e.is_unwritten() && cpid != opid && size >= 6 &&
      !is_reserved_position(pos)) {
    class_manager* classes = host_->get_class_manager();
    n_refs = classes != nullptr ? classes->get_number_of_references(cpid, size) : 0;
    if (n_refs < 0) n_refs = 0;
    // Bounds the count by the body itself: 20 bytes hold at most three references of 6 bytes,
    // whatever the class says.
    if (static_cast<std::uint64_t>(n_refs) > size / 6) n_refs = static_cast<long>(size / 6);
  }
  refs.resize(static_cast<std::size_t>(n_refs) * 6);
  const bool read = n_refs == 0 || host_->get_pool_manager()->read(pos, refs.data(), refs.size());
  host_->release_object(opid);
  std::lock_guard<std::mutex> lk(mu_);
  // The class of an object in use stays, so that its descriptor survives the sweep.
  if (!e.is_free() && cpid >= MIN_CPID) (void)test_and_set(cpid);
  if (!read) return;
  for (long r = 0; r < n_refs; r++) {
    const std::uint8_t* p = refs.data() + r * 6;
    // The body begins with its references, each a 2-byte server number and a 4-byte opid: 00 02 00
    // 00 01 00 is object 0x100 on server 2.
    const auto rsid = static_cast<std::uint16_t>((p[0] << 8) | p[1]);
    const opid_t ropid = get32(p + 2);
    mark_locked(rsid, ropid);
  }
}

bool gc_collector::locally_idle_locked() const {
  if (!incoming_.empty() || !grey_.empty() || busy_ || !outbox_.empty()) return false;
  for (const peer& p : peers_) {
    if (!p.buffer.empty()) return false;
  }
  return true;
}

// Compares what server i received from j with what j sent to i, for all pairs. If server 1 sent 5
// to server 2 and that one has received 3, two are still on the way and marking goes on. The
// coordinator's own row is read live from peers_, the others from their last reports. A single
// server balances at once.
bool gc_collector::balanced_locked() {
  const std::size_t n = static_cast<std::size_t>(n_servers_);
  auto received = [&](std::size_t i, std::size_t j) {
    return i == 0 ? peers_[j].received : table_[i * n * 2 + 2 * j];
  };
  auto sent = [&](std::size_t i, std::size_t j) {
    return i == 0 ? peers_[j].sent : table_[i * n * 2 + 2 * j + 1];
  };
  for (std::size_t i = 0; i < n; i++) {
    for (std::size_t j = 0; j < n; j++) {
      if (received(i, j) != sent(j, i)) return false;
    }
  }
  return true;
}

// Works through its sources in order: new marks, grey objects, buffered references, queued
// messages. Only with all of them empty does it test for the end or wait. Returns true when the
// sweep may begin and false after an abort or stop.
bool gc_collector::mark(std::uint64_t response_timeout) {
  std::vector<std::uint8_t> refs;
  std::unique_lock<std::mutex> lk(mu_);
  for (;;) {
    if ((state_ & gcs_aborted) != 0 || stopping_) return false;
    if (!incoming_.empty()) {
      lk.unlock();
      greyen_incoming();
      lk.lock();
      busy_ = false;
      continue;
    }
    if (!grey_.empty()) {
      busy_ = true;
      report_due_ = true;
      lk.unlock();
      opid_t opid;
      // Scans in runs of up to 256 objects, then goes back to the top, where an abort, a stop or
      // newly arrived marks are noticed.
      for (int k = 0; k < 256 && grey_.take(opid); k++) scan(opid, refs);
      grey_count_.store(grey_.size());
      lk.lock();
      busy_ = false;
      continue;
    }
    state_ &= ~gcs_grey;
    // Local work is done: what is buffered for other servers goes out, highest sid first.
    for (int s = n_servers_ - 1; s >= 0; s--) {
      if (!peers_[s].buffer.empty()) queue_refs_locked(static_cast<std::uint16_t>(s));
    }
    if (!outbox_.empty()) {
      lk.unlock();
      send_queued();
      lk.lock();
      continue;
    }
    if (own_id_ == coordinator) {
      if (balanced_locked()) {
        // The state changes under the same hold of mu_ as the balance test, so no mark can slip in
        // between the decision and the sweep.
        state_ = gcs_active | gcs_sweep;
        queue_all_locked(gcc_sweep, 0);
        lk.unlock();
        send_queued();
        return true;
      }
      // Cleared under the mutex that the wait releases, so a report arriving from here on sets it
      // again and ends the wait.
      table_changed_ = false;
      cv_.wait(lk, [&] {
        return table_changed_ || !incoming_.empty() || (state_ & gcs_aborted) != 0 || stopping_;
      });
      continue;
    }
    if ((state_ & gcs_sweep) != 0) return true;
    // Reports when counters may have changed since the last report, or for the first time. The
    // pairs go out in server order, received before sent, the layout in which balanced_locked
    // reads a row.
    if (report_due_) {
      report_due_ = false;
      std::vector<std::uint8_t> body;
      for (const peer& p : peers_) {
        put32(body, p.received);
        put32(body, p.sent);
      }
      queue_locked(coordinator, gcc_finish, static_cast<std::uint32_t>(peers_.size() * 2),
                   std::move(body));
      continue;
    }
    const auto deadline =
        std::chrono::steady_clock::now() +
        std::chrono::seconds(std::min<std::uint64_t>(response_timeout, 1u << 30));
    const bool woken = cv_.wait_until(lk, deadline, [&] {
      return !incoming_.empty() || (state_ & (gcs_sweep | gcs_aborted)) != 0 || stopping_ ||
             !outbox_.empty() || report_due_;
    });
    if (!woken) {
      console_message(trace_class::gc | trace_class::error,
                      "No answer from the coordinator of GC: collection aborted\n");
      // Returning to the top of the loop turns this flag into the false result.
      state_ |= gcs_aborted;
    }
  }
}

// ---------------------------------------------------------------------------------------
// Sweep

void gc_collector::sweep() {
  host_->mark_reserved_opids();
  opid_t limit;
  bool rebuild;
  {
    scoped_lock main(memory_.main_mutex_);
    console_message(trace_class::gc, "Start sweep phase of garbage collector\n");
    host_->gc_phase(2);
    std::uint64_t l = std::uint64_t{memory_.max_opid_} + 1;
    if (l > memory_.index_.size()) l = memory_.index_.size();
    memory_.max_opid_ = static_cast<opid_t>(l - 1);
    std::lock_guard<std::mutex> lk(mu_);
    // Stops at the end of the bitmap: entries added to the index after it was sized have no bit to
    // judge them by.
    if (l > map_words_ * 32) l = map_words_ * 32;
    limit = static_cast<opid_t>(l);
    rebuild = memory_.alloc_list_broken_;
    // A broken free list is dropped and built anew: with `rebuild` set, entries that were already
    // free are chained again along with those freed now.
    if (rebuild) memory_.index_.set_free_head(0);
    (void)test_and_set(ROOT_OPID);
  }
  std::vector<std::uint64_t> count;
  std::vector<std::uint64_t> space;
  std::uint64_t used_objects = 0;
  std::uint64_t used_space = 0;
  auto marked = [&](opid_t o) {
    std::lock_guard<std::mutex> lk(mu_);
    return (map_[o >> 5].load(std::memory_order_relaxed) & (1u << (o & 31))) != 0;
  };
  std::vector<opid_t> chain;
  std::vector<std::uint32_t> words;
  for (std::uint64_t start = ROOT_OPID; start < limit; start += sweep_chunk) {
    const opid_t end = static_cast<opid_t>(std::min<std::uint64_t>(start + sweep_chunk, limit));
    scoped_lock main(memory_.main_mutex_);
    {
      // One copy of the chunk's bits; new objects of this chunk cannot appear while the
      // main mutex is held.
      std::lock_guard<std::mutex> lk(mu_);
      // One word more than the length needs, since a chunk may start inside a word: opids 40 to 71
      // are 32 bits but touch words 1 and 2.
      words.resize((end - start + 31) / 32 + 1);
      for (std::size_t w = 0; w < words.size() && (start >> 5) + w < map_words_; w++) {
        words[w] = map_[(start >> 5) + w].load(std::memory_order_relaxed);
      }
    }
    auto bit = [&](opid_t o) {
      const std::size_t w = (o >> 5) - (start >> 5);
      return (words[w] & (1u << (o & 31))) != 0;
    };
    chain.clear();
    for (opid_t o = static_cast<opid_t>(start); o < end; o++) {
      index_entry& e = memory_.index_[o];
      if (bit(o)) {
        if (!e.is_free()) {
          used_objects += 1;
          used_space += e.get_size();
          const cpid_t c = e.get_cpid();
          if (c >= count.size()) {
            // Grows past the class just seen, so the vectors follow the highest cpid in use and
            // are not resized for each new class.
            count.resize(std::size_t{c} * 2 + 1, 0);
            space.resize(std::size_t{c} * 2 + 1, 0);
          }
          count[c] += 1;
          space[c] += e.get_size();
        }
        continue;
      }
      if (e.is_free()) {
        if (rebuild) chain.push_back(o);
        continue;
      }
      const std::uint64_t pos = e.get_pos();
      const std::uint32_t size = e.get_size();
      if (size != 0) {
        console_message(trace_class::gc, "Free object %x, size = %x\n", o, size);
        // An external BLOB has its body in a file of its own, and an object at the empty position
        // has no space. Passing either position to the space map would release quanta that belong
        // to others.
        if (pos == external_blob_position) {
          host_->remove_external_blob(o);
        } else if (pos != empty_object_position) {
          (void)memory_.fmm_->free(pos, size);
        }
      }
      e.set_free(0);
      chain.push_back(o);
    }
    if (!chain.empty()) {
      // Links the freed entries in ascending order and puts them ahead of the old list: 10, 12 and
      // 15 with a head of 7 become 10, 12, 15, 7. This is done before the main mutex is released,
      // so an allocation finds a complete list.
      for (std::size_t i = 0; i + 1 < chain.size(); i++) memory_.index_[chain[i]].set_next(chain[i + 1]);
      memory_.index_[chain.back()].set_next(memory_.index_.get_free_head());
      memory_.index_.set_free_head(chain.front());
    }
  }
  // Class descriptors: a class whose descriptor no scanned object named has no instances.
  std::vector<cpid_t> unused;
  {
    scoped_lock main(memory_.main_mutex_);
    const opid_t top = std::min<opid_t>(memory_.max_cpid_, 0xFFFF);
    cpid_t largest = 0;
    for (opid_t c = MIN_CPID; c <= top; c++) {
      const index_entry& e = memory_.index_[c];
      if (e.is_free()) continue;
      largest = static_cast<cpid_t>(c);
      // An unmarked class is only noted here. remove_class makes the final decision and keeps a
      // class that a connected client may still hold.
      if (!marked(c)) {
        unused.push_back(static_cast<cpid_t>(c));
      } else {
        used_objects += 1;
        used_space += e.get_size();
      }
    }
    memory_.max_cpid_ = largest;
    memory_.n_used_objects_ = static_cast<std::uint32_t>(used_objects);
    memory_.used_space_ = used_space;
    memory_.alloc_list_broken_ = false;
    memory_.fmm_->rewind_cursor();
  }
  // Outside the main mutex: the dictionary asks the storage server which clients are
  // connected, and the server's lock comes before ours.
  class_manager* classes = host_->get_class_manager();
  if (classes != nullptr) {
    for (cpid_t c : unused) classes->remove_class(c);
  }
  std::lock_guard<std::mutex> lk(mu_);
  profile_count_.swap(count);
  profile_size_.swap(space);
}

// Every collection that collect started ends here, whatever the outcome. Only a finished one
// enters the statistics, but all advance generation_, which abort and collect_and_wait watch.
void gc_collector::finish(end_kind how, std::uint64_t started) {
  host_->set_gc_active(false);
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (own_id_ == coordinator && how == end_kind::aborted) queue_all_locked(gcc_abort, 0);
    if (how == end_kind::finished) {
      const std::uint64_t now = static_cast<std::uint64_t>(std::time(nullptr));
      // A clock set back during the collection counts as 0 seconds and does not wrap to a huge
      // number.
      const std::uint64_t took = now > started ? now - started : 0;
      longest_ = std::max(longest_, took);
      total_ += took;
      completed_ += 1;
    }
    state_ = 0;
    active_ = false;
    incoming_.clear();
    generation_ += 1;
    finished_cv_.notify_all();
  }
  send_queued();
  console_message(trace_class::gc, "Finish GC\n");
  // Called after aborted and cancelled collections too, because blocked allocations would
  // otherwise keep waiting for a collection that has already ended.
  memory_.wake_blocked_allocations();
}

// ---------------------------------------------------------------------------------------
// Statistics

void gc_collector::dump(std::string& out) {
  std::vector<std::uint64_t> count;
  std::vector<std::uint64_t> space;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if ((state_ & gcs_sweep) != 0) {
      out += "Sweep stage of garbage collector is in progress\n";
    } else if ((state_ & gcs_grey) != 0) {
      out += "Mark stage of garbage collector is in progress\n";
      appendf(out, "Number of references in GC grey set: %u\n",
              static_cast<unsigned>(incoming_.size() + grey_count_.load()));
    } else if ((state_ & gcs_marking) != 0) {
      out += "Mark stage of garbage collector locally finished\n";
    } else if ((state_ & gcs_prepare) != 0) {
      out += "Prepare to start GC\n";
    } else if ((state_ & gcs_active) != 0) {
      out += "Garbage collector is active\n";
    }
    // Also keeps the average below from dividing by zero.
    if (completed_ == 0) return;
    appendf(out,
            "Maximal time of GC completion: %u (sec)\nTotal time spent in GC: %u (sec)\n"
            "Average time of GC completion: %lf (sec)\nNumber of completed GC: %lu\n",
            static_cast<unsigned>(longest_), static_cast<unsigned>(total_),
            static_cast<double>(total_) / static_cast<double>(completed_),
            static_cast<unsigned long>(completed_));
    if ((state_ & gcs_grey) != 0) return;
    // Works on copies after this block, because get_class_name takes the dictionary's mutex and
    // nothing may be locked inside mu_.
    count = profile_count_;
    space = profile_size_;
  }
  class_manager* classes = host_ != nullptr ? host_->get_class_manager() : nullptr;
  out += "Profile of classes:\n";
  // Counts down to 0 with an unsigned index, listing the highest cpid first; the test comes before
  // the decrement, so the loop ends without wrapping.
  for (std::size_t c = count.size(); c-- > 0;) {
    if (count[c] == 0) continue;
    char name[256] = "???";
    if (classes != nullptr) classes->get_class_name(static_cast<cpid_t>(c), name, sizeof name);
    appendf(out, "%s\t%lu instances, %" PRIu64 " total size, %" PRIu64 " average size\n", name,
            static_cast<unsigned long>(count[c]), space[c], space[c] / count[c]);
  }
}

}  // namespace tarvo
