// Metaobject protocol: every persistent class has a metaobject that brackets each method
// invocation on its objects (begin_read/end_read, begin_write/end_write) and decides which
// monitor is taken, when the object joins the transaction, when a server lock is requested,
// how invalidations and write conflicts are handled and how copies leave memory. Every
// operation runs with the global object lock held exactly once by the caller; the lock is
// released only where a contract says so (waits for monitors, commits, hooks, requests).
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>

#include "protocol/dbs_request.h"
#include "tarvo/error.h"
#include "support/sync.h"
#include "tarvo/object.h"

namespace tarvo {

class client_transaction_manager;

// Thrown to the thread whose wait for a monitor would close a cycle of waiting threads.
// The thread's own wait is not left registered.
class DeadlockException : public Exception {
 public:
  DeadlockException() : Exception("Deadlock between object monitors") {}
};

// Monitor lock modes.
enum monitor_mode : int {
  mon_shared = 1,
  mon_exclusive = 2,
  mon_shared_after_prepare = 3,  // shared, but held exclusively until downgraded
};

// Called when a commit or subtransaction fails (not when the application aborts).
using abort_handler = void (*)();

class metaobject {
 public:
  virtual ~metaobject() = default;

  // Gives the object an opid in its storage (or the parent's) and puts it into the
  // transaction after the parent. False when the server gave no opid.
  virtual bool make_persistent(hnd* h, hnd* parent) = 0;
  // The copy goes: out of the cache lists and the pinned list, its monitor released.
  virtual void forget(hnd* h) = 0;
  // May throw DeadlockException.
  virtual void lock_monitor(hnd* h, int mode) = 0;
  virtual void unlock_monitor(hnd* h) = 0;
  virtual bool wait(hnd* h, std::int64_t a, std::int32_t b) = 0;
  virtual void notify(hnd* h) = 0;
  virtual void notify_all(hnd* h) = 0;
  // Brackets of an invocation. begin_* may throw DeadlockException; nothing of the
  // invocation is left behind then.
  virtual void begin_read(hnd* h, bool for_update) = 0;
  virtual void end_read(hnd* h) = 0;
  virtual void begin_write(hnd* h) = 0;
  virtual void end_write(hnd* h) = 0;
  // The server reported a change of the object while its copy is present.
  virtual void invalidate(hnd* h) = 0;
  // `ev` is signalled when the copy is thrown away after a change by another client.
  virtual void signal_on_modification(hnd* h, event* ev) = 0;
  virtual void remove_signal(hnd* h, event* ev) = 0;
  virtual void release_to_cache(hnd* h) = 0;
  virtual void fix_object(hnd* h) = 0;
  virtual void pin_object(hnd* h) = 0;
  virtual void unpin_object(hnd* h) = 0;
  virtual void begin_transaction() = 0;
  virtual void end_transaction() = 0;
  virtual void commit_transaction() = 0;
  virtual void abort_transaction(database* db, bool by_application) = 0;
  virtual void commit_object(hnd* h) = 0;
  virtual void abort_object(hnd* h, bool by_application) = 0;
  virtual void end_read_only_object(hnd* h) = 0;
  // Record flags for the commit (trf_lock, trf_unlock or 0).
  virtual std::uint32_t transaction_flags(hnd* h) = 0;
  virtual void set_cache_limits(std::size_t limit0, std::size_t limit1) = 0;
  virtual void set_abort_handler(abort_handler handler) = 0;
  virtual void insert_in_transaction(hnd* h, hnd* parent) = 0;
  virtual void remove_from_transaction(hnd* h) = 0;
};

// Objects that are never stored: invocations take nothing but the monitor.
class transient_metaobject : public metaobject {
 public:
  bool make_persistent(hnd* h, hnd* parent) override;
  void forget(hnd* h) override;
  void lock_monitor(hnd* h, int mode) override;
  void unlock_monitor(hnd* h) override;
  bool wait(hnd* h, std::int64_t a, std::int32_t b) override;
  void notify(hnd* h) override;
  void notify_all(hnd* h) override;
  void begin_read(hnd* h, bool for_update) override;
  void end_read(hnd* h) override;
  void begin_write(hnd* h) override;
  void end_write(hnd* h) override;
  void invalidate(hnd* h) override;
  void signal_on_modification(hnd* h, event* ev) override;
  void remove_signal(hnd* h, event* ev) override;
  void release_to_cache(hnd* h) override;
  void fix_object(hnd* h) override;
  void pin_object(hnd* h) override;
  void unpin_object(hnd* h) override;
  void begin_transaction() override;
  void end_transaction() override;
  void commit_transaction() override;
  void abort_transaction(database* db, bool by_application) override;
  void commit_object(hnd* h) override;
  void abort_object(hnd* h, bool by_application) override;
  void end_read_only_object(hnd* h) override;
  std::uint32_t transaction_flags(hnd* h) override;
  void set_cache_limits(std::size_t limit0, std::size_t limit1) override;
  void set_abort_handler(abort_handler handler) override;
  void insert_in_transaction(hnd* h, hnd* parent) override;
  void remove_from_transaction(hnd* h) override;
};

// What every storing metaobject shares: monitors, cache, transactions, reload, throw-away.
class basic_metaobject : public metaobject {
 public:
  bool make_persistent(hnd* h, hnd* parent) override;
  void forget(hnd* h) override;
  void lock_monitor(hnd* h, int mode) override;
  void unlock_monitor(hnd* h) override;
  // Always false: waiting on an object is not supported.
  bool wait(hnd* h, std::int64_t a, std::int32_t b) override;
  void notify(hnd* h) override;
  void notify_all(hnd* h) override;
  void invalidate(hnd* h) override;
  void signal_on_modification(hnd* h, event* ev) override;
  void remove_signal(hnd* h, event* ev) override;
  void release_to_cache(hnd* h) override;
  void fix_object(hnd* h) override;
  void pin_object(hnd* h) override;
  void unpin_object(hnd* h) override;
  void commit_transaction() override;
  void abort_transaction(database* db, bool by_application) override;
  void set_cache_limits(std::size_t limit0, std::size_t limit1) override;
  void set_abort_handler(abort_handler handler) override;
  void insert_in_transaction(hnd* h, hnd* parent) override;
  void remove_from_transaction(hnd* h) override;

  // Commits the manager's transaction to every storage it touched.
  virtual void commit(client_transaction_manager* mng);
  // Aborts the part of the transaction that belongs to db (every part when db is null).
  virtual void abort(database* db, client_transaction_manager* mng, bool by_application);
  // Replaces a fixed, invalidated copy by a fresh one from the server.
  virtual void reload(hnd* h);
  // Drops the copy (signalling a registered event first).
  virtual void throw_away(hnd* h);
  virtual void downgrade_monitor(hnd* h);
};

// The commit and abort behind basic_metaobject::commit/abort (also used by the free
// transaction functions). Called with the global object lock held once.
void commit_manager(client_transaction_manager* mng);
void abort_manager(database* db, client_transaction_manager* mng, bool by_application);

// No server locks: changes are checked by the server at commit.
class optimistic_metaobject : public basic_metaobject {
 public:
  // mode: the monitor mode of invocations that do not update (1, 2 or 3).
  constexpr explicit optimistic_metaobject(int mode) : mode(mode) {}

  void begin_read(hnd* h, bool for_update) override;
  void end_read(hnd* h) override;
  void begin_write(hnd* h) override;
  void end_write(hnd* h) override;
  void begin_transaction() override;
  void end_transaction() override;
  void commit_object(hnd* h) override;
  void abort_object(hnd* h, bool by_application) override;
  void end_read_only_object(hnd* h) override;
  std::uint32_t transaction_flags(hnd* h) override;

  // Starts an invocation: nesting, waiting for a running commit, monitor, fixing and the
  // loaded hook. May throw DeadlockException, leaving nothing behind.
  virtual void begin_access(hnd* h, int mode, bool keep_exclusive);
  // Ends what begin_access started, without the nesting (end_read = end_access + nesting).
  void end_access(hnd* h);

  const int mode;

 protected:
  // Undoes begin_access after a failure further into begin_read/begin_write.
  void abandon_access(hnd* h);
  // Ends one level of nesting of the current manager: commits (or aborts while
  // unwinding) when it was the outermost.
  void end_nesting();
};

// Every object read joins the transaction and is checked at commit.
class optimistic_repeatable_read_metaobject : public optimistic_metaobject {
 public:
  constexpr explicit optimistic_repeatable_read_metaobject(int mode)
      : optimistic_metaobject(mode) {}
  void begin_read(hnd* h, bool for_update) override;
};

// Exclusive invocations; access is governed by a hierarchy above the object.
class hierarchical_access_metaobject : public optimistic_metaobject {
 public:
  constexpr hierarchical_access_metaobject() : optimistic_metaobject(mon_exclusive) {}
  std::uint32_t transaction_flags(hnd* h) override;
};

// An exclusive server lock before the first change.
class pessimistic_metaobject : public optimistic_metaobject {
 public:
  constexpr pessimistic_metaobject(std::uint16_t attributes, int mode)
      : optimistic_metaobject(mode), attributes(attributes) {}

  void begin_read(hnd* h, bool for_update) override;
  void begin_write(hnd* h) override;
  void commit_object(hnd* h) override;
  void abort_object(hnd* h, bool by_application) override;
  void end_read_only_object(hnd* h) override;
  std::uint32_t transaction_flags(hnd* h) override;

  // Asks the server until granted or the object's lock_refused hook gives up.
  virtual bool request_lock(hnd* h, int lock_type);
  // A stale copy while others invoke the object: continue with it (true) or abort. The
  // default reports "Write conflict for object %x of class \"%s\"" and aborts.
  virtual bool handle_write_conflict(hnd* h);
  virtual bool handle_lock_refusal(hnd* h, int lock_type);

  const std::uint16_t attributes;

 protected:
  void unlock_server(hnd* h);
  // A refused lock or a conflict: aborts the transaction and marks the copy stale.
  void refuse(hnd* h);
  // Asks for `lock_type` at the start of a read and records it in `lock_flag`; a copy that
  // went stale meanwhile is reloaded. Returns true when the read's monitor was downgraded
  // and the object entered the transaction (the caller's work is done).
  bool lock_for_read(hnd* h, int lock_type, std::uint32_t lock_flag);
};

// The server lock is asked for at the end of the first modifying invocation.
class lazy_pessimistic_metaobject : public pessimistic_metaobject {
 public:
  constexpr lazy_pessimistic_metaobject(std::uint16_t attributes, int mode)
      : pessimistic_metaobject(attributes, mode) {}
  // Changes start as optimistic ones; the lock is asked for at end_write.
  void begin_write(hnd* h) override;
  void end_write(hnd* h) override;
  bool handle_write_conflict(hnd* h) override;
};

// A server lock (shared or exclusive) for every object read, held until the commit.
class pessimistic_repeatable_read_metaobject : public pessimistic_metaobject {
 public:
  constexpr pessimistic_repeatable_read_metaobject(std::uint16_t attributes, int read_lock,
                                                   int mode)
      : pessimistic_metaobject(attributes, mode), read_lock(read_lock) {}
  void begin_read(hnd* h, bool for_update) override;

  const int read_lock;
};

// The process-wide instances.
namespace mop {
extern optimistic_metaobject optimistic;                                   // mode 2, class "object"
extern optimistic_metaobject optimistic_shared;                            // mode 3
extern optimistic_repeatable_read_metaobject optimistic_rr;                // mode 2
extern optimistic_repeatable_read_metaobject optimistic_rr_shared;         // mode 3
extern pessimistic_metaobject pessimistic;                                 // attributes 0, mode 2
extern pessimistic_metaobject pessimistic_shared;                          // attributes 0, mode 3
extern pessimistic_metaobject pessimistic_no_wait;                         // attributes 1, mode 2
extern lazy_pessimistic_metaobject lazy_pessimistic;                       // attributes 0, mode 2
extern lazy_pessimistic_metaobject lazy_pessimistic_no_wait;               // attributes 1, mode 2
extern pessimistic_repeatable_read_metaobject pessimistic_rr_shared_lock;  // 0, lock 1, mode 2
extern pessimistic_repeatable_read_metaobject pessimistic_rr_shared_lock_shared;  // 0, 1, 3
extern pessimistic_repeatable_read_metaobject pessimistic_rr;  // 0, lock 2, mode 2 (root)
extern pessimistic_repeatable_read_metaobject pessimistic_rr_shared_lock_no_wait;  // 1, 1, 2
extern pessimistic_repeatable_read_metaobject pessimistic_rr_no_wait;  // 1, lock 2, mode 2
extern hierarchical_access_metaobject hierarchical;
extern transient_metaobject transient;
}  // namespace mop

}  // namespace tarvo
