// Handles, the handle pool and table, object headers, copies and references. All state here
// is guarded by the global object lock.
#include <cstring>
#include <vector>

#include "client/client_messages.h"
#include "client/invocation_gate.h"
#include "support/console.h"
#include "support/crc32.h"
#include "tarvo/class.h"
#include "tarvo/database.h"
#include "tarvo/metaobject.h"

namespace tarvo {

namespace {

// Gives each object a handle that outlives its in-memory copy, so references count on the handle
// while the copy can be loaded, thrown out or swapped. New handles come from a pool and enter the
// hash table once they have an opid, which is how later lookups find them. When the last reference
// goes, release_unreferenced either deletes a transient copy, whose destructor comes back to it,
// or frees the handle. Functions that change handles need the global object lock, which one thread
// may take repeatedly; lock_depth counts this thread's holds so that object_unlock_guard can drop
// them all and restore them.
thread_local int lock_depth = 0;

constexpr std::size_t pool_block = 1024;
constexpr std::size_t primes[] = {17,       37,        79,        163,       331,       673,
                                  1361,     2729,      5471,      10949,     21911,     43853,
                                  87719,    175447,    350899,    701819,    1403641,   2807303,
                                  5614657,  11229331,  22458671,  44917381,  89834777,  179669557,
                                  359339171, 718678369, 1437356741, 2147483647};
constexpr std::size_t initial_min_size = 1997;

// Handles are carved from blocks that live until the process ends.
struct handle_pool {
  std::vector<hnd*> blocks;
  hnd* free_list = nullptr;
  ~handle_pool() {
    for (hnd* b : blocks) delete[] b;
  }
  hnd* take() {
    if (free_list == nullptr) {
      hnd* block = new hnd[pool_block];
      blocks.push_back(block);
      // Linking from the last element to the first leaves block[0] at the head, so a fresh block
      // is handed out in address order.
      for (std::size_t i = pool_block; i-- > 0;) {
        block[i].next = free_list;
        free_list = &block[i];
      }
    }
    hnd* h = free_list;
    free_list = h->next;
    clear(h);
    return h;
  }
  // Clearing wipes the biased count, so the gate must already be closed and its references moved
  // out, or they would be lost.
  void give(hnd* h) {
    TARVO_ASSERT(h->gate.load(std::memory_order_relaxed) == gate_closed &&
                 h->biased_refs.load(std::memory_order_relaxed) == 0);
    clear(h);
    h->next = free_list;
    free_list = h;
  }
  static void clear(hnd* h) {
    h->next = nullptr;
    h->opid = 0;
    h->access.store(0, std::memory_order_relaxed);
    h->obj = nullptr;
    h->storage = nullptr;
    h->gate.store(gate_closed, std::memory_order_relaxed);
    h->biased_refs.store(0, std::memory_order_relaxed);
    h->used.store(0, std::memory_order_relaxed);
    h->opened_for = 0;
  }
};

// Chained hash table over storage and opid. The chain uses the handle's next field, which the
// pool's free list uses too, so a handle may be in only one of them at a time.
struct handle_table {
  std::vector<hnd*> buckets;
  std::size_t prime = 0;  // index into primes
  std::size_t count = 0;
  std::size_t limit = 0;
  handle_table() {
    while (primes[prime] < initial_min_size) prime++;
    // The first prime not below 1997 is 2729, which gives a limit of 3820 handles; the 3821st
    // insertion grows the table to 5471 buckets.
    buckets.assign(primes[prime], nullptr);
    limit = std::size_t(double(buckets.size()) * 1.4);
  }
  // Only the opid picks the bucket. Equal opids from different storages share a chain, which is
  // why find compares the storage as well.
  std::size_t slot(opid_t opid) const { return opid % buckets.size(); }
  void insert(hnd* h) {
    std::size_t s = slot(h->opid);
    h->next = buckets[s];
    buckets[s] = h;
    // At the last prime the table stops growing and the chains simply get longer.
    if (++count > limit && prime + 1 < std::size(primes)) grow();
  }
  void erase(hnd* h) {
    for (hnd** p = &buckets[slot(h->opid)]; *p != nullptr; p = &(*p)->next) {
      if (*p == h) {
        *p = h->next;
        h->next = nullptr;
        count--;
        return;
      }
    }
    TARVO_ASSERT_TEXT(false, "handle in table");
  }
  hnd* find(const obj_storage* storage, opid_t opid) const {
    for (hnd* h = buckets[slot(opid)]; h != nullptr; h = h->next)
      if (h->opid == opid && h->storage == storage) return h;
    return nullptr;
  }
  // Relinks the existing handles into the larger bucket array without allocating or moving any, so
  // pointers to handles stay valid.
  void grow() {
    std::vector<hnd*> old;
    old.swap(buckets);
    prime++;
    buckets.assign(primes[prime], nullptr);
    limit = std::size_t(double(buckets.size()) * 1.4);
    for (hnd* chain : old) {
      while (chain != nullptr) {
        // The successor must be read before chain->next is overwritten, or the rest of the old
        // chain would be lost.
        hnd* next = chain->next;
        std::size_t s = slot(chain->opid);
        chain->next = buckets[s];
        buckets[s] = chain;
        chain = next;
      }
    }
  }
};

handle_pool& pool() {
  static handle_pool p;
  return p;
}

handle_table& table() {
  static handle_table t;
  return t;
}

// The handle has no references left: drop a transient copy, or tell the server and free the
// handle when there is no copy.
void release_unreferenced(hnd* h) {
  TARVO_ASSERT(h->access == 0);
  if (copy_present(h)) {
    object_header* o = h->obj;
    // remove() runs the destructor, which replaces h->obj with a sentinel and calls this function
    // again to free the handle. A persistent copy stays in memory with its handle, and one already
    // being destroyed is left to its destructor.
    if (!(o->state & (object_header::destroying | object_header::persistent))) o->remove();
    return;
  }
  if (forget_owed(h)) {
    TARVO_ASSERT(h->opid != 0);
    // The server is told while the opid is still set, since remove_opid below zeroes it.
    if (h->storage != nullptr && h->storage->opened) h->storage->forget_object(h->opid);
  }
  // A handle made by get_copy carries an opid but is not in the table. Looking it up first keeps
  // such a handle from removing the registered one or giving back a storage reference it never
  // took.
  if (h->opid != 0 && h->storage != nullptr && table().find(h->storage, h->opid) == h) remove_opid(h);
  pool().give(h);
}

}  // namespace

mutex& global_object_lock() {
  static mutex m;
  return m;
}

object_lock_guard::object_lock_guard() {
  global_object_lock().lock();
  lock_depth++;
}

object_lock_guard::~object_lock_guard() {
  lock_depth--;
  global_object_lock().unlock();
}

// Drops every hold this thread has, however deeply nested: with a depth of 3 it unlocks three
// times, and the destructor locks three times again. Guarded state may change in between, so
// callers must check it anew afterwards.
object_unlock_guard::object_unlock_guard() : depth_(lock_depth) {
  for (int i = 0; i < depth_; i++) global_object_lock().unlock();
  lock_depth = 0;
}

object_unlock_guard::~object_unlock_guard() {
  for (int i = 0; i < depth_; i++) global_object_lock().lock();
  lock_depth = depth_;
}

hnd* find_handle(const obj_storage* storage, opid_t opid) { return table().find(storage, opid); }

hnd* new_handle() { return pool().take(); }

// Enters the handle in the table and takes one storage reference, which remove_opid gives back.
// The storage must be set beforehand because it is part of the lookup key.
void assign_opid(hnd* h, opid_t opid) {
  TARVO_ASSERT(h->opid == 0 && h->storage != nullptr && opid != 0);
  h->opid = opid;
  table().insert(h);
  h->storage->add_reference();
}

void remove_opid(hnd* h) {
  TARVO_ASSERT(h->opid != 0);
  // Erasing comes before the opid is zeroed because the opid selects the bucket to search.
  table().erase(h);
  h->opid = 0;
  obj_storage* s = h->storage;
  s->release_reference();
}

// Adds count references to the one registered handle for this object. It takes no lock itself, so
// the caller must hold it across the lookup and the insertion.
hnd* find_or_create_handle(obj_storage* storage, opid_t opid, std::int32_t count) {
  TARVO_ASSERT(storage != nullptr && opid != 0);
  hnd* h = table().find(storage, opid);
  if (h == nullptr) {
    h = pool().take();
    h->storage = storage;
    assign_opid(h, opid);
  }
  h->access += count;
  return h;
}

// Looks again under the lock, since another thread may have brought the copy in meanwhile, and
// loads it only if it is still absent. The result is false when the load leaves no copy.
bool retain_slow(hnd* h) {
  object_lock_guard guard;
  if (copy_present(h)) return true;
  TARVO_ASSERT(h->storage != nullptr);
  (void)h->storage->load(h, lf_default);
  return copy_present(h);
}

// Gives back one reference. At zero the handle may return to the pool, so the caller must not
// touch h afterwards.
void release_last(hnd* h) {
  object_lock_guard guard;
  // The references counted through a biased gate join `access` before it can reach 0.
  if (gate_is_biased(h->gate.load(std::memory_order_relaxed))) (void)close_gate(h);
  TARVO_ASSERT(h->access > 0);
  if (--h->access == 0) release_unreferenced(h);
}

handle_table_stats get_handle_table_stats() {
  object_lock_guard guard;
  handle_table& t = table();
  return handle_table_stats{t.buckets.size(), t.count, t.limit};
}

// fn runs under the lock and h->next is read after it returns, so fn must neither release the
// handle it gets nor insert handles, which could rebuild the buckets during the walk. Handles
// without an opid are not in the table and are not visited.
void for_each_handle(const std::function<void(hnd*)>& fn) {
  object_lock_guard guard;
  for (hnd* chain : table().buckets)
    for (hnd* h = chain; h != nullptr; h = h->next) fn(h);
}

void dump_handles() {
  object_lock_guard guard;
  for (hnd* chain : table().buckets) {
    for (hnd* h = chain; h != nullptr; h = h->next) {
      char sid[16] = "none";
      if (h->storage != nullptr) std::snprintf(sid, sizeof sid, "%04lx", (unsigned long)h->storage->sid);
      const char* cls = "n/a";
      if (copy_present(h)) {
        const object* o = static_cast<const object*>(h->obj);
        if (o->desc != nullptr) cls = o->desc->cls_name.c_str();
      }
      client_report("Object %s:%08lx at (%08lx) of class \"%s\" has %ld references.\n", sid,
                     (unsigned long)h->opid, (unsigned long)reinterpret_cast<std::uintptr_t>(h->obj),
                     cls, (long)(h->access + h->biased_refs));
    }
  }
}

// --- object_header ---------------------------------------------------------------------

void* object_header::operator new(std::size_t size, std::size_t total) {
  std::size_t n = total < size ? size : total;
  n = (n + 7) & ~std::size_t(7);
  void* p = ::operator new(n);
  std::memset(p, 0, n);
  return p;
}

void object_header::operator delete(void* p) { ::operator delete(p); }

bool object_header::write_conflict() {
  const object* o = static_cast<const object*>(this);
  client_report("Write conflict for object %x of class \"%s\"\n", hnd != nullptr ? hnd->opid : 0u,
                o->desc != nullptr ? o->desc->cls_name.c_str() : "");
  return false;
}

bool object_header::lock_refused(int) { return false; }

void object_header::loaded() {}

void object_header::remove() {
  // Set before the delete so that, if releasing the fields drops the last reference to this same
  // object, release_unreferenced does not delete it a second time.
  state |= destroying;
  delete this;
}

object_header::~object_header() = default;

// --- object ----------------------------------------------------------------------------

std::size_t instance_size(const class_descriptor* desc, std::size_t n_varying) {
  return desc->fixed_size + n_varying * desc->varying_size;
}

void init_instance(object* obj, struct hnd* h, class_descriptor* desc, std::size_t n_varying) {
  obj->hnd = h;
  obj->desc = desc;
  obj->mop = desc->mop;
  std::size_t size = instance_size(desc, n_varying);
  TARVO_ASSERT(size <= 0xFFFFFFFFu);
  obj->size = std::uint32_t(size);
}

object* create_object(class_descriptor* desc, std::size_t n_varying) {
  object_lock_guard guard;
  // The handle exists before the object because the constructor receives it. It starts with no
  // references, opid or storage.
  struct hnd* h = new_handle();
  object* obj = desc->constructor(h, desc, n_varying);
  h->obj = obj;
  return obj;
}

object::~object() {
  object_lock_guard guard;
  if (desc != nullptr) desc->release_fields(this);
  struct hnd* h = hnd;
  // After become() the old body may have no handle, or its handle may point to another copy; then
  // there is nothing to detach.
  if (h == nullptr || h->obj != this) return;
  // Whoever drops a copy has closed its gate and found no reader in it.
  const bool read_lock_free = close_gate(h);
  TARVO_ASSERT(!read_lock_free);
  // References may outlive the copy only if an opid exists, because a later access needs it to
  // load the object again.
  TARVO_ASSERT(n_invokations == 0 && (h->access == 0 || h->opid != 0));
  if (mop != nullptr) mop->forget(h);
  if (state & persistent) {
    h->obj = sentinel(hs_thrown);
    // The server hears of the thrown copy only while references remain; with none left,
    // release_unreferenced deals with the handle instead.
    if (h->access != 0 && h->storage != nullptr && h->storage->opened) h->storage->throw_object(h->opid);
  } else {
    h->obj = sentinel(hs_absent);
  }
  if (h->access == 0) release_unreferenced(h);
}

database* object::get_database() const {
  return hnd != nullptr && hnd->storage != nullptr ? hnd->storage->db : nullptr;
}

// Has an effect only before this object has an opid and while no cluster is set; otherwise the
// call is silently ignored. The storage of the other object replaces any set earlier.
void object::cluster_with(object* other, bool flag) {
  object_lock_guard guard;
  TARVO_ASSERT(hnd != 0);
  if (hnd->opid != 0 || cluster != nullptr) return;
  cluster = other->hnd;
  hnd->storage = other->hnd->storage;
  if (flag) {
    state |= clustered;
    if (copy_present(other->hnd)) other->hnd->obj->state |= clustered;
  }
}

void object::attach_to_storage(database* db, sid_t sid) {
  object_lock_guard guard;
  TARVO_ASSERT(hnd != 0);
  TARVO_ASSERT(hnd->opid == 0);
  TARVO_ASSERT(sid < db->n_storages);
  hnd->storage = db->get_storage(sid);
}

// Loads a second, independent copy through a private handle with the same opid. As that handle
// stays out of the table, lookups keep finding the original. Returns null for an object without an
// opid or when the load brings no copy.
object* object::get_copy() {
  object_lock_guard guard;
  if (hnd == nullptr || hnd->opid == 0 || hnd->storage == nullptr) return nullptr;
  struct hnd* h = new_handle();
  h->storage = hnd->storage;
  h->opid = hnd->opid;  // not entered in the table
  h->obj = sentinel(hs_copy_pending);
  (void)hnd->storage->load(h, lf_copy);
  if (!copy_present(h)) {
    h->opid = 0;
    h->obj = nullptr;
    h->storage = nullptr;
    // An unused handle without opid or copy simply goes back to the pool.
    h->access = 0;
    release_unreferenced(h);
    return nullptr;
  }
  return static_cast<object*>(h->obj);
}

// Puts new_obj in this object's place: existing references reach it through the same handle, and
// it takes over links, cluster, monitor, state and invocation count. This body then moves to
// new_obj's former handle, or is deleted if there was none or nobody refers to it, so the caller
// must not use it afterwards.
void object::become(object* new_obj) {
  object_lock_guard guard;
  TARVO_ASSERT(new_obj->state == 0 && new_obj->n_invokations == 0);
  struct hnd* new_hnd = new_obj->hnd;
  // Both copies are fixed or fresh: no gate may be held.
  const bool read_lock_free =
      (hnd != nullptr && close_gate(hnd)) || (new_hnd != nullptr && close_gate(new_hnd));
  TARVO_ASSERT(!read_lock_free);
  new_obj->hnd = hnd;
  new_obj->next = next;
  new_obj->prev = prev;
  new_obj->cluster = cluster;
  new_obj->monitor = monitor;
  new_obj->state = state;
  new_obj->n_invokations = n_invokations;
  if (hnd != nullptr) hnd->obj = new_obj;
  struct hnd* old_hnd = hnd;
  hnd = nullptr;
  next = prev = nullptr;
  cluster = nullptr;
  monitor = nullptr;
  // With persistent cleared, the destructor treats the old body as transient and reports no throw
  // to the server.
  state = 0;
  n_invokations = 0;
  if (new_hnd != nullptr && new_hnd != old_hnd) {
    TARVO_ASSERT(new_hnd->obj == new_obj);
    hnd = new_hnd;
    new_hnd->obj = this;
    if (new_hnd->access == 0) remove();
  } else {
    remove();
  }
}

void object::begin_transaction() {
  object_lock_guard guard;
  TARVO_ASSERT(mop != nullptr);
  mop->begin_transaction();
}

void object::end_transaction() {
  object_lock_guard guard;
  TARVO_ASSERT(mop != nullptr);
  mop->end_transaction();
}

void object::abort_transaction() {
  object_lock_guard guard;
  TARVO_ASSERT(mop != nullptr);
  mop->abort_transaction(get_database(), true);
}

bool object::wait(std::int64_t milliseconds, std::int32_t nanoseconds) {
  object_lock_guard guard;
  TARVO_ASSERT(mop != nullptr);
  return mop->wait(hnd, milliseconds, nanoseconds);
}

void object::notify() {
  object_lock_guard guard;
  TARVO_ASSERT(mop != nullptr);
  mop->notify(hnd);
}

void object::notify_all() {
  object_lock_guard guard;
  TARVO_ASSERT(mop != nullptr);
  mop->notify_all(hnd);
}

void object::signal_on_modification(event* e) {
  object_lock_guard guard;
  TARVO_ASSERT(mop != nullptr);
  mop->signal_on_modification(hnd, e);
}

void object::remove_signal(event* e) {
  object_lock_guard guard;
  TARVO_ASSERT(mop != nullptr);
  mop->remove_signal(hnd, e);
}

// Covers the bytes after object_header up to size, varying part included. Header values such as
// the handle pointer therefore do not affect the result, and an object with nothing beyond the
// header gives 0.
std::uint32_t object::calculate_crc() const {
  const std::uint8_t* base = reinterpret_cast<const std::uint8_t*>(this);
  std::size_t start = sizeof(object_header);
  return size > start ? crc32(base + start, size - start) : 0;
}

void hand_to_metaobject(struct hnd* h, bool pinned) {
  object* obj = static_cast<object*>(h->obj);
  if (obj->mop == nullptr) return;
  if (pinned) obj->mop->pin_object(h);
  else obj->mop->release_to_cache(h);
}

void invalidate_copy(struct hnd* h) {
  object* obj = static_cast<object*>(h->obj);
  if (obj->mop != nullptr) obj->mop->invalidate(h);
  else obj->state |= object_header::invalidated;
}

// Gives a transient object its opid, using the parent's storage when it has none of its own.
// Returns false if the class has no cpid, the cluster object gets no opid, or the allocation
// fails.
bool make_object_persistent(struct hnd* h, obj_storage* parent_storage) {
  object_lock_guard guard;
  if (h->storage == nullptr) h->storage = parent_storage;
  else TARVO_ASSERT(parent_storage == nullptr || h->storage->db == parent_storage->db);
  TARVO_ASSERT(copy_present(h) && h->opid == 0);
  object* obj = static_cast<object*>(h->obj);
  obj_storage* s = h->storage;
  cpid_t cpid = s->get_cpid(obj->desc);
  if (cpid == 0) return false;
  obj->cpid = cpid;
  // Bit 1 asks for clustering and bit 2 says a cluster object is passed, so a clustered object
  // with a cluster handle sends 3.
  std::uint8_t flags = 0;
  if ((obj->desc->flags & 1) || (obj->state & object_header::clustered)) flags |= 1;
  if (obj->cluster != nullptr) {
    flags |= 2;
    // The cluster object must have its opid before its handle goes to allocate, so it is made
    // persistent first, which may recurse along a chain of clusters.
    if (obj->cluster->opid == 0 && copy_present(obj->cluster)) {
      object* c = static_cast<object*>(obj->cluster->obj);
      if (c->mop != nullptr) (void)c->mop->make_persistent(obj->cluster, h);
      else (void)make_object_persistent(obj->cluster, s);
    }
    if (obj->cluster->opid == 0) return false;
  }
  opid_t opid = s->allocate(cpid, obj->desc->packed_size(obj), flags, obj->cluster);
  // The lock was off during the request: another thread may have finished the job.
  if (opid == 0 || h->opid != 0) return h->opid != 0;
  assign_opid(h, opid);
  return true;
}

// --- ref -------------------------------------------------------------------------------

ref::ref(object* obj) {
  if (obj != nullptr) set(obj->hnd);
}

// Overwrites h_ without releasing it, so a caller replacing a handle must save the old one first.
void ref::set(struct hnd* h) {
  h_ = h;
  if (h != nullptr) (void)retain(h);
}

ref& ref::operator=(const ref& other) {
  object_lock_guard guard;
  if (other.h_ != h_) {
    struct hnd* old = h_;
    set(other.h_);
    // Released last because dropping the old object may destroy the very object that contains
    // other, as when a list head is assigned its own successor.
    release_handle(old);
  }
  return *this;
}

// Takes over the other's reference without changing its count. If both held the same handle, two
// references become one.
ref& ref::operator=(ref&& other) noexcept {
  if (this != &other) {
    object_lock_guard guard;
    struct hnd* old = h_;
    h_ = other.h_;
    other.h_ = nullptr;
    release_handle(old);
  }
  return *this;
}

// Loads the copy on demand and returns a plain pointer that adds no reference, so the ref must
// stay in place while the pointer is used. The result is null for an empty ref or when the load
// yields no copy.
object* ref::get() const {
  if (h_ == nullptr) return nullptr;
  object_lock_guard guard;
  if (!copy_present(h_) && h_->storage != nullptr) (void)h_->storage->load(h_, lf_default);
  return copy_present(h_) ? static_cast<object*>(h_->obj) : nullptr;
}

void ref::reset() {
  struct hnd* old = h_;
  // Cleared before the release, so a destructor that leads back to this ref finds it empty.
  h_ = nullptr;
  release_handle(old);
}

}  // namespace tarvo
