// dbs_server: the storage server as the transaction managers see it, on top of what the
// storage managers already reach through storage_host. The storage server implements it;
// every operation may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "storage/storage_host.h"

namespace tarvo {

class dbs_server : public storage_host {
 public:
  // Writes the whole body of an external BLOB object to its own file (created or replaced).
  // Returns false, with a message, when the file cannot be written.
  [[nodiscard]] virtual bool write_external_blob(uint32_t opid, const void* data,
                                                 size_t size) = 0;

  ~dbs_server() override = default;
};

}  // namespace tarvo
