// object_manager: locks, instances, short-term access and removed references.
// Every function that touches nodes, lock or instance lists or the client fields takes
// mutex_; removed-reference lists and the reference buffer are guarded by refs_mutex_, which
// may be taken with mutex_ held but never the other way round (docs/locking.md).
#include "txn/object_manager.h"

#include <cinttypes>
#include <string>
#include <thread>

#include "protocol/object_record.h"
#include "storage/class_manager.h"
#include "storage/memory_manager.h"
#include "storage/pool_manager.h"
#include "support/console.h"
#include "txn/object_host.h"
#include "txn/server_stats.h"

namespace tarvo {

namespace {

constexpr uint32_t error_class = trace_class::error | trace_class::time_stamp;

char mode_letter(uint8_t mode) { return mode == lck_exclusive ? 'X' : 'S'; }

}  // namespace

object_manager::object_manager(uint64_t lock_timeout_seconds)
    : access_event_(mutex_), lock_timeout_(lock_timeout_seconds), table_(initial_buckets) {}

object_manager::~object_manager() = default;

// ---------------------------------------------------------------------------------------
// Node table

object_node* object_manager::find_node(uint32_t opid) {
  object_node* n = table_[opid & (table_.size() - 1)];
  while (n != nullptr && n->opid != opid) n = n->next;
  return n;
}

object_node* object_manager::find_or_create_node(uint32_t opid) {
  object_node* n = find_node(opid);
  if (n != nullptr) return n;
  n = node_pool_.alloc();
  n->opid = opid;
  object_node*& head = table_[opid & (table_.size() - 1)];
  n->next = head;
  head = n;
  if (++n_nodes_ > table_.size()) grow_table();
  return n;
}

void object_manager::grow_table() {
  std::vector<object_node*> bigger(table_.size() * 2);
  const size_t mask = bigger.size() - 1;
  for (object_node* head : table_) {
    while (head != nullptr) {
      object_node* next = head->next;
      head->next = bigger[head->opid & mask];
      bigger[head->opid & mask] = head;
      head = next;
    }
  }
  table_.swap(bigger);
}

bool object_manager::is_idle(const object_node* n) const {
  return n->instances == nullptr && n->owners == nullptr && n->waiting == nullptr &&
         n->n_accessors == 0 && n->exclusive == 0 && n->n_waiters == 0 &&
         (n->state & object_node::keep_removed_refs) == 0;
}

void object_manager::discard_if_idle(object_node* n) {
  if (!is_idle(n)) return;
  object_node** pp = &table_[n->opid & (table_.size() - 1)];
  while (*pp != n) pp = &(*pp)->next;
  *pp = n->next;
  free_removed_refs(n);
  node_pool_.free(n);
  n_nodes_ -= 1;
}

// ---------------------------------------------------------------------------------------
// Short-term access: many readers or one writer per node; waits release mutex_ through the
// shared guarded event.

void object_manager::wait_for_access() {
  access_event_.reset();
  access_event_.wait();
}

void object_manager::begin_shared_access(object_node* n) {
  n->n_accessors += 1;
  while (n->exclusive) {
    n->n_waiters += 1;
    wait_for_access();
    n->n_waiters -= 1;
  }
}

void object_manager::begin_exclusive_access(object_node* n) {
  while (n->exclusive || n->n_accessors != 0) {
    n->n_waiters += 1;
    wait_for_access();
    n->n_waiters -= 1;
  }
  n->exclusive = 1;
}

bool object_manager::committing(const object_node* n) {
  // A commit holds its objects exclusively until it applies them; one across storages until
  // its votes and decision are in. A client's notice about its own copy edits only its
  // instance, which the commit reads under the mutex when it applies, so the notice does not
  // wait: the session would stall, and the request behind the notice may be the very vote
  // that commit waits for.
  return n->exclusive != 0;
}

void object_manager::end_shared_access(object_node* n) {
  TARVO_ASSERT(n->n_accessors > 0);
  if (--n->n_accessors == 0) {
    if (n->n_waiters != 0) {
      access_event_.signal();
    } else {
      discard_if_idle(n);
    }
  }
}

void object_manager::end_exclusive_access(object_node* n) {
  n->exclusive = 0;
  if (n->n_waiters != 0) {
    access_event_.signal();
  } else {
    discard_if_idle(n);
  }
}

// ---------------------------------------------------------------------------------------
// Instances

instance_entry* object_manager::find_instance(object_node* n, client_process* client) {
  instance_entry* ip = n->instances;
  while (ip != nullptr && ip->client != client) ip = ip->next;
  return ip;
}

instance_entry* object_manager::add_instance(object_node* n, client_process* client,
                                             uint32_t state) {
  instance_entry* ip = instance_pool_.alloc();
  ip->client = client;
  ip->opid = n->opid;
  ip->state = state;
  ip->next = n->instances;
  n->instances = ip;
  ip->client_next = client->instances;
  if (client->instances != nullptr) client->instances->client_prev = ip;
  client->instances = ip;
  client->n_loaded_objects += 1;
  return ip;
}

void object_manager::remove_instance(object_node* n, instance_entry* ip) {
  instance_entry** pp = &n->instances;
  while (*pp != ip) pp = &(*pp)->next;
  *pp = ip->next;
  client_process* c = ip->client;
  if (ip->client_prev != nullptr) {
    ip->client_prev->client_next = ip->client_next;
  } else {
    c->instances = ip->client_next;
  }
  if (ip->client_next != nullptr) ip->client_next->client_prev = ip->client_prev;
  instance_pool_.free(ip);
}

void object_manager::revalidate(object_node* n, instance_entry* ip) {
  if (ip->state == cis_invalid) {
    ip->client->n_invalidated_objects -= 1;
    n->n_invalid -= 1;
    if (n->n_invalid == 0 && (n->state & object_node::keep_removed_refs) == 0) {
      free_removed_refs(n);
    }
  }
  ip->state = cis_valid;
}

void object_manager::invalidate(object_node* n, instance_entry* ip) {
  if (ip->state != cis_valid) return;
  n->n_invalid += 1;
  ip->client->n_invalidated_objects += 1;
  ip->state = cis_invalid;
  ip->client->invalidate(n->opid);
}

// ---------------------------------------------------------------------------------------
// Removed references

void object_manager::free_removed_refs(object_node* n) {
  scoped_lock guard(refs_mutex_);
  removed_reference* r = n->removed_refs;
  n->removed_refs = nullptr;
  while (r != nullptr) {
    removed_reference* next = r->next;
    ref_pool_.free(r);
    r = next;
  }
}

void object_manager::drop_keep_flag(object_node* n) {
  if (n->state & object_node::keep_removed_refs) {
    n->state &= ~object_node::keep_removed_refs;
    if (n->n_invalid == 0) free_removed_refs(n);
  }
}

// Compares the references of the stored version with those of the new data. Two new
// references stay in view (the current one and the one before it), so one inserted or one
// deleted reference does not make every following one count as removed.
removed_reference* object_manager::compute_removed_refs(uint32_t opid, uint16_t cpid,
                                                        uint32_t size, const void* data) {
  object_memory* mem = server_->get_memory_manager();
  class_layout* classes = server_->get_class_manager();
  pool_io* pool = server_->get_pool_manager();

  index_entry old_entry;
  mem->get_entry(opid, old_entry);
  const uint16_t old_cpid = old_entry.get_cpid();
  const uint32_t old_size = old_entry.get_size();
  const uint64_t old_pos = old_entry.get_pos();
  // An object never stored has no references yet, whatever its space holds.
  if (old_cpid == 0 || old_pos == external_blob_position || old_entry.is_unwritten()) return nullptr;

  // Negative counts (unknown classes) and counts beyond the bytes present are clamped: the
  // class and size of the new version come from a client.
  long n_old = classes->get_number_of_references(old_cpid, old_size);
  if (n_old <= 0) return nullptr;
  if (uint64_t(n_old) > old_size / object_reference::wire_size) {
    n_old = long(old_size / object_reference::wire_size);
  }
  long n_new = classes->get_number_of_references(cpid, size);
  if (n_new < 0) n_new = 0;
  if (uint64_t(n_new) > size / object_reference::wire_size) {
    n_new = long(size / object_reference::wire_size);
  }

  const auto* new_refs = static_cast<const uint8_t*>(data);
  long next_new = 0;
  object_reference prev{};
  object_reference curr{};
  if (n_new != 0) curr = object_reference::unpack(new_refs + 6 * next_new++);

  removed_reference* head = nullptr;
  removed_reference** tail = &head;
  long done = 0;
  while (done < n_old) {
    long chunk = n_old - done;
    if (chunk > long(ref_buffer_refs)) chunk = ref_buffer_refs;
    scoped_lock guard(refs_mutex_);
    if (!pool->read(old_pos + uint64_t(done) * 6, ref_buffer_, size_t(chunk) * 6)) break;
    for (long i = 0; i < chunk; i++) {
      object_reference r = object_reference::unpack(ref_buffer_ + 6 * i);
      bool survives = false;
      if (r == prev || r == curr) {
        survives = true;
        if (next_new < n_new) {
          prev = curr;
          curr = object_reference::unpack(new_refs + 6 * next_new++);
        }
      } else if (next_new < n_new) {
        prev = curr;
        curr = object_reference::unpack(new_refs + 6 * next_new++);
        survives = r == curr;
      }
      if (!survives && r.opid != 0 && (r.sid & 0x8000) == 0) {
        removed_reference* rr = ref_pool_.alloc();
        rr->opid = r.opid;
        rr->sid = r.sid;
        *tail = rr;
        tail = &rr->next;
      }
    }
    done += chunk;
  }
  return head;
}

// ---------------------------------------------------------------------------------------
// Locks

void object_manager::link_owner(object_node* n, lock_entry* e) {
  e->next = n->owners;
  n->owners = e;
  client_process* c = e->client;
  e->client_prev = nullptr;
  e->client_next = c->locking;
  if (c->locking != nullptr) c->locking->client_prev = e;
  c->locking = e;
}

void object_manager::remove_lock(object_node* n, lock_entry* e, bool waiting) {
  lock_entry** pp = waiting ? &n->waiting : &n->owners;
  while (*pp != e) pp = &(*pp)->next;
  *pp = e->next;
  client_process* c = e->client;
  if (waiting) {
    c->waiting_for = nullptr;
  } else {
    if (e->client_prev != nullptr) {
      e->client_prev->client_next = e->client_next;
    } else {
      TARVO_ASSERT(c->locking == e);
      c->locking = e->client_next;
    }
    if (e->client_next != nullptr) e->client_next->client_prev = e->client_prev;
  }
  lock_pool_.free(e);
}

// Grants waiting requests in queue order: shared ones while no exclusive lock is held, an
// exclusive one only when nobody else holds the object, and nothing after an exclusive one.
void object_manager::grant_waiters(object_node* n) {
  size_t n_owners = 0;
  for (lock_entry* o = n->owners; o != nullptr; o = o->next) {
    if (o->mode == lck_exclusive) return;
    n_owners += 1;
  }
  while (lock_entry* w = n->waiting) {
    client_process* c = w->client;
    lock_entry* own = nullptr;
    for (lock_entry* o = n->owners; o != nullptr; o = o->next) {
      if (o->client == c) own = o;
    }
    if (w->mode == lck_shared) {
      n->waiting = w->next;
      if (own != nullptr) {
        // The holder queued behind someone else for a lock it already has: keep its one
        // owner entry, so that a client never owns an object twice.
        own->attributes = w->attributes;
        lock_pool_.free(w);
      } else {
        link_owner(n, w);
        n_owners += 1;
      }
      c->waiting_for = nullptr;
      c->lock_wait_semaphore.signal();
      continue;
    }
    if (n_owners == 0) {
      n->waiting = w->next;
      link_owner(n, w);
      c->waiting_for = nullptr;
      c->lock_wait_semaphore.signal();
    } else if (n_owners == 1 && own != nullptr) {
      // Upgrade in place: the client's shared lock becomes exclusive.
      n->waiting = w->next;
      own->mode = lck_exclusive;
      own->attributes = w->attributes;
      lock_pool_.free(w);
      c->waiting_for = nullptr;
      c->lock_wait_semaphore.signal();
    }
    return;
  }
}

void object_manager::unlock_entry(object_node* n, lock_entry* e, bool waiting,
                                  lock_mode new_mode) {
  if (new_mode != lck_none) {
    if (new_mode != lck_shared && new_mode != lck_exclusive) return;
    // A granted lock may only be lowered here; raising it must go through lock_object,
    // which checks the other owners.
    if (waiting || new_mode < e->mode) e->mode = new_mode;
  } else {
    remove_lock(n, e, waiting);
  }
  if (is_idle(n)) {
    discard_if_idle(n);
  } else if (n->waiting != nullptr) {
    grant_waiters(n);
  }
}

bool object_manager::lock_object(uint32_t opid, lock_mode mode, int attributes,
                                 bool acknowledge, lock_mode& previous_mode,
                                 client_process* client) {
  if (acknowledge) {
    // Sent before the mutex is taken: a client that does not read its socket must not
    // stall every other session.
    dbs_request ack;
    ack.cmd = cmd_lock_ack;
    client->send(ack, nullptr, 0);
  }
  mutex_.lock();
  console_message(trace_class::locking, "Client '%s' try to lock object %x mode %x\n",
                  client->get_name(), opid, unsigned(mode));
  if (mode != lck_shared && mode != lck_exclusive) {
    mutex_.unlock();
    return false;
  }
  object_node* n = find_or_create_node(opid);
  int conflict = 1;
  int shared = 0;
  lock_entry* own = nullptr;
  if (n->waiting == nullptr || mode == lck_exclusive) {
    conflict = 0;
    for (lock_entry* e = n->owners; e != nullptr; e = e->next) {
      if (e->client == client) {
        TARVO_ASSERT(own == nullptr);
        own = e;
      } else if (e->mode == lck_shared) {
        shared += 1;
      } else {
        conflict += 1;
      }
    }
  }
  if (conflict != 0 || (shared != 0 && mode == lck_exclusive)) {
    if (attributes & lck_attr_no_wait) {
      mutex_.unlock();
      return false;
    }
    lock_entry* w = lock_pool_.alloc();
    w->client = client;
    w->node = n;
    w->mode = mode;
    w->attributes = uint8_t(attributes);
    lock_entry** tail = &n->waiting;
    while (*tail != nullptr) tail = &(*tail)->next;
    *tail = w;
    client->waiting_for = w;
    process_stats().add_lock_wait();
    console_message(trace_class::locking,
                    "Client '%s' waiting for object %x lock mode %x, locked by process '%s' in "
                    "mode %x, shared locks = %d\n",
                    client->get_name(), opid, unsigned(mode),
                    n->owners ? n->owners->client->get_name() : "",
                    n->owners ? unsigned(n->owners->mode) : 0u, shared);
    // The first wait takes the time-out in effect when the request joined the queue (read
    // under the mutex, so a change made once the request is queued applies from the next
    // round on). A time-out of 0 would turn this loop into a busy spin (and, while an owner
    // is suspended, a flood of messages): wait at least a second between checks.
    uint64_t timeout = lock_timeout_.load();
    mutex_.unlock();
    for (;;) {
      if (client->lock_wait_semaphore.wait_for(timeout != 0 ? timeout : 1)) break;
      handle_lock_timeout(n, client);
      timeout = lock_timeout_.load();
    }
    if (client->aborted.load()) {
      client->abort();
      return false;
    }
    console_message(trace_class::locking, "Client '%s' granted lock of object %x in mode %x\n",
                    client->get_name(), opid, unsigned(mode));
    return true;
  }
  if (own != nullptr) {
    previous_mode = lock_mode(own->mode);
    if (mode > own->mode) own->mode = mode;
    own->attributes = uint8_t(attributes);
    console_message(trace_class::locking, "Client '%s' upgrade lock of object %x to mode %x\n",
                    client->get_name(), opid, unsigned(mode));
  } else {
    lock_entry* e = lock_pool_.alloc();
    e->client = client;
    e->node = n;
    e->mode = mode;
    e->attributes = uint8_t(attributes);
    link_owner(n, e);
    previous_mode = lck_none;
    console_message(trace_class::locking, "Client '%s' granted lock of object %x in mode %x\n",
                    client->get_name(), opid, unsigned(mode));
  }
  mutex_.unlock();
  return true;
}

void object_manager::unlock_object(uint32_t opid, lock_mode new_mode, client_process* client) {
  scoped_lock guard(mutex_);
  console_message(trace_class::locking, "Client '%s' unlock object %x\n", client->get_name(),
                  opid);
  object_node* n = find_node(opid);
  if (n == nullptr) return;
  const bool waiting = client->waiting_for != nullptr && client->waiting_for->node == n;
  lock_entry* e = waiting ? n->waiting : n->owners;
  while (e != nullptr && e->client != client) e = e->next;
  if (e == nullptr) return;
  unlock_entry(n, e, waiting, new_mode);
}

void object_manager::handle_lock_timeout(object_node* node, client_process* client) {
  mutex_.lock();
  // The node stays in the table while the client's request is queued on it; once the
  // request is gone the pointer is only compared, never followed.
  if (client->waiting_for == nullptr || client->waiting_for->node != node ||
      node->owners == nullptr) {
    mutex_.unlock();
    return;
  }
  lock_entry* victim = nullptr;
  lock_entry* last = nullptr;
  for (lock_entry* o = node->owners; o != nullptr; o = o->next) {
    if (o->client->suspended.load()) {
      console_message(error_class, "Suspended process '%s' causes lock timeout expiration\n",
                      o->client->get_name());
      mutex_.unlock();
      return;
    }
    if (o->client == client) continue;  // the waiter itself is never the victim
    last = o;
    if (o->client->waiting_for != nullptr) victim = o;
  }
  if (victim == nullptr) victim = last;
  if (victim == nullptr || victim->client->aborted.load()) {
    mutex_.unlock();
    return;
  }
  client_process* v = victim->client;
  console_message(error_class, "Abort locker '%s' due to expiration of lock timeout\n",
                  v->get_name());
  dump_client(v);
  process_stats().add_lock_timeout();
  v->aborted.store(true);
  // The victim's session may end as soon as the mutex is released; the pin keeps it alive
  // until abort() has returned (release_client waits for it).
  v->abort_pins.fetch_add(1);
  mutex_.unlock();
  v->abort();
  v->abort_pins.fetch_sub(1);
}

// ---------------------------------------------------------------------------------------
// Instances and access

client_instance_state object_manager::get_instance_state(uint32_t opid, client_process* client) {
  scoped_lock guard(mutex_);
  object_node* n = find_node(opid);
  if (n == nullptr) return cis_none;
  instance_entry* ip = find_instance(n, client);
  return ip != nullptr ? client_instance_state(ip->state) : cis_none;
}

void object_manager::load_object(uint32_t opid, int flags, client_process* client) {
  scoped_lock guard(mutex_);
  console_message(trace_class::object, "Client '%s' load object %x, flags = %x\n",
                  client->get_name(), opid, unsigned(flags));
  object_node* n = find_or_create_node(opid);
  begin_shared_access(n);
  instance_entry* ip = find_instance(n, client);
  if (ip != nullptr) {
    if ((flags & load_flag_no_revalidate) == 0) revalidate(n, ip);
  } else {
    add_instance(n, client, cis_valid);
  }
}

void object_manager::scan_object(uint32_t opid) {
  std::vector<object_reference> refs;
  {
    scoped_lock guard(mutex_);
    object_node* n = find_or_create_node(opid);
    begin_shared_access(n);
    // A raw object can be reached when a client stores a reference to another client's
    // object that was never stored; it has no removed references, so scanning it is
    // harmless and must not stop the server.
    n->state |= object_node::gc_scanned;
    scoped_lock refs_guard(refs_mutex_);
    for (removed_reference* r = n->removed_refs; r != nullptr; r = r->next) {
      refs.push_back(object_reference{r->sid, r->opid});
    }
  }
  // Marking takes the memory manager's locks, which come before ours: call it unlocked.
  // The node is pinned by the shared access taken above.
  object_memory* mem = server_->get_memory_manager();
  for (const object_reference& r : refs) mem->mark_reference(r.sid, r.opid);
  scoped_lock guard(mutex_);
  object_node* n = find_node(opid);
  drop_keep_flag(n);
}

void object_manager::release_object(uint32_t opid) {
  scoped_lock guard(mutex_);
  object_node* n = find_node(opid);
  TARVO_ASSERT(n != nullptr);
  if (n->exclusive) {
    end_exclusive_access(n);
  } else {
    end_shared_access(n);
  }
}

void object_manager::new_object(uint32_t opid, client_process* client) {
  scoped_lock guard(mutex_);
  object_node* n = find_or_create_node(opid);
  n->state = object_node::raw;
  if (client == nullptr) {
    discard_if_idle(n);
    return;
  }
  if (instance_entry* ip = find_instance(n, client)) {
    // The opid was handed out again while the client still knew the old object.
    revalidate(n, ip);
    ip->state = cis_new;
    client->n_loaded_objects += 1;
  } else {
    add_instance(n, client, cis_new);
  }
}

void object_manager::modify_object(uint32_t opid) {
  scoped_lock guard(mutex_);
  console_message(trace_class::object, "Modify object %x\n", opid);
  object_node* n = find_or_create_node(opid);
  begin_exclusive_access(n);
}

void object_manager::update_object(uint32_t opid, uint16_t cpid, uint64_t position,
                                   uint32_t size, const void* data, client_process* client) {
  console_message(trace_class::object, "Client %s update object %x\n",
                  client != nullptr ? client->get_name() : "administrator", opid);
  object_node* n;
  bool compare = false;
  {
    scoped_lock guard(mutex_);
    n = find_node(opid);
    TARVO_ASSERT(n != nullptr && n->exclusive);
    // A raw object has no stored version to compare with.
    if (cpid != opid && (n->state & object_node::raw) == 0) {
      const bool other_copies =
          n->instances != nullptr && (n->instances->next != nullptr || n->instances->client != client);
      compare = other_copies || (gc_active_ && (n->state & object_node::gc_scanned) == 0);
    }
  }
  // The exclusive access taken by modify_object keeps the node and the stored version still.
  removed_reference* removed = compare ? compute_removed_refs(opid, cpid, size, data) : nullptr;

  if (cpid != opid && server_->get_class_manager()->is_external_blob(cpid)) {
    if (!server_->write_external_blob(opid, data, size)) {
      console_error("Failed to write external BLOB of object %x\n", opid);
    }
  } else if (!server_->get_pool_manager()->write(position, data, size)) {
    console_error("Failed to write object %x of size %u at position %" PRIx64 "\n", opid, size,
                  position);
  }

  scoped_lock guard(mutex_);
  for (instance_entry* ip = n->instances; ip != nullptr; ip = ip->next) {
    if (ip->client == client) {
      if (ip->state == cis_invalid) {
        console_message(error_class, "Process %s modify invalid instance %x\n",
                        client->get_name(), opid);
      }
      revalidate(n, ip);
    } else {
      invalidate(n, ip);
    }
  }
  if (removed != nullptr) {
    if (gc_active_ && (n->state & object_node::gc_scanned) == 0) {
      n->state |= object_node::keep_removed_refs;
    }
    {
      scoped_lock refs_guard(refs_mutex_);
      removed_reference* last = removed;
      while (last->next != nullptr) last = last->next;
      last->next = n->removed_refs;
      n->removed_refs = removed;
    }
    // Only stale copies and a running collection need the list; when the other copies were
    // all thrown, keeping it would let it grow with every update of a long-lived object.
    if (n->n_invalid == 0 && (n->state & object_node::keep_removed_refs) == 0) {
      free_removed_refs(n);
    }
  } else if (n->state & object_node::raw) {
    n->state &= ~object_node::raw;
    if (gc_active_) n->state |= object_node::keep_removed_refs;
  }
}

template <class Drop>
void object_manager::drop_instance(uint32_t opid, client_process* client, const char* verb,
                                   Drop drop) {
  scoped_lock guard(mutex_);
  console_message(trace_class::object, "Client '%s' %s object %x\n", client->get_name(), verb,
                  opid);
  object_node* n = find_node(opid);
  if (n == nullptr) return;
  const bool shared = !committing(n);
  if (shared) begin_shared_access(n);
  if (instance_entry* ip = find_instance(n, client)) {
    revalidate(n, ip);
    drop(n, ip);
  }
  if (shared) end_shared_access(n);
}

void object_manager::throw_object(uint32_t opid, client_process* client) {
  drop_instance(opid, client, "throw",
                [](object_node*, instance_entry* ip) { ip->state = cis_thrown; });
}

void object_manager::forget_object(uint32_t opid, client_process* client) {
  drop_instance(opid, client, "forget",
                [this](object_node* n, instance_entry* ip) { remove_instance(n, ip); });
}

// ---------------------------------------------------------------------------------------
// Collector hooks

void object_manager::gc_phase(int phase) {
  scoped_lock guard(mutex_);
  object_memory* mem = server_->get_memory_manager();
  if (phase == 1) {
    const uint16_t sid = server_->get_storage_id();
    for (object_node* head : table_) {
      for (object_node* n = head; n != nullptr; n = n->next) {
        if ((n->state & object_node::raw) == 0) mem->mark_reference(sid, n->opid);
      }
    }
  } else if (phase == 2) {
    gc_active_ = false;
    for (size_t b = 0; b < table_.size(); b++) {
      object_node* n = table_[b];
      while (n != nullptr) {
        object_node* next = n->next;
        if (n->state & object_node::gc_scanned) {
          n->state &= ~object_node::gc_scanned;
        } else {
          mem->mark_new(n->opid);
        }
        drop_keep_flag(n);
        discard_if_idle(n);
        n = next;
      }
    }
  }
}

void object_manager::set_gc_active(bool active) {
  scoped_lock guard(mutex_);
  if (active) {
    gc_active_ = true;
    return;
  }
  if (!gc_active_) return;
  gc_active_ = false;
  for (size_t b = 0; b < table_.size(); b++) {
    object_node* n = table_[b];
    while (n != nullptr) {
      object_node* next = n->next;
      n->state &= ~object_node::gc_scanned;
      if (n->state & object_node::keep_removed_refs) {
        drop_keep_flag(n);
        discard_if_idle(n);
      }
      n = next;
    }
  }
}

// ---------------------------------------------------------------------------------------
// Sessions

void object_manager::release_client(client_process* client) {
  {
    scoped_lock guard(mutex_);
    if (lock_entry* w = client->waiting_for) unlock_entry(w->node, w, true, lck_none);
    while (lock_entry* e = client->locking) unlock_entry(e->node, e, false, lck_none);
    while (instance_entry* ip = client->instances) {
      object_node* n = find_node(ip->opid);
      TARVO_ASSERT(n != nullptr);
      n->n_accessors += 1;
      revalidate(n, ip);
      remove_instance(n, ip);
      end_shared_access(n);
    }
  }
  // A time-out handler that chose this client as its victim pinned it under the mutex
  // (while it still held a lock); its abort() call is short and never waits for us.
  while (client->abort_pins.load() != 0) std::this_thread::yield();
}

void object_manager::dump_memory_usage() {
  scoped_lock guard(mutex_);
  size_t refs;
  {
    scoped_lock refs_guard(refs_mutex_);
    refs = ref_pool_.memory();
  }
  console_output("Memory usage: nodes=%u, locks=%u, references=%u, instances=%u\n",
                 unsigned(node_pool_.memory()), unsigned(lock_pool_.memory()), unsigned(refs),
                 unsigned(instance_pool_.memory()));
}

void object_manager::dump_client(client_process* client) {
  scoped_lock guard(mutex_);
  std::string text;
  char line[512];
  snprintf(line, sizeof line, "Client \"%s\"%s, %lu proceed requests, %ld loaded objects, %lu invalidated\n",
           client->get_name(), client->suspended.load() ? " (suspended)" : "",
           client->n_requests.load(), client->n_loaded_objects, client->n_invalidated_objects);
  text += line;
  if (lock_entry* w = client->waiting_for) {
    snprintf(line, sizeof line, "--- waiting for object %c:%x locked by:", mode_letter(w->mode),
             w->node->opid);
    text += line;
    for (lock_entry* o = w->node->owners; o != nullptr; o = o->next) {
      text += " \"";
      text += o->client->get_name();
      text += "\"";
    }
    text += "\n";
  }
  if (client->locking != nullptr) {
    text += "+++ locking objects:";
    for (lock_entry* e = client->locking; e != nullptr; e = e->client_next) {
      snprintf(line, sizeof line, " %c:%x", mode_letter(e->mode), e->node->opid);
      text += line;
    }
    text += "\n";
  }
  console_output("%s", text.c_str());
}

void object_manager::set_lock_timeout(uint64_t seconds) { lock_timeout_.store(seconds); }

size_t object_manager::get_node_count() { return locked_copy(mutex_, n_nodes_); }

bool object_manager::open(object_host* server) {
  scoped_lock guard(mutex_);
  server_ = server;
  gc_active_ = false;
  opened_ = true;
  return true;
}

void object_manager::start() {}

void object_manager::stop() {}

void object_manager::close() {
  scoped_lock guard(mutex_);
  opened_ = false;
}

object_manager::node_view object_manager::inspect(uint32_t opid) {
  scoped_lock guard(mutex_);
  node_view v;
  object_node* n = find_node(opid);
  if (n == nullptr) return v;
  v.exists = true;
  for (lock_entry* e = n->owners; e != nullptr; e = e->next) {
    v.owners.push_back({e->client, e->mode, e->attributes});
  }
  for (lock_entry* e = n->waiting; e != nullptr; e = e->next) {
    v.waiting.push_back({e->client, e->mode, e->attributes});
  }
  v.n_invalid = n->n_invalid;
  v.n_waiters = n->n_waiters;
  v.n_accessors = n->n_accessors;
  v.exclusive = n->exclusive != 0;
  v.state = n->state;
  scoped_lock refs_guard(refs_mutex_);
  for (removed_reference* r = n->removed_refs; r != nullptr; r = r->next) {
    v.n_removed_refs += 1;
    v.removed_opids.push_back(r->opid);
  }
  return v;
}

}  // namespace tarvo
