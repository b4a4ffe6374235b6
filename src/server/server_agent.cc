// server_agent: login, attach, sending with reconnection and the link's receive loop.
#include "server/server_agent.h"

#include <cstring>
#include <vector>

#include "protocol/message_io.h"
#include "support/console.h"
#include "server/storage_server.h"
#include "storage/memory_manager.h"
#include "txn/server_transaction_manager.h"

namespace tarvo {

// Keeps one link to a peer server usable for senders while a receiving loop serves what the peer
// sends. A new socket first passes login, then attach installs it, and run reads headers from it
// and passes transaction and collector messages to their managers. When the loop ends, run
// disconnects the link. send repeats the connect, login and attach sequence itself when the link
// to a lower-numbered peer is down. attach and send hold mutex_ and coordinate with an ending
// receiver through receiver_, reattaching_ and event_.
server_agent::server_agent(storage_server* server, uint16_t peer_id, std::string address)
    : server_(server), peer_id_(peer_id), address_(std::move(address)) {
  // name_ belongs to the base class, so it cannot be set in the initialiser list. The log lines of
  // run print it.
  name_ = address_;
}

server_agent::~server_agent() = default;

// Works on the socket it is given, not on socket_, so send can try a new connection before attach
// replaces the old one. The name travels as the body without its terminating null, and arg4
// carries its length.
bool server_agent::login(socket_t& socket, uint16_t own_id, const char* own_name) {
  const size_t length = std::strlen(own_name);
  TARVO_ASSERT_TEXT(length < max_name_length, "len < MAX_LOGIN_NAME");
  dbs_request h;
  h.cmd = cmd_server_login;
  h.arg2 = own_id;
  h.arg4 = uint32_t(length);
  uint8_t raw[dbs_request::wire_size];
  if (!write_message(socket, h, own_name, length) || !socket.read(raw, sizeof raw)) {
    std::string text = socket.error_text();
    console_message(trace_class::login | trace_class::error | trace_class::time_stamp,
                    "Handshake with server %d failed: %s\n", int(peer_id_), text.c_str());
    return false;
  }
  if (dbs_request::unpack(raw).cmd != cmd_ok) {
    console_message(trace_class::login | trace_class::error | trace_class::time_stamp,
                    "Login is refused by server %d\n", int(peer_id_));
    return false;
  }
  return true;
}

void server_agent::attach(std::unique_ptr<socket_t> socket, const char* name, bool new_thread) {
  scoped_lock guard(mutex_);
  console_message(trace_class::important, "Connect '%s', fork = %d, connected = %d, receiver = %u\n",
                  name, int(new_thread), int(connected_.load()), unsigned(receiver_.load()));
  if (receiver_ != 0) {
    reattaching_ = true;
    // The event is reset before the shutdown. In the other order, a signal raised by a quickly
    // ending receiver could be erased and the wait below would not end.
    event_.reset();
    if (socket_ != nullptr) socket_->shutdown();
    connected_ = false;
    event_.wait();
    reattaching_ = false;
  }
  server_->remote_server_online(peer_id_);
  communication::attach(std::move(socket), name, new_thread);
}

void server_agent::send(const dbs_request& header, const void* body, size_t body_length) {
  scoped_lock guard(mutex_);
  // With own identifier 2, a broken link to peer 1 is rebuilt here, while a message to peer 3
  // skips this block and is dropped at the last test, because peer 3 is the side that connects.
  if (!connected_ && peer_id_ < server_->get_storage_id()) {
    while (reattaching_) event_.wait();
    if (!connected_ && receiver_ != 0) {
      // The receiver of the broken link is still ending: let it go first.
      reattaching_ = true;
      event_.reset();
      if (socket_ != nullptr) socket_->shutdown();
      while (receiver_ != 0) event_.wait();
      reattaching_ = false;
    }
    // Tested again because another thread may have installed a link during the waits above.
    if (!connected_) {
      std::unique_ptr<socket_t> s = socket_t::connect(address_, sck_auto, 1);
      // The message is lost without a result to the caller; a later send makes a new attempt.
      if (!s->is_ok()) return;
      console_message(trace_class::login | trace_class::notify | trace_class::time_stamp,
                      "Reestablish connection with server '%s'\n", address_.c_str());
      if (!login(*s, server_->get_storage_id(), server_->get_address())) return;
      // attach locks mutex_ again, so the mutex must let the thread that holds it lock it once
      // more. The receiver gets its own thread because this one has to return to its caller.
      attach(std::move(s), address_.c_str(), true);
    }
  }
  if (connected_) write(header, body, body_length);
}

// A timeout is no reason to give up here: the header has announced a body, so the read is repeated
// until the bytes arrive or the link is lost.
bool server_agent::read_body(void* buffer, size_t length) {
  for (;;) {
    read_result r = read(buffer, length);
    if (r == read_result::ok) return true;
    if (r == read_result::lost) return false;
  }
}

void server_agent::run() {
  while (is_connected()) {
    uint8_t raw[dbs_request::wire_size];
    read_result r = read(raw, sizeof raw);
    // No header arrived in time. The peer's run answers the ping with cmd_ping_ack, which gives
    // this side something to read on a live link.
    if (r == read_result::timed_out) {
      dbs_request ping;
      ping.cmd = cmd_ping;
      write(ping, nullptr, 0);
      continue;
    }
    if (r != read_result::ok) break;
    dbs_request h = dbs_request::unpack(raw);
    console_message(trace_class::request, "Receive request %d from server '%s'\n", int(h.cmd),
                    name_.c_str());
    switch (h.cmd) {
      case cmd_tm_sync:
        server_->get_transaction_manager()->handle_tm_message(peer_id_, h);
        break;
      case cmd_gc_sync: {
        // The announced body is bounded (gcc_refs at 1024 opids) and read whole, so that
        // the link stays in step whatever the collector makes of the message.
        size_t length = 0;
        // Without a valid length the start of the next header is unknown, so the link is given up
        // instead of skipping the message.
        if (tail_length(h, wire_limits{}, length) != ps_ok) {
          console_message(trace_class::error | trace_class::time_stamp,
                          "Illegal request %d from server '%s'\n", int(h.cmd), name_.c_str());
          connected_ = false;
          break;
        }
        std::vector<uint8_t> body(length);
        if (length != 0 && !read_body(body.data(), length)) break;
        // The body vector dies at the end of this case, so the receiver of the message must not
        // keep the pointer.
        server_->get_memory_manager()->receive_gc_message(peer_id_, h, body.data(), length);
        break;
      }
      case cmd_bye:
        console_message(trace_class::login | trace_class::notify | trace_class::time_stamp,
                        "Server '%s' send logout request\n", name_.c_str());
        // The break leaves only the switch; clearing connected_ is what stops the loop.
        connected_ = false;
        break;
      case cmd_ping: {
        dbs_request ack;
        ack.cmd = cmd_ping_ack;
        write(ack, nullptr, 0);
        console_message(trace_class::notify | trace_class::time_stamp, "ping received from '%s'\n",
                        name_.c_str());
        break;
      }
      case cmd_ping_ack:
        console_message(trace_class::notify | trace_class::time_stamp,
                        "ping acknowledged by '%s'\n", name_.c_str());
        break;
      default:
        console_message(trace_class::error | trace_class::time_stamp,
                        "Illegal request %d from server '%s'\n", int(h.cmd), name_.c_str());
        break;
    }
  }
  disconnect();
}

void server_agent::on_disconnected() { server_->remote_server_offline(this); }

}  // namespace tarvo
