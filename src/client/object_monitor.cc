// Object monitors, their pool and the wait-for table used to detect deadlocks. All state is
// guarded by the global object lock.
#include "client/object_monitor.h"

#include <unordered_map>
#include <vector>

#include "support/console.h"

namespace tarvo {

namespace {

struct monitor_pool {
  std::vector<object_monitor*> slots = std::vector<object_monitor*>(1024, nullptr);
  std::size_t cursor = 0;
  ~monitor_pool() {
    for (object_monitor* m : slots) delete m;
  }
};

monitor_pool& pool() {
  static monitor_pool* p = new monitor_pool;  // lives until exit: copies may outlive statics
  return *p;
}

// Which monitor each blocked thread waits for.
std::unordered_map<thread_id, object_monitor*>& wait_for() {
  static auto* table = new std::unordered_map<thread_id, object_monitor*>;
  return *table;
}

}  // namespace

void object_monitor::lock(int mode) {
  thread_id self = current_thread_id();
  if (mode == mon_exclusive) {
    if (owner == self) {
      n_exclusive += n_shared;
      n_shared = 0;
    } else {
      while (n_shared + n_exclusive != 0) wait_for_change();
      owner = self;
    }
    n_exclusive += 1;
    return;
  }
  if (owner == self) {
    if (n_exclusive != 0)
      n_exclusive += 1;
    else
      n_shared += 1;
    return;
  }
  while (n_exclusive != 0) wait_for_change();
  if (n_shared++ == 0) {
    owner = self;
    if (mode == mon_shared_after_prepare) n_exclusive = 1;
  } else {
    owner = 0;
  }
}

void object_monitor::unlock() {
  if (n_exclusive != 0) {
    TARVO_ASSERT(owner != 0);
    n_exclusive -= 1;
    // Readers wait for the exclusive count alone; let them look again.
    if (n_exclusive == 0 && n_shared != 0) wake();
  } else if (n_shared != 0) {
    n_shared -= 1;
  }
  if (n_shared + n_exclusive == 0) {
    owner = 0;
    wake();
  }
}

void object_monitor::downgrade() {
  if (n_exclusive == 1 && n_shared != 0) {
    n_exclusive = 0;
    wake();
  }
}

void object_monitor::wake() {
  if (signal_pending) {
    signal_pending = false;
    ev->signal();
  }
}

void object_monitor::wait_for_change() {
  thread_id self = current_thread_id();
  signal_pending = true;
  // Follow owner -> monitor it waits for -> its owner ... ; reaching ourselves means that
  // waiting would never end. The step limit guards against a chain that loops elsewhere.
  auto& table = wait_for();
  const object_monitor* m = this;
  for (std::size_t steps = 0; steps <= table.size(); ++steps) {
    thread_id t = m->owner;
    if (t == 0) break;
    if (t == self) throw DeadlockException();
    auto it = table.find(t);
    if (it == table.end() || !it->second->signal_pending) break;
    m = it->second;
  }
  table[self] = this;
  n_blocked += 1;
  ev->reset();
  {
    // The guarded event releases the lock once: drop any deeper holds for the wait.
    object_unlock_guard all;
    object_lock_guard once;
    ev->wait();
  }
  n_blocked -= 1;
  table.erase(self);
}

object_monitor* object_monitor::attach(hnd* h) {
  monitor_pool& p = pool();
  std::size_t n = p.slots.size();
  std::size_t slot = n;
  for (std::size_t i = 0; i < n; ++i) {
    std::size_t k = (p.cursor + i) % n;
    if (p.slots[k] == nullptr || !p.slots[k]->is_busy()) {
      slot = k;
      break;
    }
  }
  if (slot == n) p.slots.resize(2 * n, nullptr);  // every monitor busy: grow
  object_monitor*& m = p.slots[slot];
  if (m == nullptr) m = new object_monitor;
  p.cursor = (slot + 1) % p.slots.size();
  TARVO_ASSERT(!m->is_busy() && m->owner == 0);
  if (m->h != nullptr && copy_present(m->h) && m->h->obj->monitor == m)
    m->h->obj->monitor = nullptr;
  if (!m->ev) m->ev = std::make_unique<guarded_event>(global_object_lock());
  m->h = h;
  m->signal_pending = false;
  h->obj->monitor = m;
  return m;
}

void object_monitor::release(object_header* obj) {
  object_monitor* m = obj->monitor;
  if (m == nullptr) return;
  TARVO_ASSERT(!m->is_busy() && m->owner == 0);
  m->h = nullptr;
  obj->monitor = nullptr;
}

std::size_t object_monitor::pool_size() { return pool().slots.size(); }

}  // namespace tarvo
