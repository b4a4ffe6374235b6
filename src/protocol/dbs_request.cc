// Header packing, the command table and batch coding. No mutable state.
#include "protocol/dbs_request.h"

#include "protocol/byte_order.h"

namespace tarvo {

namespace {

// Sender bits for the rows below; a row may combine them, so server | remote gives 0x06.
constexpr uint8_t client = from_client;
constexpr uint8_t server = from_server;
constexpr uint8_t remote = from_remote;

// Indexed by code; the static_assert below keeps code and position in step. A row's name is
// the text of its code.
#define TARVO_COMMAND(code, senders, body) \
  { code, #code, senders, body }
// The array length is fixed at cmd_count, so a surplus row does not compile, and a forgotten one
// leaves a zeroed last row whose code 0 fails the order check below.
constexpr command_info commands[cmd_count] = {
    TARVO_COMMAND(cmd_load, client, body_batch),
    TARVO_COMMAND(cmd_object, server, body_length4),
    TARVO_COMMAND(cmd_forget, client, body_batch),
    TARVO_COMMAND(cmd_throw, client, body_batch),
    TARVO_COMMAND(cmd_invalidate, server, body_batch),
    TARVO_COMMAND(cmd_get_class, client, body_none),
    TARVO_COMMAND(cmd_class, server, body_length4),
    TARVO_COMMAND(cmd_put_class, client, body_length4),
    TARVO_COMMAND(cmd_class_id, server, body_none),
    TARVO_COMMAND(cmd_modify_class, client, body_length4),
    TARVO_COMMAND(cmd_lock, client, body_none),
    TARVO_COMMAND(cmd_lock_result, server, body_none),
    TARVO_COMMAND(cmd_unlock, client, body_none),
    TARVO_COMMAND(cmd_transaction, client, body_length4),
    TARVO_COMMAND(cmd_subtransaction, client, body_length4),
    TARVO_COMMAND(cmd_transaction_status, server, body_none),
    TARVO_COMMAND(cmd_tm_sync, remote, body_none),
    TARVO_COMMAND(cmd_login, client, body_text4),
    TARVO_COMMAND(cmd_logout, client, body_none),
    TARVO_COMMAND(cmd_server_login, remote, body_text4),
    TARVO_COMMAND(cmd_bye, server | remote, body_none),
    TARVO_COMMAND(cmd_ok, server, body_none),
    TARVO_COMMAND(cmd_refused, server, body_none),
    TARVO_COMMAND(cmd_alloc, client, body_none),
    TARVO_COMMAND(cmd_location, server, body_none),
    TARVO_COMMAND(cmd_free, client, body_none),
    TARVO_COMMAND(cmd_bulk_alloc, client, body_bulk_alloc),
    TARVO_COMMAND(cmd_opids, server, body_length4),
    TARVO_COMMAND(cmd_gc_sync, remote, body_gc),
    TARVO_COMMAND(cmd_get_size, client, body_none),
    TARVO_COMMAND(cmd_standby_connect, from_standby, body_none),
    TARVO_COMMAND(cmd_user_msg, client | server, body_batch),
    TARVO_COMMAND(cmd_forget_sync, client, body_batch),
    TARVO_COMMAND(cmd_throw_sync, client, body_batch),
    TARVO_COMMAND(cmd_modify_class_sync, client, body_length4),
    TARVO_COMMAND(cmd_lock_sync, client, body_none),
    TARVO_COMMAND(cmd_unlock_sync, client, body_none),
    TARVO_COMMAND(cmd_free_sync, client, body_none),
    TARVO_COMMAND(cmd_done, server, body_none),
    TARVO_COMMAND(cmd_lock_ack, server, body_none),
    TARVO_COMMAND(cmd_gc_request, client, body_none),
    TARVO_COMMAND(cmd_gc_started, server, body_none),
    TARVO_COMMAND(cmd_ping, server | remote, body_none),
    TARVO_COMMAND(cmd_ping_ack, client | remote, body_none),
    TARVO_COMMAND(cmd_add_user, client, body_two_texts),
    TARVO_COMMAND(cmd_del_user, client, body_length4),
    TARVO_COMMAND(cmd_query, client, body_text2),
    TARVO_COMMAND(cmd_query_result, server, body_length4),
};
#undef TARVO_COMMAND

constexpr bool table_in_code_order() {
  for (unsigned i = 0; i < cmd_count; i++) {
    if (commands[i].code != i) return false;
  }
  return true;
}
// find_command() uses the code as an index without comparing it to the row, so a row out of place
// would silently give a command the wrong senders and body layout.
static_assert(table_in_code_order(), "command table must be indexed by code");

}  // namespace

const char* protocol_status_text(protocol_status s) noexcept {
  switch (s) {
    case ps_ok: return "ok";
    case ps_truncated: return "message truncated";
    case ps_too_large: return "announced length or count too large";
    case ps_trailing_bytes: return "unexpected bytes after the last item";
    case ps_bad_command: return "unknown command code";
    case ps_bad_count: return "count does not match the message layout";
    case ps_not_terminated: return "text without terminating zero";
    case ps_io_error: return "connection failed";
  }
  return "unknown protocol status";
}

const command_info* command_table() noexcept { return commands; }

const command_info* find_command(uint8_t code) noexcept {
  // The code is unsigned, so the upper bound is the only one needed: 47 finds the last row, 48
  // gives null.
  return code < cmd_count ? &commands[code] : nullptr;
}

bool may_send(uint8_t code, command_sender sender) noexcept {
  const command_info* c = find_command(code);
  // An unknown code may be sent by nobody. For cmd_ping the senders are 0x06, so from_remote
  // (0x04) passes and from_client (0x01) does not.
  return c != nullptr && (c->senders & sender) != 0;
}

void dbs_request::pack(uint8_t* out) const noexcept {
  out[0] = cmd;
  out[1] = arg1;
  put_be16(out + 2, arg2);
  put_be32(out + 4, arg4);
  put_be32(out + 8, arg8);
  put_be32(out + 12, arg12);
}

dbs_request dbs_request::unpack(const uint8_t* in) noexcept {
  dbs_request h;
  h.cmd = in[0];
  h.arg1 = in[1];
  h.arg2 = get_be16(in + 2);
  h.arg4 = get_be32(in + 4);
  h.arg8 = get_be32(in + 8);
  h.arg12 = get_be32(in + 12);
  return h;
}

protocol_status tail_length(const dbs_request& h, const wire_limits& limits,
                            size_t& length) noexcept {
  // Set before any check, so a refused header leaves a length of 0 rather than an old value.
  length = 0;
  const command_info* c = find_command(h.cmd);
  if (c == nullptr) return ps_bad_command;
  // Sizes are computed in 64 bits and compared with max_body only at the end, so no product or sum
  // of 32-bit header fields can wrap and slip under the limit.
  uint64_t n = 0;
  switch (c->body) {
    case body_none:
      break;
    case body_length4:
      n = h.arg4;
      break;
    case body_batch:
      // The count has its own limit besides max_body; the default of 2^20 headers allows a tail of
      // 16 MiB.
      if (h.arg8 > limits.max_batch) return ps_too_large;
      n = uint64_t(h.arg8) * dbs_request::wire_size;
      break;
    case body_text4:
      // Login texts have a far tighter limit than max_body, so a longer announcement is refused
      // before its bytes are read.
      if (h.arg4 > login_text_max) return ps_too_large;
      n = h.arg4;
      break;
    case body_text2:
      n = h.arg2;
      break;
    case body_two_texts:
      n = uint64_t(h.arg4) + h.arg8;
      break;
    case body_bulk_alloc:
      // The flag in arg1 decides the entry size: 3 entries take 30 bytes with the cluster array
      // and 18 without it.
      n = uint64_t(h.arg4) * ((h.arg1 & bulk_alloc_flag_cluster) ? 10 : 6);
      break;
    case body_gc:
      // The sub-command in arg1 selects the layout. gcc_refs carries at most 1024 opids of 4
      // bytes, so 4096 bytes; sub-commands not tested here keep n at 0 and have no body.
      if (h.arg1 == gcc_refs) {
        if (h.arg4 > gc_refs_max) return ps_too_large;
        n = uint64_t(h.arg4) * 4;
      } else if (h.arg1 == gcc_finish) {
        n = uint64_t(h.arg4) * 4;
      }
      break;
  }
  // The common limit for every layout; since max_body is a size_t, passing it also makes the
  // narrowing below lossless.
  if (n > limits.max_body) return ps_too_large;
  length = size_t(n);
  return ps_ok;
}

std::vector<uint8_t> encode_batch(const std::vector<dbs_request>& headers) {
  std::vector<uint8_t> out(headers.size() * dbs_request::wire_size);
  for (size_t i = 0; i < headers.size(); i++) {
    // Works on a copy, so the count goes into the encoded bytes and not into the caller's header.
    dbs_request h = headers[i];
    // For three headers the first gets arg8 = 2, replacing whatever it held. An empty list never
    // enters the loop, so size() - 1 cannot wrap.
    if (i == 0) h.arg8 = uint32_t(headers.size() - 1);
    h.pack(out.data() + i * dbs_request::wire_size);
  }
  return out;
}

protocol_status decode_batch(const dbs_request& first, const uint8_t* rest, size_t rest_length,
                             uint32_t max_batch, std::vector<dbs_request>& out) {
  // Cleared before the checks, so out is empty after any failure.
  out.clear();
  if (first.arg8 > max_batch) return ps_too_large;
  uint64_t need = uint64_t(first.arg8) * dbs_request::wire_size;
  // The tail must match the count exactly: with arg8 = 2 it is 32 bytes, so 31 is truncated and 33
  // has trailing bytes.
  if (rest_length < need) return ps_truncated;
  if (rest_length > need) return ps_trailing_bytes;
  // Memory is reserved only once the count is known to be backed by received bytes; widening
  // before the + 1 keeps the sum from wrapping in 32 bits.
  out.reserve(size_t(first.arg8) + 1);
  out.push_back(first);
  for (uint32_t i = 0; i < first.arg8; i++) {
    // Only the framing is checked here: the command codes of the further headers are not looked
    // up, so a caller has to test them itself.
    out.push_back(dbs_request::unpack(rest + size_t(i) * dbs_request::wire_size));
  }
  return ps_ok;
}

}  // namespace tarvo
