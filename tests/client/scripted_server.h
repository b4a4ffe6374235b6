// A scripted storage server for client tests: a thread on an in-process socket (or loopback
// TCP, or the same-host channel) that accepts one connection, answers the login as told, and
// hands every further request (header and the bytes that follow it) to the test's handler,
// which writes the replies a server would send.
// The recorded requests are guarded by an internal mutex; send() may be called from the
// handler or from the test thread.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "protocol/dbs_request.h"
#include "support/socket.h"
#include "tarvo/database.h"

namespace tarvo::testing {

// A request header with the given command and arguments, the rest zero.
inline dbs_request header(std::uint8_t cmd, std::uint8_t a1 = 0, std::uint16_t a2 = 0,
                          std::uint32_t a4 = 0, std::uint32_t a8 = 0, std::uint32_t a12 = 0) {
  dbs_request h;
  h.cmd = cmd;
  h.arg1 = a1;
  h.arg2 = a2;
  h.arg4 = a4;
  h.arg8 = a8;
  h.arg12 = a12;
  return h;
}

struct received_request {
  dbs_request header;
  std::vector<std::uint8_t> tail;  // body or further batch headers, wire order
};

class scripted_server {
 public:
  using handler = std::function<void(scripted_server&, const received_request&)>;

  enum class transport { in_process, tcp, same_host };

  // On an in-process socket, loopback TCP (a free port) or a same-host channel of its own.
  explicit scripted_server(transport t = transport::in_process) : transport_(t) {
    static std::atomic<int> next_port{20000};
    if (t == transport::in_process) {
      address_ = "!scripted:" + std::to_string(next_port++);
      listener_ = socket_t::create_local(address_);
      return;
    }
    if (t == transport::same_host) {
      address_ = "scripted-" + std::to_string(getpid()) + "-" + std::to_string(next_port++);
      listener_ = socket_t::create_local(address_);
      return;
    }
    listener_ = socket_t::create_global("localhost:0");
    sockaddr_in a{};
    socklen_t n = sizeof a;
    if (getsockname(listener_->get_handle(), reinterpret_cast<sockaddr*>(&a), &n) == 0)
      address_ = "localhost:" + std::to_string(ntohs(a.sin_port));
  }
  ~scripted_server() { stop(); }

  const std::string& address() const { return address_; }
  // The kind a client passes to connect to reach this server.
  socket_kind client_kind() const {
    return transport_ == transport::tcp         ? sck_global
           : transport_ == transport::same_host ? sck_local
                                                : sck_auto;
  }

  // The reply to cmd_login: cmd_ok, cmd_refused (with reason) or cmd_bye.
  std::uint8_t login_reply = cmd_ok;
  std::uint32_t refuse_reason = 0;

  // Starts the accept-and-serve thread. Requests without an entry in the handler are only
  // recorded; cmd_logout is answered with cmd_bye and ends the session.
  void start(handler h = nullptr) {
    handler_ = std::move(h);
    thread_ = std::thread([this] { serve(); });
  }

  // Writes a header (host order) and optional wire-order bytes after it.
  void send(const dbs_request& h, const void* tail = nullptr, std::size_t n = 0) {
    std::vector<std::uint8_t> out(dbs_request::wire_size);
    h.pack(out.data());
    if (n != 0) out.insert(out.end(), static_cast<const std::uint8_t*>(tail),
                           static_cast<const std::uint8_t*>(tail) + n);
    std::lock_guard<std::mutex> guard(write_mutex_);
    if (conn_ != nullptr) (void)conn_->write(out.data(), out.size());
  }
  void send_batch(const std::vector<dbs_request>& headers) {
    std::vector<std::uint8_t> out = encode_batch(headers);
    std::lock_guard<std::mutex> guard(write_mutex_);
    if (conn_ != nullptr) (void)conn_->write(out.data(), out.size());
  }
  // Closes the connection from the server's side without a goodbye.
  void drop() {
    std::lock_guard<std::mutex> guard(write_mutex_);
    if (conn_ != nullptr) (void)conn_->shutdown();
  }

  // Waits until at least n requests (login excluded) arrived; false after 10 s.
  bool wait_for(std::size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return requests_.size() >= n; });
  }
  std::vector<received_request> requests() {
    std::lock_guard<std::mutex> guard(mutex_);
    return requests_;
  }
  std::string login_text() {
    std::lock_guard<std::mutex> guard(mutex_);
    return login_;
  }

  void stop() {
    if (listener_ != nullptr) (void)listener_->cancel_accept();
    drop();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void serve() {
    std::unique_ptr<socket_t> c = listener_->accept();
    if (c == nullptr) return;
    {
      std::lock_guard<std::mutex> guard(write_mutex_);
      conn_ = std::move(c);
    }
    received_request login;
    if (!read_request(login)) return;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      login_.assign(login.tail.begin(), login.tail.end());
    }
    dbs_request reply;
    reply.cmd = login_reply;
    reply.arg4 = login_reply == cmd_refused ? refuse_reason : 0;
    send(reply);
    if (login_reply != cmd_ok) return;
    for (;;) {
      received_request r;
      if (!read_request(r)) return;
      {
        std::lock_guard<std::mutex> guard(mutex_);
        requests_.push_back(r);
      }
      cv_.notify_all();
      if (handler_) handler_(*this, r);
      if (r.header.cmd == cmd_logout) {
        dbs_request bye;
        bye.cmd = cmd_bye;
        send(bye);
        return;
      }
    }
  }

  bool read_request(received_request& r) {
    std::uint8_t raw[dbs_request::wire_size];
    if (!conn_->read(raw, sizeof raw)) return false;
    r.header = dbs_request::unpack(raw);
    std::size_t n = 0;
    if (tail_length(r.header, wire_limits{}, n) != ps_ok) return false;
    r.tail.resize(n);
    return n == 0 || conn_->read(r.tail.data(), n);
  }

  transport transport_;
  std::string address_;
  std::unique_ptr<socket_t> listener_;
  std::unique_ptr<socket_t> conn_;
  std::mutex write_mutex_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<received_request> requests_;
  std::string login_;
  handler handler_;
  std::thread thread_;
};

// Records what a connection calls back, in order ("inv 5", "msg 7", "bye", "refused").
class recording_application : public dbs_application {
 public:
  void invalidate(sid_t, opid_t opid) override { add("inv " + std::to_string(opid)); if (on_invalidate) on_invalidate(opid); }
  void disconnected(sid_t) override { add("bye"); }
  void login_refused(sid_t) override { add("refused"); }
  void receive_message(std::uint32_t value) override { add("msg " + std::to_string(value)); }

  std::vector<std::string> events() {
    std::lock_guard<std::mutex> guard(mutex_);
    return events_;
  }
  // Waits until n events were recorded; false after 10 s.
  bool wait_for(std::size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return events_.size() >= n; });
  }

  std::function<void(opid_t)> on_invalidate;

 private:
  void add(std::string e) {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      events_.push_back(std::move(e));
    }
    cv_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
};

}  // namespace tarvo::testing
