// archiver_port: the TCP service through which bakpipe (or any program speaking its byte
// protocol) takes a backup of the open storage or restores a closed one: one operation byte,
// 'b' or 'r', then a backup stream in one direction. One loop thread accepts connections; a
// backup runs on the server's backup thread, a restore on the loop thread. start and stop
// come from the thread that assembles the server.
#pragma once

#include <memory>
#include <string>

#include "support/socket.h"
#include "support/sync.h"

namespace tarvo {

class storage_server;

class archiver_port {
 public:
  // `server` must outlive the port; `database_config` is opened after a restore.
  archiver_port(storage_server& server, std::string database_config);
  // Stops the loop when it runs.
  ~archiver_port();
  archiver_port(const archiver_port&) = delete;
  archiver_port& operator=(const archiver_port&) = delete;

  // Starts the loop on "host:port". An empty host part listens on the loopback interface
  // only: the port serves whole backups and restores to whoever connects. When the socket
  // cannot listen, the loop reports it and ends; the server runs on without the service.
  void start(const std::string& address);
  // Shuts the listening socket down and waits until the loop has ended (a restore in
  // progress finishes first).
  void stop();

 private:
  void serve();
  void serve_connection(std::unique_ptr<socket_t> connection);

  storage_server& server_;
  const std::string database_config_;
  std::string address_;
  mutex mutex_;
  std::unique_ptr<socket_t> listener_;  // guarded by mutex_
  bool running_ = false;               // start and stop only
  semaphore ended_;
};

}  // namespace tarvo
