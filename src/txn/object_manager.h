// object_manager: the one object_access_manager of a storage server. One manager mutex guards
// the node table, the nodes, their lock and instance lists and the client fields listed in
// client_process; a second mutex guards the removed-reference lists and the reference buffer.
// Locking rules and lock order: docs/locking.md.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "txn/client_process.h"
#include "txn/node_pool.h"
#include "txn/object_access_manager.h"
#include "support/sync.h"

namespace tarvo {

struct lock_entry;
struct instance_entry;
struct removed_reference;

// One node per object that some client locks, holds, reads or writes right now.
struct object_node {
  enum state_flags : uint8_t {
    keep_removed_refs = 1,  // a collection still needs the removed references
    gc_scanned = 2,         // the collector has scanned the object in this collection
    raw = 4,                // allocated and not stored yet
  };

  object_node* next;              // next node in the same hash bucket
  lock_entry* waiting;            // wait queue, first in first out
  lock_entry* owners;             // granted locks, newest first
  instance_entry* instances;      // newest first
  uint32_t opid;
  uint16_t n_invalid;             // instances in state cis_invalid
  uint16_t n_waiters;             // threads waiting for short-term access
  uint16_t n_accessors;           // holders of shared short-term access
  uint8_t exclusive;              // a commit holds exclusive short-term access
  uint8_t state;                  // state_flags
  removed_reference* removed_refs;  // guarded by the reference mutex
};

// A granted lock or a lock request of one client on one object.
struct lock_entry {
  lock_entry* next;          // in the node's owner list or wait queue
  lock_entry* client_next;   // in the client's locking list
  lock_entry* client_prev;
  client_process* client;
  object_node* node;
  uint8_t mode;              // lck_shared or lck_exclusive
  uint8_t attributes;        // as requested; bit 0 is lck_attr_no_wait
};

// A client's copy of an object.
struct instance_entry {
  instance_entry* client_next;  // in the client's instance list
  instance_entry* client_prev;
  instance_entry* next;         // in the node's instance list
  client_process* client;
  uint32_t opid;
  uint32_t state;               // client_instance_state
};

// A reference that an update removed from an object while a stale copy or a running
// collection may still need it.
struct removed_reference {
  removed_reference* next;
  uint32_t opid;
  uint16_t sid;
};

class object_manager : public object_access_manager {
 public:
  static constexpr size_t initial_buckets = 65536;
  static constexpr size_t ref_buffer_refs = 1024;

  explicit object_manager(uint64_t lock_timeout_seconds = 600);
  ~object_manager() override;
  object_manager(const object_manager&) = delete;
  object_manager& operator=(const object_manager&) = delete;

  [[nodiscard]] bool lock_object(uint32_t opid, lock_mode mode, int attributes, bool acknowledge,
                                 lock_mode& previous_mode, client_process* client) override;
  void unlock_object(uint32_t opid, lock_mode new_mode, client_process* client) override;
  [[nodiscard]] client_instance_state get_instance_state(uint32_t opid,
                                                         client_process* client) override;
  void load_object(uint32_t opid, int flags, client_process* client) override;
  void scan_object(uint32_t opid) override;
  void release_object(uint32_t opid) override;
  void new_object(uint32_t opid, client_process* client) override;
  void modify_object(uint32_t opid) override;
  void update_object(uint32_t opid, uint16_t cpid, uint64_t position, uint32_t size,
                     const void* data, client_process* client) override;
  void throw_object(uint32_t opid, client_process* client) override;
  void forget_object(uint32_t opid, client_process* client) override;
  void gc_phase(int phase) override;
  void set_gc_active(bool active) override;
  void release_client(client_process* client) override;
  void dump_memory_usage() override;
  void dump_client(client_process* client) override;
  void set_lock_timeout(uint64_t seconds) override;
  [[nodiscard]] size_t get_node_count() override;
  [[nodiscard]] bool open(object_host* server) override;
  void start() override;
  void stop() override;
  void close() override;

  // Read-only views for listings and tests, taken under the manager mutex.
  struct lock_view {
    client_process* client;
    uint8_t mode;
    uint8_t attributes;
  };
  struct node_view {
    bool exists = false;
    std::vector<lock_view> owners;   // list order (newest first)
    std::vector<lock_view> waiting;  // queue order
    uint16_t n_invalid = 0;
    uint16_t n_waiters = 0;    // threads waiting for short-term access
    uint16_t n_accessors = 0;
    bool exclusive = false;
    uint8_t state = 0;
    size_t n_removed_refs = 0;
    std::vector<uint32_t> removed_opids;
  };
  [[nodiscard]] node_view inspect(uint32_t opid);

 protected:
  // The lock wait of `client` on `node` timed out: unless an owner is suspended, abort one
  // owner (preferably one that itself waits for a lock), never the waiter. Runs on the
  // waiting client's thread without the manager mutex held.
  virtual void handle_lock_timeout(object_node* node, client_process* client);

 private:
  object_node* find_node(uint32_t opid);
  object_node* find_or_create_node(uint32_t opid);
  [[nodiscard]] bool is_idle(const object_node* node) const;
  void discard_if_idle(object_node* node);
  void grow_table();

  void begin_shared_access(object_node* node);
  void begin_exclusive_access(object_node* node);
  void end_shared_access(object_node* node);
  void end_exclusive_access(object_node* node);
  void wait_for_access();
  // A commit holds the node exclusively: throw and forget notices go ahead without waiting.
  static bool committing(const object_node* node);

  instance_entry* find_instance(object_node* node, client_process* client);
  instance_entry* add_instance(object_node* node, client_process* client, uint32_t state);
  void remove_instance(object_node* node, instance_entry* ip);
  void revalidate(object_node* node, instance_entry* ip);
  // throw and forget: under the mutex and shared access to the node, revalidates the
  // client's instance of the object and hands it to `drop`; nothing when there is none.
  template <class Drop>
  void drop_instance(uint32_t opid, client_process* client, const char* verb, Drop drop);
  void invalidate(object_node* node, instance_entry* ip);

  void free_removed_refs(object_node* node);  // takes the reference mutex
  removed_reference* compute_removed_refs(uint32_t opid, uint16_t cpid, uint32_t size,
                                          const void* data);
  void drop_keep_flag(object_node* node);

  void link_owner(object_node* node, lock_entry* e);
  void remove_lock(object_node* node, lock_entry* e, bool waiting);
  void unlock_entry(object_node* node, lock_entry* e, bool waiting, lock_mode new_mode);
  void grant_waiters(object_node* node);

  object_host* server_ = nullptr;

  mutex mutex_;                   // the manager mutex
  guarded_event access_event_;    // bound to mutex_: short-term access waits
  mutex refs_mutex_;              // removed-reference lists, ref_pool_, ref_buffer_
  uint8_t ref_buffer_[ref_buffer_refs * 6];

  bool gc_active_ = false;        // guarded by mutex_
  std::atomic<uint64_t> lock_timeout_;
  bool opened_ = false;           // guarded by mutex_

  std::vector<object_node*> table_;  // guarded by mutex_; size is a power of two
  size_t n_nodes_ = 0;

  node_pool<object_node> node_pool_{16384, 32};     // guarded by mutex_
  node_pool<lock_entry> lock_pool_{1024, 8};        // guarded by mutex_
  node_pool<removed_reference> ref_pool_{1024, 8};  // guarded by refs_mutex_
  node_pool<instance_entry> instance_pool_{1024, 8};  // guarded by mutex_
};

}  // namespace tarvo
