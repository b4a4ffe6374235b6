// Reading and writing whole messages (header plus what follows it) on a connection. The
// functions keep no state; a connection is read by one thread and written under the
// caller's channel lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "protocol/dbs_request.h"

namespace tarvo {

class socket_t;

// Packs h and writes it followed by body_length bytes of body (already in wire form) with
// one write call. Returns false when the connection failed. With a timeout the write waits
// at most that many milliseconds each time the peer makes no room (socket_t::write).
[[nodiscard]] bool write_message(socket_t& s, const dbs_request& h, const void* body,
                                 size_t body_length, int64_t timeout_ms = -1);

// Reads one header and the tail it announces (a body or further batch headers, see
// tail_length) into tail. Results:
//   ps_ok           h and tail hold the message;
//   ps_io_error     the connection failed (h is undefined);
//   ps_bad_command  h holds a code outside the command table; nothing more was read, and the
//                   caller may report it and read on (such headers carry no tail);
//   ps_too_large    the announced tail exceeds limits; nothing more was read and the stream is
//                   out of step: the caller must drop the connection.
[[nodiscard]] protocol_status read_message(socket_t& s, const wire_limits& limits,
                                           dbs_request& h, std::vector<uint8_t>& tail);

}  // namespace tarvo
