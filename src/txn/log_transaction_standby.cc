// log_transaction_manager, replication: the standby's side inside open (catch-up, live
// records, checkpoint requests, termination, take-over) and the primary's side of a
// connecting standby (the check of its start and the catch-up up to its installation). The
// commit, checkpoint and close hooks live beside the code they extend.
#include <signal.h>
#include <unistd.h>

#include <cinttypes>
#include <string>
#include <vector>

#include "storage/memory_manager.h"
#include "support/console.h"
#include "support/file.h"
#include "support/kill_point.h"
#include "support/process_signals.h"
#include "support/sync.h"
#include "support/tcp_socket.h"
#include "txn/transaction_host.h"
#include "txn/log_transaction_manager.h"

namespace tarvo {

namespace {

constexpr uint32_t feed_error = trace_class::error | trace_class::time_stamp;
constexpr size_t feed_chunk = 16 * 1024;
// Between two attempts of a dropped standby to follow again.
constexpr uint64_t rejoin_delay_ms = 200;
// How often a standby that waits for its primary looks for a request to stop.
constexpr int64_t stop_poll_seconds = 1;

// Makes a signal pending again for whoever reads the process's signals next.
bool raise_again(int signal) { return kill(getpid(), signal) == 0; }

std::string error_text(const file& f, int rc) {
  char buffer[256];
  return f.get_error_text(rc, buffer, sizeof buffer);
}

}  // namespace

void log_transaction_manager::keep_log() {
  allocated_log_size_ = committed_log_size_ = log_end_position_;
  uint8_t buffer[log_header_size];
  log_header header{seqno_, 0};
  header.pack(buffer);
  int rc = log_->write(0, buffer, sizeof buffer);
  if (rc == file::ok && !sync_log_writes_) rc = log_->flush();
  if (rc != file::ok) console_error("Log initialization failed: %s\n", error_text(*log_, rc).c_str());
  rc = log_->set_position(log_end_position_);
  if (rc != file::ok) console_error("Failed to set position in log file: %s\n", error_text(*log_, rc).c_str());
}

log_transaction_manager::follow_result log_transaction_manager::follow_primary() {
  const char* node = replication_node_.c_str();
  // Records received from the primary follow the local log's last good one; a clean marker
  // left by an earlier close would hide them from recovery after a crash.
  if (log_end_position_ != 0) keep_log();
  bool followed = false;
  for (;;) {
    std::unique_ptr<socket_t> s = socket_t::connect(replication_node_, sck_auto, 1, 0, 5);
    if (!s->is_ok()) {
      if (!followed) {
        console_message(trace_class::notify,
                        "Replication node '%s' is not accessible, starting as primary node\n", node);
      } else {
        console_message(trace_class::notify | trace_class::time_stamp,
                        "Primary node '%s' is gone: this node takes over as primary node\n", node);
      }
      return follow_result::primary;
    }
    followed = true;
    console_message(trace_class::notify, "Standby node is connected to primary node '%s', log offset=%" PRId64 "\n",
                    node, int64_t(log_end_position_));
    const uint32_t replayed_before = n_replayed_;
    uint64_t received = 0;
    const session_end end = follow_session(*s, received);
    console_message(trace_class::notify, "Replay %d transaction from primary node\n",
                    int(n_replayed_ - replayed_before));
    s.reset();
    if (end == session_end::terminated || end == session_end::stopped) return follow_result::stay_closed;
    if (end == session_end::diverged) {
      console_message(trace_class::error | trace_class::time_stamp,
                      "This node's log does not follow the log of primary node '%s': it cannot "
                      "open as a primary; restore a fresh backup of the primary node here and "
                      "start this node again\n",
                      node);
      return follow_result::stay_closed;
    }
    if (received == 0) {
      // Nothing came before the channel closed: when the primary still answers, it refused
      // this standby (its log does not match, or another standby is connected).
      std::unique_ptr<socket_t> probe = socket_t::connect(replication_node_, sck_auto, 1, 0, 5);
      if (probe->is_ok()) {
        console_message(trace_class::error | trace_class::time_stamp,
                        "Primary node '%s' refused this standby node: it cannot open as a "
                        "primary while that node serves; restore a fresh backup of the primary "
                        "node here if its log does not match\n",
                        node);
        return follow_result::stay_closed;
      }
      console_message(trace_class::notify | trace_class::time_stamp,
                      "Primary node '%s' is gone: this node takes over as primary node\n", node);
      return follow_result::primary;
    }
    // The primary dropped this standby (or went away): follow again from the log end, or
    // take over when it no longer answers.
    sleep_ms(rejoin_delay_ms);
  }
}

log_transaction_manager::session_end log_transaction_manager::follow_session(socket_t& s,
                                                                             uint64_t& received) {
  standby_connect_request request;
  request.log_end = log_end_position_;
  request.has_last_crc = has_last_record_;
  request.last_crc = last_record_crc_;
  uint8_t raw[dbs_request::wire_size];
  request.pack().pack(raw);
  if (!s.write(raw, sizeof raw)) {
    console_message(trace_class::notify, "Failed to send request to primary node: %s\n",
                    s.error_text().c_str());
    return session_end::broken;
  }
  primary_stream stream(s);
  if (log_end_position_ == 0) {
    uint8_t head[log_header_size];
    std::string error;
    if (!stream.read(head, sizeof head, error)) {
      console_message(trace_class::notify, "Failed to read log header sent by primary node: %s\n",
                      error.c_str());
      return session_end::broken;
    }
    received += sizeof head;
    log_header h;
    h.unpack(head);
    h.clean_marker = 0;
    h.pack(head);
    int rc = log_->set_position(0);
    if (rc == file::ok) rc = log_->write(head, sizeof head);
    if (rc != file::ok) console_error("Failed to write transaction to the log: %s\n", error_text(*log_, rc).c_str());
    seqno_ = h.seqno;
    log_end_position_ = log_header_size;
    has_last_record_ = false;
  }
  memory_replay* mm = server_->get_memory_manager();
  // After a failed status the primary is going: what it sent before is still read, logged
  // and applied (it may be in the primary's log too), but nothing more is answered.
  bool answering = true;
  auto answer = [&](size_t n, const char* what) {
    if (!answering || n == 0) return;
    const std::vector<uint8_t> statuses(n, standby_status_ok);
    if (!s.write(statuses.data(), n)) {
      console_message(trace_class::notify, what, s.error_text().c_str());
      answering = false;
    }
  };

  // The records that have arrived together are written to the local log in one write, then
  // acknowledged, then applied.
  struct pending_record {
    size_t offset;  // of its body in `batch`
    uint32_t size;
  };
  std::vector<uint8_t> batch;
  std::vector<pending_record> pending;
  size_t pending_acks = 0;
  uint32_t pending_last_crc = 0;
  auto flush = [&]() -> bool {
    if (pending.empty()) return true;
    // In the local log (synchronously when writes are) before the primary hears of them:
    // an acknowledged commit survives the loss of the primary.
    const int rc = log_->write(batch.data(), batch.size());
    if (rc != file::ok) console_error("Failed to write transaction to the log: %s\n", error_text(*log_, rc).c_str());
    const uint64_t batch_start = log_end_position_;
    log_end_position_ += batch.size();
    has_last_record_ = true;
    last_record_crc_ = pending_last_crc;
    if (pending_acks != 0) kill_point("standby_logged");
    answer(pending_acks, "Failed to send transaction status to primary node: %s\n");
    bool applied = true;
    for (const pending_record& p : pending) {
      n_replayed_ += 1;
      if (!replay_body(batch.data() + p.offset, p.size)) {
        console_message(trace_class::error | trace_class::time_stamp,
                        "Transaction from primary node at log offset %" PRIu64 " could not be applied\n",
                        batch_start + p.offset - log_record_header_size);
        applied = false;
        break;
      }
    }
    batch.clear();
    pending.clear();
    pending_acks = 0;
    return applied;
  };
  constexpr size_t max_batch = 1 << 20;

  primary_record r;
  // A hangup (reopen the console log) waits for the dialog too.
  bool hangup_pending = false;
  struct hangup_again {
    bool& pending;
    ~hangup_again() {
      if (pending) (void)raise_again(SIGHUP);
    }
  } put_back_hangup{hangup_pending};
  for (;;) {
    // Waiting for the primary, a standby still hears a request to stop (it has no console
    // dialog yet): the signal is put back for the dialog that runs once the open failed.
    const bool idle = pending.empty();
    const primary_message m = stream.next(r, idle ? stop_poll_seconds : 0);
    if (m == primary_message::none) {
      if (!flush()) return session_end::diverged;
      if (idle) {
        const process_signal signal = take_process_signal();
        if (signal == process_signal::terminate) {
          (void)raise_again(SIGTERM);
          console_message(trace_class::notify | trace_class::time_stamp,
                          "Standby node is stopped: its log ends at offset %" PRIu64 "\n",
                          log_end_position_);
          return session_end::stopped;
        }
        if (signal == process_signal::hangup) hangup_pending = true;
      }
      continue;
    }
    if (m != primary_message::read_failed && !recovery_needed_) {
      mm->rebuild_map(0);
      recovery_needed_ = true;
    }
    if (m != primary_message::read_failed) received += log_record_header_size + r.body.size();
    const uint64_t at = log_end_position_ + batch.size();
    if (m == primary_message::transaction && r.header.seqno == seqno_ && r.header.size != 0 &&
        well_formed_body(r.body.data(), r.header.size)) {
      const size_t start = batch.size();
      batch.resize(start + log_record_header_size + r.body.size());
      r.header.pack(batch.data() + start);
      std::copy(r.body.begin(), r.body.end(), batch.begin() + ptrdiff_t(start + log_record_header_size));
      pending.push_back({start + log_record_header_size, r.header.size});
      if (r.acknowledge) pending_acks += 1;
      pending_last_crc = r.header.crc;
      if (batch.size() >= max_batch && !flush()) return session_end::diverged;
      continue;
    }
    // Whatever comes next follows the records before it.
    if (!flush()) return session_end::diverged;
    switch (m) {
      case primary_message::read_failed:
        console_message(trace_class::notify,
                        r.header_read ? "Failed to read body of transaction sent by primary node: %s\n"
                                      : "Failed to read header of transaction sent by primary node: %s\n",
                        r.error.c_str());
        return session_end::broken;
      case primary_message::bad_record:
        console_message(trace_class::error | trace_class::time_stamp,
                        "Bad record from primary node at log offset %" PRIu64 ": %s\n", at,
                        r.error.c_str());
        return session_end::diverged;
      case primary_message::checkpoint_request:
        flush_storage();
        allocated_log_size_ = committed_log_size_ = log_end_position_;
        checkpoint();
        log_end_position_ = log_header_size;
        has_last_record_ = false;
        answer(1, "Failed to send checkout status to primary node: %s\n");
        continue;
      case primary_message::termination:
        console_message(trace_class::notify, "Primary node is terminated\n");
        if (n_replayed_ != 0) extents_.clear();
        mm->rebuild_map(1);
        flush_storage();
        // The clean marker goes with this checkpoint: the next open finds nothing to replay.
        opened_ = false;
        allocated_log_size_ = committed_log_size_ = log_end_position_;
        checkpoint();
        answer(1, "Failed to send checkout status to primary node: %s\n");
        return session_end::terminated;
      default:
        break;
    }
    if (r.header.seqno != seqno_) {
      console_message(trace_class::notify,
                      "Log sequence mismatch: primary node seqno=%u, transaction size %u, log "
                      "offset=%" PRId64 ", standby node seqno=%u\n",
                      r.header.seqno, r.header.size, int64_t(at), seqno_);
    } else {
      console_message(trace_class::error | trace_class::time_stamp,
                      "Bad record from primary node at log offset %" PRIu64 ": malformed body\n", at);
    }
    return session_end::diverged;
  }
}

void log_transaction_manager::standby_connected(std::unique_ptr<socket_t> connection,
                                                const dbs_request& h) {
  const standby_connect_request request = standby_connect_request::unpack(h);
  const std::string peer = connection->get_peer_name();
  auto refuse = [&](const std::string& why) {
    console_message(feed_error, "Unexpected connection from standby server\n");
    console_message(feed_error, "Standby node %s refused: %s\n", peer.c_str(), why.c_str());
  };
  if (!replicating()) return refuse("no replication node is configured");
  // Over TCP only the configured node may follow: it gets the whole log, and every commit
  // waits for its answer. The same-host channel admits this user's processes only.
  if (connection->get_handle() >= 0 && !tcp_socket::host_has_address(replication_node_, peer)) {
    return refuse("it is not the replication node '" + replication_node_ + "'");
  }
  feed_standby(std::move(connection), request);
}

void log_transaction_manager::feed_standby(std::unique_ptr<socket_t> k,
                                           const standby_connect_request& request) {
  {
    scoped_lock guard(log_mutex_);
    if (!opened_ || stopping_ || feeding_) {
      console_message(feed_error, "Unexpected connection from standby server\n");
      return;
    }
    feeding_ = true;
  }
  if (standby_.connected()) {
    // Only the replication node gets here: it restarted before this node noticed that its
    // earlier connection had died.
    console_message(feed_error, "Standby node connected again: its earlier connection is dropped\n");
    standby_.drop();
  }
  struct feeding_end {
    log_transaction_manager& m;
    ~feeding_end() {
      scoped_lock guard(m.log_mutex_);
      m.feeding_ = false;
    }
  } end_of_feeding{*this};

  std::unique_ptr<file> clone = log_->clone();
  int rc = clone->open(file::fa_read, file::fo_largefile);
  if (rc != file::ok) {
    console_message(feed_error, "Failed to open log file: %s\n", error_text(*clone, rc).c_str());
    return;
  }
  struct clone_close {
    file& f;
    ~clone_close() { (void)f.close(); }
  } close_clone{*clone};

  uint64_t p = request.log_end;
  uint32_t seqno = 0;
  uint64_t written_end = 0;
  {
    scoped_lock guard(log_mutex_);
    if (p > allocated_log_size_) {
      console_message(feed_error, "Standby node's log offset %" PRIu64 " is %s: connection refused\n", p,
                      standby_start_text(standby_start::beyond_end));
      return;
    }
    // The records below the standby's position are read: they must be written first.
    while (committed_log_size_ < p && !stopping_) {
      feeder_waiting_ = true;
      wait_bound(feeder_wakeup_);
    }
    if (stopping_) return;
    seqno = seqno_;
    written_end = committed_log_size_;
  }
  const standby_start start = check_standby_start(*clone, written_end, seqno, request);
  if (start != standby_start::ok) {
    console_message(feed_error, "Standby node's log offset %" PRIu64 " is %s: connection refused\n", p,
                    standby_start_text(start));
    return;
  }

  const int64_t timeout_ms = standby_.status_timeout_ms();
  struct hold_end {
    log_transaction_manager& m;
    ~hold_end() {
      scoped_lock guard(m.log_mutex_);
      if (!m.feeder_holds_reservations_) return;
      m.feeder_holds_reservations_ = false;
      if (m.reservation_waiting_) {
        m.reservation_waiting_ = false;
        m.reservations_resumed_.signal();
      }
    }
  } end_of_hold{*this};
  std::vector<uint8_t> chunk(feed_chunk);
  for (;;) {
    size_t n = 0;
    {
      scoped_lock guard(log_mutex_);
      for (;;) {
        // A checkpoint (only that of a failed log can run now) moves the records.
        if (stopping_ || !opened_ || seqno_ != seqno) return;
        if (p == committed_log_size_ && p != allocated_log_size_) feeder_holds_reservations_ = true;
        if (p == allocated_log_size_) {
          // Nothing is reserved beyond the standby's position: every later record reaches
          // it through the commit path.
          if (standby_.attach(std::move(k))) {
            console_message(trace_class::notify | trace_class::time_stamp,
                            "Standby node is attached, log offset=%" PRIu64 "\n", p);
          }
          return;
        }
        if (committed_log_size_ > p) {
          n = size_t(std::min<uint64_t>(feed_chunk, committed_log_size_ - p));
          break;
        }
        feeder_waiting_ = true;
        wait_bound(feeder_wakeup_);
      }
    }
    rc = clone->read(p, chunk.data(), n);
    if (rc != file::ok) {
      console_message(feed_error, "Failed to read log file: %s\n", error_text(*clone, rc).c_str());
      return;
    }
    if (!k->write(chunk.data(), n, timeout_ms)) {
      console_message(feed_error, "Failed to send transaction to standby client: %s\n",
                      k->error_text().c_str());
      return;
    }
    p += n;
  }
}

}  // namespace tarvo
