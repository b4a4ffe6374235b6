// Client transactions: the current manager under the isolation level, nesting, commit to
// one storage or to several, abort with the abort handler. Manager fields are guarded by
// the global object lock; commits of all threads are serialised by the commit mutex, which
// is always taken before the global lock.
#include <algorithm>
#include <vector>

#include "client/cache_manager.h"
#include "client/object_monitor.h"
#include "protocol/byte_order.h"
#include "protocol/transaction_body.h"
#include "client/client_messages.h"
#include "support/console.h"
#include "tarvo/class.h"
#include "tarvo/transaction.h"

namespace tarvo {

namespace {

constexpr std::size_t MAX_TRANS_SERVERS = 255;
constexpr std::size_t buffer_keep = 0x100000;  // buffers shrink back to 1 MiB after use

mutex& commit_mutex() {
  static mutex* m = new mutex;
  return *m;
}

// Set through set_abort_handler while the process-wide manager is current; new managers
// start with it.
abort_handler& process_handler() {
  static abort_handler h = nullptr;
  return h;
}

object* obj_of(object_header* o) { return static_cast<object*>(o); }

database* database_of(const object_header* o) {
  return o->hnd != nullptr && o->hnd->storage != nullptr ? o->hnd->storage->db : nullptr;
}

void shrink(std::vector<std::uint8_t>& buf) {
  if (buf.capacity() > buffer_keep) {
    buf.clear();
    buf.shrink_to_fit();
    buf.reserve(buffer_keep);
  }
  buf.clear();
}

// Tells the server about the objects created from the bulk reservation before it sees a
// transaction that refers to them, and reserves as many again.
bool report_bulk(obj_storage* os) {
  if (os->bulk_used == 0 || os->storage == nullptr) return true;
  std::size_t n = os->bulk_used;
  bool any_cluster = std::any_of(os->bulk_cluster.begin(), os->bulk_cluster.begin() + n,
                                 [](opid_t c) { return c != 0; });
  std::vector<opid_t> fresh(n);
  if (!os->storage->bulk_allocate(os->bulk_sizes.data(), os->bulk_cpids.data(), n, fresh.data(), n,
                                  any_cluster ? os->bulk_cluster.data() : nullptr))
    return false;
  for (std::size_t i = 0; i < n; ++i) {
    os->bulk_opids[i] = fresh[i];
    os->bulk_sizes[i] = 0;
    os->bulk_cpids[i] = 0;
    os->bulk_cluster[i] = 0;
  }
  os->bulk_used = 0;
  return true;
}

// Appends h's commit record to its storage's transaction buffer. False when the class or a
// referenced object could not be registered with the server.
bool append_object(obj_storage* os, hnd* h, std::uint32_t flags) {
  object* obj = obj_of(h->obj);
  if (obj->cpid == 0) {
    cpid_t cpid = os->get_cpid(obj->desc);
    if (cpid == 0) return false;
    obj = obj_of(h->obj);
    obj->cpid = cpid;
  }
  if (obj->cpid == 1) flags &= ~trf_modified;
  std::vector<std::uint8_t>& buf = os->trans_buf;
  std::size_t off = buf.size();
  bool ok = true;
  object_record_header record{flags, h->opid, obj->cpid, 0};
  if ((flags & trf_modified) != 0) {
    // The data is packed in place behind the record header, not copied.
    record.size = obj->desc->packed_size(obj);
    buf.resize(off + object_record_header::wire_size + record.size);
    obj->desc->pack(buf.data() + off, h, [&ok](hnd* referenced, hnd* parent) {
      metaobject* m = copy_present(referenced) ? obj_of(referenced->obj)->mop : nullptr;
      if (m == nullptr || !m->make_persistent(referenced, parent)) ok = false;
    });
  } else {
    buf.resize(off + object_record_header::wire_size);
  }
  record.pack(buf.data() + off);
  return ok;
}

void call_abort_handler(client_transaction_manager* mng) {
  abort_handler handler = mng->handler;
  if (handler == nullptr) return;
  object_unlock_guard unlocked;
  handler();
}

// How a commit ended for the client. Unknown: the server that decides (the coordinator, or
// the only storage) went away before it answered, so the servers may have committed it.
enum class commit_outcome { committed, refused, unknown };

// Sends the collected records of one database. `refusal` tells a storage's fault (or stays
// null); `silent` names the server that did not answer when the outcome is unknown.
commit_outcome send_commit(const std::vector<obj_storage*>& parts, const char*& refusal, sid_t& silent) {
  std::vector<sid_t> sids;
  for (obj_storage* os : parts) sids.push_back(os->sid);
  std::sort(sids.begin(), sids.end());
  obj_storage* coordinator = parts[0];
  for (obj_storage* os : parts)
    if (os->sid < coordinator->sid) coordinator = os;
  int n = static_cast<int>(parts.size());
  object_unlock_guard unlocked;
  for (obj_storage* os : parts) {
    scoped_lock l(os->mtx);
    if (!os->opened || os->storage == nullptr || !report_bulk(os)) return commit_outcome::refused;
  }
  std::uint32_t tid = 0;
  int status = 0;
  {
    scoped_lock l(coordinator->mtx);
    status = coordinator->storage->commit_coordinator(n, sids.data(), coordinator->trans_buf, tid);
    if (status == 0) refusal = coordinator->storage->last_refusal();
  }
  if (status < 0 && n == 1) {
    silent = coordinator->sid;
    return commit_outcome::unknown;
  }
  // Without the coordinator's identifier no other part was sent: nothing can commit.
  if (status <= 0) return commit_outcome::refused;
  if (n == 1) return commit_outcome::committed;
  for (obj_storage* os : parts) {
    if (os == coordinator) continue;
    scoped_lock l(os->mtx);
    os->storage->send_subtransaction(coordinator->sid, n, sids.data(), os->trans_buf, tid);
  }
  // The coordinator's answer is the outcome: it commits only once every participant has
  // logged its part, and each of them then commits too, after a restart as well. A
  // participant whose connection broke meanwhile changes nothing.
  int decided = -1;
  for (obj_storage* os : parts) {
    scoped_lock l(os->mtx);
    const int answer = os->storage->wait_global_outcome();
    if (os == coordinator) decided = answer;
  }
  if (decided < 0) {
    silent = coordinator->sid;
    return commit_outcome::unknown;
  }
  return decided == 1 ? commit_outcome::committed : commit_outcome::refused;
}

}  // namespace

isolation_level_t client_transaction_manager::isolation_level = PER_PROCESS_TRANSACTION;

void default_abort_handler() { client_report("Transaction is aborted by server\n"); }

client_transaction_manager::client_transaction_manager() {
  handler = process_handler() != nullptr ? process_handler() : &default_abort_handler;
}

client_transaction_manager::~client_transaction_manager() = default;

client_transaction_manager& client_transaction_manager::process_wide() {
  static client_transaction_manager* m = new client_transaction_manager;
  return *m;
}

client_transaction_manager* client_transaction_manager::of_thread() {
  return dynamic_cast<client_transaction_manager*>(transaction_manager::current_thread());
}

client_transaction_manager* client_transaction_manager::current() {
  if (isolation_level == PER_PROCESS_TRANSACTION) return &process_wide();
  client_transaction_manager* mng = of_thread();
  if (mng == nullptr && isolation_level == PER_THREAD_OR_PROCESS_TRANSACTION)
    return &process_wide();
  TARVO_ASSERT_TEXT(mng != nullptr, "mng != NULL");
  return mng;
}

void client_transaction_manager::attach_thread() {
  transaction_manager* had = transaction_manager::current_thread();
  if (dynamic_cast<client_transaction_manager*>(had) != nullptr) return;
  auto* mng = new client_transaction_manager;
  if (had != nullptr) {
    mng->bytes_received = had->bytes_received;
    mng->bytes_sent = had->bytes_sent;
  }
  transaction_manager::set_current_thread(mng);
  delete had;
}

void client_transaction_manager::detach_thread() {
  transaction_manager* had = transaction_manager::current_thread();
  transaction_manager::set_current_thread(nullptr);
  delete had;
}

transaction_manager* make_transaction_manager() { return new client_transaction_manager; }

void commit_manager(client_transaction_manager* mng) {
  if (mng->head == nullptr) {
    // Nothing was read or changed: no request, no need to queue behind other commits.
    mng->transaction_committed();
    return;
  }
  mng->committing = true;
  mng->committer = current_thread_id();
  mng->commit_done.reset();
  {
    object_unlock_guard unlocked;
    commit_mutex().lock();
  }
  while (mng->head != nullptr) {
    object_header* first = mng->head;
    if ((first->state & object_header::modified) == 0) {
      // Nothing modified is left: every remaining object was only read.
      while (mng->head != nullptr) {
        object_header* o = mng->head;
        TARVO_ASSERT_TEXT((o->state & object_header::modified) == 0,
                          "!(obj->state & object_header::modified)");
        obj_of(o)->mop->end_read_only_object(o->hnd);
      }
      break;
    }
    database* db = database_of(first);
    std::vector<obj_storage*> parts;
    bool restart = false;
    bool failed = false;
    for (object_header* o = mng->head; o != nullptr; o = o->next) {
      if (database_of(o) != db) continue;
      hnd* h = o->hnd;
      if ((o->state & object_header::invalidated) != 0) {
        restart = true;
        break;
      }
      obj_storage* os = h->storage;
      if (os == nullptr) {
        failed = true;
        break;
      }
      if (std::find(parts.begin(), parts.end(), os) == parts.end()) {
        os->trans_buf.clear();
        if (os->storage == nullptr) {
          failed = true;
          break;
        }
        os->storage->begin_transaction_buffer(os->trans_buf);
        parts.push_back(os);
      }
      object* obj = obj_of(o);
      std::uint32_t flags = obj->mop->transaction_flags(h);
      if ((o->state & object_header::modified) != 0) flags |= trf_modified;
      if ((o->state & object_header::crc_valid) != 0)
        TARVO_ASSERT_TEXT(obj->crc == obj->calculate_crc(),
                          "obj->crc == calculate_crc(obj+1, hnd->obj->size - "
                          "sizeof(object_header))");
      if (!append_object(os, h, flags)) {
        failed = true;
        break;
      }
      // Objects made persistent while packing were linked right after o.
    }
    if (!restart && !failed) {
      TARVO_ASSERT_TEXT(parts.size() < MAX_TRANS_SERVERS, "n_trans_servers < MAX_TRANS_SERVERS");
      mng->last_refusal = nullptr;
      sid_t silent = 0;
      const commit_outcome outcome = send_commit(parts, mng->last_refusal, silent);
      failed = outcome != commit_outcome::committed;
      if (outcome == commit_outcome::unknown) {
        mng->outcome_unknown = true;
        mng->abort_sid = silent;
      }
    }
    for (obj_storage* os : parts) shrink(os->trans_buf);
    if (restart || failed) {
      abort_manager(db, mng, false);
      mng->outcome_unknown = false;
      continue;
    }
    for (object_header* o = mng->head; o != nullptr;) {
      object_header* next = o->next;
      if (database_of(o) == db) obj_of(o)->mop->commit_object(o->hnd);
      o = next;
    }
    mng->n_committed += 1;
    mng->last_commit_ok = true;
  }
  mng->committing = false;
  mng->committer = 0;
  if (mng->waiting) {
    mng->commit_done.signal();
    mng->waiting = false;
  }
  commit_mutex().unlock();
  mng->transaction_committed();
}

void abort_manager(database* db, client_transaction_manager* mng, bool by_application) {
  for (object_header* o = mng->head; o != nullptr;) {
    object_header* next = o->next;
    if (db == nullptr || database_of(o) == db) obj_of(o)->mop->abort_object(o->hnd, by_application);
    o = next;
  }
  if (!by_application) {
    // Refused in the middle of a transaction (a lock): what the rest of it changes must not
    // be committed on its own when the outermost invocation ends.
    if (mng->n_nested_transactions > 0 && !mng->committing) mng->abort_on_end = true;
    mng->n_aborted += 1;
    mng->last_commit_ok = false;
    mng->last_abort_reason = mng->committing ? client_transaction_manager::ar_commit
                                             : client_transaction_manager::ar_lock;
    if (mng->committing && mng->outcome_unknown) {
      // abort_sid names the server that did not answer.
      mng->last_abort_reason = client_transaction_manager::ar_outcome_unknown;
    } else if (db != nullptr) {
      for (obj_storage* s : db->storages) {
        if (s != nullptr && !s->connected()) {
          mng->last_abort_reason = client_transaction_manager::ar_connection;
          mng->abort_sid = s->sid;
          break;
        }
      }
    }
    call_abort_handler(mng);
  }
}

// --- free functions --------------------------------------------------------------------

void begin_transaction() {
  object_lock_guard l;
  mop::optimistic.begin_transaction();
}

void end_transaction() {
  object_lock_guard l;
  mop::optimistic.end_transaction();
}

void abort_transaction(database* db) {
  object_lock_guard l;
  abort_manager(db, client_transaction_manager::current(), true);
}

void commit_transaction() {
  object_lock_guard l;
  commit_manager(client_transaction_manager::current());
}

void set_abort_handler(abort_handler handler) {
  object_lock_guard l;
  client_transaction_manager* mng = client_transaction_manager::current();
  mng->handler = handler;
  if (mng == &client_transaction_manager::process_wide()) process_handler() = handler;
}

void set_cache_limits(std::size_t limit0, std::size_t limit1) {
  object_lock_guard l;
  cache_manager::instance().set_limits(limit0, limit1);
}

}  // namespace tarvo
