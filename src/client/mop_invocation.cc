// The run-time half of the typed C++ API: invocation brackets, root replacement and the
// transaction scope. Everything takes the global object lock itself.
#include "support/console.h"
#include "tarvo/database.h"
#include "tarvo/persistent.h"
#include "tarvo/transaction.h"

namespace tarvo::typed {

namespace {

// A copy whose class has no metaobject gets the default one for good: once its brackets
// put it into the cache, its removal must take it out again.
metaobject* metaobject_of(object_header* o) {
  object* obj = static_cast<object*>(o);
  if (obj->mop == nullptr) obj->mop = &mop::optimistic;
  return obj->mop;
}

}  // namespace

namespace detail {

object* begin_invocation(hnd* h, bool write) {
  if (h == nullptr) console_error("Method invoked through a null reference\n");
  object_lock_guard guard;
  if (!copy_present(h) && h->storage != nullptr) (void)h->storage->load(h, lf_default);
  if (!copy_present(h))
    console_error("Object %x of storage %u cannot be loaded\n", h->opid,
                  h->storage != nullptr ? unsigned(h->storage->sid) : 0u);
  metaobject* m = metaobject_of(h->obj);
  if (write)
    m->begin_write(h);
  else
    m->begin_read(h, false);
  // A reload inside the bracket may have replaced the instance.
  return static_cast<object*>(h->obj);
}

void end_invocation(hnd* h, bool write, bool unwinding) {
  object_lock_guard guard;
  if (!copy_present(h)) return;
  metaobject* m = metaobject_of(h->obj);
  if (unwinding && m != &mop::transient) client_transaction_manager::current()->abort_on_end = true;
  if (write)
    m->end_write(h);
  else
    m->end_read(h);
}

void retain_handle(hnd* h) {
  if (h != nullptr) (void)retain(h);
}

void wrong_class(hnd* h, const char* wanted) {
  console_error("Object %x is not of the class the reference names (%s)\n", h->opid, wanted);
}

}  // namespace detail

hnd* root_handle(database& db, sid_t sid, class_descriptor& desc) {
  tarvo::ref r;
  db.get_root(sid, r);
  object_lock_guard guard;
  hnd* h = r.handle();
  object* o = r.get();
  if (h == nullptr || o == nullptr) console_error("The root of storage %u cannot be loaded\n", sid);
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

transaction::~transaction() {
  if (!open_) return;
  if (std::uncaught_exceptions() > exceptions_)
    abort();
  else
    (void)commit();
}

bool transaction::commit() {
  if (!open_) return false;
  open_ = false;
  end_transaction();
  object_lock_guard guard;
  return client_transaction_manager::current()->n_aborted == aborted_before_;
}

void transaction::abort() {
  if (!open_) return;
  open_ = false;
  abort_transaction(nullptr);
  end_transaction();
}

}  // namespace tarvo::typed
