// storage_host: the storage server as the memory manager and the class dictionary see it
// (the collector sees it as collector_host). Managers reach each other and the object
// manager only through it. The storage server implements it; every operation may be called
// from any thread, and none may call back into the calling manager while holding its own
// locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace tarvo {

class class_manager;
class local_commit;
class memory_manager;
class pool_manager;
class storage_client;

class storage_host {
 public:
  // This storage's identifier and the number of storages in the database.
  virtual std::uint16_t get_storage_id() = 0;
  virtual int get_number_of_servers() = 0;

  virtual pool_manager* get_pool_manager() = 0;
  virtual memory_manager* get_memory_manager() = 0;
  virtual class_manager* get_class_manager() = 0;
  // The transaction manager's local commit; null while none is open.
  virtual local_commit* get_local_commit() = 0;

  // Lowest number of a connected client session, 0 when none is connected.
  virtual std::uint32_t get_min_client_number() = 0;

  // A new object was allocated for `client` (the object manager's new_object). Called with
  // the memory manager's main mutex held (memory manager before object manager).
  virtual void new_object(storage_client* client, std::uint32_t opid) = 0;

  // Deletes the body file of an external BLOB object; failures are reported, not returned.
  virtual void remove_external_blob(std::uint32_t opid) = 0;

  // Runs `work` with every commit held off and checkpoints after it (the transaction
  // manager's run_with_commits_held). REQUIRES: no manager lock held.
  virtual void run_with_commits_held(const std::function<void()>& work) { work(); }
  // Whether a standby takes this storage's log; renumbering opids would break it.
  virtual bool has_replication_node() { return false; }
  // Objects the object manager knows (held by clients, locked, or being changed).
  virtual std::size_t get_object_node_count() { return 0; }

  virtual ~storage_host() = default;
};

}  // namespace tarvo
