// The abstract byte-stream connection of every program: TCP, the same-host shared-memory
// channel and in-process sockets, with their factories and the automatic choice between them.
// One reader and one writer may use a connection at the same time, and one watcher beside
// them (wait_input; wake_input, watch_input and input_ready from any thread); shutdown()
// and cancel_accept() may be called from any thread; everything else belongs to the owner.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace tarvo {

// Connection kinds for socket_t::connect.
enum socket_kind : int {
  sck_auto = 0,    // local channel for this host's addresses, TCP for others
  sck_local = 1,   // always the same-host channel
  sck_global = 2,  // always TCP
};

class socket_t {
 public:
  // Result codes kept in the socket (0 = none). Positive values are system error numbers.
  // The texts differ per kind of socket (see get_error_text of each implementation):
  //   code  TCP and in-process                                  same-host channel
  //    0    "ok"                                                "ok"
  //   -1    "socket not opened"                                 "socket not opened"
  //   -2    "bad address"                                       "connection is broken"
  //   -3    "exceed limit of attempts of connection to server"  "connection timeout expired"
  //   -4    "connection is broken"                              -
  //   -5    "invalid access mode"                               -
  //   -6    "write time-out expired"                            "write time-out expired"
  enum error_code : int {
    ok = 0,
    not_opened = -1,
    bad_address = -2,          // TCP and in-process
    connection_broken = -2,    // same-host channel: peer died or the channel was corrupted
    connection_failed = -3,    // TCP and in-process: every attempt was refused
    connection_timeout = -3,   // same-host channel: no listener answered in time
    broken_pipe = -4,          // TCP and in-process: the peer closed the connection
    invalid_access_mode = -5,  // TCP: linger could not be set on an accepted socket
    write_timed_out = -6,      // a bounded write found no room in time
  };

  // Life cycle: a new object is closed; listening, connect or accept make it open;
  // shutdown() makes it shut down; close() makes it closed.
  enum socket_state : int { ss_open = 0, ss_shutdown = 1, ss_close = 2 };

  static constexpr int64_t wait_forever = -1;
  static constexpr int default_listen_queue_size = 5;
  // Listen queue of a server's gateways: as long as the system allows (SOMAXCONN caps it).
  static constexpr int max_listen_queue_size = 4096;
  static constexpr int default_connect_max_attempts = 100;
  static constexpr int64_t default_reconnect_delay = 1;  // seconds between attempts

  // Progress callback of the HTTP client: (bytes received so far, bytes expected) -> go on?
  using progress_callback = std::function<bool(uint64_t received, uint64_t expected)>;

  socket_t() = default;
  virtual ~socket_t() = default;
  socket_t(const socket_t&) = delete;
  socket_t& operator=(const socket_t&) = delete;

  // Reads exactly `size` bytes. False on error or when the peer closed first (the error
  // code tells which); the bytes that did arrive are then in the buffer but not counted.
  [[nodiscard]] virtual bool read(void* buffer, size_t size) = 0;

  // Reads at least `min_size` and at most `max_size` bytes, waiting at most `timeout`
  // seconds in all (wait_forever = no limit). Returns the number of bytes read: at least
  // min_size, or fewer when the time ran out (no error is set then). Returns -1 on an
  // error (peer closed, broken channel, shut down), with the error code set.
  [[nodiscard]] virtual ptrdiff_t read(void* buffer, size_t min_size, size_t max_size,
                                       int64_t timeout) = 0;

  // Writes all bytes; false on error (error code set).
  [[nodiscard]] virtual bool write(const void* buffer, size_t size) = 0;

  // Writes all bytes, waiting at most `timeout_ms` milliseconds each time the peer makes no
  // room (wait_forever = no limit), so a peer that reads slowly is served and one that
  // stopped reading is not waited for. False on error or when the time ran out
  // (write_timed_out); part of the bytes may have gone, so the stream cannot go on after it.
  // The default has no bound: kinds whose writes can wait for a peer override it.
  [[nodiscard]] virtual bool write(const void* buffer, size_t size, int64_t timeout_ms) {
    (void)timeout_ms;
    return write(buffer, size);
  }

  // How many bytes a write could take now without waiting for the peer (a lower bound; 0
  // when the connection is not open). The default knows no limit.
  virtual size_t write_room() { return SIZE_MAX; }

  // The last error is 0.
  virtual bool is_ok() { return error_ == ok; }
  virtual void clear_error() { error_ = ok; }
  // Text of the last error, cut to fit `size` bytes (always zero-terminated when size > 0).
  virtual void get_error_text(char* buffer, size_t size) = 0;

  // On a listening socket: waits for the next connection and returns it open, or returns
  // nullptr when accepting failed (error code set) or cancel_accept() was called.
  virtual std::unique_ptr<socket_t> accept() = 0;
  // Makes a blocked accept() return nullptr; later accept() calls fail at once.
  virtual bool cancel_accept() = 0;

  // Stops traffic in both directions: blocked readers and writers return with an error.
  virtual bool shutdown() = 0;
  // Releases the connection. Closing a closed socket succeeds.
  virtual bool close() = 0;

  // --- Waiting for input beside the reader --------------------------------------------
  // One thread (the watcher) may wait for bytes to arrive without reading them, while the
  // connection's reader reads on its own; a connection whose reading moves between threads
  // lets only the watcher wait while nobody reads. wait_input returns when a read would not
  // wait (bytes, the end of the stream, an error, shutdown or close), after wake_input, or
  // spuriously: the watcher checks input_ready before it reads. watch_input(false) stops
  // arriving bytes from ending the wait, so that a reader can take them without waking the
  // watcher; watch_input(true) watches again and ends the wait at once when bytes came
  // meanwhile. A new connection is watched. Kinds without the support return false from
  // wait_input at once.
  virtual bool wait_input() { return false; }
  virtual void wake_input() {}
  virtual void watch_input(bool on) { (void)on; }
  // A read would not wait now. The default always says so.
  virtual bool input_ready() { return true; }

  // The peer's address (host part), and its port through `port` when given and known
  // (0 otherwise).
  virtual std::string get_peer_name(int* port = nullptr) = 0;
  // The file descriptor of a TCP socket, -1 for the other kinds.
  virtual int get_handle() = 0;

  // Convenience over get_error_text.
  std::string error_text();
  int get_error_code() const { return error_; }
  int get_state() const { return state_; }

  // --- Factories ---------------------------------------------------------------------

  // A listening TCP socket on "host:port" (empty host = all interfaces, "localhost" =
  // the loopback interface). Always returns an object; check is_ok().
  static std::unique_ptr<socket_t> create_global(
      const std::string& address, int listen_queue_size = default_listen_queue_size);

  // A listening same-host channel named after `address`, or a listening in-process socket
  // when the address begins with "!". Always returns an object; check is_ok().
  static std::unique_ptr<socket_t> create_local(
      const std::string& address, int listen_queue_size = default_listen_queue_size);

  // Connects to `address`. "!name:port" gives an in-process connection; sck_local, or
  // sck_auto with an address that has no ":", whose host part is "localhost" or this
  // computer's host name (both without regard to case), gives the same-host channel;
  // anything else TCP. Up to max_attempts attempts `delay` seconds apart (TCP retries only
  // refused connections); `timeout` (seconds) is used by in-process connections only.
  // With sck_auto, a "host:port" whose same-host channel this user may not open (EACCES:
  // the channel belongs to another user) is connected over TCP instead.
  // Always returns an object; check is_ok() and get_error_text().
  static std::unique_ptr<socket_t> connect(const std::string& address,
                                           socket_kind kind = sck_auto,
                                           int max_attempts = default_connect_max_attempts,
                                           int64_t delay = default_reconnect_delay,
                                           int64_t timeout = wait_forever);

  // What sck_auto picks for `address`: true for the same-host channel.
  static bool is_same_host_address(const std::string& address);

  // This computer's host name.
  static std::string get_host_name();

  // Text identifying this process: by default "<host>:<pid in hex>:<thread id>", or what
  // the function installed with set_process_name_function returns.
  static std::string get_process_name();
  static void set_process_name_function(std::string (*fn)());

  // --- Fields of the HTTP client (plain data; the HTTP client owns their use) ----------
  int64_t read_timeout = wait_forever;  // seconds for one response
  progress_callback progress;           // none by default
  uint64_t received_bytes = 0;          // of the current response
  uint64_t expected_bytes = 0;          // of the current response

 protected:
  // Copies `text` into buffer, cut to fit.
  static void copy_error_text(char* buffer, size_t size, const char* text);
  // The system's text for errno value `code`, else "unknown error code %u".
  static void system_error_text(int code, char* buffer, size_t size);
  // The text of `code` as TCP and in-process sockets name it (the table above), the
  // system's text for an errno value.
  static void stream_error_text(int code, char* buffer, size_t size);
  // Counts the threads inside an operation, so that close() from another thread can wait
  // for them to leave before it releases what they use.
  struct user_guard {
    explicit user_guard(socket_t& s) : n_(s.users_) { n_.fetch_add(1); }
    ~user_guard() { n_.fetch_sub(1); }
    user_guard(const user_guard&) = delete;
    user_guard& operator=(const user_guard&) = delete;
    std::atomic<int>& n_;
  };
  bool has_users() const { return users_.load() != 0; }

  // Records `code` and returns false (for `return fail(...)` in the implementations).
  bool fail(int code) {
    error_ = code;
    return false;
  }

  // Atomic because shutdown() and cancel_accept() come from other threads, and the reader
  // and the writer of one connection may both record an error.
  std::atomic<int> state_{ss_close};
  std::atomic<int> error_{ok};
  std::atomic<int> users_{0};
};

}  // namespace tarvo
