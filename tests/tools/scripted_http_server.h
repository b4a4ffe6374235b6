// A tiny HTTP server for tests: answers each accepted connection with the next scripted
// response, sent in the given pieces, and records the requests it got. It runs one thread;
// the recorded requests may be read once the client call has returned.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/socket.h"

namespace tarvo::testutil {

class scripted_http_server {
 public:
  struct response {
    std::vector<std::string> pieces;  // written one after the other
    bool stall = false;               // keep the connection open, silent, until stop()
  };

  scripted_http_server() {
    listener_ = socket_t::create_global("127.0.0.1:0");
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(listener_->get_handle(), reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~scripted_http_server() { stop(); }

  void stop() {
    if (!thread_.joinable()) return;
    stopping_ = true;
    listener_->cancel_accept();
    {
      std::lock_guard<std::mutex> g(mu_);
      if (stalled_ != nullptr) stalled_->shutdown();
    }
    thread_.join();
    listener_->close();  // connecting to the port is refused from now on
  }

  // Queues the answer to the next connection.
  void add(response r) {
    std::lock_guard<std::mutex> g(mu_);
    script_.push_back(std::move(r));
  }
  void add(std::string whole) { add(response{{std::move(whole)}}); }

  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // Each request as received: header block and body.
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> g(mu_);
    return requests_;
  }

 private:
  void serve() {
    for (size_t served = 0;; ++served) {
      std::unique_ptr<socket_t> c = listener_->accept();
      if (c == nullptr || stopping_) return;
      response r;
      {
        std::lock_guard<std::mutex> g(mu_);
        if (served < script_.size()) r = script_[served];
      }
      requests_add(read_request(*c));
      for (const std::string& p : r.pieces) {
        if (!c->write(p.data(), p.size())) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      if (r.stall) {
        {
          std::lock_guard<std::mutex> g(mu_);
          stalled_ = c.get();
        }
        char b;
        (void)c->read(&b, 1);  // returns when the client closes or stop() shuts it down
        std::lock_guard<std::mutex> g(mu_);
        stalled_ = nullptr;
      }
      c->close();
    }
  }

  void requests_add(std::string r) {
    std::lock_guard<std::mutex> g(mu_);
    requests_.push_back(std::move(r));
  }

  // The header up to its blank line, then as many body bytes as its Content-Length says.
  static std::string read_request(socket_t& c) {
    std::string got;
    char b;
    while (got.find("\r\n\r\n") == std::string::npos) {
      if (!c.read(&b, 1)) return got;
      got.push_back(b);
    }
    const size_t at = got.find("Content-Length: ");
    if (at != std::string::npos) {
      const size_t n = std::stoul(got.substr(at + 16));
      std::string body(n, '\0');
      if (n > 0 && !c.read(body.data(), n)) return got;
      got += body;
    }
    return got;
  }

  std::unique_ptr<socket_t> listener_;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::vector<response> script_;
  std::vector<std::string> requests_;
  socket_t* stalled_ = nullptr;
};

}  // namespace tarvo::testutil
