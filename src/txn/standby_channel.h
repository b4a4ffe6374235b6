// The replication channel between a primary node and its standby: the connect request, the
// records the primary sends (transactions, checkpoint requests, termination) and the status
// bytes the standby answers, plus the primary's end of the channel (standby_channel). The
// free functions are pure or use only the connection they are given; standby_channel is safe
// from any thread: its own mutex serialises every use of the connection.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "protocol/dbs_request.h"
#include "support/socket.h"
#include "support/sync.h"
#include "txn/transaction_log_format.h"

namespace tarvo {

class file;

// `size` of a record header on the channel: the top bit asks for a status byte; 0 is a
// checkpoint request and all ones the primary's termination (both carry nothing else).
inline constexpr uint32_t standby_acknowledge_bit = 0x80000000u;
inline constexpr uint32_t standby_checkpoint_request = 0;
inline constexpr uint32_t standby_termination = 0xFFFFFFFFu;
inline constexpr uint8_t standby_status_ok = 0;

// cmd_standby_connect: the standby's log end (arg4 low, arg8 high half). A standby whose log
// ends after a record also sends that record's CRC (arg12, flagged by bit 0 of arg1), so that
// the primary can tell a log that holds a record it never had.
struct standby_connect_request {
  uint64_t log_end = 0;
  bool has_last_crc = false;
  uint32_t last_crc = 0;

  [[nodiscard]] dbs_request pack() const;
  [[nodiscard]] static standby_connect_request unpack(const dbs_request& h);
};

// What may start at a standby's log end on the primary's log.
enum class standby_start : int {
  ok = 0,
  beyond_end,      // past the primary's log end
  not_a_boundary,  // inside a record or the log header
  other_record,    // the record before it is not the one the standby holds
  read_failed,     // the primary's log could not be read
  needs_backup,    // an empty log, but the primary's log no longer holds the whole storage
};
[[nodiscard]] const char* standby_start_text(standby_start s);

// Checks `request` against the primary's log `log` (open for reading), whose records below
// `end` are all written and carry `seqno`: position 8 or the end of one of those records,
// walking their headers from 8; position 0 (an empty log) only while the log still holds
// everything since the storage was created (seqno 1: its first checkpoint was its last).
[[nodiscard]] standby_start check_standby_start(file& log, uint64_t end, uint32_t seqno,
                                                const standby_connect_request& request);

// One message of the primary as the standby reads it.
enum class primary_message : int {
  transaction = 0,     // header and body (acknowledge set when a status byte is due)
  checkpoint_request,  // answer with a status byte, after a checkpoint
  termination,         // the primary closes: answer, then end
  read_failed,         // the connection broke (or the primary went away)
  bad_record,          // size, CRC or tid not acceptable: a channel failure
  none,                // no whole message arrived within the time given
};

struct primary_record {
  log_record_header header;  // size without the acknowledge bit
  bool acknowledge = false;
  std::vector<uint8_t> body;
  std::string error;  // of read_failed: the connection's text; of bad_record: what was wrong
  bool header_read = false;  // read_failed after the header, inside the body
};

// The primary's byte stream as the standby reads it: each read of the connection takes what
// has arrived, so that the standby can take every record already there at once (and write
// them to its log together). A transaction's size must be at most max_replayed_record_size,
// its CRC must match its body and its tid must be 0 (the primary refuses global
// transactions). One thread per object.
class primary_stream {
 public:
  explicit primary_stream(socket_t& s) : s_(s) {}
  // The next message, waiting at most `timeout` seconds for it (socket_t::wait_forever: no
  // limit; 0: only what has arrived); `none` when no whole message came in that time.
  [[nodiscard]] primary_message next(primary_record& out, int64_t timeout);
  // Exactly `size` bytes (the log header that starts a catch-up from position 0).
  [[nodiscard]] bool read(void* buffer, size_t size, std::string& error);

 private:
  // Until `need` bytes are buffered; false on a failure (failed_ set) or when fewer came
  // within `timeout` seconds.
  bool fill(size_t need, int64_t timeout);

  socket_t& s_;
  std::vector<uint8_t> buffer_;
  size_t begin_ = 0, end_ = 0;  // the unread bytes
  bool failed_ = false;
  std::string error_;
};

// The next message, waiting for it.
[[nodiscard]] primary_message read_primary_message(socket_t& s, primary_record& out);

// The primary's end of the channel: the connected standby (or none), the records sent and
// acknowledged, and the time-out of every status byte. A standby that fails a read, a write
// or a status, or is too slow to answer, is dropped; the primary goes on alone. Sending is
// serialised by the group mutex (taken first); the reading of statuses by one reader at a
// time, so that new records go out while earlier ones wait for their answers.
class standby_channel {
 public:
  // A record sent to the standby: the connection it went to and its number there.
  struct ticket {
    uint64_t generation = 0;
    uint64_t number = 0;  // 0: not sent
  };

  explicit standby_channel(int64_t status_timeout_ms);
  ~standby_channel();
  standby_channel(const standby_channel&) = delete;
  standby_channel& operator=(const standby_channel&) = delete;

  void set_status_timeout_ms(int64_t ms);
  int64_t status_timeout_ms() const { return status_timeout_ms_; }
  bool connected();
  // Installs the standby; false (the connection is closed) when one is connected already.
  bool attach(std::unique_ptr<socket_t> connection);

  // Appends bytes to the local log; a file result code.
  using log_writer = std::function<int(const uint8_t* bytes, size_t length)>;
  // Commit path: when a standby is connected, sends the record (`length` bytes at `record`,
  // header packed) with the acknowledge bit; then appends it to the local log through
  // `write`. Records of concurrent committers reach the local log together, in one write,
  // and in the order they were sent, so both logs hold them in one order. Returns the write's
  // result; `sent` tells what to wait for.
  int send_and_write(uint8_t* record, size_t length, const log_writer& write, ticket& sent);
  // After the local write: returns once the standby acknowledged the record (or was
  // dropped). Reads the statuses of earlier records on the way.
  void wait_acknowledged(const ticket& sent);

  // REQUIRES: no record in flight (the caller holds the commit and log mutexes). With a
  // standby: asks it to checkpoint and, when it did, runs `local` and returns true. Without
  // one, or when it failed (it is dropped then), returns false: no checkpoint may run.
  bool checkpoint(const std::function<void()>& local);
  // At close: tells a connected standby that the primary terminates and, when it answered
  // with success, runs `local`; the connection is closed either way. False without a
  // standby or when it failed.
  bool terminate(const std::function<void()>& local);

  // Closes the connection of a connected standby.
  void drop();

 private:
  // Reads one status byte within `timeout_ms`; false with `error` set when none came.
  static bool read_status(socket_t& s, uint8_t& status, int64_t timeout_ms, std::string& error);
  // REQUIRES: state_ held.
  void drop_locked();
  // The connection of a control request (checkpoint, termination): sends its header and
  // reads its status. REQUIRES: group_ held, no record in flight.
  enum class control_result { not_connected, send_failed, read_failed, refused, ok };
  control_result control(uint32_t size, int64_t timeout_ms, std::string& error, uint8_t& status);

  // Orders sends and collects the records of the next local write; taken before state_.
  std::mutex group_;
  std::condition_variable group_written_;
  // Guarded by group_: the records sent since the last local write began, the batch numbers
  // collected and written, and the result of each written batch with the number of its
  // committers that have not read it yet.
  std::vector<uint8_t> collecting_;
  size_t collecting_records_ = 0;
  uint64_t collecting_id_ = 1;
  uint64_t written_id_ = 0;
  bool writer_busy_ = false;
  struct batch_result {
    size_t unread;
    int rc;
  };
  std::map<uint64_t, batch_result> results_;

  std::mutex state_;
  std::condition_variable status_read_;
  // Guarded by state_. A reader holds its own reference while it waits for a status byte.
  std::shared_ptr<socket_t> connection_;
  uint64_t generation_ = 0;  // one per attached connection
  uint64_t sent_ = 0;
  uint64_t acknowledged_ = 0;
  bool reader_active_ = false;
  std::atomic<int64_t> status_timeout_ms_;
};

}  // namespace tarvo
