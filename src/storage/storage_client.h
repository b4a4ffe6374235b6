// storage_client: what the storage managers keep about one client session: its number and
// the opids it reserved. The server's client session derives from it.
// The reserved list is guarded by the memory manager's main mutex; `suspended` may be read
// from any thread.
#pragma once

#include <atomic>
#include <cstdint>

namespace tarvo {

class storage_client {
 public:
  explicit storage_client(std::uint32_t number = 0) : client_number(number) {}
  virtual ~storage_client() = default;
  storage_client(const storage_client&) = delete;
  storage_client& operator=(const storage_client&) = delete;

  // Given at connection: 1, 2, 3, ... (restarting after each open of the server). The class
  // dictionary stamps classes with it; a larger number is a later client.
  std::uint32_t client_number;
  // The client's reserved opids, chained through the link word of their (free) index
  // entries from head to tail; 0 when it holds none. Guarded by the memory manager.
  std::uint32_t reserved_head = 0;
  std::uint32_t reserved_tail = 0;
  // Set while the client waits for the collector to free space or opids.
  std::atomic<bool> suspended{false};
};

}  // namespace tarvo
