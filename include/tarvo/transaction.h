// Client transactions: the manager that collects the objects read and modified between the
// start of the outermost invocation (or begin_transaction) and its end, and the isolation
// level that says whether threads share one manager. A manager's fields are read and written
// under the global object lock; the isolation level is set once, before threads invoke.
#pragma once

#include <cstdint>

#include "support/sync.h"
#include "tarvo/database.h"
#include "tarvo/metaobject.h"

namespace tarvo {

enum isolation_level_t : int {
  PER_PROCESS_TRANSACTION = 0,            // every thread shares the process-wide manager
  PER_THREAD_TRANSACTION = 1,             // every thread must have attached its own
  PER_THREAD_OR_PROCESS_TRANSACTION = 2,  // the thread's own, else the process-wide one
};

class client_transaction_manager : public transaction_manager {
 public:
  client_transaction_manager();
  ~client_transaction_manager() override;
  client_transaction_manager(const client_transaction_manager&) = delete;
  client_transaction_manager& operator=(const client_transaction_manager&) = delete;

  // The manager the calling thread works with under the current isolation level.
  // REQUIRES: with PER_THREAD_TRANSACTION, the thread has attached a manager.
  static client_transaction_manager* current();
  static client_transaction_manager& process_wide();
  // The calling thread's own manager, or null.
  static client_transaction_manager* of_thread();
  // Gives the calling thread its own manager when it has none of this kind (a plain
  // transaction_manager that the thread had is replaced, its counters kept).
  static void attach_thread();
  // Destroys the calling thread's own manager. REQUIRES: it has no transaction running.
  static void detach_thread();

  static isolation_level_t isolation_level;
  static void set_isolation_level(isolation_level_t level) { isolation_level = level; }

  // The transaction's objects, linked through object_header::next/prev; modified objects
  // come before those only read.
  object_header* head = nullptr;
  object_header* tail = nullptr;
  event commit_done{false};
  bool waiting = false;  // a thread waits for commit_done
  bool committing = false;
  thread_id committer = 0;  // the thread running the commit (it never waits for itself)
  std::int32_t n_nested_transactions = 0;
  abort_handler handler = nullptr;
  // Why the servers refused the last commit, when a storage and not the transaction was at
  // fault ("the storage's disk is full", ...); null otherwise. Set before the abort handler
  // runs, so that the handler can report it.
  const char* last_refusal = nullptr;

  // Set while invocations unwind through an exception: the outermost end then aborts the
  // transaction (as the application would) instead of committing it.
  bool abort_on_end = false;
  // Outcome counters: transactions committed and transactions aborted by a server (or by
  // an invalidated object) since the manager was made.
  std::uint64_t n_committed = 0;
  std::uint64_t n_aborted = 0;
  // True after the last commit attempt succeeded; false after an abort.
  bool last_commit_ok = true;
  // Why the last abort by a server happened, for the typed API's exceptions: refused at
  // commit, a lock refused (or a write conflict) during an invocation, a connection of the
  // transaction's database was gone, or the server that decides the commit went away before
  // it answered, so that the servers may have committed it (abort_sid names the storage).
  enum abort_reason : int { ar_none = 0, ar_commit = 1, ar_lock = 2, ar_connection = 3, ar_outcome_unknown = 4 };
  abort_reason last_abort_reason = ar_none;
  sid_t abort_sid = 0;
  // Set by the commit for abort_manager while the changes of an unanswered commit are dropped.
  bool outcome_unknown = false;
};

// Reports "Transaction is aborted by server" through the message sink.
void default_abort_handler();

// Builds the manager that database::attach gives a thread.
transaction_manager* make_transaction_manager();

// --- The transaction and cache operations behind the object methods --------------------
// Each takes the global object lock itself.

// Explicit transaction brackets of the calling thread (nestable with invocations).
void begin_transaction();
void end_transaction();
// Aborts the calling thread's transaction for db (all of it when db is null), as the
// application's own decision: the abort handler is not called.
void abort_transaction(database* db);
// Commits what the calling thread's transaction holds now, without changing the nesting.
void commit_transaction();
void set_abort_handler(abort_handler handler);
// Byte limits of the two cache generations (1 MiB each at start).
void set_cache_limits(std::size_t limit0, std::size_t limit1);

}  // namespace tarvo
