// local_commit: the path by which the class dictionary stores a descriptor as an ordinary
// object of this storage: one commit of a local transaction, written to the log, the data
// file and the index. The transaction manager implements it. Implementations are called from
// any session thread without the caller holding storage locks.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarvo {

class storage_client;

class local_commit {
 public:
  // Commits `body` (a transaction body of object records in wire form, as a client's
  // one-storage commit carries it) as a local transaction of this storage. `client` is the
  // originating session, or null for a commit of the server itself. Returns true when the
  // transaction committed.
  [[nodiscard]] virtual bool commit_local_transaction(const std::uint8_t* body, std::size_t size,
                                                      storage_client* client) = 0;

  virtual ~local_commit() = default;
};

}  // namespace tarvo
