// The 16-byte request header spoken on every connection, its command codes and batches.
// Plain values and pure functions; the command table is constant: safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tarvo {

// Results of decoding bytes that came from a peer. Values are stable; never renumber.
enum protocol_status : int {
  ps_ok = 0,
  ps_truncated = 1,        // fewer bytes than the layout needs
  ps_too_large = 2,        // a length or count above the limit the receiver accepts
  ps_trailing_bytes = 3,   // bytes left over after the last complete item
  ps_bad_command = 4,      // a command code no peer may send
  ps_bad_count = 5,        // a count that does not fit the layout it describes
  ps_not_terminated = 6,   // a zero-terminated text without its zero
  ps_io_error = 7,         // the connection failed while reading or writing
};

// Human-readable text of a status ("ok", "truncated", ...); never null.
[[nodiscard]] const char* protocol_status_text(protocol_status s) noexcept;

// Command codes. They cross the wire: the numbers are fixed, never renumber or reuse one.
enum dbs_command : uint8_t {
  cmd_load = 0,
  cmd_object = 1,
  cmd_forget = 2,
  cmd_throw = 3,
  cmd_invalidate = 4,
  cmd_get_class = 5,
  cmd_class = 6,
  cmd_put_class = 7,
  cmd_class_id = 8,
  cmd_modify_class = 9,
  cmd_lock = 10,
  cmd_lock_result = 11,
  cmd_unlock = 12,
  cmd_transaction = 13,
  cmd_subtransaction = 14,
  cmd_transaction_status = 15,
  cmd_tm_sync = 16,
  cmd_login = 17,
  cmd_logout = 18,
  cmd_server_login = 19,
  cmd_bye = 20,
  cmd_ok = 21,
  cmd_refused = 22,
  cmd_alloc = 23,
  cmd_location = 24,
  cmd_free = 25,
  cmd_bulk_alloc = 26,
  cmd_opids = 27,
  cmd_gc_sync = 28,
  cmd_get_size = 29,
  cmd_standby_connect = 30,
  cmd_user_msg = 31,
  cmd_forget_sync = 32,
  cmd_throw_sync = 33,
  cmd_modify_class_sync = 34,
  cmd_lock_sync = 35,
  cmd_unlock_sync = 36,
  cmd_free_sync = 37,
  cmd_done = 38,
  cmd_lock_ack = 39,
  cmd_gc_request = 40,
  cmd_gc_started = 41,
  cmd_ping = 42,
  cmd_ping_ack = 43,
  cmd_add_user = 44,
  cmd_del_user = 45,
  cmd_query = 46,
  cmd_query_result = 47,
};
constexpr unsigned cmd_count = 48;  // codes 0 .. cmd_count-1 are defined

// Lock modes (byte 1 of cmd_lock / cmd_unlock) and the one lock attribute that the server
// interprets (u16 at 2 of cmd_lock; other bits are kept with the lock and passed on).
enum lock_mode : uint8_t { lck_none = 0, lck_shared = 1, lck_exclusive = 2 };
constexpr uint8_t lck_attr_no_wait = 0x01;

// Load flags (u16 at 2 of cmd_load). Bit 0 is the client's: the server skips revalidation.
constexpr uint16_t load_flag_no_revalidate = 0x01;
constexpr uint16_t load_flag_cluster = 0x02;
constexpr uint16_t load_flag_chain = 0x10;

// Query flags (byte 1 of cmd_query).
constexpr uint8_t query_flag_backward = 0x01;
constexpr uint8_t query_flag_send_loaded = 0x02;
constexpr uint8_t query_flag_ignore_case = 0x04;
constexpr uint8_t query_flag_send_members = 0x08;

// Bulk allocation flag (byte 1 of cmd_bulk_alloc): the body carries the cluster-with array.
constexpr uint8_t bulk_alloc_flag_cluster = 0x02;

// u16 at 2 of a refused cmd_transaction_status: why the storage refused the commit.
enum commit_refusal : uint16_t {
  commit_refused = 0,           // the transaction itself (conflict, bad record, checksum)
  commit_refused_no_space = 1,  // the storage's disk is full
  commit_refused_io_error = 2,  // the storage's disk failed to write
};

// Sub-commands of cmd_tm_sync (byte 1).
enum tm_sync_command : uint8_t { tm_confirm = 0, tm_refuse = 1, tm_checkpoint = 2, tm_get_status = 3 };

// Sub-commands of cmd_gc_sync (byte 1).
enum gc_sync_command : uint8_t {
  gcc_init = 0,
  gcc_prepare = 1,
  gcc_ready = 2,
  gcc_busy = 3,
  gcc_cancel = 4,
  gcc_mark = 5,
  gcc_refs = 6,
  gcc_abort = 7,
  gcc_finish = 8,
  gcc_sweep = 9,
};
constexpr uint32_t gc_refs_max = 1024;  // opids in one gcc_refs message

// Longest login text or server name a peer may announce.
constexpr uint32_t login_text_max = 254;

// Who may send a command; a receiver refuses codes its peer kind may not send.
enum command_sender : uint8_t {
  from_client = 0x01,
  from_server = 0x02,   // the storage server a client talks to
  from_remote = 0x04,   // another storage server over a link
  from_standby = 0x08,
};

// What follows a header on the wire, so a reader knows how many more bytes to take.
enum body_layout : uint8_t {
  body_none,         // nothing
  body_length4,      // arg4 bytes
  body_batch,        // arg8 further 16-byte headers
  body_text4,        // arg4 bytes, at most login_text_max
  body_text2,        // arg2 bytes (query text)
  body_two_texts,    // arg4 + arg8 bytes (login and password, each zero-terminated)
  body_bulk_alloc,   // arg4 entries of 6 or 10 bytes (see bulk_alloc_flag_cluster)
  body_gc,           // per gc sub-command
};

struct command_info {
  dbs_command code;
  const char* name;  // "cmd_load", ...
  uint8_t senders;   // command_sender bits
  body_layout body;
};

// The one table of commands, indexed by code: command_table()[c].code == c.
[[nodiscard]] const command_info* command_table() noexcept;
// The entry of a code, or null for a code outside 0 .. cmd_count-1.
[[nodiscard]] const command_info* find_command(uint8_t code) noexcept;
// Whether a peer of the given kind may send this code.
[[nodiscard]] bool may_send(uint8_t code, command_sender sender) noexcept;

// The header in host order. Field names give the byte offset they occupy on the wire;
// their meaning depends on cmd (opid, lengths, counts, checksum, ...).
struct dbs_request {
  static constexpr size_t wire_size = 16;

  uint8_t cmd = 0;     // offset 0
  uint8_t arg1 = 0;    // offset 1: flags, lock mode, n servers, status or sub-command
  uint16_t arg2 = 0;   // offset 2: cpid, sid, flags, lock attributes or a text length
  uint32_t arg4 = 0;   // offset 4: opid, body length, count or position
  uint32_t arg8 = 0;   // offset 8: batch count, second length, tid or position
  uint32_t arg12 = 0;  // offset 12: checksum or limit

  bool operator==(const dbs_request&) const = default;

  // Writes the 16 wire bytes (big-endian) to out.
  void pack(uint8_t* out) const noexcept;
  // Reads 16 wire bytes. Every byte pattern is a header; the command is checked separately.
  [[nodiscard]] static dbs_request unpack(const uint8_t* in) noexcept;
};

// Limits a receiver applies to announced sizes before it allocates or reads anything.
struct wire_limits {
  size_t max_body = size_t(1) << 30;      // bytes after one header
  uint32_t max_batch = uint32_t(1) << 20;  // headers after the first in one batch
};

// How many bytes follow the header h on the wire. Codes outside the table give
// ps_bad_command; a length or count above the limits gives ps_too_large.
[[nodiscard]] protocol_status tail_length(const dbs_request& h, const wire_limits& limits,
                                          size_t& length) noexcept;

// Batches: headers written back to back; the first carries the number of headers that follow
// in arg8. encode_batch sets that count itself and returns 16 * n bytes (empty for n == 0).
[[nodiscard]] std::vector<uint8_t> encode_batch(const std::vector<dbs_request>& headers);

// Decodes a batch: first is the already unpacked first header, rest the bytes that followed
// it. rest must hold exactly first.arg8 headers and the count must not exceed max_batch.
// On success out holds first followed by the further headers.
[[nodiscard]] protocol_status decode_batch(const dbs_request& first, const uint8_t* rest,
                                           size_t rest_length, uint32_t max_batch,
                                           std::vector<dbs_request>& out);

}  // namespace tarvo
