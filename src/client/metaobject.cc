// The metaobject classes and their process-wide instances. Every operation is called with
// the global object lock held once; hooks, waits and requests release it as noted.
#include "tarvo/metaobject.h"

#include "client/cache_manager.h"
#include "client/invocation_gate.h"
#include "client/object_monitor.h"
#include "protocol/transaction_body.h"
#include "client/client_messages.h"
#include "support/console.h"
#include "tarvo/class.h"
#include "tarvo/database.h"
#include "tarvo/transaction.h"

namespace tarvo {

namespace {

// None of these small helpers checks that the copy is present, so copy_present(h) has to hold
// before has or monitor_busy reads through h->obj.
object* obj_of(hnd* h) { return static_cast<object*>(h->obj); }

bool has(hnd* h, std::uint32_t flag) { return (h->obj->state & flag) != 0; }

// Monitors are attached on demand by lock_monitor, so a copy without one counts as not busy.
bool monitor_busy(hnd* h) { return h->obj->monitor != nullptr && h->obj->monitor->is_busy(); }

// Null for a handle without storage; refuse passes the result on to abort_transaction.
database* database_of(hnd* h) { return h->storage != nullptr ? h->storage->db : nullptr; }

// Takes the checksum of the contents as they are now, so it is called after the loaded hook or
// after a write has finished, not before.
void store_crc(hnd* h) {
  object* obj = obj_of(h);
  obj->crc = obj->calculate_crc();
  obj->state |= object_header::crc_valid;
}

// The fresh instance took over the old one's links: its neighbours and the heads and tails
// of the lists it is in must point at it now.
void relink(object_header* old, object_header* fresh) {
  // Each neighbour is changed only while it still points at old, so a link that leads elsewhere is
  // left alone.
  if (fresh->prev != nullptr && fresh->prev->next == old) fresh->prev->next = fresh;
  if (fresh->next != nullptr && fresh->next->prev == old) fresh->next->prev = fresh;
  client_transaction_manager* mng = client_transaction_manager::current();
  // The ends of the transaction list are kept in the manager, not in the objects, and need their
  // own update; the cache manager does the same for its lists in replace.
  if (mng->head == old) mng->head = fresh;
  if (mng->tail == old) mng->tail = fresh;
  cache_manager::instance().replace(old, fresh);
}

void report_write_conflict(hnd* h) {
  object* obj = obj_of(h);
  client_report("Write conflict for object %x of class \"%s\"\n", h->opid,
                obj->desc != nullptr ? obj->desc->cls_name.c_str() : "object");
}

}  // namespace

// --- transient_metaobject --------------------------------------------------------------

bool transient_metaobject::make_persistent(hnd*, hnd*) {
  // A transient object is in no storage, cache or transaction. Operations that an ordinary
  // invocation goes through therefore do nothing, while those that need a persistent or cached
  // copy assert.
  TARVO_ASSERT_TEXT(false, "False");
  return false;
}
void transient_metaobject::forget(hnd*) {}
void transient_metaobject::lock_monitor(hnd*, int) {}
void transient_metaobject::unlock_monitor(hnd*) {}
// Answers true at once, without blocking and without releasing the global object lock.
bool transient_metaobject::wait(hnd*, std::int64_t, std::int32_t) { return true; }
void transient_metaobject::notify(hnd*) {}
void transient_metaobject::notify_all(hnd*) {}
void transient_metaobject::begin_read(hnd*, bool) {}
void transient_metaobject::end_read(hnd*) {}
void transient_metaobject::begin_write(hnd*) {}
void transient_metaobject::end_write(hnd*) {}
void transient_metaobject::invalidate(hnd*) { TARVO_ASSERT_TEXT(false, "False"); }
void transient_metaobject::signal_on_modification(hnd*, event*) {
  TARVO_ASSERT_TEXT(false, "False");
}
void transient_metaobject::remove_signal(hnd*, event*) {}
void transient_metaobject::release_to_cache(hnd*) { TARVO_ASSERT_TEXT(false, "False"); }
void transient_metaobject::fix_object(hnd*) { TARVO_ASSERT_TEXT(false, "False"); }
void transient_metaobject::pin_object(hnd*) { TARVO_ASSERT_TEXT(false, "False"); }
void transient_metaobject::unpin_object(hnd*) { TARVO_ASSERT_TEXT(false, "False"); }
void transient_metaobject::begin_transaction() {}
void transient_metaobject::end_transaction() {}
void transient_metaobject::commit_transaction() {}
void transient_metaobject::abort_transaction(database*, bool) {}
void transient_metaobject::commit_object(hnd*) {}
void transient_metaobject::abort_object(hnd*, bool) {}
void transient_metaobject::end_read_only_object(hnd*) {}
std::uint32_t transient_metaobject::transaction_flags(hnd*) { return 0; }
void transient_metaobject::set_cache_limits(std::size_t, std::size_t) {}
void transient_metaobject::set_abort_handler(abort_handler) {}
void transient_metaobject::insert_in_transaction(hnd*, hnd*) {}
void transient_metaobject::remove_from_transaction(hnd*) {}

// --- basic_metaobject ------------------------------------------------------------------

bool basic_metaobject::make_persistent(hnd* h, hnd* parent) {
  // The parent's storage comes first and the object's own is the fallback, also when there is a
  // parent without a storage. With neither, the object stays as it is and the answer is false.
  obj_storage* parent_storage = parent != nullptr ? parent->storage : h->storage;
  if (parent_storage == nullptr) parent_storage = h->storage;
  if (parent_storage == nullptr || !make_object_persistent(h, parent_storage)) return false;
  // A copy already in the transaction list must not be inserted again, which insert_in_transaction
  // asserts. The modified flag is set before the insertion because it selects the monitor mode
  // and, when no parent is in the list, the place at the head.
  if (copy_present(h) && !has(h, object_header::in_trans)) {
    h->obj->state |= object_header::modified;
    insert_in_transaction(h, parent);
  }
  return true;
}

// Takes the object out of the cache manager's books first and drops its monitor after that;
// without a copy there is nothing to undo.
void basic_metaobject::forget(hnd* h) {
  if (!copy_present(h)) return;
  object* obj = obj_of(h);
  cache_manager::instance().forget(obj);
  if (obj->monitor != nullptr) object_monitor::release(obj);
}

void basic_metaobject::lock_monitor(hnd* h, int mode) {
  (void)close_gate(h);
  // Tested only after the gate is closed: converting a lock-free read may itself have attached a
  // monitor, and the lock below must be taken on that one.
  if (h->obj->monitor == nullptr) object_monitor::attach(h);
  h->obj->monitor->lock(mode);
}

void basic_metaobject::unlock_monitor(hnd* h) {
  // lock_monitor attached the monitor, so a missing one means that lock and unlock calls are not
  // paired.
  TARVO_ASSERT_TEXT(h->obj->monitor != nullptr, "obj->monitor != 0");
  h->obj->monitor->unlock();
}

void basic_metaobject::downgrade_monitor(hnd* h) {
  if (h->obj->monitor != nullptr) h->obj->monitor->downgrade();
}

bool basic_metaobject::wait(hnd* h, std::int64_t, std::int32_t) {
  TARVO_ASSERT_TEXT(client_transaction_manager::isolation_level == PER_PROCESS_TRANSACTION,
                    "transaction_manager::isolation_level == PER_PROCESS_TRANSACTION");
  TARVO_ASSERT_TEXT(h->obj->monitor != nullptr, "obj->monitor != 0");
  return false;
}

void basic_metaobject::notify(hnd* h) {
  TARVO_ASSERT_TEXT(client_transaction_manager::isolation_level == PER_PROCESS_TRANSACTION,
                    "transaction_manager::isolation_level == PER_PROCESS_TRANSACTION");
  TARVO_ASSERT_TEXT(h->obj->monitor != nullptr, "obj->monitor != 0");
  TARVO_ASSERT_TEXT(false, "false");
}

void basic_metaobject::notify_all(hnd* h) {
  if (h->obj->monitor == nullptr) object_monitor::attach(h);
  TARVO_ASSERT_TEXT(false, "false");
}

void basic_metaobject::invalidate(hnd* h) {
  // A lock-free reader counts as an invocation from here on.
  (void)close_gate(h);
  // An idle copy goes at once. One in use or in a transaction is only marked, and the mark is
  // acted on later: end_access, commit_object and abort_object throw the copy away, and the
  // pessimistic classes reload it once they hold the server lock.
  if (!has(h, object_header::in_trans) && h->obj->n_invokations == 0 && !monitor_busy(h))
    throw_away(h);
  else
    h->obj->state |= object_header::invalidated;
}

void basic_metaobject::signal_on_modification(hnd* h, event* ev) {
  TARVO_ASSERT(copy_present(h));
  (void)close_gate(h);
  cache_manager& c = cache_manager::instance();
  object* obj = obj_of(h);
  // Only the first event moves the copy out of the cache list; for a further one the flag is
  // already set and the event is just added.
  if (!has(h, object_header::signalling)) {
    // Out of the cache list (its bytes stay counted until it is fixed or goes).
    bool in_cache = (obj->state & (object_header::fixed | object_header::persistent)) ==
                    object_header::persistent;
    // The flag has to be set between forget and release, since release looks at it to keep the
    // copy off the list. A fixed copy is on no cache list and needs the flag alone.
    if (in_cache) {
      c.forget(obj);
      obj->state &= ~object_header::fixed;
      obj->state |= object_header::signalling;
      c.release(obj);  // counts the bytes again, keeps it out of the list
    }
    obj->state |= object_header::signalling;
  }
  c.add_signal(h, ev);
}

void basic_metaobject::remove_signal(hnd* h, event* ev) {
  if (!copy_present(h) || !has(h, object_header::signalling)) return;
  (void)close_gate(h);
  cache_manager& c = cache_manager::instance();
  // When remove_signal answers false the copy keeps its signalling flag and its place outside the
  // lists.
  if (!c.remove_signal(h, ev)) return;
  object* obj = obj_of(h);
  bool in_cache = (obj->state & (object_header::fixed | object_header::persistent)) ==
                  object_header::persistent;
  // The reverse of signal_on_modification: here signalling is cleared before release, so the copy
  // goes back into the cache list.
  if (in_cache) {
    c.forget(obj);  // takes the counted bytes back
    obj->state &= ~(object_header::signalling | object_header::fixed);
    c.release(obj);
  } else {
    obj->state &= ~object_header::signalling;
  }
}

void basic_metaobject::release_to_cache(hnd* h) { cache_manager::instance().release(obj_of(h)); }
void basic_metaobject::fix_object(hnd* h) { cache_manager::instance().fix(obj_of(h)); }
void basic_metaobject::pin_object(hnd* h) { cache_manager::instance().pin(obj_of(h)); }
void basic_metaobject::unpin_object(hnd* h) { cache_manager::instance().unpin(obj_of(h)); }

void basic_metaobject::commit_transaction() { commit(client_transaction_manager::current()); }

void basic_metaobject::abort_transaction(database* db, bool by_application) {
  abort(db, client_transaction_manager::current(), by_application);
}

void basic_metaobject::set_cache_limits(std::size_t limit0, std::size_t limit1) {
  cache_manager::instance().set_limits(limit0, limit1);
}

void basic_metaobject::set_abort_handler(abort_handler handler) {
  tarvo::set_abort_handler(handler);
}

void basic_metaobject::insert_in_transaction(hnd* h, hnd* parent) {
  object_header* obj = h->obj;
  // An object is in the list at most once, because prev and next can hold only one position.
  TARVO_ASSERT_TEXT((obj->state & object_header::in_trans) == 0,
                    "(obj->state & object_header::in_trans) == 0");
  client_transaction_manager* mng = client_transaction_manager::current();
  if (client_transaction_manager::isolation_level != PER_PROCESS_TRANSACTION) {
    // Taken first: a DeadlockException leaves the object as it was.
    lock_monitor(h, (obj->state & object_header::modified) != 0 ? mon_exclusive : mon_shared);
  }
  // prev and next are about to be overwritten with the transaction list's links, so a pinned copy
  // is unpinned first; commit_object and abort_object pin it again.
  if ((obj->state & object_header::pinned) != 0) unpin_object(h);
  // The list counts as one reference to the handle until remove_from_transaction takes it back.
  h->access += 1;
  object_header* after = nullptr;
  if (parent != nullptr && copy_present(parent) &&
      (parent->obj->state & object_header::in_trans) != 0)
    after = parent->obj;
  // An object reached through a parent in the list goes right behind it: with the list A, B and
  // parent A, a new X gives A, X, B.
  if (after != nullptr) {
    obj->prev = after;
    obj->next = after->next;
    if (after->next != nullptr)
      after->next->prev = obj;
    else
      mng->tail = obj;
    after->next = obj;
  } else if ((obj->state & object_header::modified) != 0) {
    // Changed objects enter at the head and objects only read at the tail. Reading R and then
    // writing M gives M, R. begin_write relies on this when it removes an object and inserts it
    // again.
    obj->prev = nullptr;
    obj->next = mng->head;
    if (mng->head != nullptr)
      mng->head->prev = obj;
    else
      mng->tail = obj;
    mng->head = obj;
  } else {
    obj->next = nullptr;
    obj->prev = mng->tail;
    if (mng->tail != nullptr)
      mng->tail->next = obj;
    else
      mng->head = obj;
    mng->tail = obj;
  }
  obj->state |= object_header::in_trans;
}

// Undoes insert_in_transaction step by step: links, flag, reference and monitor hold. REQUIRES:
// the object is in the list, since a null prev or next is taken to mean that it is the head or
// tail.
void basic_metaobject::remove_from_transaction(hnd* h) {
  object_header* obj = h->obj;
  client_transaction_manager* mng = client_transaction_manager::current();
  if (obj->prev != nullptr)
    obj->prev->next = obj->next;
  else
    mng->head = obj->next;
  if (obj->next != nullptr)
    obj->next->prev = obj->prev;
  else
    mng->tail = obj->prev;
  obj->next = obj->prev = nullptr;
  obj->state &= ~object_header::in_trans;
  // The count may reach zero here without the object going away; abort_object looks at it
  // afterwards to decide that.
  h->access -= 1;
  if (client_transaction_manager::isolation_level != PER_PROCESS_TRANSACTION) {
    // This ends the hold that insert_in_transaction took for the transaction, not that of an
    // invocation still running.
    TARVO_ASSERT_TEXT(obj->monitor != nullptr, "obj->monitor != 0");
    obj->monitor->unlock();
  }
}

void basic_metaobject::commit(client_transaction_manager* mng) { commit_manager(mng); }

void basic_metaobject::abort(database* db, client_transaction_manager* mng, bool by_application) {
  abort_manager(db, mng, by_application);
}

// Fetches the object's current state into a copy that stays in use. The copy must be fixed, so
// that it cannot be on a cache list while load may replace the instance.
void basic_metaobject::reload(hnd* h) {
  TARVO_ASSERT_TEXT(has(h, object_header::fixed), "obj->state & object_header::fixed");
  h->obj->state |= object_header::reloading;
  // Cleared before the request and not after it, so that an invalidation arriving while load waits
  // is not wiped out here.
  h->obj->state &= ~object_header::invalidated;
  object_header* old = h->obj;
  bool ok = h->storage != nullptr && h->storage->load(h, 0);
  // The lock may have been released during the request: the copy can be gone, or h->obj can be
  // another instance that the lists do not know yet.
  if (!copy_present(h)) return;
  if (h->obj != old) relink(old, h->obj);
  h->obj->state &= ~object_header::reloading;
  if (!ok) return;
  {
    // The pointer is read while the lock is still held; h->obj must not be read once the guard has
    // released it.
    object_header* fresh = h->obj;
    object_unlock_guard unlocked;
    fresh->loaded();
  }
  // The hook ran without the lock, so the copy's presence is checked again. The checksum comes
  // after the hook to cover what the hook changed.
  if (copy_present(h)) store_crc(h);
}

// Gets rid of the copy, telling the threads that registered an event on it. REQUIRES: not in a
// transaction, whose list would otherwise keep pointing at it. The callers here do not touch the
// copy afterwards.
void basic_metaobject::throw_away(hnd* h) {
  object* obj = obj_of(h);
  TARVO_ASSERT_TEXT((obj->state & object_header::in_trans) == 0,
                    "!(obj->state & object_header::in_trans)");
  cache_manager& c = cache_manager::instance();
  if ((obj->state & object_header::signalling) != 0) {
    event* ev = c.take_signal(h);
    TARVO_ASSERT_TEXT(ev != nullptr, "np != NULL");
    // Everyone who asked hears of the change, not only the latest registration.
    for (; ev != nullptr; ev = c.take_signal(h)) ev->signal();
    c.forget(obj);  // its bytes were counted outside the lists
    // The flags now describe a fixed copy, which is on no cache list, and that is the state in
    // which remove finds it.
    obj->state &= ~object_header::signalling;
    obj->state |= object_header::fixed;
  }
  obj->remove();
}

// --- optimistic_metaobject -------------------------------------------------------------

void optimistic_metaobject::begin_access(hnd* h, int lock_mode, bool keep_exclusive) {
  (void)close_gate(h);
  client_transaction_manager* mng = client_transaction_manager::current();
  // Counted before the wait, so the thread is already inside its transaction while it waits; the
  // handler below takes the count back if entry fails.
  mng->n_nested_transactions += 1;
  try {
    // No invocation starts while another thread commits the same transaction. The committing
    // thread itself passes, or an invocation made during its own commit would wait for itself. The
    // loop tests again after each wake-up because another commit may have begun.
    while (mng->committing && mng->committer != current_thread_id()) {
      mng->waiting = true;
      {
        object_unlock_guard unlocked;
        mng->commit_done.wait();
      }
      // The wait released the global lock, so the copy seen before it may have been dropped and
      // has to be fetched again before its monitor can be locked.
      if (!copy_present(h)) {
        TARVO_ASSERT_TEXT(h->storage != nullptr, "hnd->storage != 0");
        (void)h->storage->load(h, 0);
        // The commit dropped the copy and the reload failed (the server went away).
        if (!copy_present(h))
          throw LoadException(client_format("Object %x of storage %u cannot be loaded", h->opid,
                                            unsigned(h->storage->sid)));
      }
    }
    lock_monitor(h, lock_mode);
  } catch (...) {
    // Taken back by hand and not through end_nesting, which could commit or abort the transaction
    // because of an invocation that never began.
    mng->n_nested_transactions -= 1;
    throw;
  }
  h->obj->n_invokations += 1;
  // Persistent but not fixed means that the copy is in the cache's care; fixing it keeps it from
  // being evicted during the invocation.
  if ((h->obj->state & (object_header::persistent | object_header::fixed)) ==
      object_header::persistent)
    fix_object(h);
  // The first invocation of a loaded copy runs its loaded hook. The initialized flag is set before
  // the hook, so an invocation that the hook makes on the same object does not run it a second
  // time.
  if ((h->obj->state & (object_header::persistent | object_header::initialized)) ==
      object_header::persistent) {
    h->obj->state |= object_header::initialized;
    {
      object_header* obj = h->obj;
      object_unlock_guard unlocked;
      obj->loaded();
    }
    store_crc(h);
  }
  // The downgrade waits until the hook and the checksum are done. The pessimistic classes pass
  // true and downgrade themselves after the server lock and a possible reload.
  if (!keep_exclusive) downgrade_monitor(h);
}

void optimistic_metaobject::abandon_access(hnd* h) {
  // The transaction cannot be finished as the application meant it: abort it at its end.
  client_transaction_manager::current()->abort_on_end = true;
  // Gives back what begin_access took: monitor hold, invocation and nesting level. At the
  // outermost level the abort therefore happens right here.
  end_read(h);
}

// Leaves one nesting level; the outermost one ends the transaction. With begin_transaction and one
// read inside it the count goes 1, 2, 1, 0, and only the step to 0 commits or aborts.
void optimistic_metaobject::end_nesting() {
  client_transaction_manager* mng = client_transaction_manager::current();
  TARVO_ASSERT_TEXT(mng->n_nested_transactions > 0, "mng->n_nested_transactions > 0");
  if (--mng->n_nested_transactions != 0) return;
  if (mng->abort_on_end) {
    // Reset before the abort, so the next transaction does not inherit the request.
    mng->abort_on_end = false;
    abort(nullptr, mng, true);
  } else {
    commit_transaction();
  }
}

void optimistic_metaobject::begin_read(hnd* h, bool for_update) {
  begin_access(h, for_update ? mon_exclusive : mode, false);
}

// The invocation ends before the nesting does, so when this was the last level the commit finds
// the object no longer in use and can release it to the cache.
void optimistic_metaobject::end_read(hnd* h) {
  end_access(h);
  end_nesting();
}

void optimistic_metaobject::end_access(hnd* h) {
  unlock_monitor(h);
  object_header* obj = h->obj;
  // Only the last invocation to leave decides about the copy. One in a transaction stays fixed
  // until commit_object or abort_object; a pinned one keeps its place.
  if (--obj->n_invokations == 0) {
    std::uint32_t s = obj->state;
    if ((s & object_header::fixed) != 0 &&
        (s & (object_header::pinned | object_header::in_trans)) == 0 &&
        (s & object_header::persistent) != 0)
      release_to_cache(h);
    // Carries out an invalidation that arrived during the invocation. The state is read afresh
    // because release_to_cache may have changed it since s was taken.
    if ((obj->state & (object_header::invalidated | object_header::in_trans)) ==
            object_header::invalidated &&
        !monitor_busy(h))
      throw_away(h);
  }
}

void optimistic_metaobject::begin_write(hnd* h) {
  begin_access(h, mon_exclusive, false);
  try {
    // Only the first write in a transaction does this. An object already listed because it was
    // read is taken out and inserted again, which moves it to the head among the changed ones and,
    // where transactions hold monitors, takes an exclusive hold instead of a shared one.
    if ((h->obj->state & (object_header::persistent | object_header::modified)) ==
        object_header::persistent) {
      h->obj->state |= object_header::modified;
      if (has(h, object_header::in_trans)) remove_from_transaction(h);
      insert_in_transaction(h, nullptr);
    }
  } catch (...) {
    abandon_access(h);
    throw;
  }
}

void optimistic_metaobject::end_write(hnd* h) {
  // Done while the monitor is still held and before end_read, which may commit the object.
  store_crc(h);
  end_read(h);
}

void optimistic_metaobject::begin_transaction() {
  client_transaction_manager::current()->n_nested_transactions += 1;
}

void optimistic_metaobject::end_transaction() { end_nesting(); }

void optimistic_metaobject::commit_object(hnd* h) {
  remove_from_transaction(h);
  object_header* obj = h->obj;
  obj->state &= ~object_header::modified;
  // Marked fixed in either case, so the steps below start from one state whether they leave the
  // copy alone, pin it or release it.
  obj->state |= object_header::persistent | object_header::fixed | object_header::initialized |
                object_header::cached;
  // A copy another thread is still inside stays fixed; its end_read releases it.
  if (obj->n_invokations != 0) return;
  if ((obj->state & object_header::pinned) != 0)
    pin_object(h);
  else
    release_to_cache(h);
  // An invalidation that came during the transaction could only be noted; now that the object has
  // left the list, the copy can go.
  if ((obj->state & object_header::invalidated) != 0 && !monitor_busy(h)) throw_away(h);
}

void optimistic_metaobject::abort_object(hnd* h, bool) {
  remove_from_transaction(h);
  object_header* obj = h->obj;
  // The object was given an identifier but never became persistent, so the identifier is returned
  // to the server and the object goes on as a transient one.
  if ((obj->state & object_header::persistent) == 0) {
    obj->state &= ~object_header::modified;
    if (h->opid != 0) {
      if (h->storage != nullptr) h->storage->deallocate(h->opid);
      remove_opid(h);
    }
  } else {
    if (obj->n_invokations == 0) {
      if ((obj->state & object_header::pinned) != 0)
        pin_object(h);
      else
        release_to_cache(h);
    }
    if ((obj->state & object_header::modified) != 0) {
      // The copy holds changes that never reached the server.
      obj->state |= object_header::invalidated;
      obj->state &= ~object_header::modified;
    }
  }
  // Besides stale copies, this drops a non-persistent object to which no reference is left now
  // that the list has given up its own. A copy still in use is left to end_access.
  if (obj->n_invokations == 0 && !monitor_busy(h)) {
    if ((obj->state & object_header::invalidated) != 0 ||
        (h->access == 0 && (obj->state & object_header::persistent) == 0))
      throw_away(h);
  }
}

void optimistic_metaobject::end_read_only_object(hnd* h) { commit_object(h); }

std::uint32_t optimistic_metaobject::transaction_flags(hnd*) { return trf_lock; }

void optimistic_repeatable_read_metaobject::begin_read(hnd* h, bool for_update) {
  optimistic_metaobject::begin_read(h, for_update);
  try {
    // The object read joins the transaction, so the copy stays fixed and is not thrown away until
    // the transaction ends. Objects already listed or not persistent are skipped.
    if ((h->obj->state & (object_header::persistent | object_header::in_trans)) ==
        object_header::persistent)
      insert_in_transaction(h, nullptr);
  } catch (...) {
    abandon_access(h);
    throw;
  }
}

std::uint32_t hierarchical_access_metaobject::transaction_flags(hnd*) { return 0; }

// --- pessimistic family ----------------------------------------------------------------

bool pessimistic_metaobject::handle_lock_refusal(hnd* h, int lock_type) {
  object_header* obj = h->obj;
  // The hook is application code and runs without the global lock; obj was read before the release
  // for that reason.
  object_unlock_guard unlocked;
  return obj->lock_refused(lock_type);
}

// Asks until the server grants the lock or the refusal hook answers false; true from the hook
// means another attempt. A handle without storage is treated as refused.
bool pessimistic_metaobject::request_lock(hnd* h, int lock_type) {
  for (;;) {
    if (h->storage != nullptr &&
        h->storage->lock(h->opid, static_cast<std::uint8_t>(lock_type), attributes))
      return true;
    if (!handle_lock_refusal(h, lock_type)) return false;
  }
}

// Reports the conflict and answers false, which makes the caller abort; the lazy class asks the
// object's write_conflict hook instead, and true from it keeps the change.
bool pessimistic_metaobject::handle_write_conflict(hnd* h) {
  report_write_conflict(h);
  return false;
}

bool lazy_pessimistic_metaobject::handle_write_conflict(hnd* h) {
  object_header* obj = h->obj;
  object_unlock_guard unlocked;
  return obj->write_conflict();
}

void pessimistic_metaobject::refuse(hnd* h) {
  // The whole transaction is aborted, not just this object, with false for by_application since
  // the lock or conflict caused it.
  abort_transaction(database_of(h), false);
  // The invocation goes on with a copy that belongs to no transaction now: whatever it
  // changes is dropped when the invocation ends instead of reaching a later commit.
  if (copy_present(h)) h->obj->state |= object_header::invalidated;
}

// Returns true only when it has also downgraded the monitor and inserted the copy in the
// transaction. On false, after a refusal or for a copy already listed, the downgrade is left to
// the caller. REQUIRES: the monitor is still held as begin_access took it.
bool pessimistic_metaobject::lock_for_read(hnd* h, int lock_type, std::uint32_t lock_flag) {
  if (!request_lock(h, lock_type)) {
    refuse(h);
    return false;
  }
  h->obj->state |= lock_flag;
  if (has(h, object_header::invalidated)) {
    // Nobody can change the object while the lock is held, so the reload is current.
    reload(h);
    TARVO_ASSERT_TEXT(!has(h, object_header::invalidated),
                      "!(obj->state&object_header::invalidated)");
  }
  if (has(h, object_header::in_trans)) return false;
  // The invocation's own hold is lowered first; insert_in_transaction may then add the
  // transaction's separate hold.
  downgrade_monitor(h);
  insert_in_transaction(h, nullptr);
  return true;
}

void pessimistic_metaobject::unlock_server(hnd* h) {
  // Without a lock flag no request is sent, so calling this twice costs nothing. One request
  // covers both kinds of lock, and both flags are cleared together.
  if ((h->obj->state & (object_header::exclusive_locked | object_header::shared_locked)) != 0) {
    if (h->storage != nullptr) h->storage->unlock(h->opid, 0);
    h->obj->state &= ~(object_header::exclusive_locked | object_header::shared_locked);
  }
}

void pessimistic_metaobject::begin_read(hnd* h, bool for_update) {
  begin_access(h, for_update ? mon_exclusive : mode, true);
  try {
    // A plain read takes no server lock, only the monitor. Reading for update locks at once unless
    // the exclusive lock is already held.
    if (for_update &&
        (h->obj->state & (object_header::persistent | object_header::exclusive_locked)) ==
            object_header::persistent) {
      if (lock_for_read(h, lck_exclusive, object_header::exclusive_locked)) return;
    }
    downgrade_monitor(h);
  } catch (...) {
    abandon_access(h);
    throw;
  }
}

void pessimistic_metaobject::begin_write(hnd* h) {
  bool was_modified = false;
  // begin_access runs inside the optimistic begin_write; the flag is read before it changes.
  {
    // Without a copy there can be no earlier change, so the flag stays false and begin_access
    // loads the object.
    if (copy_present(h)) was_modified = has(h, object_header::modified);
  }
  // Marks the object modified and puts it in the transaction before the server lock is granted,
  // which is why a refusal below has to restore the flag.
  optimistic_metaobject::begin_write(h);
  try {
    if ((h->obj->state & (object_header::persistent | object_header::exclusive_locked)) !=
        object_header::persistent)
      return;
    // Puts the flag back to its value before this call. After a refusal nothing has been written
    // yet, so the abort must not take an unchanged copy for a changed one.
    auto restore = [&] {
      if (was_modified)
        h->obj->state |= object_header::modified;
      else
        h->obj->state &= ~object_header::modified;
    };
    if (!request_lock(h, lck_exclusive)) {
      restore();
      refuse(h);
      return;
    }
    h->obj->state |= object_header::exclusive_locked;
    if (!has(h, object_header::invalidated)) return;
    // A count of 1 means that this invocation is alone in the copy, which can then be reloaded.
    // With 2 or more, a reload would replace the contents under an invocation in progress, so the
    // conflict handler decides.
    if (h->obj->n_invokations == 1) {
      reload(h);
      TARVO_ASSERT_TEXT(!has(h, object_header::invalidated),
                        "!(get_header(hnd)->state & object_header::invalidated)");
    } else if (!handle_write_conflict(h)) {
      restore();
      refuse(h);
    } else {
      h->obj->state &= ~object_header::invalidated;
    }
  } catch (...) {
    abandon_access(h);
    throw;
  }
}

void pessimistic_metaobject::commit_object(hnd* h) {
  // Only the local flags are dropped here; an object that needs an unlock request gets it from
  // end_read_only_object beforehand.
  h->obj->state &= ~(object_header::exclusive_locked | object_header::shared_locked);
  optimistic_metaobject::commit_object(h);
}

void pessimistic_metaobject::abort_object(hnd* h, bool by_application) {
  // Must come first: the base class may throw the copy away, and with it the flags that say a lock
  // is held.
  unlock_server(h);
  optimistic_metaobject::abort_object(h, by_application);
}

void pessimistic_metaobject::end_read_only_object(hnd* h) {
  // commit_object clears the flags that unlock_server tests, so the order cannot be swapped.
  unlock_server(h);
  commit_object(h);
}

std::uint32_t pessimistic_metaobject::transaction_flags(hnd*) { return trf_unlock; }

// Skips the pessimistic version on purpose of timing: the server lock is asked for in end_write,
// after the change has been made.
void lazy_pessimistic_metaobject::begin_write(hnd* h) { optimistic_metaobject::begin_write(h); }

void lazy_pessimistic_metaobject::end_write(hnd* h) {
  // The lock is settled before the base end_write, whose end_nesting may already commit the
  // object.
  if ((h->obj->state &
       (object_header::modified | object_header::persistent | object_header::exclusive_locked)) ==
      (object_header::modified | object_header::persistent)) {
    if (!request_lock(h, lck_exclusive)) {
      refuse(h);
    } else {
      h->obj->state |= object_header::exclusive_locked;
      // Somebody else changed the object before the lock was granted. A reload would lose the
      // change just made, so the conflict handler chooses between keeping it and aborting.
      if (has(h, object_header::invalidated)) {
        if (!handle_write_conflict(h))
          refuse(h);
        else
          h->obj->state &= ~object_header::invalidated;
      }
    }
  }
  // Runs after a refusal too, since monitor, invocation and nesting level must be given back in
  // every case.
  optimistic_metaobject::end_write(h);
}

void pessimistic_repeatable_read_metaobject::begin_read(hnd* h, bool for_update) {
  begin_access(h, for_update ? mon_exclusive : mode, true);
  try {
    int wanted = for_update ? lck_exclusive : read_lock;
    std::uint32_t s = h->obj->state;
    // Asks only for a lock stronger than the one held. With shared_locked set, a read wanting
    // lck_shared sends nothing, while one for update still requests lck_exclusive; with
    // exclusive_locked set neither does.
    if ((s & object_header::persistent) != 0 && (s & object_header::exclusive_locked) == 0 &&
        !(wanted == lck_shared && (s & object_header::shared_locked) != 0)) {
      std::uint32_t flag =
          wanted == lck_shared ? object_header::shared_locked : object_header::exclusive_locked;
      if (lock_for_read(h, wanted, flag)) return;
    }
    downgrade_monitor(h);
  } catch (...) {
    abandon_access(h);
    throw;
  }
}

// --- predefined instances --------------------------------------------------------------

namespace mop {
// The last argument is the monitor mode for plain reads; updates take mon_exclusive whatever it
// is.
optimistic_metaobject optimistic(mon_exclusive);
optimistic_metaobject optimistic_shared(mon_shared_after_prepare);
// The repeatable-read classes are not among those whose gate may open, because their reads also
// enter the transaction and so must run under the lock.
optimistic_repeatable_read_metaobject optimistic_rr(mon_exclusive);
optimistic_repeatable_read_metaobject optimistic_rr_shared(mon_shared_after_prepare);
// The first argument of the pessimistic instances is the attribute word that request_lock sends
// with each lock request.
pessimistic_metaobject pessimistic(0, mon_exclusive);
pessimistic_metaobject pessimistic_shared(0, mon_shared_after_prepare);
pessimistic_metaobject pessimistic_no_wait(lck_attr_no_wait, mon_exclusive);
lazy_pessimistic_metaobject lazy_pessimistic(0, mon_exclusive);
lazy_pessimistic_metaobject lazy_pessimistic_no_wait(lck_attr_no_wait, mon_exclusive);
pessimistic_repeatable_read_metaobject pessimistic_rr_shared_lock(0, lck_shared, mon_exclusive);
pessimistic_repeatable_read_metaobject pessimistic_rr_shared_lock_shared(0, lck_shared,
                                                                         mon_shared_after_prepare);
// Here even plain reads request the exclusive server lock, so a later write in the same
// transaction needs no further request.
pessimistic_repeatable_read_metaobject pessimistic_rr(0, lck_exclusive, mon_exclusive);
pessimistic_repeatable_read_metaobject pessimistic_rr_shared_lock_no_wait(lck_attr_no_wait,
                                                                          lck_shared,
                                                                          mon_exclusive);
pessimistic_repeatable_read_metaobject pessimistic_rr_no_wait(lck_attr_no_wait, lck_exclusive,
                                                              mon_exclusive);
hierarchical_access_metaobject hierarchical;
transient_metaobject transient;
}  // namespace mop

}  // namespace tarvo
