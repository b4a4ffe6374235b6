// Object model of the client library: handles, the handle table, object headers, persistent
// objects, the storage root and counted references. Everything here is read and written under
// the process-wide global object lock (global_object_lock()), which callers must hold unless
// a function says it takes the lock itself. Two handle fields are atomic and also used without
// the lock: the reference count and the invocation gate (see below).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <new>

#include "support/sync.h"
#include "tarvo/error.h"

namespace tarvo {

using opid_t = std::uint32_t;
using sid_t = std::uint16_t;

class obj_storage;
class object_header;
class object;
class class_descriptor;
class field_descriptor;
class metaobject;
class object_monitor;
class database;

// Load flags of obj_storage::load. 0x01, 0x02 and 0x10 go to the server as they are (no
// revalidation, add a cluster of referenced objects, chain load); 0x04 and 0x08 are the
// client's: use the database's default flags, keep the loaded copy pinned.
inline constexpr std::uint16_t lf_copy = 0x01;
inline constexpr std::uint16_t lf_prefetch = 0x02;
inline constexpr std::uint16_t lf_default = 0x04;
inline constexpr std::uint16_t lf_pin = 0x08;
inline constexpr std::uint16_t lf_chain = 0x10;

// Opid of every storage's root object.
inline constexpr opid_t root_opid = 0x10000;

// A handle: a never-moving record naming an object by storage and opid and pointing at the
// in-memory copy when there is one. `obj` holds a copy pointer or one of the sentinels below.
struct hnd {
  hnd* next = nullptr;            // table chain or pool free list
  opid_t opid = 0;                // 0 while the object has none
  // References held on the handle (with biased_refs). Changed without the lock only between
  // values above 0 by a thread that holds one of them; the step to 0 is always taken under
  // the lock.
  std::atomic<std::int32_t> access{0};
  object_header* obj = nullptr;   // copy, or a sentinel (values 0..4)
  obj_storage* storage = nullptr; // null for a transient object without storage
  // Invocation gate: gate_closed, gate_open_shared, or a gate_biased_to / gate_held_by word.
  // While it is not closed, `obj` is a present copy that does not change.
  std::atomic<std::uint32_t> gate{0};
  // References counted by the thread the gate is biased to, with plain stores (see
  // count_biased). A closer folds them into `access`: 0 whenever the gate is closed.
  std::atomic<std::int32_t> biased_refs{0};
  // Set by lock-free readers, cleared by the cache: the copy was used since the cache last
  // looked at it.
  std::atomic<std::uint8_t> used{0};
  // Which readers' threads have opened the gate (under the lock): 0 none yet, a reader
  // index + 1 when only that one, gate_several_readers once another one did.
  std::uint32_t opened_for = 0;
};

// The invocation gate lets a read invocation on an idle cached copy run without the global
// lock. The lock's holder opens it when the copy is in the cache, initialized, outside every
// transaction, not invalidated, nobody invokes it and its metaobject's reads do nothing but
// take the monitor; it closes it (gate_closed) before anything else looks at or changes the
// copy. Readers are the threads that registered a gate_reader; the gate is opened in one of
// two forms:
// - biased to one reader (gate_biased_to): only that reader's thread enters, and it does so
//   without a locked instruction: it announces the handle in one of its slots with a plain
//   store, then checks the gate. A closer that finds the gate biased to another thread makes
//   every thread of the process pass a memory barrier (membarrier) before it looks at that
//   reader's slots, so that either the reader sees the gate closed or the closer sees the
//   announcement.
// - shared (gate_open_shared), once several threads have used the copy: a reader takes the
//   gate with one compare-and-swap (gate_held_by) and gives it back the same way.
// A closer that finds a reader inside turns its hold into an ordinary exclusive monitor hold
// and invocation of the reader's thread, which that thread ends under the lock when it
// leaves; so reads of one copy stay exclusive between threads, as the monitor makes them.
inline constexpr std::uint32_t gate_closed = 0;
inline constexpr std::uint32_t gate_open_shared = 1;
inline constexpr std::uint32_t gate_biased_to(std::uint32_t reader) { return (reader << 2) | 2; }
inline constexpr std::uint32_t gate_held_by(std::uint32_t reader) { return (reader << 2) | 3; }
inline constexpr bool gate_is_biased(std::uint32_t g) { return (g & 3) == 2; }
inline constexpr bool gate_is_held(std::uint32_t g) { return (g & 3) == 3; }
inline constexpr std::uint32_t gate_reader_of(std::uint32_t g) { return g >> 2; }
inline constexpr std::uint32_t gate_several_readers = 0xFFFFFFFFu;

// A thread's record of its lock-free reads. The thread writes its slots; closers read them
// (and write `look`) under the global lock. Records live until the process ends and pass to
// a new thread when their thread has ended.
// A full processor barrier. The thread sanitizer does not model fences; there a locked
// instruction serves.
inline void full_barrier() {
#if defined(__SANITIZE_THREAD__)
  static std::atomic<int> word{0};
  (void)word.exchange(0, std::memory_order_seq_cst);
#else
  std::atomic_thread_fence(std::memory_order_seq_cst);
#endif
}

// Each record has cache lines of its own: its thread writes them on every read.
struct alignas(64) gate_reader {
  static constexpr int n_slots = 8;  // deeper nesting takes the ordinary bracket
  // Handles the thread is reading lock-free through their biased gates (null: free slot).
  std::atomic<hnd*> reading[n_slots] = {};
  // The handle whose biased_refs the thread is changing (see count_biased), or null.
  std::atomic<hnd*> counting{nullptr};
  // Set by a closer that found the slot's handle: the reader settles under the lock.
  std::atomic<bool> look[n_slots] = {};
  std::uint32_t index = 0;             // what gate words name
  std::uint32_t biased = 0;            // gate_biased_to(index)
  std::uint32_t held = 0;              // gate_held_by(index)
  bool fenced = false;                 // closers cannot make this thread pass a barrier
  const unsigned int* uncaught = nullptr;  // the thread's count of exceptions in flight
  // Under the global lock:
  thread_id thread = 0;
  bool active = false;
  bool converted[n_slots] = {};        // the slot's read is an exclusive monitor hold now

  // Between the announcement and the check of the gate (or the end of the read and the
  // check of `look`): no reordering by the compiler, and by the processor where closers
  // cannot make this thread pass a barrier.
  void fence() const {
    if (fenced)
      full_barrier();
    else
      std::atomic_signal_fence(std::memory_order_seq_cst);
  }
  int exceptions_in_flight() const {
    return uncaught != nullptr ? int(*uncaught) : std::uncaught_exceptions();
  }
};
// The calling thread's record, null until its first bracketed read.
extern constinit thread_local gate_reader* this_gate_reader;
// Registers the calling thread as a reader (takes the lock) and returns its record.
gate_reader* join_gate_readers();
// Ends a lock-free read whose slot's `look` was set: when the closer turned it into a monitor
// hold, ends that as the bracket's end would. Takes the lock.
void settle_gate_read(gate_reader* r, int slot, hnd* h);
// Ends a lock-free read of h whose shared gate was closed meanwhile, as the bracket's end
// would. Takes the lock.
void leave_closed_gate(hnd* h);
// A lock-free read ended by an exception: the enclosing transaction is aborted at its end, as
// after any invocation that an exception left. Takes the lock.
void note_unwinding();

// Sentinel values of hnd::obj.
enum hnd_sentinel : std::uintptr_t {
  hs_absent = 0,              // no copy; the server holds no instance for this client
  hs_thrown = 1,              // copy dropped; a cmd_forget is owed to the server
  hs_copy_pending = 2,        // handle of a detached copy waiting for its load
  hs_invalidated_absent = 3,  // invalidated while no copy was present
  hs_invalidated_thrown = 4,  // invalidated after the copy was dropped; a cmd_forget is owed
};
inline object_header* sentinel(hnd_sentinel s) { return reinterpret_cast<object_header*>(s); }
inline bool is_sentinel(const object_header* p, hnd_sentinel s) {
  return reinterpret_cast<std::uintptr_t>(p) == s;
}
// A copy is present when obj is not one of the sentinels.
inline bool copy_present(const hnd* h) {
  return reinterpret_cast<std::uintptr_t>(h->obj) > hs_invalidated_thrown;
}
// No copy, but the server still holds the client's dropped instance.
inline bool forget_owed(const hnd* h) {
  return is_sentinel(h->obj, hs_thrown) || is_sentinel(h->obj, hs_invalidated_thrown);
}
inline object_header* get_header(const hnd* h) { return h->obj; }

// The process-wide recursive lock that guards handles, headers, counts and object lists.
// Take it through object_lock_guard so that object_unlock_guard can release every level the
// thread holds around a request to a server.
mutex& global_object_lock();

class object_lock_guard {
 public:
  object_lock_guard();
  ~object_lock_guard();
  object_lock_guard(const object_lock_guard&) = delete;
  object_lock_guard& operator=(const object_lock_guard&) = delete;
};

// Releases the global object lock completely (all levels the calling thread holds through
// object_lock_guard) and takes it again, as deep as before, on destruction.
class object_unlock_guard {
 public:
  object_unlock_guard();
  ~object_unlock_guard();
  object_unlock_guard(const object_unlock_guard&) = delete;
  object_unlock_guard& operator=(const object_unlock_guard&) = delete;

 private:
  int depth_;
};

// --- Handle table (all under the global object lock) -----------------------------------

// The handle of (storage, opid); creates it (copy absent, entered in the table, holding a
// reference on the storage) when there is none. Adds `count` to its access count.
// REQUIRES: opid != 0, storage != null.
hnd* find_or_create_handle(obj_storage* storage, opid_t opid, std::int32_t count);
// The handle of (storage, opid) or null.
hnd* find_handle(const obj_storage* storage, opid_t opid);
// A fresh pooled handle with no opid, no storage and no copy.
hnd* new_handle();
// Gives an opid-less handle its opid: enters it in the table, takes a storage reference.
// REQUIRES: h->opid == 0, h->storage != null, opid != 0.
void assign_opid(hnd* h, opid_t opid);
// Takes the opid off a handle (out of the table, storage reference released).
void remove_opid(hnd* h);

// A reference taken (d = 1) or dropped (d = -1) by the thread that h's gate is biased to:
// h->biased_refs changes with plain stores between the announcement of h in r->counting and
// its end, which a closer waits out before it folds the count into `access` (closing the gate
// first, so that no new change starts). False when the gate is not biased to r, or when a
// drop finds no biased reference left.
inline bool count_biased(gate_reader* r, hnd* h, std::int32_t d) {
  r->counting.store(h, std::memory_order_relaxed);
  r->fence();
  bool done = false;
  if (h->gate.load(std::memory_order_relaxed) == r->biased) {
    const std::int32_t n = h->biased_refs.load(std::memory_order_relaxed) + d;
    if (n >= 0) {
      h->biased_refs.store(n, std::memory_order_relaxed);
      done = true;
    }
  }
  r->counting.store(nullptr, std::memory_order_release);
  return done;
}

// Taking a reference: access + 1 (or biased_refs + 1); loads the object when no copy is
// present (under the lock, which the step needs only then). Returns false when the object
// could not be loaded (the reference is held all the same).
bool retain_slow(hnd* h);
inline bool retain(hnd* h) {
  gate_reader* r = this_gate_reader;
  // An open gate guarantees a present copy.
  if (r != nullptr && h->gate.load(std::memory_order_relaxed) == r->biased &&
      count_biased(r, h, 1))
    return true;
  h->access.fetch_add(1, std::memory_order_relaxed);
  // A gate that is not closed guarantees a present copy.
  if (h->gate.load(std::memory_order_acquire) != gate_closed) return true;
  return retain_slow(h);
}
// Dropping a reference: biased_refs - 1 or access - 1; at 0 the handle is released (see
// handle release), which takes the lock. A null handle is ignored.
void release_last(hnd* h);
inline void release_handle(hnd* h) {
  if (h == nullptr) return;
  gate_reader* r = this_gate_reader;
  if (r != nullptr && h->gate.load(std::memory_order_relaxed) == r->biased &&
      h->biased_refs.load(std::memory_order_relaxed) > 0 && count_biased(r, h, -1))
    return;
  std::int32_t n = h->access.load(std::memory_order_relaxed);
  while (n > 1) {
    if (h->access.compare_exchange_weak(n, n - 1, std::memory_order_acq_rel,
                                        std::memory_order_relaxed))
      return;
  }
  release_last(h);
}

// Table figures for tests and the debug listing.
struct handle_table_stats {
  std::size_t buckets = 0;
  std::size_t entries = 0;
  std::size_t limit = 0;  // entries above this grow the table
};
handle_table_stats get_handle_table_stats();
// Calls fn for every handle in the table (fn must not add or remove handles).
void for_each_handle(const std::function<void(hnd*)>& fn);
// Writes one line per handle in the table through console_output.
void dump_handles();

// --- Object header and object ----------------------------------------------------------

// The part of every in-memory copy that the library manages. Instances are allocated by size
// (operator new with a total size: zero-filled, rounded up to 8) and deleted through remove().
class object_header {
 public:
  enum state_flag : std::uint32_t {
    promoted = 0x0001,
    persistent = 0x0002,
    fixed = 0x0004,
    modified = 0x0008,
    in_trans = 0x0010,
    exclusive_locked = 0x0020,
    shared_locked = 0x0040,
    initialized = 0x0080,
    invalidated = 0x0100,
    reloading = 0x0200,
    cached = 0x0400,
    destroying = 0x0800,
    signalling = 0x1000,
    pinned = 0x2000,
    clustered = 0x4000,
    crc_valid = 0x8000,
  };

  struct hnd* hnd = nullptr;
  object_header* next = nullptr;  // cache or transaction list links
  object_header* prev = nullptr;
  struct hnd* cluster = nullptr;  // object this one is allocated next to
  object_monitor* monitor = nullptr;
  std::uint16_t cpid = 0;
  std::uint16_t n_invokations = 0;
  std::uint32_t crc = 0;
  std::uint32_t state = 0;

  object_header() = default;
  object_header(const object_header&) = delete;
  object_header& operator=(const object_header&) = delete;

  // Reports "Write conflict for object %x of class \"%s\"" through the message sink and
  // answers false: the transaction is aborted.
  virtual bool write_conflict();
  // Whether to retry a refused lock: no.
  virtual bool lock_refused(int lock_type);
  // Called once a loaded copy is first used; rebuild transient state here.
  virtual void loaded();
  // Sets `destroying` and deletes the instance.
  virtual void remove();
  virtual ~object_header();

  // Allocation of an instance of `total` bytes (at least the class's own size), zero-filled
  // and rounded up to a multiple of 8.
  static void* operator new(std::size_t size, std::size_t total);
  static void operator delete(void* p);
};

// A persistent object: the header plus its class, metaobject and instance size.
class object : public object_header {
 public:
  class_descriptor* desc = nullptr;
  metaobject* mop = nullptr;
  std::uint32_t size = 0;  // bytes of the whole instance: fixed + varying elements

  object() = default;
  // Releases the references and frees the strings held in the instance's fields; with a
  // handle, tells the metaobject and the handle (thrown or absent, cmd_throw owed).
  ~object() override;

  virtual bool is_storage_root() const { return false; }
  // The class's field list (none for object and storage_root).
  virtual const field_descriptor* describe_components() const { return nullptr; }

  // The database of the object's storage, or null.
  database* get_database() const;
  // Allocate this object next to `other` (only before it has an opid or a cluster).
  void cluster_with(object* other, bool flag);
  // Put an opid-less object into storage `sid` of `db`.
  void attach_to_storage(database* db, sid_t sid);
  // A private, transient duplicate of the stored object (handle without opid), or null when
  // it could not be loaded. Takes the lock.
  object* get_copy();
  // Moves this instance's identity (handle, links, cluster, monitor, state) to new_obj.
  void become(object* new_obj);

  // Forwarded to the object's metaobject under the global object lock (REQUIRES: a
  // metaobject). abort_transaction aborts the calling thread's transaction for this
  // object's database, as the application's own decision.
  void begin_transaction();
  void end_transaction();
  void abort_transaction();
  bool wait(std::int64_t milliseconds, std::int32_t nanoseconds);
  void notify();
  void notify_all();
  void signal_on_modification(event* e);
  void remove_signal(event* e);

  // Checksum of the body: the bytes after the object_header part up to `size`.
  std::uint32_t calculate_crc() const;
};

// The storage's root object; applications derive their root class from it.
class storage_root : public object {
 public:
  bool is_storage_root() const override { return true; }
};

// Builds an instance of T for a class descriptor: allocates max(sizeof(T), fixed size +
// n_varying * element size) zero-filled bytes, constructs T and fills the object fields.
// The copy is not yet put into the handle.
template <class T>
object* construct_instance(struct hnd* h, class_descriptor* desc, std::size_t n_varying);

// A new transient instance of a class with a fresh handle of its own (no opid, no storage,
// no references yet). Takes the lock.
object* create_object(class_descriptor* desc, std::size_t n_varying = 0);

// Gives a freshly loaded copy to its metaobject: released into the cache, or pinned.
void hand_to_metaobject(hnd* h, bool pinned);
// The server invalidated h's present copy: the metaobject decides (without one the copy is
// only marked invalidated).
void invalidate_copy(hnd* h);

// Fills the object fields of a fresh instance (used by construct_instance).
void init_instance(object* obj, struct hnd* h, class_descriptor* desc, std::size_t n_varying);
std::size_t instance_size(const class_descriptor* desc, std::size_t n_varying);

template <class T>
object* construct_instance(struct hnd* h, class_descriptor* desc, std::size_t n_varying) {
  std::size_t total = instance_size(desc, n_varying);
  object* obj = new (total < sizeof(T) ? sizeof(T) : total) T();
  init_instance(obj, h, desc, n_varying);
  return obj;
}

// --- References ------------------------------------------------------------------------

// A counted reference held by the application: one word holding a handle or null. Copying
// takes a reference (and loads the object), destruction drops it.
class ref {
 public:
  ref() = default;
  // Takes a reference on h (loading it when absent).
  explicit ref(struct hnd* h) { set(h); }
  // Retains obj's handle.
  explicit ref(object* obj);
  ref(const ref& other) { set(other.h_); }
  ref(ref&& other) noexcept : h_(other.h_) { other.h_ = nullptr; }
  ref& operator=(const ref& other);
  ref& operator=(ref&& other) noexcept;
  ~ref() { release_handle(h_); }

  // Adopts a handle whose access count already includes this reference.
  static ref adopt(struct hnd* h) {
    ref r;
    r.h_ = h;
    return r;
  }

  struct hnd* handle() const { return h_; }
  bool is_null() const { return h_ == nullptr; }
  // The present copy, loading it when absent; null when there is none.
  object* get() const;
  void reset();

 private:
  void set(struct hnd* h);
  struct hnd* h_ = nullptr;
};

}  // namespace tarvo
