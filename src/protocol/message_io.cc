// Whole-message I/O over socket_t. No shared state.
#include "protocol/message_io.h"

#include <cstring>

#include "support/socket.h"

namespace tarvo {

// Packs a header and the bytes after it into one buffer for sending, and on receipt rebuilds them
// in two reads, because only the decoded header tells how long the tail is.
bool write_message(socket_t& s, const dbs_request& h, const void* body, size_t body_length,
                   int64_t timeout_ms) {
  std::vector<uint8_t> buf(dbs_request::wire_size + body_length);
  h.pack(buf.data());
  if (body_length != 0) std::memcpy(buf.data() + dbs_request::wire_size, body, body_length);
  return timeout_ms < 0 ? s.write(buf.data(), buf.size())
                        : s.write(buf.data(), buf.size(), timeout_ms);
}

protocol_status read_message(socket_t& s, const wire_limits& limits, dbs_request& h,
                             std::vector<uint8_t>& tail) {
  tail.clear();
  uint8_t raw[dbs_request::wire_size];
  if (!s.read(raw, sizeof raw)) return ps_io_error;
  h = dbs_request::unpack(raw);
  size_t length = 0;
  protocol_status st = tail_length(h, limits, length);
  // Leaving before the resize keeps an announced length beyond the limits from being allocated;
  // tail is still empty here.
  if (st != ps_ok) return st;
  tail.resize(length);
  if (length != 0 && !s.read(tail.data(), length)) {
    // Drops the zero-filled or half-read bytes, so a failed read leaves no partial tail.
    tail.clear();
    return ps_io_error;
  }
  return ps_ok;
}

}  // namespace tarvo
