// TCP/IPv4 stream socket: listening, accepting, connecting with retries on refusal, exact and
// bounded reads, writes. One reader and one writer may use an open socket at once;
// shutdown(), cancel_accept() and close() may come from any thread (a blocked read or accept
// then returns with an error); connect and destruction belong to the owner.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "support/socket.h"

namespace tarvo {

class tcp_socket final : public socket_t {
 public:
  // Bounded reads receive at most this many bytes per system call.
  static constexpr size_t max_receive_chunk = 102400;
  // Linger time set on accepted sockets, seconds.
  static constexpr int accept_linger_seconds = 10;

  tcp_socket() = default;
  ~tcp_socket() override;

  // Binds and listens on "host:port". An empty host binds every interface; "localhost"
  // (any case) binds the loopback interface; other hosts must resolve to IPv4.
  // Errors: bad_address for a malformed address or unknown host, else the system's errno.
  [[nodiscard]] bool open_listener(const std::string& address, int listen_queue_size);

  // Connects to "host:port" (host under 256 characters, IPv4), making up to max_attempts
  // passes over the host's addresses `delay` seconds apart. Only refused connections are
  // retried; after the last pass the error is connection_failed. Each attempt on one address
  // waits at most connect_timeout_ms() for the host to answer (ETIMEDOUT, not retried), so
  // a host that drops packets costs seconds, not the system's minutes.
  [[nodiscard]] bool connect(const std::string& address, int max_attempts, int64_t delay);

  // How long one connection attempt waits for an answer; 5000 ms unless set. Any thread.
  static int64_t connect_timeout_ms();
  static void set_connect_timeout_ms(int64_t ms);

  bool read(void* buffer, size_t size) override;
  ptrdiff_t read(void* buffer, size_t min_size, size_t max_size, int64_t timeout) override;
  bool write(const void* buffer, size_t size) override;
  bool write(const void* buffer, size_t size, int64_t timeout_ms) override;
  // Free space of the send buffer when poll reports the socket writable, else 0.
  size_t write_room() override;
  void get_error_text(char* buffer, size_t size) override;
  std::unique_ptr<socket_t> accept() override;
  bool cancel_accept() override;
  bool shutdown() override;
  bool close() override;
  std::string get_peer_name(int* port = nullptr) override;
  int get_handle() override { return fd_.load(); }
  // The watcher waits in epoll on the socket (one-shot: armed again by the next wait while
  // watched, switched off by watch_input(false)) and an eventfd that wake_input writes.
  bool wait_input() override;
  void wake_input() override;
  void watch_input(bool on) override;
  bool input_ready() override;

  // Closes with a reset (SO_LINGER 0, no FIN first), so that the peer sees a failure rather
  // than the end of the stream. REQUIRES: no other thread is inside a transfer.
  bool reset();
  // Ends the sending direction only (the peer reads end of stream); reading goes on.
  bool shutdown_sending();

  // Splits "host:port" at the first ":". False when there is no ":" or the port is not a
  // decimal number from 0 to 65535.
  // True when the host part of `address` ("host:port"; empty or "localhost" is loopback)
  // resolves to the IPv4 address `ip` (dotted text, as get_peer_name gives it).
  [[nodiscard]] static bool host_has_address(const std::string& address, const std::string& ip);
  [[nodiscard]] static bool split_address(const std::string& address, std::string& host,
                                          int& port);

 private:
  explicit tcp_socket(int accepted_fd);

  // Sets the kernel's receive time-out (0: none) unless it already has that value.
  bool set_receive_timeout(int64_t ms);
  // Creates the watcher's epoll set and eventfd on first use; false when that failed.
  bool ensure_watch();
  // Closes them. REQUIRES: nobody inside wait_input.
  void release_watch();
  // Waits until every thread inside an operation has left (waking a watcher), then closes
  // the watcher's descriptors and `fd`.
  bool release_descriptor(int fd);
  // Switches the socket's entry in the epoll set on or off. REQUIRES: watch_mutex_ held.
  void arm(bool on);

  std::atomic<int> fd_{-1};
  std::mutex watch_mutex_;          // the watch fields below
  std::atomic<int> watch_fd_{-1};  // epoll set: the socket and wake_fd_
  std::atomic<int> wake_fd_{-1};   // eventfd written by wake_input
  bool watched_ = true;            // guarded by watch_mutex_
  bool armed_ = false;             // the entry is on and has not fired; guarded by watch_mutex_
  // The receive time-out last given to the kernel, so that a timed read costs one recv.
  std::atomic<int64_t> receive_timeout_ms_{0};
};

// reset() and shutdown_sending() for a TCP connection; other kinds are closed instead.
bool reset_connection(socket_t& s);
bool shutdown_sending(socket_t& s);

}  // namespace tarvo
