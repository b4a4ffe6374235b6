// object_access_manager: the server's lock manager and table of the objects clients touch:
// object locks with a FIFO wait queue, clients' cached copies (instances) and their
// invalidation, short-term shared/exclusive access around reads and writes of an object, and
// the hooks through which the garbage collector learns what clients can still reach.
// Implementations are safe to call from any number of threads.
#pragma once

#include <cstddef>
#include <cstdint>

#include "protocol/dbs_request.h"

namespace tarvo {

class client_process;
class object_host;

// State of a client's copy of an object. cis_none: the client holds no copy.
enum client_instance_state : uint32_t {
  cis_none = 0,
  cis_valid = 1,    // loaded and current
  cis_invalid = 2,  // changed by another client since it was loaded
  cis_new = 3,      // allocated by the client and not yet stored
  cis_thrown = 4,   // the client dropped the copy but keeps the object known
};

class object_access_manager {
 public:
  // Grants `client` a lock on opid in mode lck_shared or lck_exclusive, waiting (on the
  // client's lock_wait_semaphore, with no lock held) while it conflicts. attributes bit 0
  // (lck_attr_no_wait) refuses a conflicting request at once instead; the other bits are kept
  // with the lock. With `acknowledge`, cmd_lock_ack is sent to the client first.
  // previous_mode is set when the lock is granted without waiting: 0 for a new lock, else the
  // mode held before. Returns false when refused: conflict with no_wait, a mode other than
  // shared or exclusive, or the client was aborted while it waited.
  [[nodiscard]] virtual bool lock_object(uint32_t opid, lock_mode mode, int attributes,
                                         bool acknowledge, lock_mode& previous_mode,
                                         client_process* client) = 0;
  // new_mode 0 releases the client's lock or lock request; lck_shared downgrades a granted
  // exclusive lock; for a waiting request it replaces the requested mode. Lock requests that
  // can now be granted are granted in queue order. Unknown objects and locks are ignored.
  virtual void unlock_object(uint32_t opid, lock_mode new_mode, client_process* client) = 0;
  [[nodiscard]] virtual client_instance_state get_instance_state(uint32_t opid,
                                                                 client_process* client) = 0;
  // The client reads the object: creates its instance (cis_valid) or, unless load flag bit 0
  // is set, revalidates the one it has. Leaves shared access taken: the caller reads the
  // object, then calls release_object(opid).
  virtual void load_object(uint32_t opid, int flags, client_process* client) = 0;
  // The collector is about to read the object: shared access (end with release_object) and
  // the object's removed references are marked.
  virtual void scan_object(uint32_t opid) = 0;
  // Ends the short-term access of load_object, scan_object or modify_object.
  // REQUIRES: one of those was called for opid and not yet released.
  virtual void release_object(uint32_t opid) = 0;
  // The memory manager allocated opid for client (null: for the server itself).
  virtual void new_object(uint32_t opid, client_process* client) = 0;
  // A commit is about to write the object: waits for exclusive access. Must be followed by
  // update_object (or the caller's undo) and release_object.
  virtual void modify_object(uint32_t opid) = 0;
  // Writes a new version (through the page pool at position, or the external BLOB file),
  // revalidates the writer's instance and invalidates every other client's copy. client may
  // be null (administrator). REQUIRES: modify_object(opid) holds exclusive access.
  virtual void update_object(uint32_t opid, uint16_t cpid, uint64_t position, uint32_t size,
                             const void* data, client_process* client) = 0;
  // The client dropped its copy but keeps the object known (no more invalidations).
  virtual void throw_object(uint32_t opid, client_process* client) = 0;
  // The client dropped the object altogether: its instance is deleted.
  virtual void forget_object(uint32_t opid, client_process* client) = 0;
  // Collector phases: 1 = marking starts (every object clients touch is a root), 2 = sweep
  // starts (objects created or changed during the collection are kept).
  virtual void gc_phase(int phase) = 0;
  virtual void set_gc_active(bool active) = 0;
  // The client's session ends: its lock request, locks and instances are released, and the
  // next waiters are granted. REQUIRES: called on the session's own thread (so it is not
  // inside lock_object), after which the manager keeps no pointer to the client.
  virtual void release_client(client_process* client) = 0;
  // Listings on the console.
  virtual void dump_memory_usage() = 0;
  virtual void dump_client(client_process* client) = 0;
  virtual void set_lock_timeout(uint64_t seconds) = 0;
  [[nodiscard]] virtual size_t get_node_count() = 0;
  [[nodiscard]] virtual bool open(object_host* server) = 0;
  virtual void start() = 0;
  virtual void stop() = 0;
  virtual void close() = 0;

  virtual ~object_access_manager() = default;
};

}  // namespace tarvo
