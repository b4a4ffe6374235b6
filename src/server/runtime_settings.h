// What a run-time parameter change reaches: the settings that the running managers and the
// storage server accept, and the interface through which the `set` command hands them over.
// The target is called on the thread that runs the administrator dialog; an implementation
// forwards each value to its manager, which does its own locking.
#pragma once

#include <cstdint>

namespace tarvo {

// Every value that `set` can change in a running server. The value handed over is already
// converted: sizes in bytes, times in seconds, flags as 0 or 1. gc_init_allocated and
// gc_init_min_allocated, which the memory manager keeps in 32 bits, never exceed
// 0xFFFFFFFF bytes (larger values are refused before they get here).
enum class runtime_setting {
  // memory manager
  max_data_file_size,
  max_objects,
  extension_quantum,
  blob_size,
  blob_offset,
  gc_grey_set_threshold,
  gc_init_timeout,
  gc_init_allocated,
  gc_init_used,
  gc_init_idle_period,
  gc_init_min_allocated,
  gc_response_timeout,
  // transaction manager
  max_log_size,
  max_log_size_for_backup,
  preallocated_log_size,
  logging_enabled,
  global_transaction_wait_timeout,
  global_transaction_retry_timeout,
  checkpoint_period,
  permanent_backup,
  dynamic_reclustering_limit,
  // object manager
  lock_timeout,
  // storage server
  cluster_size,
  local_access_for_all,
  include_credentials_in_backup,
};

// The part of the manager each setting belongs to.
enum class setting_owner { memory_manager, transaction_manager, object_manager, storage_server };
setting_owner owner_of(runtime_setting s);

// Receives run-time changes. The storage server implements it over its managers; the changes
// act on the managers whether or not the storage is opened.
class runtime_settings_target {
 public:
  virtual ~runtime_settings_target() = default;
  // Applies the value; false when it is refused (the parameter then keeps its old value).
  virtual bool apply(runtime_setting setting, uint64_t value) = 0;
};

}  // namespace tarvo
