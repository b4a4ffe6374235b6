// communication: channel writes, timed reads and teardown.
#include "server/communication.h"

#include <vector>

#include "protocol/message_io.h"
#include "server/server_parameters.h"
#include "support/console.h"
#include "txn/server_stats.h"

namespace tarvo {

namespace {

// The goodbye may wait this long for a peer that has room but is slow to take it.
constexpr int64_t goodbye_timeout_ms = 1000;

}  // namespace

communication::communication() = default;

communication::~communication() = default;

uint64_t communication::read_timeout() { return connection_read_timeout(); }

bool communication::connection_lost() {
  scoped_lock guard(mutex_);
  if (connected_) {
    std::string text = socket_ != nullptr ? socket_->error_text() : std::string("closed");
    console_message(trace_class::error | trace_class::time_stamp,
                    "Connection with '%s' is lost: %s\n", name_.c_str(), text.c_str());
    connected_ = false;
  }
  return false;
}

void communication::write(const dbs_request& header, const void* body, size_t body_length) {
  bool failed = false;
  {
    scoped_lock guard(mutex_);
    if (!connected_ || socket_ == nullptr) return;
    failed = !write_message(*socket_, header, body, body_length, send_timeout());
    if (failed && !connection_lost()) disconnect();
    if (!failed) process_stats().add_bytes_out(dbs_request::wire_size + body_length);
  }
}

communication::read_result communication::read(void* buffer, size_t length) {
  uint8_t* p = static_cast<uint8_t*>(buffer);
  size_t done = 0;
  socket_t* s = socket_.get();
  if (s == nullptr) return read_result::lost;
  // The wait goes in one-second slices, so that a time-out changed at run time holds for
  // reads already waiting.
  uint64_t idle = 0;
  while (done < length) {
    ptrdiff_t n = s->read(p + done, 1, length - done, 1);
    if (n < 0) {
      connection_lost();
      return read_result::lost;
    }
    if (n > 0) {
      done += size_t(n);
      process_stats().add_bytes_in(uint64_t(n));
      idle = 0;
      continue;
    }
    idle += 1;
    on_idle_second();
    const uint64_t timeout = read_timeout();
    if (done == 0 && timeout != 0 && idle >= timeout) return read_result::timed_out;
  }
  return read_result::ok;
}

void communication::attach(std::unique_ptr<socket_t> socket, const char* name, bool new_thread) {
  scoped_lock guard(mutex_);
  socket_ = std::move(socket);
  name_.assign(name != nullptr ? name : "");
  if (name_.size() > max_name_length) name_.resize(max_name_length);
  connected_ = true;
  if (new_thread) {
    receiver_ = start_thread(&communication::receiver_entry, this, pri_normal,
                             default_thread_stack);
  } else {
    receiver_ = current_thread_id();
  }
}

void communication::receiver_entry(void* arg) { static_cast<communication*>(arg)->serve(); }

void communication::serve() {
  run();
  on_disconnected();
}

void communication::disconnect() {
  scoped_lock guard(mutex_);
  if (connected_) {
    console_message(trace_class::login | trace_class::time_stamp, "Disconnect '%s'\n",
                    name_.c_str());
    connected_ = false;
    // The goodbye is a courtesy: a peer that does not read gets none.
    if (socket_ != nullptr && socket_->write_room() >= dbs_request::wire_size) {
      dbs_request bye;
      bye.cmd = cmd_bye;
      (void)write_message(*socket_, bye, nullptr, 0, goodbye_timeout_ms);
    }
  }
  if (socket_ != nullptr) socket_->shutdown();
  if (receiver_ == current_thread_id()) tear_down_locked();
}

bool communication::writable_now(size_t bytes) {
  TARVO_ASSERT(keep_socket_);
  socket_t* s = socket_.get();
  return s != nullptr && s->write_room() >= bytes;
}

void communication::shutdown_unlocked() {
  TARVO_ASSERT(keep_socket_);
  if (socket_t* s = socket_.get()) s->shutdown();
}

void communication::tear_down_locked() {
  if ((socket_ == nullptr || keep_socket_) && receiver_ == 0) return;
  // Client sessions report their end as "Disconnect"; this is the link's own line.
  if (!keep_socket_) {
    console_message(trace_class::important, "Server agent '%s' terminated\n", name_.c_str());
  }
  if (keep_socket_) {
    // Closing may wait for unsent bytes to drain (linger): the owner closes the socket
    // after the teardown, holding no lock.
    if (socket_ != nullptr) socket_->shutdown();
  } else {
    socket_.reset();
  }
  if (reattaching_) event_.signal();
  receiver_ = 0;
}

}  // namespace tarvo
