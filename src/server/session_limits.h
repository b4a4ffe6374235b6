// session_limits: the bounds that keep one client, or many, from exhausting the server:
// connections, send time, memory of partially received bodies, allocation sizes. Process-wide
// values set from the parameters (start-up and `set`); readable and writable from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace tarvo {

struct session_limit_defaults {
  static constexpr uint32_t max_connections = 1024;
  static constexpr uint64_t send_timeout_seconds = 30;
  static constexpr uint64_t max_body_memory = uint64_t(1) << 30;
  static constexpr uint64_t max_object_size = uint64_t(1) << 30;
  static constexpr uint64_t max_reserved_per_session = uint64_t(1) << 30;
};

// Connections (sessions, links and handshakes in progress) the server takes at once; 0: no
// limit.
uint32_t max_connections();
void set_max_connections(uint32_t n);

// How long a write to a client may wait for the client to make room, milliseconds.
int64_t send_timeout_ms();
void set_send_timeout_seconds(uint64_t seconds);

// The largest object one allocation may ask for, and the total size of objects a session
// may hold allocated but never stored.
uint64_t max_object_size();
void set_max_object_size(uint64_t bytes);
uint64_t max_reserved_per_session();
void set_max_reserved_per_session(uint64_t bytes);

// Memory all sessions together may hold for request bodies still being received.
uint64_t max_body_memory();
void set_max_body_memory(uint64_t bytes);

// Reservation of body memory against max_body_memory. A session takes what it is about to
// receive and gives it back when the request is done.
class body_memory {
 public:
  // False when `bytes` more would pass the bound (nothing is taken then).
  [[nodiscard]] static bool take(uint64_t bytes);
  static void give_back(uint64_t bytes);
  static uint64_t in_use();
};

}  // namespace tarvo
