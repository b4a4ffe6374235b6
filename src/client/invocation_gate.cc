// The invocation gate's lock-side operations and the registry of reader threads. Opening is
// reserved for second-generation copies whose metaobject is one of the built-in classes whose
// reads only take the monitor; any other metaobject (an application's subclass included)
// keeps every invocation under the lock. Everything here runs under the global object lock
// except what the reading threads do in tarvo/ref.h.
#include "client/invocation_gate.h"

#include <cxxabi.h>
#include <linux/membarrier.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <typeinfo>
#include <vector>

#include "client/cache_manager.h"
#include "client/object_monitor.h"
#include "support/console.h"
#include "tarvo/metaobject.h"
#include "tarvo/transaction.h"

namespace tarvo {

constinit thread_local gate_reader* this_gate_reader = nullptr;

namespace {

// States in which a copy is busy, changed, stale or outside the cache lists.
constexpr std::uint32_t not_idle =
    object_header::fixed | object_header::modified | object_header::in_trans |
    object_header::exclusive_locked | object_header::shared_locked | object_header::invalidated |
    object_header::reloading | object_header::destroying | object_header::signalling |
    object_header::pinned;

bool reads_take_only_the_monitor(const metaobject* m) {
  const std::type_info& t = typeid(*m);
  return t == typeid(optimistic_metaobject) || t == typeid(pessimistic_metaobject) ||
         t == typeid(lazy_pessimistic_metaobject) || t == typeid(hierarchical_access_metaobject);
}

// The C++ ABI's per-thread exception globals (Itanium ABI, "__cxa_eh_globals"): a reader
// reads its count of exceptions in flight without the call std::uncaught_exceptions makes.
struct eh_globals_view {
  void* caught_exceptions;
  unsigned int uncaught_exceptions;
};

struct reader_registry {
  std::vector<gate_reader*> all;     // by gate_reader::index
  std::vector<std::uint32_t> idle;   // records whose thread has ended
  std::size_t n_active = 0;
  bool decided = false;
  bool membarrier = false;  // closers make the readers' threads pass a barrier
};

reader_registry& registry() {
  static auto* r = new reader_registry;  // records outlive every thread that reads
  return *r;
}

int membarrier(int cmd) { return int(syscall(__NR_membarrier, cmd, 0u, 0)); }

bool register_membarrier() {
  const int cmds = membarrier(MEMBARRIER_CMD_QUERY);
  return cmds > 0 && (cmds & MEMBARRIER_CMD_PRIVATE_EXPEDITED) != 0 &&
         membarrier(MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED) == 0;
}

// Every thread of the process passes a full barrier before this returns (or, without
// membarrier, the readers fence themselves and the closer fences here).
void make_readers_pass_a_barrier() {
  if (!registry().membarrier) {
    full_barrier();
    return;
  }
  if (membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED) == 0) return;
  // The registration is kept across fork; should a process have lost it all the same, the
  // slower global barrier serves.
  const bool done = (membarrier(MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED) == 0 &&
                     membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED) == 0) ||
                    membarrier(MEMBARRIER_CMD_GLOBAL) == 0;
  TARVO_ASSERT_TEXT(done, "membarrier");
}

// Gives the record back when its thread ends.
struct reader_exit {
  reader_exit() = default;
  reader_exit(const reader_exit&) = delete;
  reader_exit& operator=(const reader_exit&) = delete;
  ~reader_exit() {
    gate_reader* r = this_gate_reader;
    if (r == nullptr) return;
    object_lock_guard guard;
    reader_registry& g = registry();
    r->active = false;
    r->thread = 0;
    g.n_active--;
    g.idle.push_back(r->index);
    this_gate_reader = nullptr;
  }
};

// k lock-free reads of h by one thread become that thread's exclusive monitor hold and k
// invocations; the copy leaves the cache lists until they end.
void convert_to_monitor_hold(hnd* h, thread_id thread, std::uint32_t k) {
  auto* obj = static_cast<object*>(h->obj);
  object_monitor* m = obj->monitor != nullptr ? obj->monitor : object_monitor::attach(h);
  TARVO_ASSERT(!m->is_busy());
  m->owner = thread;
  m->n_exclusive = k;
  obj->n_invokations = static_cast<std::uint16_t>(obj->n_invokations + k);
  cache_manager::instance().fix(obj);
}

// The reads of h that r's thread announced and that are still inside once the thread has
// seen `look` (or will see it when it leaves): each is marked converted. REQUIRES: h's gate
// is closed and r's thread (when another one) has passed a barrier since.
std::uint32_t claim_announced_reads(gate_reader* r, hnd* h, bool other_thread) {
  bool found[gate_reader::n_slots] = {};
  bool any = false;
  for (int s = 0; s < gate_reader::n_slots; ++s) {
    if (r->reading[s].load(std::memory_order_acquire) != h) continue;
    found[s] = any = true;
    r->look[s].store(true, std::memory_order_relaxed);
  }
  if (!any) return 0;
  // A reader that leaves from here on sees `look`; one still announced after the barrier
  // will see it when it leaves.
  if (other_thread) make_readers_pass_a_barrier();
  std::uint32_t k = 0;
  for (int s = 0; s < gate_reader::n_slots; ++s) {
    if (!found[s] || r->converted[s]) continue;
    if (r->reading[s].load(std::memory_order_acquire) == h) {
      r->converted[s] = true;
      k++;
    } else {
      r->look[s].store(false, std::memory_order_relaxed);
    }
  }
  return k;
}

void end_converted_read(hnd* h) {
  TARVO_ASSERT(copy_present(h));
  auto* obj = static_cast<object*>(h->obj);
  static_cast<optimistic_metaobject*>(obj->mop)->end_access(h);
  open_gate_if_idle(h);
}

}  // namespace

gate_reader* join_gate_readers() {
  if (this_gate_reader != nullptr) return this_gate_reader;
  object_lock_guard guard;
  reader_registry& g = registry();
  if (!g.decided) {
    g.decided = true;
    g.membarrier = register_membarrier();
  }
  gate_reader* r = nullptr;
  if (!g.idle.empty()) {
    r = g.all[g.idle.back()];
    g.idle.pop_back();
  } else {
    r = new gate_reader;
    r->index = static_cast<std::uint32_t>(g.all.size());
    g.all.push_back(r);
  }
  r->biased = gate_biased_to(r->index);
  r->held = gate_held_by(r->index);
  r->fenced = !g.membarrier;
  const auto* eh = reinterpret_cast<const eh_globals_view*>(abi::__cxa_get_globals());
  r->uncaught = eh != nullptr && int(eh->uncaught_exceptions) == std::uncaught_exceptions()
                    ? &eh->uncaught_exceptions
                    : nullptr;
  for (int s = 0; s < gate_reader::n_slots; ++s) {
    r->look[s].store(false, std::memory_order_relaxed);
    r->converted[s] = false;
  }
  r->thread = current_thread_id();
  r->active = true;
  g.n_active++;
  thread_local reader_exit on_exit;
  (void)on_exit;
  this_gate_reader = r;
  return r;
}

bool close_gate(hnd* h) {
  if (h->gate.load(std::memory_order_relaxed) == gate_closed) return false;
  const std::uint32_t g = h->gate.exchange(gate_closed, std::memory_order_acq_rel);
  if (gate_is_held(g)) {
    convert_to_monitor_hold(h, registry().all[gate_reader_of(g)]->thread, 1);
    return true;
  }
  if (!gate_is_biased(g)) return false;
  gate_reader* r = registry().all[gate_reader_of(g)];
  const bool other_thread = r->active && r != this_gate_reader;
  if (other_thread) {
    make_readers_pass_a_barrier();
    // The reader's thread sees the gate closed from its next change of a count on: wait
    // until it has ended the one it may be in.
    for (int spins = 0; r->counting.load(std::memory_order_acquire) == h; ++spins)
      if (spins > 64) sched_yield();
  }
  h->access.fetch_add(h->biased_refs.exchange(0, std::memory_order_acq_rel),
                      std::memory_order_relaxed);
  if (!r->active) return false;
  const std::uint32_t k = claim_announced_reads(r, h, other_thread);
  if (k == 0) return false;
  convert_to_monitor_hold(h, r->thread, k);
  return true;
}

void open_gate_if_idle(hnd* h) {
  if (!copy_present(h) || h->opid == 0 || h->storage == nullptr) return;
  auto* obj = static_cast<object*>(h->obj);
  // Only copies of the second generation (used again after their release): the first keeps
  // its exact order of use, which decides promotion.
  constexpr std::uint32_t wanted =
      object_header::persistent | object_header::initialized | object_header::promoted;
  if ((obj->state & wanted) != wanted ||
      (obj->state & not_idle) != 0 || obj->n_invokations != 0)
    return;
  if (obj->monitor != nullptr && obj->monitor->is_busy()) return;
  if (obj->mop == nullptr || !reads_take_only_the_monitor(obj->mop)) return;
  gate_reader* r = join_gate_readers();
  // Biased to the one thread that uses the copy; shared for good once another one did.
  const std::uint32_t me = r->index + 1;
  if (h->opened_for == 0)
    h->opened_for = me;
  else if (h->opened_for != me)
    h->opened_for = gate_several_readers;
  h->used.store(0, std::memory_order_relaxed);
  h->gate.store(h->opened_for == me ? r->biased : gate_open_shared, std::memory_order_release);
}

void settle_gate_read(gate_reader* r, int slot, hnd* h) {
  object_lock_guard guard;
  r->look[slot].store(false, std::memory_order_relaxed);
  if (!r->converted[slot]) return;
  r->converted[slot] = false;
  end_converted_read(h);
}

void leave_closed_gate(hnd* h) {
  object_lock_guard guard;
  end_converted_read(h);
}

void note_unwinding() {
  object_lock_guard guard;
  client_transaction_manager* mng = client_transaction_manager::current();
  if (mng->n_nested_transactions > 0) mng->abort_on_end = true;
}

}  // namespace tarvo
