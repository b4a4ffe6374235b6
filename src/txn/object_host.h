// object_host: the storage server as the object manager sees it: this storage's identifier,
// the managers whose data it reads and marks, and the writer of external BLOB bodies. The
// storage server implements it; every operation may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarvo {

class class_layout;
class object_memory;
class pool_io;

class object_host {
 public:
  virtual std::uint16_t get_storage_id() = 0;
  // Object bodies in the data file, and what their classes hold.
  virtual pool_io* get_pool_manager() = 0;
  virtual class_layout* get_class_manager() = 0;
  // Index entries and the collector's marks.
  virtual object_memory* get_memory_manager() = 0;
  // Writes the whole body of an external BLOB object to its own file (created or replaced).
  // Returns false, with a message, when the file cannot be written.
  [[nodiscard]] virtual bool write_external_blob(std::uint32_t opid, const void* data,
                                                 std::size_t size) = 0;

  virtual ~object_host() = default;
};

}  // namespace tarvo
