// In-process sockets. Both ends of a connection share one inproc_channel (two ring buffers
// under one mutex), so either end may go away first. Lock order: the registry mutex before a
// listener's queue mutex; a channel's mutex is never held with either.
#include "support/inproc_socket.h"

#include <errno.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <set>

#include "support/spin_wait.h"

namespace tarvo {

namespace {

// Every in-process socket that holds a port, and the counter for fresh ports.
struct inproc_registry {
  std::mutex m;
  std::condition_variable listener_added;
  std::map<int, inproc_socket*> listeners;  // by port
  std::set<int> ports;                      // listeners' and connections' ports
  int next_port = inproc_socket::first_dynamic_port;

  // REQUIRES: m held. A port no socket holds, or -1 after trying the whole range.
  int fresh_port() {
    const int range = inproc_socket::last_dynamic_port - inproc_socket::first_dynamic_port + 1;
    for (int tries = 0; tries < range; tries++) {
      int p = next_port;
      next_port = p == inproc_socket::last_dynamic_port ? inproc_socket::first_dynamic_port : p + 1;
      if (ports.insert(p).second) return p;
    }
    return -1;
  }
};

// Never destroyed: sockets may be closed from static destructors.
inproc_registry& registry() {
  static inproc_registry* r = new inproc_registry;
  return *r;
}

// Splits "!name:port"; false when the ":" or the decimal port is missing.
bool parse_address(const std::string& address, std::string& name, int& port) {
  size_t colon = address.rfind(':');
  if (address.empty() || address[0] != '!' || colon == std::string::npos) return false;
  std::string digits = address.substr(colon + 1);
  if (digits.empty() || digits.size() > 9) return false;
  int value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  name = address.substr(0, colon);
  port = value;
  return true;
}

}  // namespace

// The two directions of one connection: ring[i] holds the bytes that side i has still to
// read. closed[i] is set when side i was shut down or closed.
struct inproc_channel {
  struct ring {
    std::unique_ptr<char[]> data{new char[inproc_socket::buffer_size]};
    size_t head = 0;   // next byte to read
    size_t count = 0;  // bytes held
  };
  std::mutex m;
  std::condition_variable changed;
  ring rings[2];         // guarded by m
  bool closed[2] = {};   // guarded by m
};

inproc_socket::~inproc_socket() { close(); }

bool inproc_socket::open_listener(const std::string& address) {
  close();
  error_ = ok;
  int port = 0;
  if (!parse_address(address, name_, port)) return fail(bad_address);
  inproc_registry& r = registry();
  std::lock_guard<std::mutex> g(r.m);
  if (!r.ports.insert(port).second) return fail(EADDRINUSE);
  port_ = port;
  r.listeners[port] = this;
  {
    std::lock_guard<std::mutex> q(queue_mutex_);
    cancelled_ = false;
  }
  listening_ = true;
  state_ = ss_open;
  r.listener_added.notify_all();
  return true;
}

bool inproc_socket::connect(const std::string& address, int max_attempts, int64_t delay,
                            int64_t timeout) {
  close();
  error_ = ok;
  int port = 0;
  if (!parse_address(address, name_, port)) return fail(bad_address);
  const int64_t per_attempt = std::max<int64_t>(delay, 0) + std::max<int64_t>(timeout, 0);
  const int64_t deadline = steady_ms() + std::max(max_attempts, 1) * per_attempt * 1000;

  inproc_registry& r = registry();
  std::unique_lock<std::mutex> g(r.m);
  auto it = r.listeners.find(port);
  while (it == r.listeners.end()) {
    int64_t left = deadline - steady_ms();
    if (left <= 0) return fail(connection_failed);
    r.listener_added.wait_for(g, std::chrono::milliseconds(left));
    it = r.listeners.find(port);
  }
  inproc_socket* listener = it->second;
  int my_port = r.fresh_port();
  int their_port = my_port < 0 ? -1 : r.fresh_port();
  if (their_port < 0) {
    if (my_port >= 0) r.ports.erase(my_port);
    return fail(EADDRNOTAVAIL);
  }
  auto channel = std::make_shared<inproc_channel>();
  auto server_end = std::make_unique<inproc_socket>();
  server_end->name_ = name_;
  server_end->port_ = their_port;
  server_end->channel_ = channel;
  server_end->side_ = 1;
  server_end->peer_port_ = my_port;
  server_end->state_ = ss_open;
  {
    std::lock_guard<std::mutex> q(listener->queue_mutex_);
    if (listener->cancelled_) {
      r.ports.erase(my_port);
      r.ports.erase(their_port);
      server_end->port_ = -1;  // its destructor must not take the registry mutex we hold
      return fail(connection_failed);
    }
    listener->pending_.push_back(std::move(server_end));
  }
  listener->queue_cv_.notify_all();
  port_ = my_port;
  channel_ = std::move(channel);
  side_ = 0;
  peer_port_ = their_port;
  state_ = ss_open;
  return true;
}

ptrdiff_t inproc_socket::read_some(char* buffer, size_t min_size, size_t max_size,
                                   int64_t deadline_ms) {
  if (state_ != ss_open || !channel_) {
    fail(not_opened);
    return -1;
  }
  inproc_channel& c = *channel_;
  inproc_channel::ring& in = c.rings[side_];
  size_t got = 0;
  std::unique_lock<std::mutex> g(c.m);
  while (true) {
    if (c.closed[side_]) {
      fail(not_opened);
      return -1;
    }
    // Bytes the peer wrote before it closed are still delivered.
    size_t n = std::min(in.count, max_size - got);
    while (n > 0) {
      size_t run = std::min(n, buffer_size - in.head);
      std::memcpy(buffer + got, in.data.get() + in.head, run);
      in.head = (in.head + run) % buffer_size;
      in.count -= run;
      got += run;
      n -= run;
      c.changed.notify_all();
    }
    if (got >= min_size) return ptrdiff_t(got);
    if (c.closed[1 - side_]) {
      fail(broken_pipe);
      return -1;
    }
    if (deadline_ms < 0) {
      c.changed.wait(g);
    } else {
      int64_t left = deadline_ms - steady_ms();
      if (left <= 0) return ptrdiff_t(got);
      c.changed.wait_for(g, std::chrono::milliseconds(left));
    }
  }
}

bool inproc_socket::read(void* buffer, size_t size) {
  if (size == 0) return true;
  return read_some(static_cast<char*>(buffer), size, size, -1) == ptrdiff_t(size);
}

ptrdiff_t inproc_socket::read(void* buffer, size_t min_size, size_t max_size, int64_t timeout) {
  if (max_size == 0) return 0;
  // As with TCP, a minimum of 0 still waits for the first byte (or the time-out).
  min_size = std::clamp<size_t>(min_size, 1, max_size);
  int64_t deadline = timeout < 0 ? -1 : steady_ms() + timeout * 1000;
  return read_some(static_cast<char*>(buffer), min_size, max_size, deadline);
}

bool inproc_socket::write(const void* buffer, size_t size) {
  return write(buffer, size, wait_forever);
}

bool inproc_socket::write(const void* buffer, size_t size, int64_t timeout_ms) {
  if (state_ != ss_open || !channel_) return fail(not_opened);
  inproc_channel& c = *channel_;
  inproc_channel::ring& out = c.rings[1 - side_];
  const char* p = static_cast<const char*>(buffer);
  const auto bound = std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
  auto deadline = std::chrono::steady_clock::now() + bound;
  std::unique_lock<std::mutex> g(c.m);
  while (size > 0) {
    if (c.closed[side_]) return fail(not_opened);
    if (c.closed[1 - side_]) return fail(broken_pipe);
    size_t room = buffer_size - out.count;
    if (room == 0) {
      if (timeout_ms < 0) {
        c.changed.wait(g);
      } else if (c.changed.wait_until(g, deadline) == std::cv_status::timeout &&
                 out.count == buffer_size) {
        return fail(write_timed_out);
      }
      continue;
    }
    size_t n = std::min(room, size);
    while (n > 0) {
      size_t tail = (out.head + out.count) % buffer_size;
      size_t run = std::min(n, buffer_size - tail);
      std::memcpy(out.data.get() + tail, p, run);
      out.count += run;
      p += run;
      size -= run;
      n -= run;
    }
    c.changed.notify_all();
    deadline = std::chrono::steady_clock::now() + bound;
  }
  return true;
}

size_t inproc_socket::write_room() {
  if (state_ != ss_open || !channel_) return 0;
  inproc_channel& c = *channel_;
  std::lock_guard<std::mutex> g(c.m);
  if (c.closed[side_] || c.closed[1 - side_]) return 0;
  return buffer_size - c.rings[1 - side_].count;
}

bool inproc_socket::wait_input() {
  inproc_channel* c = channel_.get();
  if (state_ != ss_open || c == nullptr) return true;
  std::unique_lock<std::mutex> g(c->m);
  c->changed.wait(g, [&] {
    return wake_requested_ || c->closed[side_] || c->closed[1 - side_] ||
           (watched_ && c->rings[side_].count != 0);
  });
  wake_requested_ = false;
  return true;
}

void inproc_socket::wake_input() {
  if (inproc_channel* c = channel_.get()) {
    std::lock_guard<std::mutex> g(c->m);
    wake_requested_ = true;
    c->changed.notify_all();
  }
}

void inproc_socket::watch_input(bool on) {
  if (inproc_channel* c = channel_.get()) {
    std::lock_guard<std::mutex> g(c->m);
    watched_ = on;
    if (on) c->changed.notify_all();
  }
}

bool inproc_socket::input_ready() {
  inproc_channel* c = channel_.get();
  if (state_ != ss_open || c == nullptr) return true;
  std::lock_guard<std::mutex> g(c->m);
  return c->closed[side_] || c->closed[1 - side_] || c->rings[side_].count != 0;
}

void inproc_socket::get_error_text(char* buffer, size_t size) {
  stream_error_text(error_, buffer, size);
}

std::unique_ptr<socket_t> inproc_socket::accept() {
  if (!listening_ || state_ != ss_open) {
    fail(not_opened);
    return nullptr;
  }
  std::unique_lock<std::mutex> q(queue_mutex_);
  queue_cv_.wait(q, [&] { return cancelled_ || !pending_.empty(); });
  if (cancelled_) {
    fail(not_opened);
    return nullptr;
  }
  std::unique_ptr<inproc_socket> s = std::move(pending_.front());
  pending_.pop_front();
  return s;
}

bool inproc_socket::cancel_accept() {
  std::deque<std::unique_ptr<inproc_socket>> dropped;
  {
    std::lock_guard<std::mutex> q(queue_mutex_);
    cancelled_ = true;
    dropped.swap(pending_);
  }
  queue_cv_.notify_all();
  if (listening_) {
    int expected = ss_open;
    state_.compare_exchange_strong(expected, ss_shutdown);
  }
  return true;  // `dropped` closes the queued connections: their clients see a broken pipe
}

bool inproc_socket::shutdown() {
  if (listening_) return cancel_accept();
  int expected = ss_open;
  state_.compare_exchange_strong(expected, ss_shutdown);
  if (std::shared_ptr<inproc_channel> c = channel_) {
    std::lock_guard<std::mutex> g(c->m);
    c->closed[side_] = true;
    c->changed.notify_all();
  }
  return true;
}

void inproc_socket::release_port() {
  if (port_ < 0) return;
  inproc_registry& r = registry();
  std::lock_guard<std::mutex> g(r.m);
  if (listening_) r.listeners.erase(port_);
  r.ports.erase(port_);
  port_ = -1;
}

bool inproc_socket::close() {
  if (listening_) {
    release_port();  // no connector can find this listener any more
    (void)cancel_accept();
    listening_ = false;
  } else {
    // The channel itself stays until destruction: a thread blocked in read or write on this
    // socket may still be inside it.
    if (channel_) (void)shutdown();
    release_port();
  }
  state_ = ss_close;
  return true;
}

std::string inproc_socket::get_peer_name(int* port) {
  if (port) *port = 0;
  if (!channel_ || state_ == ss_close) return {};
  if (port) *port = peer_port_;
  return name_;
}

}  // namespace tarvo
