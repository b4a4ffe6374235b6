// The two-generation object cache and the modification signals. Guarded by the global
// object lock.
#include "client/cache_manager.h"

#include <algorithm>

#include "client/invocation_gate.h"
#include "client/object_monitor.h"
#include "support/console.h"

namespace tarvo {

namespace {
constexpr std::uint32_t cache_state_mask = object_header::fixed | object_header::signalling;

int generation_of(const object_header* obj) {
  return (obj->state & object_header::promoted) != 0 ? 1 : 0;
}
}  // namespace

cache_manager& cache_manager::instance() {
  static cache_manager* c = new cache_manager;  // copies may be dropped after static exit
  return *c;
}

void cache_manager::push_front(list& l, object_header* obj) {
  obj->prev = nullptr;
  obj->next = l.head;
  if (l.head != nullptr)
    l.head->prev = obj;
  else
    l.tail = obj;
  l.head = obj;
}

void cache_manager::insert_after(list& l, object_header* at, object_header* obj) {
  obj->prev = at;
  obj->next = at->next;
  if (at->next != nullptr)
    at->next->prev = obj;
  else
    l.tail = obj;
  at->next = obj;
}

void cache_manager::unlink(list& l, object_header* obj) {
  if (obj->prev != nullptr)
    obj->prev->next = obj->next;
  else
    l.head = obj->next;
  if (obj->next != nullptr)
    obj->next->prev = obj->prev;
  else
    l.tail = obj->prev;
  obj->next = obj->prev = nullptr;
}

bool cache_manager::contains(const list& l, const object_header* obj) {
  return l.head == obj || obj->prev != nullptr;
}

cache_manager::list* cache_manager::cache_list_of(object_header* obj) {
  if ((obj->state & cache_state_mask) != 0 || (obj->state & object_header::persistent) == 0)
    return nullptr;
  list& l = gen_[generation_of(obj)];
  return contains(l, obj) ? &l : nullptr;
}

void cache_manager::release(object* obj) {
  int g = generation_of(obj);
  used_[g] += obj->size;
  obj->state &= ~object_header::fixed;
  if ((obj->state & object_header::signalling) == 0) push_front(gen_[g], obj);
  list& l = gen_[g];
  // A copy whose monitor a thread waits for is about to be used: it moves to the head
  // instead of going (at most once per copy in the list). One read lock-free since the cache
  // last saw it was used after every copy that was not: it moves behind the copy just
  // released, its mark cleared. One that a lock-free reader is in leaves the list (closing
  // its gate makes it an invocation in progress) and comes back when the read ends. Readers
  // that keep marking copies move each at most once per pass over the list.
  std::size_t spared = 0, spare_limit = 0, moved = 0, move_limit = 0;
  while (used_[g] > static_cast<std::int64_t>(limit_[g]) && l.tail != nullptr && l.tail != obj) {
    auto* victim = static_cast<object*>(l.tail);
    hnd* vh = victim->hnd;
    const bool busy = victim->monitor != nullptr && victim->monitor->is_busy();
    const bool read_since = !busy && vh->gate.load(std::memory_order_relaxed) != gate_closed &&
                            vh->used.load(std::memory_order_relaxed) != 0;
    if (read_since && moved == 0) move_limit = length(g);
    if (read_since && ++moved <= move_limit) {
      vh->used.store(0, std::memory_order_relaxed);
      unlink(l, victim);
      if (l.head == obj)
        insert_after(l, obj, victim);
      else
        push_front(l, victim);
      continue;
    }
    if (busy) {
      if (spared == 0) spare_limit = length(g);
      if (++spared > spare_limit) break;
      unlink(l, victim);
      push_front(l, victim);
      continue;
    }
    if (close_gate(vh)) continue;
    unlink(l, victim);
    used_[g] -= victim->size;
    // Fixed: forget (called by the destructor) must not take it out a second time.
    victim->state |= object_header::fixed;
    victim->remove();
  }
}

void cache_manager::fix(object* obj) {
  if (obj->hnd != nullptr) (void)close_gate(obj->hnd);
  int g = generation_of(obj);
  list& l = gen_[g];
  bool signalling = (obj->state & object_header::signalling) != 0;
  bool listed = !signalling && contains(l, obj);
  // Only a released copy is counted (a copy that never went to the cache, such as one whose
  // class has no metaobject, is not).
  if (listed || signalling) used_[g] -= obj->size;
  if ((obj->state & object_header::cached) != 0 && listed && l.head != obj)
    obj->state |= object_header::promoted;
  obj->state |= object_header::fixed | object_header::cached;
  if (listed) unlink(l, obj);
}

void cache_manager::pin(object* obj) {
  if (obj->hnd != nullptr) (void)close_gate(obj->hnd);
  if (list* l = cache_list_of(obj)) {
    unlink(*l, obj);
    used_[generation_of(obj)] -= obj->size;
  }
  if ((obj->state & object_header::pinned) != 0 && contains(pinned_, obj)) return;
  obj->state |= object_header::pinned | object_header::fixed;
  push_front(pinned_, obj);
}

void cache_manager::unpin(object* obj) {
  if (contains(pinned_, obj)) unlink(pinned_, obj);
}

void cache_manager::forget(object* obj) {
  if (obj->hnd != nullptr) (void)close_gate(obj->hnd);
  if ((obj->state & (object_header::fixed | object_header::persistent)) ==
      object_header::persistent) {
    int g = generation_of(obj);
    bool signalling = (obj->state & object_header::signalling) != 0;
    bool listed = !signalling && contains(gen_[g], obj);
    if (listed || signalling) used_[g] -= obj->size;
    if (listed) unlink(gen_[g], obj);
    obj->state |= object_header::fixed;
  }
  if ((obj->state & object_header::pinned) != 0 && contains(pinned_, obj)) {
    unlink(pinned_, obj);
    obj->state &= ~object_header::pinned;
  }
}

void cache_manager::replace(const object_header* old, object_header* fresh) {
  for (list* l : {&gen_[0], &gen_[1], &pinned_}) {
    if (l->head == old) l->head = fresh;
    if (l->tail == old) l->tail = fresh;
  }
}

void cache_manager::set_limits(std::size_t limit0, std::size_t limit1) {
  limit_[0] = limit0;
  limit_[1] = limit1;
}

void cache_manager::drop_storage(const obj_storage* storage) {
  for (list* l : {&gen_[0], &gen_[1], &pinned_}) {
    object_header* o = l->head;
    while (o != nullptr) {
      object_header* next = o->next;
      if (o->hnd != nullptr && o->hnd->storage == storage) {
        if (close_gate(o->hnd)) {
          // A lock-free reader is in it: it is out of the list now and ends like any other
          // invocation.
          next = l->head;
          o = next;
          continue;
        }
        auto* obj = static_cast<object*>(o);
        if (l != &pinned_) used_[generation_of(o)] -= obj->size;
        unlink(*l, o);
        o->state |= object_header::fixed;
        o->state &= ~object_header::pinned;
        o->hnd->access = 0;
        obj->remove();
        // The removal may have dropped further copies: start the list again.
        next = l->head;
      }
      o = next;
    }
  }
}

void cache_manager::add_signal(hnd* h, event* ev) { signals_[h].push_back(ev); }

bool cache_manager::remove_signal(hnd* h, event* ev) {
  auto it = signals_.find(h);
  if (it == signals_.end()) return true;
  auto& v = it->second;
  // The most recent registration is the first entry of the handle's bucket.
  auto pos = std::find(v.rbegin(), v.rend(), ev);
  if (pos != v.rend()) v.erase(std::next(pos).base());
  if (!v.empty()) return false;
  signals_.erase(it);
  return true;
}

event* cache_manager::take_signal(hnd* h) {
  auto it = signals_.find(h);
  if (it == signals_.end() || it->second.empty()) return nullptr;
  event* ev = it->second.back();
  it->second.pop_back();
  if (it->second.empty()) signals_.erase(it);
  return ev;
}

std::size_t cache_manager::length(int generation) const {
  std::size_t n = 0;
  for (const object_header* o = gen_[generation].head; o != nullptr; o = o->next) ++n;
  return n;
}

std::size_t cache_manager::pinned_length() const {
  std::size_t n = 0;
  for (const object_header* o = pinned_.head; o != nullptr; o = o->next) ++n;
  return n;
}

bool cache_manager::in_generation(const object* obj, int generation) const {
  for (const object_header* o = gen_[generation].head; o != nullptr; o = o->next)
    if (o == obj) return true;
  return false;
}

}  // namespace tarvo
