// The invocation gate's lock-side operations. Opening is reserved for second-generation copies
// whose metaobject is one of the built-in classes whose reads only take the monitor; any other
// metaobject (an application's subclass included) keeps every invocation under the lock.
#include "client/invocation_gate.h"

#include <typeinfo>

#include "client/cache_manager.h"
#include "client/object_monitor.h"
#include "support/console.h"
#include "tarvo/metaobject.h"
#include "tarvo/transaction.h"

namespace tarvo {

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

}  // namespace

bool close_gate(hnd* h) {
  if (h->gate.load(std::memory_order_relaxed) == gate_closed) return false;
  const std::uint32_t g = h->gate.exchange(gate_closed, std::memory_order_acq_rel);
  if (!gate_is_held(g)) return false;
  auto* obj = static_cast<object*>(h->obj);
  object_monitor* m = obj->monitor != nullptr ? obj->monitor : object_monitor::attach(h);
  TARVO_ASSERT(!m->is_busy());
  m->owner = gate_holder(g);
  m->n_exclusive = 1;
  obj->n_invokations += 1;
  cache_manager::instance().fix(obj);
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
  h->gate.store(gate_open, std::memory_order_release);
}

void leave_closed_gate(hnd* h) {
  object_lock_guard guard;
  TARVO_ASSERT(copy_present(h));
  auto* obj = static_cast<object*>(h->obj);
  static_cast<optimistic_metaobject*>(obj->mop)->end_access(h);
  open_gate_if_idle(h);
}

void note_unwinding() {
  object_lock_guard guard;
  client_transaction_manager* mng = client_transaction_manager::current();
  if (mng->n_nested_transactions > 0) mng->abort_on_end = true;
}

}  // namespace tarvo
