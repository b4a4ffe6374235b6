// In-process sockets: a connection between two parts of one process, selected by addresses
// of the form "!name:port". A process-wide registry finds listeners by port. One reader and
// one writer may use a connection at once; shutdown(), cancel_accept() and close() may come
// from any thread; connect and destruction belong to the owner.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "support/socket.h"

namespace tarvo {

struct inproc_channel;

class inproc_socket final : public socket_t {
 public:
  // Bytes a writer may put ahead of its reader; a larger write waits for the reader.
  static constexpr size_t buffer_size = 65536;
  // Fresh ports for connections come from this range.
  static constexpr int first_dynamic_port = 1024;
  static constexpr int last_dynamic_port = 65535;

  inproc_socket() = default;
  ~inproc_socket() override;

  // Registers a listener for "!name:port" under its port.
  // Errors: bad_address when the port is missing or not a number, EADDRINUSE when another
  // in-process socket holds the port.
  [[nodiscard]] bool open_listener(const std::string& address);

  // Connects to the listener of "!name:port". While nobody listens on the port, waits up to
  // max_attempts * (delay + timeout) seconds (timeout wait_forever counts as 0) for one to
  // appear; then fails with connection_failed.
  [[nodiscard]] bool connect(const std::string& address, int max_attempts, int64_t delay,
                             int64_t timeout);

  bool read(void* buffer, size_t size) override;
  ptrdiff_t read(void* buffer, size_t min_size, size_t max_size, int64_t timeout) override;
  bool write(const void* buffer, size_t size) override;
  bool write(const void* buffer, size_t size, int64_t timeout_ms) override;
  size_t write_room() override;
  void get_error_text(char* buffer, size_t size) override;
  std::unique_ptr<socket_t> accept() override;
  bool cancel_accept() override;
  bool shutdown() override;
  bool close() override;
  // The peer's channel name ("!name") and its port, or an empty text when not connected.
  std::string get_peer_name(int* port = nullptr) override;
  int get_handle() override { return -1; }
  // The watcher waits on the channel's condition variable like a reader.
  bool wait_input() override;
  void wake_input() override;
  void watch_input(bool on) override;
  bool input_ready() override;

 private:
  // Reads into buffer until at least min_size bytes arrived or the deadline (steady-clock
  // milliseconds, -1 = none) passed; returns the count or -1 on error.
  ptrdiff_t read_some(char* buffer, size_t min_size, size_t max_size, int64_t deadline_ms);
  void release_port();

  std::string name_;  // the channel name, "!name"
  int port_ = -1;     // registered port (listener) or fresh port (connection), -1 = none

  // Connection: the channel shared with the peer and this end's side in it (0 or 1).
  std::shared_ptr<inproc_channel> channel_;
  int side_ = 0;
  int peer_port_ = 0;
  bool watched_ = true;          // guarded by the channel's mutex
  bool wake_requested_ = false;  // guarded by the channel's mutex

  // Listener: connections waiting for accept().
  std::mutex queue_mutex_;
  std::condition_variable queue_cv_;
  std::deque<std::unique_ptr<inproc_socket>> pending_;  // guarded by queue_mutex_
  bool cancelled_ = false;                              // guarded by queue_mutex_
  bool listening_ = false;
};

}  // namespace tarvo
