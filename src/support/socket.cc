// Common parts of socket_t: error texts, process name and the factories that choose the
// implementation. The process-name function pointer is set once at start-up; everything else
// here is stateless and safe from any thread.
#include "support/socket.h"

#include "support/inproc_socket.h"
#include "support/local_socket.h"
#include "support/tcp_socket.h"

#include <errno.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include <cstdio>

namespace tarvo {

namespace {

std::string (*process_name_function)() = nullptr;

}  // namespace

// The virtual get_error_text supplies the wording of the concrete socket kind; texts longer than
// 255 characters are cut.
std::string socket_t::error_text() {
  char buf[256];
  get_error_text(buf, sizeof buf);
  return buf;
}

void socket_t::copy_error_text(char* buffer, size_t size, const char* text) {
  if (size == 0) return;
  // The fixed "%s" format keeps percent signs inside the text from being read as conversions.
  snprintf(buffer, size, "%s", text ? text : "unknown error");
}

void socket_t::system_error_text(int code, char* buffer, size_t size) {
  if (size == 0) return;
  char tmp[256];
  const char* msg = strerror_r(code, tmp, sizeof tmp);
  // The GNU strerror_r returns the text's address, which need not be tmp, so only msg is read. For
  // a number it does not know it yields "Unknown error N", which is replaced here by this
  // program's own wording.
  if (code <= 0 || msg == nullptr || *msg == '\0' || strncmp(msg, "Unknown error", 13) == 0) {
    // The cast prints negative codes as large numbers: -7 comes out as 4294967289.
    snprintf(buffer, size, "unknown error code %u", static_cast<unsigned>(code));
  } else {
    snprintf(buffer, size, "%s", msg);
  }
}

// Not for the same-host channel: its -2 and -3 share values with bad_address and connection_failed
// and would get those texts.
void socket_t::stream_error_text(int code, char* buffer, size_t size) {
  switch (code) {
    case ok: return copy_error_text(buffer, size, "ok");
    case not_opened: return copy_error_text(buffer, size, "socket not opened");
    case bad_address: return copy_error_text(buffer, size, "bad address");
    case connection_failed:
      return copy_error_text(buffer, size, "exceed limit of attempts of connection to server");
    case broken_pipe: return copy_error_text(buffer, size, "connection is broken");
    case invalid_access_mode: return copy_error_text(buffer, size, "invalid access mode");
    case write_timed_out: return copy_error_text(buffer, size, "write time-out expired");
    default: return system_error_text(code, buffer, size);
  }
}

std::unique_ptr<socket_t> socket_t::create_global(const std::string& address,
                                                  int listen_queue_size) {
  auto s = std::make_unique<tcp_socket>();
  (void)s->open_listener(address, listen_queue_size);
  return s;
}

// The queue size is ignored by both kinds made here.
std::unique_ptr<socket_t> socket_t::create_local(const std::string& address, int) {
  if (!address.empty() && address[0] == '!') {
    auto s = std::make_unique<inproc_socket>();
    (void)s->open_listener(address);
    return s;
  }
  auto s = std::make_unique<local_socket>();
  (void)s->open_listener(address);
  return s;
}

std::unique_ptr<socket_t> socket_t::connect(const std::string& address, socket_kind kind,
                                            int max_attempts, int64_t delay, int64_t timeout) {
  // The "!" prefix is tested before kind, so it wins even over sck_global.
  if (!address.empty() && address[0] == '!') {
    auto s = std::make_unique<inproc_socket>();
    (void)s->connect(address, max_attempts, delay, timeout);
    return s;
  }
  if (kind == sck_local || (kind == sck_auto && is_same_host_address(address))) {
    auto s = std::make_unique<local_socket>();
    // Falls through to TCP only for sck_auto, EACCES and an address with a colon. "localhost:6100"
    // refused with EACCES goes on to TCP, while a bare "name" returns the failed channel socket
    // with its error kept.
    if (s->connect(address, max_attempts, delay) || kind == sck_local ||
        s->get_error_code() != EACCES || address.find(':') == std::string::npos) {
      return s;
    }
    // The channel's objects are owner-only: a client of another user is not allowed in
    // through shared memory and takes the TCP gateway instead.
  }
  auto s = std::make_unique<tcp_socket>();
  (void)s->connect(address, max_attempts, delay);
  return s;
}

bool socket_t::is_same_host_address(const std::string& address) {
  size_t colon = address.find(':');
  if (colon == std::string::npos) return true;
  std::string host = address.substr(0, colon);
  return strcasecmp(host.c_str(), "localhost") == 0 ||
         strcasecmp(host.c_str(), get_host_name().c_str()) == 0;
}

std::string socket_t::get_host_name() {
  char buf[256];
  if (gethostname(buf, sizeof buf) != 0) return "localhost";
  // gethostname may leave a truncated name without a terminator.
  buf[sizeof buf - 1] = '\0';
  return buf;
}

std::string socket_t::get_process_name() {
  if (process_name_function) return process_name_function();
  char buf[320];
  // Both ids are in hex: process 4242, thread 4243 on host "a" gives "a:1092:1093".
  snprintf(buf, sizeof buf, "%s:%x:%lx", get_host_name().c_str(), static_cast<unsigned>(getpid()),
           static_cast<unsigned long>(gettid()));
  return buf;
}

// Passing nullptr brings back the default text. The pointer is not atomic, so set it before other
// threads can ask for the name.
void socket_t::set_process_name_function(std::string (*fn)()) { process_name_function = fn; }

}  // namespace tarvo
