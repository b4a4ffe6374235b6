// telnet_admin: the administrator telnet port. It accepts one connection at a time while the
// storage is open, asks for the administrator password and runs the command dialog on the
// connection. Main thread only.
#pragma once

#include <cstdint>
#include <string>

#include "server/login_throttle.h"
#include "server/server_parameters.h"

namespace tarvo {

class storage_server;
class telnet_console;

// Seconds an administrator has to answer the password prompt.
inline constexpr int64_t admin_password_timeout_seconds = 60;

// The address to listen on: an empty host part means the loopback interface only.
std::string telnet_listen_address(const std::string& configured);
// Whether `address` ("host:port") listens only on the loopback interface.
bool is_loopback_address(const std::string& address);

// Writes "\nEnter password: " on the active console and reads the answer's first word within
// the time-out. Admitted when it matches `server.admin_password` (exactly, in its plain or
// hashed form); a wrong answer gets "Invalid password.\n" after a delay that grows with the
// refusals from `peer`. An unset password admits no one.
bool check_admin_password(const server_parameters& params, login_throttle& throttle,
                          const std::string& peer);

// The accept loop, while the storage is open. Returns 0 when a session left the storage
// closed; 1, with "Could not obtain database administration telnet port.Terminating." on
// standard error, when the port cannot be opened.
int telnet_admin(const std::string& database_config, storage_server& server,
                 server_parameters& params);

}  // namespace tarvo
