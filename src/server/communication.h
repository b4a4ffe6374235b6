// communication: the message channel shared by client sessions and links between servers:
// the socket, the peer's name, whole-message writes serialised by the channel mutex, reads
// with the connection read time-out, and the teardown. One receiving thread reads; any thread
// may write or disconnect (both under the channel mutex).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "protocol/dbs_request.h"
#include "support/socket.h"
#include "support/sync.h"

namespace tarvo {

class communication {
 public:
  // Longest peer name kept (longer names are cut).
  static constexpr size_t max_name_length = 255;

  communication();
  virtual ~communication();
  communication(const communication&) = delete;
  communication& operator=(const communication&) = delete;

  enum class read_result { ok, timed_out, lost };

  // Reports a broken connection ("Connection with '%s' is lost: %s\n") while still
  // connected and clears `connected`. Returns false: the caller then disconnects.
  virtual bool connection_lost();
  // Packs the header and writes it followed by body_length bytes of body (already in wire
  // form) with one write, under the channel mutex and only while connected, waiting for the
  // peer at most send_timeout() each time it makes no room. A failed write reports the lost
  // connection and disconnects.
  void write(const dbs_request& header, const void* body, size_t body_length);
  // Receiving thread only. Reads exactly `length` bytes. With a connection read time-out
  // set, returns timed_out when the time-out passed before the first byte arrived; once a
  // message has begun its bytes are kept and the read waits for the rest. The time-out is
  // looked at every second, so a change reaches reads already waiting. A failure reports
  // the lost connection (the caller then disconnects).
  [[nodiscard]] read_result read(void* buffer, size_t length);
  // The receive loop, on the receiving thread.
  virtual void run() = 0;
  // Called on the receiving thread after the channel was torn down and run returned; the
  // object may be deleted inside.
  virtual void on_disconnected() = 0;
  // Makes `socket` the channel to `name` and sets `connected`. With `new_thread` the receive
  // loop (then on_disconnected) runs on a new thread; without it the calling thread becomes
  // the receiving thread and runs serve() itself next.
  virtual void attach(std::unique_ptr<socket_t> socket, const char* name, bool new_thread);
  // Ends the channel: while connected, says goodbye (cmd_bye) and clears `connected`; shuts
  // the socket down so that a blocked read returns. On the receiving thread it also deletes
  // the socket and forgets the receiving thread.
  virtual void disconnect();
  // The receiving thread's whole work: run, then on_disconnected.
  void serve();

  const char* get_channel_name() const { return name_.c_str(); }
  bool is_connected() const { return connected_.load(); }
  // The time-out of read in seconds (0: none); the session threads read it for every read.
  static uint64_t read_timeout();

 protected:
  static void receiver_entry(void* arg);
  // Whether `bytes` can be written now without waiting for the peer to read.
  // REQUIRES: keep_socket_.
  bool writable_now(size_t bytes);
  // How long a write may wait for the peer to make room, milliseconds (wait_forever: no
  // bound, the default for links between servers).
  virtual int64_t send_timeout() const { return socket_t::wait_forever; }
  // Called on the receiving thread after each second of a read that saw no byte.
  virtual void on_idle_second() {}
  // Shuts the socket down without the channel mutex, so that a write blocked on a peer that
  // no longer reads returns. REQUIRES: keep_socket_ (the socket object then stays until the
  // channel is destroyed).
  void shutdown_unlocked();
  // Under mutex_: the part of disconnect done on the receiving thread.
  void tear_down_locked();

  std::string name_;
  std::atomic<bool> connected_{false};
  std::unique_ptr<socket_t> socket_;  // changed under mutex_; read by the receiving thread
  mutex mutex_;
  std::atomic<thread_id> receiver_{0};
  guarded_event event_{mutex_};
  bool reattaching_ = false;  // guarded by mutex_
  // Set by channels that are attached once: the teardown only shuts the socket down, the
  // owner closes it afterwards without holding a lock, and the object is deleted with the
  // channel, so other threads may shut it down at any time.
  bool keep_socket_ = false;
};

}  // namespace tarvo
