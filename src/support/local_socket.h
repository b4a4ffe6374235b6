// The same-host channel: a byte stream between two processes of one computer through POSIX
// shared memory, with futex events and file-lock liveness (docs/formats/same_host_channel.md
// gives the layout and the handshake). One reader and one writer may use a connection at
// once; shutdown(), cancel_accept() and close() may come from any thread (close() waits for
// the blocked operations to return); connect and destruction belong to the owner.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "support/socket.h"

namespace tarvo {

// One direction of a channel. All fields are 32-bit in host order; the offsets are fixed
// (0, 4, 8, 12, data at 16) because every program of the system maps the same bytes.
struct local_channel_half {
  static constexpr uint32_t data_size = 8176;
  std::atomic<uint32_t> reader_waiting;  // the reader sleeps (or is about to) on "data arrived"
  std::atomic<uint32_t> writer_waiting;  // the writer sleeps (or is about to) on "room"
  std::atomic<uint32_t> write_pos;       // written by the writer only, 0 .. data_size-1
  std::atomic<uint32_t> read_pos;        // written by the reader only, 0 .. data_size-1
  unsigned char data[data_size];         // ring buffer; handshake words during the handshake
};

// Behind the two halves: identification and the four auto-reset events (futex words, 0 or 1).
struct local_channel_control {
  static constexpr uint32_t magic_value = 0x48535654;  // "TVSH"
  static constexpr uint32_t current_version = 1;
  uint32_t magic;
  uint32_t version;
  std::atomic<uint32_t> events[4];
  std::atomic<uint32_t> closed[2];  // [0] the listening side, [1] the connecting side closed
  uint32_t reserved[8];
};

// A shared block: half A (bytes 0..8191), half B (8192..16383), then the control area.
struct local_channel_block {
  local_channel_half half[2];
  local_channel_control control;
};

static_assert(sizeof(local_channel_half) == 8192);
static_assert(offsetof(local_channel_half, data) == 16);
static_assert(offsetof(local_channel_block, control) == 16384);
static_assert(std::atomic<uint32_t>::is_always_lock_free);

class local_socket final : public socket_t {
 public:
  // Size of every shared-memory object of a channel (the block rounded up to whole pages).
  static constexpr size_t object_size = 20480;
  // How often a waiting side checks that its peer is still alive, milliseconds.
  static constexpr int liveness_check_ms = 200;
  // Byte offsets locked (open file description locks) by the live sides of a block.
  static constexpr off_t server_alive_byte = off_t(1) << 30;
  static constexpr off_t client_alive_byte = server_alive_byte + 1;

  local_socket() = default;
  ~local_socket() override;

  // The shared-memory object names of channel `address`: "/tarvo." followed by the address
  // with every "/" replaced by "_", then ".shr" for the listening block, or
  // ".<pid>.<serial>" (hexadecimal) for a connection's block.
  static std::string listen_object_name(const std::string& address);
  // Unlinks the named objects of every listener this process has open, for a process that is
  // about to end without closing them (a fatal error). Any thread.
  static void remove_listener_objects();
  static std::string connection_object_name(const std::string& address, uint32_t pid,
                                            uint32_t serial);

  // Creates the listening block, owner-only (0600). Errors: EADDRINUSE when a live listener
  // holds the name, EACCES when an object of that name belongs to another user, else errno.
  [[nodiscard]] bool open_listener(const std::string& address);

  // Connects to the listener of `address`, waiting at most max_attempts * delay seconds
  // for it to appear and to take the connection (connection_timeout); a listener that dies
  // during the handshake gives connection_broken.
  [[nodiscard]] bool connect(const std::string& address, int max_attempts, int64_t delay);

  bool read(void* buffer, size_t size) override;
  ptrdiff_t read(void* buffer, size_t min_size, size_t max_size, int64_t timeout) override;
  bool write(const void* buffer, size_t size) override;
  bool write(const void* buffer, size_t size, int64_t timeout_ms) override;
  // Free bytes of the sending ring.
  size_t write_room() override;
  void get_error_text(char* buffer, size_t size) override;
  std::unique_ptr<socket_t> accept() override;
  bool cancel_accept() override;
  bool shutdown() override;
  bool close() override;
  // Always "127.0.0.1" (port 0).
  std::string get_peer_name(int* port = nullptr) override;
  int get_handle() override { return -1; }
  // The watcher sleeps on the receive half's event while watched, and on a word of this
  // process otherwise. Switching the watch costs no system call unless bytes came meanwhile.
  bool wait_input() override;
  void wake_input() override;
  void watch_input(bool on) override;
  bool input_ready() override;

  // The mapped block of an open socket (for diagnostics and tests), else null.
  local_channel_block* shared_block() const { return block_; }

 private:
  enum wait_result { wr_signalled, wr_timed_out, wr_peer_dead, wr_stopped };

  // Waits for auto-reset event `ev`, at most until deadline_ms (steady clock, -1 = none).
  // While waiting checks every liveness_check_ms that the byte `peer_byte` of `fd` is locked
  // by someone else (skipped when peer_byte < 0), and stops when this socket is no longer
  // open and stop_when_closed is set.
  wait_result wait_event(std::atomic<uint32_t>& ev, int64_t deadline_ms, int fd,
                         off_t peer_byte, bool stop_when_closed);
  std::atomic<uint32_t>& event(int role) {
    return block_->control.events[(role + rotation_) % 4];
  }
  ptrdiff_t receive(char* buffer, size_t min_size, size_t max_size, int64_t deadline_ms);
  // The peer has closed its end (a hint: its death is seen through its lock).
  bool peer_closed();
  void attach(int fd, local_channel_block* block, bool server_side);
  void release();
  // Wakes the watcher wherever it sleeps.
  void wake_watcher();

  std::string name_;       // the channel's address
  std::string shm_name_;   // listener: the object to remove at close
  int fd_ = -1;
  local_channel_block* block_ = nullptr;
  bool listening_ = false;
  std::atomic<bool> peer_gone_{false};  // set by the reader or the writer on the peer's death
  int rotation_ = 0;        // 0 for the listening side, 2 for the connecting side
  off_t peer_byte_ = -1;    // the lock byte of the peer's side
  local_channel_half* recv_ = nullptr;
  local_channel_half* send_ = nullptr;
  std::atomic<uint32_t> spin_misses_{0};  // reads in a row whose spin found nothing
  // The watcher's state: whether arriving bytes end its wait, a wake_input not yet seen, and
  // the word it sleeps on while not watching (bumped by every change that should wake it).
  std::atomic<bool> watched_{true};
  std::atomic<bool> wake_requested_{false};
  std::atomic<uint32_t> watcher_word_{0};
  std::atomic<bool> watcher_parked_{false};  // the watcher sleeps on watcher_word_
};

}  // namespace tarvo
