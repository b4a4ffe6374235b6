// Administrator telnet port: accept loop, password prompt, one dialog per connection.
#include "server/telnet_admin.h"

#include <poll.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "server/admin_dialog.h"
#include "server/confgrtr.h"
#include "server/password_field.h"
#include "server/server_monitor.h"
#include "server/storage_server.h"
#include "support/console.h"
#include "support/process_signals.h"
#include "support/tcp_socket.h"
#include "support/telnet_console.h"

namespace tarvo {

namespace {

// The one console of every telnet session: never freed, so no thread that still holds it as
// the active console can outlive it.
telnet_console& session_console(console* base) {
  // Only the first call's `base` reaches the constructor; later calls ignore the argument and
  // return the same object.
  static telnet_console* the = new telnet_console(base);
  return *the;
}

// Waits until a connection can be accepted, acting on process signals meanwhile: SIGHUP
// reopens the log file, SIGTERM and SIGINT shut the server down (false).
bool wait_for_connection(socket_t& listener, const std::string& database_config,
                         storage_server& server, server_parameters& params) {
  const int signals = process_signal_fd();
  // With no descriptor to poll for signals or connections, the caller goes straight on to its
  // blocking accept.
  if (signals < 0 || listener.get_handle() < 0) return true;
  for (;;) {
    pollfd p[2] = {{listener.get_handle(), POLLIN, 0}, {signals, POLLIN, 0}};
    const int rc = ::poll(p, 2, -1);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return true;  // the accept reports what is wrong
    // Signals are looked at before the listener, so when both are ready a shutdown request wins
    // over the waiting connection.
    if ((p[1].revents & POLLIN) != 0) {
      switch (take_process_signal()) {
        case process_signal::hangup:
          reopen_console_log_file();
          break;
        case process_signal::terminate: {
          console_message(trace_class::notify | trace_class::time_stamp,
                          "Shutdown requested by signal\n");
          admin_dialog closing(server, database_config, params);
          closing.shutdown();
          // False makes telnet_admin leave its accept loop.
          return false;
        }
        case process_signal::none:
          break;
      }
    }
    if ((p[0].revents & POLLIN) != 0) return true;
  }
}

}  // namespace

std::string telnet_listen_address(const std::string& configured) {
  std::string host;
  int port = 0;
  if (!tcp_socket::split_address(configured, host, port) || !host.empty()) return configured;
  return "127.0.0.1" + configured;
}

bool is_loopback_address(const std::string& address) {
  std::string host;
  int port = 0;
  if (!tcp_socket::split_address(address, host, port)) return false;
  return strcasecmp(host.c_str(), "localhost") == 0 || host.rfind("127.", 0) == 0;
}

// REQUIRES: the peer's session is already the active console, since the prompt, the input and the
// refusal all go through it.
bool check_admin_password(const server_parameters& params, login_throttle& throttle,
                          const std::string& peer) {
  console_output("\nEnter password: ");
  char line[256];
  if (!get_active_console()->input(line, sizeof line, admin_password_timeout_seconds)) {
    return false;
  }
  // Only the first blank-delimited word counts, so "  abc  " is compared as "abc". The width 255
  // leaves room for the terminator, and a blank line leaves `word` empty.
  char word[256] = "";
  (void)std::sscanf(line, "%255s", word);
  // A password that is unset or empty admits nobody, whatever was typed.
  const bool admitted = params.server_admin_password.has_value() &&
                        !params.server_admin_password->empty() &&
                        password_field::matches(*params.server_admin_password, word);
  std::memset(line, 0, sizeof line);
  std::memset(word, 0, sizeof word);
  if (admitted) {
    throttle.admitted(peer);
    return true;
  }
  // Comes before the message, so the peer learns the result only after the throttle's delay.
  throttle.delay_refusal(peer);
  console_output("Invalid password.\n");
  return false;
}

// Serves one session at a time on the calling thread. Returns 1 when the port cannot be opened and
// 0 once the loop ends.
int telnet_admin(const std::string& database_config, storage_server& server,
                 server_parameters& params) {
  const std::string address =
      telnet_listen_address(params.server_admin_telnet_port.value_or(std::string()));
  std::unique_ptr<socket_t> listener = socket_t::create_global(address, 5);
  if (!listener->is_ok()) {
    std::fputs("Could not obtain database administration telnet port.Terminating.\n\n", stderr);
    return 1;
  }
  if (!is_loopback_address(address)) {
    console_message(trace_class::error | trace_class::time_stamp,
                    "The administrator telnet port %s is reachable from other hosts, and its "
                    "password travels in clear\n",
                    address.c_str());
  }
  console_message(trace_class::notify | trace_class::time_stamp,
                  "Administrator telnet port %s is open\n", address.c_str());
  // Shared by all connections of the loop, so reconnecting does not give a peer a fresh throttle.
  login_throttle throttle;
  console* const previous = get_active_console();
  telnet_console& session = session_console(previous);
  // Tested again after each session, because its dialog may have closed the server.
  while (server.is_opened()) {
    if (!wait_for_connection(*listener, database_config, server, params)) break;
    std::unique_ptr<socket_t> connection = listener->accept();
    if (connection == nullptr) {
      sleep_ms(100);  // accepting failed (for example no descriptors left): try again
      continue;
    }
    // The server may have been closed during the wait; the new connection is then dropped without
    // a prompt.
    if (!server.is_opened()) break;
    // Read before the move below, which leaves `connection` null.
    const std::string peer = connection->get_peer_name();
    session.attach(std::move(connection));
    set_active_console(&session);
    if (check_admin_password(params, throttle, peer)) {
      admin_dialog dialog(server, database_config, params);
      dialog.run(false, true);
    }
    // The previous console becomes active before the detach, so that no output is directed at a
    // session without a connection.
    set_active_console(previous);
    session.detach();
  }
  // A monitor left running by the last session would outlive the server.
  process_monitor().stop();
  return 0;
}

}  // namespace tarvo
