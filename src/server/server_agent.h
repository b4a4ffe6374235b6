// server_agent: the link to one other storage server of the database. The server with the
// higher identifier connects; a link to a lower server that broke is made again when a
// message has to go out. One receiving thread per link; senders from any thread serialise
// on the channel mutex, which also covers reconnection and attach.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "protocol/dbs_request.h"
#include "server/communication.h"
#include "support/socket.h"

namespace tarvo {

class storage_server;

class server_agent : public communication {
 public:
  // `address` is the peer's address as the database configuration file gives it.
  server_agent(storage_server* server, uint16_t peer_id, std::string address);
  ~server_agent() override;

  // Logs in to the peer over `socket` as server `own_id` named `own_name`: true when the
  // peer accepted. Failures are reported.
  [[nodiscard]] bool login(socket_t& socket, uint16_t own_id, const char* own_name);
  // Installs a new link, waiting first for the receiver of an earlier one to end, and tells
  // the storage server that the peer is online.
  void attach(std::unique_ptr<socket_t> socket, const char* name, bool new_thread) override;
  // Sends a header and body_length bytes of body. Not connected: a lower peer is connected
  // again (one attempt); for a higher peer the message is dropped.
  void send(const dbs_request& header, const void* body, size_t body_length);
  // Reads `length` bytes of a message body from the link (receiving thread).
  [[nodiscard]] bool read_body(void* buffer, size_t length);

  void run() override;
  // Tells the storage server that the peer went offline.
  void on_disconnected() override;

  uint16_t get_peer_id() const { return peer_id_; }
  const std::string& get_address() const { return address_; }

 private:
  storage_server* const server_;
  const uint16_t peer_id_;
  const std::string address_;
};

}  // namespace tarvo
