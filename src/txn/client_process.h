// client_process: one client session as the transaction managers see it. The client agent
// derives from it. Fields below "object manager state" are guarded by the object manager's
// mutex; the atomics may be read from any thread; the operations are thread-safe.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "storage/storage_client.h"
#include "support/sync.h"

namespace tarvo {

struct dbs_request;
struct instance_entry;
struct lock_entry;

class client_process : public storage_client {
 public:
  explicit client_process(uint32_t number = 0) : storage_client(number) {}
  ~client_process() override = default;

  // Queues an invalidation signal for opid; the queue goes out with the next reply or with
  // flush_invalidations. Called with the object manager's mutex held, so it must only queue:
  // no socket write and no call back into the object manager.
  virtual void invalidate(uint32_t opid) = 0;
  // Sends every queued invalidation signal.
  virtual void flush_invalidations() = 0;
  // Ends the session from any thread: sets `aborted`, signals lock_wait_semaphore (so that a
  // lock wait on the client's behalf returns) and drops the connection. Never called with the
  // object manager's mutex held; must not wait for the session thread.
  virtual void abort() = 0;
  // Session name for messages; lives as long as the session.
  virtual const char* get_name() = 0;
  // Sends one message: header, then body_length bytes of body already in wire form.
  virtual void send(const dbs_request& header, const void* body, size_t body_length) = 0;

  // The session thread blocks here while it waits for a lock; a grant or abort signals it.
  semaphore lock_wait_semaphore;
  std::atomic<bool> aborted{false};
  // Why the transaction manager refused this client's last commit, when the storage and not
  // the transaction was at fault (commit_refusal); the session puts it into its answer.
  std::atomic<uint8_t> commit_refusal{0};
  // Requests received (maintained by the session; shown in listings).
  std::atomic<unsigned long> n_requests{0};
  // Threads about to call abort() on this client from outside its session; release_client
  // waits for them, so the session outlives those calls.
  std::atomic<int> abort_pins{0};

  // --- object manager state (guarded by the object manager's mutex) ---
  long n_loaded_objects = 0;                // instances created by loads and allocations
  unsigned long n_invalidated_objects = 0;  // instances now in state cis_invalid
  instance_entry* instances = nullptr;      // newest first
  lock_entry* locking = nullptr;            // granted locks, newest first
  lock_entry* waiting_for = nullptr;        // the one lock request the client waits on
};

}  // namespace tarvo
