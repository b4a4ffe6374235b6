// transaction_host: the storage server as the transaction manager sees it: everything the
// storage managers reach through storage_host, the collector through collector_host (which
// also carries the messages to other servers) and the object manager through object_host,
// plus the object and transaction managers themselves, the invalidation flush and the
// credentials sections of a backup. The storage server implements it; every operation may
// be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "storage/class_manager.h"
#include "storage/collector_host.h"
#include "storage/memory_manager.h"
#include "storage/pool_manager.h"
#include "storage/storage_host.h"
#include "txn/object_host.h"

namespace tarvo {

class file;
class object_access_manager;
class server_transaction_manager;

class transaction_host : public storage_host, public collector_host, public object_host {
 public:
  // Named by more than one base; one implementation serves them all.
  std::uint16_t get_storage_id() override = 0;
  pool_manager* get_pool_manager() override = 0;
  class_manager* get_class_manager() override = 0;
  memory_manager* get_memory_manager() override = 0;
  void remove_external_blob(std::uint32_t opid) override = 0;
  [[nodiscard]] bool write_external_blob(std::uint32_t opid, const void* data,
                                         std::size_t size) override = 0;

  // The two managers that storage_host does not name (they live above the storage layer).
  virtual object_access_manager* get_object_manager() = 0;
  virtual server_transaction_manager* get_transaction_manager() = 0;

  // Every session sends its queued invalidations.
  virtual void flush_all_invalidations() = 0;
  // Whether a backup was started and neither ended nor was stopped; the transaction manager
  // tests it while a backup runs. Servers that never back up need not override it.
  virtual bool backup_started() { return true; }
  [[nodiscard]] virtual bool restore_credentials(file* backup) = 0;
  [[nodiscard]] virtual bool backup_credentials(file* backup) = 0;

  ~transaction_host() override = default;
};

}  // namespace tarvo
