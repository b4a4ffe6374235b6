// telnet_console: the console of one administrator telnet session at a time. Output goes to
// the attached connection and to the base console's log; input lines are read from the
// connection with telnet negotiation and NUL bytes stripped. Any thread may write; only the
// session's thread reads, attaches and detaches. One object serves every session and is
// never freed while the process runs, so a thread that picked it as the active console just
// before a session ended still writes through a live object (then only to the log).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "support/console.h"
#include "support/socket.h"

namespace tarvo {

class telnet_console final : public console {
 public:
  // Formatted output is cut to this many bytes per call.
  static constexpr size_t output_buffer_size = 8192;
  // An administrator who does not take a write within this many seconds is cut off.
  static constexpr int default_send_timeout_ms = 10000;

  // REQUIRES: base != nullptr; the base console outlives this one (not owned).
  explicit telnet_console(console* base, int send_timeout_ms = default_send_timeout_ms);
  ~telnet_console() override;

  // Starts a session on `connection` (REQUIRES: not null; no session attached).
  void attach(std::unique_ptr<socket_t> connection);
  // Ends the session: the connection is closed; later output goes to the log only.
  void detach();

  // To the connection (unless the session is over or was cut off), then to the base log.
  void output(int kind, const char* format, va_list args) override;
  // One line from the connection, read byte by byte with `timeout` seconds per byte (-1:
  // none), up to a newline that is not stored; at most size-1 bytes are kept and the rest of
  // the line is dropped. Carriage returns stay. False when the connection failed, closed or
  // the time ran out.
  bool input(char* buffer, size_t size, int64_t timeout) override;
  void log(const char* format, va_list args) override;
  console* log_owner() override { return base_->log_owner(); }

  // The session was cut off because the administrator did not read.
  bool cut_off() const { return cut_off_.load(); }

 private:
  // One byte of session input after telnet negotiation was stripped; false on failure.
  bool next_byte(unsigned char& c, int64_t timeout);
  bool read_raw(unsigned char& c, int64_t timeout);
  // Under lock_: writes all bytes to the connection within the send time-out.
  bool send_all(const char* data, size_t size);

  console* const base_;
  const int send_timeout_ms_;
  std::unique_ptr<socket_t> socket_;  // written under lock_; replaced by the session thread
  std::atomic<bool> cut_off_{false};
};

}  // namespace tarvo
