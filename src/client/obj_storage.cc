// One storage of a database: connection, loading, allocation and class tables. Requests are
// serialised by the storage mutex and made with the global object lock released.
#include <algorithm>
#include <cstring>

#include "protocol/object_record.h"
#include "client/client_messages.h"
#include "support/console.h"
#include "tarvo/database.h"

namespace tarvo {

namespace {

constexpr std::size_t buffer_keep = 0x100000;  // load buffers shrink back to 1 MiB

void shrink(std::vector<std::uint8_t>& buf) {
  if (buf.capacity() > buffer_keep) {
    buf.clear();
    buf.shrink_to_fit();
    buf.reserve(buffer_keep);
  }
}

}  // namespace

obj_storage::obj_storage(database* d, sid_t s) : db(d), sid(s) {
  cpid_to_desc.reserve(64);
  index_to_cpid.reserve(64);
}

obj_storage::~obj_storage() = default;

void obj_storage::invalidate(sid_t, opid_t opid) {
  object_lock_guard guard;
  hnd* h = find_handle(this, opid);
  if (h == nullptr) {
    // The server invalidates only what it sent here: an object without a handle may be in
    // the cluster of a load on its way.
    if (loads_in_flight != 0 &&
        std::find(invalidated_in_flight.begin(), invalidated_in_flight.end(), opid) ==
            invalidated_in_flight.end()) {
      invalidated_in_flight.push_back(opid);
    }
    return;
  }
  if (copy_present(h)) {
    invalidate_copy(h);
  } else if (is_sentinel(h->obj, hs_absent)) {
    // A load may be on its way: the copy it brings is already stale.
    h->obj = sentinel(hs_invalidated_absent);
  } else if (is_sentinel(h->obj, hs_thrown)) {
    // The same for a reload of a dropped copy, which still owes the server its cmd_forget.
    h->obj = sentinel(hs_invalidated_thrown);
  }
}

void obj_storage::disconnected(sid_t s) {
  opened = false;
  if (db != nullptr) db->disconnected(s);
}

void obj_storage::login_refused(sid_t s) {
  opened = false;
  if (db != nullptr) {
    db->refused_login = true;
    db->login_refused(s);
  }
}

bool obj_storage::connected() const {
  return opened && storage != nullptr && storage->is_connected();
}

void obj_storage::receive_message(std::uint32_t value) {
  if (db != nullptr) db->receive_message(value);
}

void obj_storage::send_message(std::uint32_t value) {
  if (storage) storage->send_message(value);
}
void obj_storage::push_message(std::uint32_t value) {
  if (storage) storage->push_message(value);
}
void obj_storage::send_messages() {
  if (storage) storage->send_messages();
}

bool obj_storage::open(const char* address, const char* user, const char* password) {
  TARVO_ASSERT(db != nullptr);
  storage = db->create_client_storage(sid);
  ref_count = 0;
  if (!storage->open(address, user, password)) {
    storage.reset();
    return false;
  }
  opened = true;
  ref_count = 1;
  own_reference = true;
  return true;
}

void obj_storage::close() {
  {
    scoped_lock guard(mtx);
    opened = false;
    // Also after the connection ended on its own: its receiver may still be reporting that
    // to db, which is cleared below.
    if (storage != nullptr) storage->close();
  }
  object_lock_guard guard;
  // Drop the idle copies of this storage; handles still referenced stay, without a copy.
  std::vector<object*> idle;
  for_each_handle([&](hnd* h) {
    if (h->storage != this || !copy_present(h)) return;
    object_header* o = h->obj;
    // Cached and pinned copies go; copies in use or in a transaction stay.
    bool idle_copy = !(o->state & object_header::fixed) || (o->state & object_header::pinned);
    if ((o->state & object_header::persistent) && !(o->state & object_header::in_trans) &&
        idle_copy && o->n_invokations == 0)
      idle.push_back(static_cast<object*>(o));
  });
  for (object* o : idle) o->remove();
  db = nullptr;
  if (own_reference) {
    own_reference = false;
    if (--ref_count == 0) delete this;
  } else if (ref_count == 0) {
    delete this;
  }
}

void obj_storage::add_reference() { ref_count++; }

void obj_storage::release_reference() {
  TARVO_ASSERT(ref_count > 0);
  if (--ref_count == 0 && !own_reference) delete this;
}

opid_t obj_storage::allocate(cpid_t cpid, std::uint32_t size, std::uint8_t flags, hnd* cluster) {
  opid_t cluster_opid = cluster != nullptr ? cluster->opid : 0;
  std::size_t n = db != nullptr ? db->bulk_allocation : 0;
  object_unlock_guard unlocked;
  scoped_lock guard(mtx);
  if (!opened) return 0;
  if (n == 0) return storage->allocate(cpid, size, flags, cluster_opid);
  if (bulk_reserved == 0) {
    bulk_opids.assign(n, 0);
    bulk_sizes.assign(n, 0);
    bulk_cpids.assign(n, 0);
    bulk_cluster.assign(n, 0);
    if (!storage->bulk_allocate(nullptr, nullptr, 0, bulk_opids.data(), n, nullptr)) return 0;
    bulk_reserved = n;
    bulk_used = 0;
  }
  if (bulk_used == bulk_reserved) {
    if (!storage->bulk_allocate(bulk_sizes.data(), bulk_cpids.data(), bulk_used, bulk_opids.data(),
                                bulk_reserved, bulk_cluster.data()))
      return 0;
    bulk_used = 0;
  }
  bulk_sizes[bulk_used] = size | ((flags & 1) ? 0x80000000u : 0);
  bulk_cpids[bulk_used] = cpid;
  bulk_cluster[bulk_used] = cluster_opid;
  return bulk_opids[bulk_used++];
}

bool obj_storage::report_bulk_allocations() {
  // REQUIRES: mtx held.
  if (bulk_used == 0) return true;
  if (!storage->bulk_allocate(bulk_sizes.data(), bulk_cpids.data(), bulk_used, bulk_opids.data(),
                              bulk_used, bulk_cluster.data()))
    return false;
  bulk_used = 0;
  return true;
}

void obj_storage::deallocate(opid_t opid) {
  object_unlock_guard unlocked;
  scoped_lock guard(mtx);
  for (std::size_t i = 0; i < bulk_used; i++) {
    if (bulk_opids[i] == opid) {
      bulk_sizes[i] = 0;
      bulk_cpids[i] = 0;
      while (bulk_used > 0 && bulk_cpids[bulk_used - 1] == 0) bulk_used--;
      return;
    }
  }
  if (opened) storage->deallocate(opid);
}

bool obj_storage::lock(opid_t opid, std::uint8_t lock_type, std::uint16_t attributes) {
  TARVO_ASSERT(lock_type == lck_shared || lock_type == lck_exclusive);
  object_unlock_guard unlocked;
  scoped_lock guard(mtx);
  if (!opened) return false;
  return storage->lock(opid, lock_type, attributes);
}

void obj_storage::unlock(opid_t opid, std::uint8_t lock_type) {
  object_unlock_guard unlocked;
  scoped_lock guard(mtx);
  if (opened) storage->unlock(opid, lock_type);
}

void obj_storage::forget_object(opid_t opid) {
  if (storage) storage->forget_object(opid);
}

void obj_storage::throw_object(opid_t opid) {
  if (storage) storage->throw_object(opid);
}

void obj_storage::record_class(cpid_t cpid, class_descriptor* desc) {
  if (cpid_to_desc.size() <= cpid) cpid_to_desc.resize(std::max<std::size_t>(cpid + 1, 2 * cpid_to_desc.size()), nullptr);
  cpid_to_desc[cpid] = desc;
  if (desc->is_conversion()) return;
  if (index_to_cpid.size() <= desc->index)
    index_to_cpid.resize(std::max<std::size_t>(desc->index + 1, 2 * index_to_cpid.size()), 0);
  index_to_cpid[desc->index] = cpid;
}

cpid_t obj_storage::get_cpid(class_descriptor* desc) {
  if (desc->index < index_to_cpid.size() && index_to_cpid[desc->index] != 0)
    return index_to_cpid[desc->index];
  cpid_t cpid = 0;
  {
    object_unlock_guard unlocked;
    scoped_lock guard(mtx);
    if (opened) cpid = storage->put_class(*desc->dbs_desc);
  }
  if (cpid != 0) record_class(cpid, desc);
  return cpid;
}

class_descriptor* obj_storage::resolve_cpid(cpid_t cpid, record_status* status) {
  record_status dummy;
  if (status == nullptr) status = &dummy;
  *status = record_status::ok;
  if (cpid == RAW_CPID) return &storage_root_class();
  if (cpid < cpid_to_desc.size() && cpid_to_desc[cpid] != nullptr) return cpid_to_desc[cpid];
  std::vector<std::uint8_t> buf;
  bool got;
  {
    object_unlock_guard unlocked;
    scoped_lock guard(mtx);
    got = opened && storage->get_class(cpid, buf);
  }
  if (!got) {
    *status = record_status::transport_failed;
    return nullptr;
  }
  if (cpid < cpid_to_desc.size() && cpid_to_desc[cpid] != nullptr) return cpid_to_desc[cpid];
  dbs_class_descriptor stored;
  if (buf.empty()) {
    *status = record_status::unknown_class;
    return nullptr;
  }
  if (dbs_class_descriptor::unpack(buf.data(), buf.size(), &stored) != descriptor_status::ok) {
    *status = record_status::bad_descriptor;
    return nullptr;
  }
  class_descriptor* desc = class_descriptor::find(stored.name());
  if (desc == nullptr) {
    *status = record_status::unknown_class;
    return nullptr;
  }
  if (stored == *desc->dbs_desc) {
    record_class(cpid, desc);
    return desc;
  }
  std::unique_ptr<class_descriptor> conv;
  cpid_t current = get_cpid(desc);
  if (current == 0) {
    *status = record_status::transport_failed;
    return nullptr;
  }
  *status = desc->make_conversion(stored, current, &conv);
  if (*status != record_status::ok) return nullptr;
  class_descriptor* c = conv.get();
  conversions.push_back(std::move(conv));
  record_class(cpid, c);
  return c;
}

bool obj_storage::load(hnd* h, std::uint16_t flags) { return load(&h, 1, flags); }

void obj_storage::note_frontier(opid_t opid) {
  if (prefetch_frontier.size() >= frontier_limit) {
    // The oldest half goes: a walk needs the newest references first.
    prefetch_frontier.erase(prefetch_frontier.begin(),
                            prefetch_frontier.begin() + frontier_limit / 2);
  }
  prefetch_frontier.push_back(opid);
}

void obj_storage::add_frontier(std::vector<opid_t>& wanted) {
  const std::size_t limit = wanted.size() + prefetch_batch;
  while (!prefetch_frontier.empty() && wanted.size() < limit) {
    const opid_t opid = prefetch_frontier.back();
    prefetch_frontier.pop_back();
    // Only objects still referred to here, without a copy and without a load of their own
    // (a copy thrown or invalidated meanwhile is loaded when it is used).
    const hnd* h = find_handle(this, opid);
    if (h == nullptr || !is_sentinel(h->obj, hs_absent)) continue;
    if (std::find(wanted.begin(), wanted.end(), opid) == wanted.end()) wanted.push_back(opid);
  }
}

bool obj_storage::load(hnd** hnds, std::size_t n, std::uint16_t flags) {
  std::vector<opid_t> wanted;
  std::vector<hnd*> requested;
  for (std::size_t i = 0; i < n; i++) {
    hnd* h = hnds[i];
    TARVO_ASSERT(h->opid != 0);
    bool reloading = copy_present(h) && (h->obj->state & object_header::reloading);
    if (reloading || (flags & lf_chain) || !copy_present(h)) {
      wanted.push_back(h->opid);
      requested.push_back(h);
    }
  }
  if (wanted.empty()) return true;
  if (flags & lf_default) flags = db != nullptr ? db->default_load_flags : 0;
  const bool prefetching = (flags & lf_prefetch) != 0 && (flags & lf_chain) == 0;
  if (prefetching) add_frontier(wanted);
  bool ok;
  // Each load reads into a buffer of its own: the walk below runs without the storage mutex
  // (and releases the global lock to resolve classes), so another load may run meanwhile.
  // The storage's buffer lends its capacity under the mutex.
  std::vector<std::uint8_t> reply;
  loads_in_flight++;
  struct load_done {
    obj_storage* s;
    ~load_done() {
      if (--s->loads_in_flight == 0) s->invalidated_in_flight.clear();
    }
  } done{this};
  {
    object_unlock_guard unlocked;
    scoped_lock guard(mtx);
    reply.swap(load_buf);
    ok = opened && storage->load(wanted.data(), wanted.size(), flags, reply);
  }
  if (!ok) return false;
  bool all = true;
  // The records the server added are unpacked first and the requested ones last, so that
  // a small cache drops prefetched copies rather than the copies that were asked for.
  for (int pass = 0; pass < 2; pass++) {
    const bool requested_pass = pass == 1;
    object_record_reader reader(reply.data(), reply.size());
    while (!reader.at_end()) {
      object_record_view rec;
      if (reader.next(rec) != ps_ok) {
        if (requested_pass) {
          client_report("Storage %u sent a truncated object record\n", unsigned(sid));
          all = false;
        }
        break;
      }
      const object_record_header& rh = rec.header;
      hnd* h = nullptr;
      for (hnd* r : requested)
        if (r->opid == rh.opid) { h = r; break; }
      bool was_requested = h != nullptr;
      if (was_requested != requested_pass) continue;
      if (rh.cpid == 0 || rh.opid == 0) {
        // The object does not exist: a failure only when it was asked for.
        if (was_requested) all = false;
        continue;
      }
      record_status st;
      class_descriptor* desc = resolve_cpid(rh.cpid, &st);
      if (desc == nullptr) {
        client_report("Cannot load object %x of class %u from storage %u: %s\n", rh.opid,
                       unsigned(rh.cpid), unsigned(sid), record_status_text(st));
        all = false;
        continue;
      }
      if (was_requested && (flags & lf_chain)) continue;
      if (h == nullptr) {
        h = find_or_create_handle(this, rh.opid, 0);
        if (copy_present(h)) continue;  // already have a copy: keep it
        if (is_sentinel(h->obj, hs_absent) &&
            std::find(invalidated_in_flight.begin(), invalidated_in_flight.end(), rh.opid) !=
                invalidated_in_flight.end()) {
          h->obj = sentinel(hs_invalidated_absent);  // installed below as a stale copy
        }
      } else if (copy_present(h) && !(h->obj->state & object_header::reloading)) {
        continue;
      }
      object* obj;
      auto resolve = [this, prefetching](sid_t s, opid_t o) -> hnd* {
        obj_storage* target = db != nullptr ? db->get_storage(s) : (s == sid ? this : nullptr);
        if (target == nullptr) return nullptr;
        hnd* ref = find_or_create_handle(target, o, 1);
        if (prefetching && target == this && ref != nullptr && !copy_present(ref))
          note_frontier(o);
        return ref;
      };
      st = desc->unpack(rec.data, rh.size, rh.cpid, h, resolve, &obj);
      if (st != record_status::ok) {
        client_report("Cannot load object %x of class \"%s\" from storage %u: %s\n", rh.opid,
                       desc->cls_name.c_str(), unsigned(sid), record_status_text(st));
        all = false;
        if (!was_requested && h->access == 0 && !copy_present(h)) {
          h->access = 1;
          release_handle(h);
        }
        continue;
      }
      if (is_sentinel(h->obj, hs_copy_pending)) {
        h->obj = obj;
        h->opid = 0;  // a private duplicate: never entered in the table
      } else if (!copy_present(h)) {
        if (is_sentinel(h->obj, hs_invalidated_absent) || is_sentinel(h->obj, hs_invalidated_thrown)) {
          obj->state |= object_header::invalidated;
        }
        obj->state |= object_header::persistent;
        h->obj = obj;
        hand_to_metaobject(h, (flags & lf_pin) != 0);
      } else {
        object* old = static_cast<object*>(h->obj);
        TARVO_ASSERT((old->state & (object::fixed | object::reloading)) == (object::fixed | object::reloading));
        old->become(obj);
        obj->state &= ~object_header::reloading;
      }
    }
  }
  shrink(reply);
  // Give the capacity back only when the mutex is free: waiting for it here would take it
  // with the global lock held.
  if (mtx.try_lock()) {
    if (load_buf.capacity() < reply.capacity()) load_buf.swap(reply);
    mtx.unlock();
  }
  return all;
}

}  // namespace tarvo
