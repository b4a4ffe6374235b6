// Which manager each run-time setting belongs to. Constant mapping; safe from any thread.
#include "server/runtime_settings.h"

namespace tarvo {

// Sorts run-time settings by the part of the server that has to act on them, with one group of
// cases per owner in the same order as the enumeration. It only names the owner; handing the value
// over is left to the caller. The switch has no default label, so a compiler that warns about
// unhandled enumerators can point out a new setting that was given no owner.
setting_owner owner_of(runtime_setting s) {
  switch (s) {
    case runtime_setting::max_data_file_size:
    case runtime_setting::max_objects:
    case runtime_setting::extension_quantum:
    case runtime_setting::blob_size:
    case runtime_setting::blob_offset:
    case runtime_setting::gc_grey_set_threshold:
    case runtime_setting::gc_init_timeout:
    case runtime_setting::gc_init_allocated:
    case runtime_setting::gc_init_used:
    case runtime_setting::gc_init_idle_period:
    case runtime_setting::gc_init_min_allocated:
    case runtime_setting::gc_response_timeout:
      return setting_owner::memory_manager;
    case runtime_setting::max_log_size:
    case runtime_setting::max_log_size_for_backup:
    case runtime_setting::preallocated_log_size:
    case runtime_setting::logging_enabled:
    case runtime_setting::global_transaction_wait_timeout:
    case runtime_setting::global_transaction_retry_timeout:
    case runtime_setting::checkpoint_period:
    case runtime_setting::permanent_backup:
    case runtime_setting::dynamic_reclustering_limit:
      return setting_owner::transaction_manager;
    case runtime_setting::lock_timeout:
      return setting_owner::object_manager;
    case runtime_setting::cluster_size:
    case runtime_setting::local_access_for_all:
    case runtime_setting::include_credentials_in_backup:
      return setting_owner::storage_server;
  }
  // Reached only by a value that matches no case. It keeps the function defined for such a value,
  // but a new setting left out of the switch would also be routed to the storage server.
  return setting_owner::storage_server;
}

}  // namespace tarvo
