// The administrator's telnet session console: writes bounded in time, input stripped of
// telnet commands.
#include "support/telnet_console.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>

namespace tarvo {

namespace {

// Telnet command bytes (the protocol's "interpret as command" escape and what follows it).
constexpr unsigned char iac = 255;
constexpr unsigned char sb = 250;  // subnegotiation begins
constexpr unsigned char se = 240;  // subnegotiation ends
constexpr unsigned char will = 251, dont = 254;

int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

telnet_console::telnet_console(console* base, int send_timeout_ms)
    : console(default_tag{}), base_(base), send_timeout_ms_(send_timeout_ms) {
  TARVO_ASSERT_TEXT(base_ != nullptr, "mBaseConsole != NULL");
}

telnet_console::~telnet_console() { detach(); }

void telnet_console::attach(std::unique_ptr<socket_t> connection) {
  TARVO_ASSERT_TEXT(connection != nullptr, "mSocket != NULL");
  scoped_lock guard(lock_);
  socket_ = std::move(connection);
  cut_off_.store(false);
}

void telnet_console::detach() {
  std::unique_ptr<socket_t> old;
  {
    scoped_lock guard(lock_);
    old = std::move(socket_);
  }
  if (old == nullptr) return;
  if (cut_off_.load() && old->get_handle() >= 0) {
    // Output nobody takes would hold the close for the whole linger time: drop it.
    linger off{1, 0};
    (void)setsockopt(old->get_handle(), SOL_SOCKET, SO_LINGER, &off, sizeof off);
  }
  (void)old->close();
}

bool telnet_console::send_all(const char* data, size_t size) {
  const int fd = socket_->get_handle();
  if (fd < 0) return socket_->write(data, size);
  const int64_t deadline = now_ms() + send_timeout_ms_;
  while (size > 0) {
    const int64_t left = deadline - now_ms();
    if (left <= 0) return false;
    pollfd pfd{fd, POLLOUT, 0};
    const int rc = ::poll(&pfd, 1, int(left));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return false;
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      data += n;
      size -= size_t(n);
    } else if (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
      return false;
    }
  }
  return true;
}

void telnet_console::output(int /*kind*/, const char* format, va_list args) {
  scoped_lock guard(lock_);
  va_list copy;
  va_copy(copy, args);
  if (socket_ != nullptr && !cut_off_.load()) {
    char text[output_buffer_size];
    int n = std::vsnprintf(text, sizeof text, format, args);
    if (n > 0) {
      const size_t length = std::min(size_t(n), sizeof text - 1);
      if (!send_all(text, length)) {
        // Nobody takes the output: end the session rather than stall every thread that logs.
        cut_off_.store(true);
        (void)socket_->shutdown();
      }
    }
  }
  base_->log(format, copy);
  va_end(copy);
}

void telnet_console::log(const char* format, va_list args) { base_->log(format, args); }

bool telnet_console::read_raw(unsigned char& c, int64_t timeout) {
  // Only the session thread reads and replaces socket_, so no lock is needed here, and
  // none is held while waiting (writers must not wait for a reader).
  socket_t* s = socket_.get();
  if (s == nullptr || cut_off_.load()) return false;
  const int wake = console_input_wake_fd();
  if (wake >= 0 && s->get_handle() >= 0) {
    // A signal for the process ends the wait as it does on the process console.
    pollfd p[2] = {{s->get_handle(), POLLIN, 0}, {wake, POLLIN, 0}};
    const int64_t deadline = timeout < 0 ? -1 : now_ms() + timeout * 1000;
    for (;;) {
      const int wait = deadline < 0 ? -1 : int(std::max<int64_t>(0, deadline - now_ms()));
      const int rc = ::poll(p, 2, wait);
      if (rc < 0 && errno == EINTR) continue;
      if (rc == 0) return false;  // time-out
      if (rc > 0 && (p[1].revents & POLLIN) != 0) return false;
      break;  // readable, closed or failed: the read tells which
    }
  }
  return s->read(&c, 1, 1, timeout) == 1;
}

bool telnet_console::next_byte(unsigned char& c, int64_t timeout) {
  for (;;) {
    if (!read_raw(c, timeout)) return false;
    if (c == 0) continue;
    if (c != iac) return true;
    unsigned char command;
    if (!read_raw(command, timeout)) return false;
    if (command == iac) {
      c = iac;  // an escaped data byte 255
      return true;
    }
    if (command >= will && command <= dont) {
      unsigned char option;
      if (!read_raw(option, timeout)) return false;
    } else if (command == sb) {
      // Skip to IAC SE.
      unsigned char prev = 0, b = 0;
      for (;;) {
        if (!read_raw(b, timeout)) return false;
        if (prev == iac && b == se) break;
        prev = (prev == iac && b == iac) ? 0 : b;
      }
    }
  }
}

bool telnet_console::input(char* buffer, size_t size, int64_t timeout) {
  if (buffer == nullptr || size == 0) return false;
  size_t held = 0;
  for (;;) {
    unsigned char c;
    if (!next_byte(c, timeout)) {
      buffer[held] = '\0';
      return false;
    }
    if (c == '\n') break;
    if (held + 1 < size) buffer[held++] = static_cast<char>(c);
  }
  buffer[held] = '\0';
  return true;
}

}  // namespace tarvo
