// The run-time half of the typed C++ API: invocation brackets, root replacement and the
// transaction scope. Everything takes the global object lock itself.
#include "client/client_messages.h"
#include "client/invocation_gate.h"
#include "support/console.h"
#include "tarvo/database.h"
#include "tarvo/persistent.h"
#include "tarvo/transaction.h"

namespace tarvo::typed {

namespace {

// Why h has no copy: its storage's connection is gone, or the load failed.
[[noreturn]] void throw_load_failure(hnd* h) {
  obj_storage* s = h->storage;
  if (s != nullptr && !s->connected())
    throw ConnectionLostException(
        s->sid, client_format("Connection to server %u is lost: object %x cannot be loaded",
                              unsigned(s->sid), h->opid));
  throw LoadException(client_format("Object %x of storage %u cannot be loaded", h->opid,
                                    s != nullptr ? unsigned(s->sid) : 0u));
}

// A commit whose deciding server went away before it answered.
[[noreturn]] void throw_outcome_unknown(client_transaction_manager* mng) {
  throw CommitOutcomeUnknownException(
      mng->abort_sid,
      client_format("Connection to server %u is lost during the commit: the transaction may have "
                    "committed; its changes are dropped from the cache",
                    unsigned(mng->abort_sid)));
}

// The exception for a transaction a server refused.
[[noreturn]] void throw_refusal(client_transaction_manager* mng, hnd* h) {
  if (mng->last_abort_reason == client_transaction_manager::ar_outcome_unknown) throw_outcome_unknown(mng);
  if (mng->last_abort_reason == client_transaction_manager::ar_connection)
    throw ConnectionLostException(
        mng->abort_sid, client_format("Connection to server %u is lost: the transaction is aborted",
                                      unsigned(mng->abort_sid)));
  if (mng->last_abort_reason == client_transaction_manager::ar_lock) {
    const object* o = copy_present(h) ? static_cast<const object*>(h->obj) : nullptr;
    throw ConflictException(client_format(
        "Conflict on object %x of class \"%s\": another client holds its lock or changed it; "
        "the transaction is aborted",
        h->opid, o != nullptr && o->desc != nullptr ? o->desc->cls_name.c_str() : ""));
  }
  throw CommitRefusedException("Transaction is aborted by server");
}

// A copy whose class has no metaobject gets the default one for good: once its brackets
// put it into the cache, its removal must take it out again.
metaobject* metaobject_of(object_header* o) {
  object* obj = static_cast<object*>(o);
  if (obj->mop == nullptr) obj->mop = &mop::optimistic;
  return obj->mop;
}

}  // namespace

namespace detail {

object* begin_invocation(hnd* h, bool write, std::uint64_t& aborted_before) {
  if (h == nullptr) throw NullReferenceException("Method invoked through a null reference");
  object_lock_guard guard;
  // A reading thread takes gates from its next read on.
  if (!write && this_gate_reader == nullptr) (void)join_gate_readers();
  (void)close_gate(h);
  if (!copy_present(h) && h->storage != nullptr && h->storage->connected())
    (void)h->storage->load(h, lf_default);
  if (!copy_present(h)) throw_load_failure(h);
  aborted_before = client_transaction_manager::current()->n_aborted;
  metaobject* m = metaobject_of(h->obj);
  if (write)
    m->begin_write(h);
  else
    m->begin_read(h, false);
  // A reload inside the bracket may have replaced the instance.
  return static_cast<object*>(h->obj);
}

void end_invocation(hnd* h, bool write, bool unwinding, std::uint64_t aborted_before) {
  object_lock_guard guard;
  if (!copy_present(h)) return;
  metaobject* m = metaobject_of(h->obj);
  client_transaction_manager* mng = client_transaction_manager::current();
  if (unwinding && m != &mop::transient) mng->abort_on_end = true;
  if (write)
    m->end_write(h);
  else
    m->end_read(h);
  // The next read of an idle cached copy needs no lock.
  open_gate_if_idle(h);
  // Inside a transaction scope its commit() tells the outcome; an invocation that was a
  // transaction of its own reports a refusal here.
  if (!unwinding && mng->n_nested_transactions == 0 && mng->n_aborted != aborted_before)
    throw_refusal(mng, h);
}


void wrong_class(hnd* h, const char* wanted) {
  const object* o = copy_present(h) ? static_cast<const object*>(h->obj) : nullptr;
  throw WrongClassException(client_format(
      "Object %x of class \"%s\" is not of the class the reference names (%s)", h->opid,
      o != nullptr && o->desc != nullptr ? o->desc->cls_name.c_str() : "", wanted));
}

}  // namespace detail

namespace {

void throw_open_failure(database& db, const std::string& where) {
  std::string reason = last_client_message();
  std::string text = "Cannot open the database '" + where + "'" + (reason.empty() ? "" : ": " + reason);
  if (db.refused_login) throw LoginRefusedException(db.failed_sid, text);
  throw ConnectFailedException(db.failed_sid, text);
}

}  // namespace

void open(database& db, const std::string& config_file, const char* user, const char* password) {
  clear_last_client_message();
  if (!db.open(config_file.c_str(), user, password)) throw_open_failure(db, config_file);
}

void open_servers(database& db, const std::string& servers, const char* user,
                  const char* password) {
  clear_last_client_message();
  if (!db.open_servers(servers, user, password)) throw_open_failure(db, servers);
}

hnd* root_handle(database& db, sid_t sid, class_descriptor& desc) {
  obj_storage* s = db.opened ? db.get_storage(sid) : nullptr;
  if (s == nullptr)
    throw ConnectionException(sid, client_format("The database has no open storage %u", sid));
  if (!s->connected())
    throw ConnectionLostException(sid, client_format("Connection to server %u is lost", sid));
  tarvo::ref r;
  db.get_root(sid, r);
  object_lock_guard guard;
  hnd* h = r.handle();
  object* o = r.get();
  if (h == nullptr) throw LoadException(client_format("The root of storage %u cannot be loaded", sid));
  if (o == nullptr) throw_load_failure(h);
  if (o->desc != nullptr && o->desc->program == &storage_root_class() && &desc != o->desc) {
    // The server's empty root: a fresh instance of the application's class takes its place
    // and is committed at once. Out of the cache first, so that the move keeps the counts.
    if ((o->state & (object_header::persistent | object_header::fixed)) ==
        object_header::persistent) {
      if (o->mop != nullptr)
        o->mop->fix_object(h);
      else
        o->state |= object_header::fixed;
    }
    object* fresh = create_object(&desc);
    o->become(fresh);
    metaobject* m = metaobject_of(h->obj);
    m->begin_write(h);
    m->end_write(h);
  }
  (void)retain(h);
  return h;
}

transaction::transaction() : exceptions_(std::uncaught_exceptions()) {
  {
    object_lock_guard guard;
    aborted_before_ = client_transaction_manager::current()->n_aborted;
  }
  begin_transaction();
}

transaction::~transaction() noexcept(false) {
  if (!open_) return;
  if (std::uncaught_exceptions() > exceptions_)
    abort();
  else if (!commit())
    throw CommitRefusedException("Transaction is aborted by server");
}

bool transaction::commit() {
  if (!open_) return false;
  open_ = false;
  end_transaction();
  object_lock_guard guard;
  client_transaction_manager* mng = client_transaction_manager::current();
  if (mng->n_aborted == aborted_before_) return true;
  if (mng->last_abort_reason == client_transaction_manager::ar_outcome_unknown) throw_outcome_unknown(mng);
  if (mng->last_abort_reason == client_transaction_manager::ar_connection)
    throw ConnectionLostException(
        mng->abort_sid, client_format("Connection to server %u is lost: the transaction is aborted",
                                      unsigned(mng->abort_sid)));
  return false;
}

void transaction::abort() {
  if (!open_) return;
  open_ = false;
  abort_transaction(nullptr);
  end_transaction();
}

}  // namespace tarvo::typed
