// Replication channel: the connect request, the check of a standby's start, the standby's
// reading of the primary's messages and the primary's end of the channel.
#include "txn/standby_channel.h"

#include <algorithm>
#include <cinttypes>

#include "support/console.h"
#include "support/crc32.h"
#include "support/file.h"

namespace tarvo {

namespace {

// Carries log records from a primary to its standby and reads the answers, so that both nodes keep
// the same log. A standby announces its log end in a connect request, the start check walks the
// primary's log to see whether that position fits, and attach then installs the connection. A
// commit calls send_and_write first and wait_acknowledged afterwards with the ticket it got.
// group_ orders the sends and local batches, state_ guards the connection and its counters, and
// group_ is taken first when both are needed. A generation number tells work on a dropped
// connection from work on its successor.
constexpr uint32_t channel_error = trace_class::error | trace_class::time_stamp;
// A checkpoint or a termination flushes the standby's storage before it answers: it may take
// longer than one record.
constexpr int64_t flush_timeout_factor = 6;

}  // namespace

dbs_request standby_connect_request::pack() const {
  dbs_request h;
  h.cmd = cmd_standby_connect;
  // The 64-bit position travels as two halves: 0x100000010 gives arg4 = 0x10 and arg8 = 1.
  h.arg4 = uint32_t(log_end);
  h.arg8 = uint32_t(log_end >> 32);
  if (has_last_crc) {
    h.arg1 = 1;
    h.arg12 = last_crc;
  }
  return h;
}

standby_connect_request standby_connect_request::unpack(const dbs_request& h) {
  standby_connect_request r;
  // The cast comes before the shift because shifting a 32-bit value by 32 is undefined.
  r.log_end = uint64_t(h.arg8) << 32 | h.arg4;
  r.has_last_crc = (h.arg1 & 1) != 0;
  r.last_crc = r.has_last_crc ? h.arg12 : 0;
  return r;
}

const char* standby_start_text(standby_start s) {
  switch (s) {
    case standby_start::ok: return "ok";
    case standby_start::beyond_end: return "beyond the end of this node's log";
    case standby_start::not_a_boundary: return "not at the end of a record of this node's log";
    case standby_start::other_record: return "after a record this node's log does not hold";
    case standby_start::read_failed: return "this node's log could not be read";
    case standby_start::needs_backup:
      return "an empty log, and this node's log no longer holds the whole storage: restore a "
             "backup of this node on the standby node first";
  }
  return "unknown";
}

// Walks record headers only, without reading bodies, so the cost grows with the number of records
// below the requested position. A record with a 100-byte body after the log header ends at 8 + 20
// + 100 = 128: position 128 is accepted, while 100 is not, since the walk steps over it.
standby_start check_standby_start(file& log, uint64_t end, uint32_t seqno,
                                  const standby_connect_request& request) {
  const uint64_t p = request.log_end;
  if (p > end) return standby_start::beyond_end;
  // Tested before the header-size checks, which would otherwise report position 0 as lying inside
  // the log header.
  if (p == 0) return seqno == 1 ? standby_start::ok : standby_start::needs_backup;
  // No record precedes this position, so a standby that sends a record CRC with it contradicts
  // itself.
  if (p == log_header_size) return request.has_last_crc ? standby_start::other_record : standby_start::ok;
  if (p < log_header_size) return standby_start::not_a_boundary;
  uint64_t at = log_header_size;
  uint32_t last_crc = 0;
  while (at < p) {
    uint8_t raw[log_record_header_size];
    // The subtraction cannot wrap because at < p here. A remainder shorter than a header cannot
    // end on a record.
    if (p - at < log_record_header_size) return standby_start::not_a_boundary;
    if (log.read(at, raw, sizeof raw) != file::ok) return standby_start::read_failed;
    log_record_header h;
    h.unpack(raw);
    // Below `end` every record is written and of this seqno: anything else means the walk
    // left the records (a position that was never a record end).
    if (h.seqno != seqno || h.size == 0 || h.size > max_replayed_record_size) {
      return standby_start::not_a_boundary;
    }
    at += log_record_header_size + h.size;
    last_crc = h.crc;
  }
  // The last step may jump past p, which means p lies inside that record's body.
  if (at != p) return standby_start::not_a_boundary;
  // Without a CRC in the request the position alone decides.
  if (request.has_last_crc && request.last_crc != last_crc) return standby_start::other_record;
  return standby_start::ok;
}

// Buffered bytes are counted before failed_ is tested, so messages that arrived before a
// connection failure can still be delivered. The failure is sticky: once set, the socket is not
// read again.
bool primary_stream::fill(size_t need, int64_t timeout) {
  while (end_ - begin_ < need) {
    if (failed_) return false;
    // Moving the bytes only when the message would not fit, or when nothing is unread, avoids a
    // copy on every read. Either way, room is left behind end_ for the read below.
    if (buffer_.size() - begin_ < need || begin_ == end_) {
      // Keep the unread bytes at the front, with room for the message.
      std::copy(buffer_.begin() + ptrdiff_t(begin_), buffer_.begin() + ptrdiff_t(end_), buffer_.begin());
      end_ -= begin_;
      begin_ = 0;
      if (buffer_.size() < need) buffer_.resize(std::max<size_t>(need, 64 * 1024));
    }
    const ptrdiff_t n = s_.read(buffer_.data() + end_, 1, buffer_.size() - end_, timeout);
    if (n < 0) {
      failed_ = true;
      error_ = s_.error_text();
      return false;
    }
    // Time ran out without a failure: the partial bytes stay buffered and a later call continues
    // from them.
    if (n == 0) return false;
    end_ += size_t(n);
  }
  return true;
}

// Shares the buffer with next(), so bytes read ahead here are the start of the following message.
bool primary_stream::read(void* buffer, size_t size, std::string& error) {
  if (!fill(size, socket_t::wait_forever)) {
    error = error_;
    return false;
  }
  std::copy(buffer_.begin() + ptrdiff_t(begin_), buffer_.begin() + ptrdiff_t(begin_ + size),
            static_cast<uint8_t*>(buffer));
  begin_ += size;
  return true;
}

// begin_ moves only once a message is complete. When the body is late the result is none, the
// header stays unread, and the next call parses it again.
primary_message primary_stream::next(primary_record& out, int64_t timeout) {
  out.acknowledge = false;
  out.body.clear();
  out.error.clear();
  out.header_read = false;
  if (!fill(log_record_header_size, timeout)) {
    if (!failed_) return primary_message::none;
    out.error = error_;
    return primary_message::read_failed;
  }
  out.header.unpack(buffer_.data() + begin_);
  // Both control values are compared before the acknowledge bit is masked off, since the
  // termination value has that bit set too.
  if (out.header.size == standby_checkpoint_request || out.header.size == standby_termination) {
    begin_ += log_record_header_size;
    return out.header.size == standby_termination ? primary_message::termination
                                                  : primary_message::checkpoint_request;
  }
  // A size field of 0x80000064 means a 100-byte body whose sender expects a status byte.
  out.acknowledge = (out.header.size & standby_acknowledge_bit) != 0;
  out.header.size &= ~standby_acknowledge_bit;
  // Checked before the body is awaited, so a garbage size cannot make the buffer grow without
  // bound.
  if (out.header.size > max_replayed_record_size) {
    out.error = "record size " + std::to_string(out.header.size) + " is above the limit";
    return primary_message::bad_record;
  }
  if (out.header.tid != 0) {
    out.error = "record of global transaction " + std::to_string(out.header.tid);
    return primary_message::bad_record;
  }
  const size_t length = log_record_header_size + out.header.size;
  if (!fill(length, timeout)) {
    if (!failed_) return primary_message::none;
    out.header_read = true;
    out.error = error_;
    return primary_message::read_failed;
  }
  // Taken only after fill, which may move or reallocate the buffer.
  const uint8_t* body = buffer_.data() + begin_ + log_record_header_size;
  out.body.assign(body, body + out.header.size);
  begin_ += length;
  if (crc32(out.body.data(), out.body.size()) != out.header.crc) {
    out.error = "checksum of the record body does not match";
    return primary_message::bad_record;
  }
  return primary_message::transaction;
}

primary_message read_primary_message(socket_t& s, primary_record& out) {
  primary_stream stream(s);
  return stream.next(out, socket_t::wait_forever);
}

standby_channel::standby_channel(int64_t status_timeout_ms) : status_timeout_ms_(status_timeout_ms) {}

standby_channel::~standby_channel() {
  std::lock_guard<std::mutex> guard(state_);
  drop_locked();
}

void standby_channel::set_status_timeout_ms(int64_t ms) { status_timeout_ms_ = ms; }

bool standby_channel::connected() {
  std::lock_guard<std::mutex> guard(state_);
  return connection_ != nullptr;
}

// Holding group_ keeps a new connection from appearing in the middle of a send or a control
// request. The counters restart at 0 because record numbers count within one connection.
bool standby_channel::attach(std::unique_ptr<socket_t> connection) {
  std::lock_guard<std::mutex> group_guard(group_);
  std::lock_guard<std::mutex> guard(state_);
  if (connection_ != nullptr) {
    connection->close();
    return false;
  }
  connection_ = std::shared_ptr<socket_t>(std::move(connection));
  generation_ += 1;
  sent_ = acknowledged_ = 0;
  return true;
}

void standby_channel::drop_locked() {
  if (connection_ == nullptr) return;
  // A reader that waits for a status holds its own reference: shutdown wakes it, and the
  // connection closes with the last reference.
  connection_->shutdown();
  connection_.reset();
  // Outdates every ticket of this connection, so the committers woken below return instead of
  // waiting for a status that will not come.
  generation_ += 1;
  sent_ = acknowledged_ = 0;
  status_read_.notify_all();
}

// Takes only state_, so it need not wait for a sender that holds group_ while blocked on the
// connection.
void standby_channel::drop() {
  std::lock_guard<std::mutex> guard(state_);
  drop_locked();
}

bool standby_channel::read_status(socket_t& s, uint8_t& status, int64_t timeout_ms, std::string& error) {
  // A hung standby must not hold every commit: the status waits a bounded time.
  const int64_t seconds = std::max<int64_t>(1, (timeout_ms + 999) / 1000);
  ptrdiff_t n = s.read(&status, 1, 1, seconds);
  if (n == 1) return true;
  error = n < 0 ? s.error_text() : std::string("no answer in time");
  return false;
}

// Sending and joining the batch happen under one hold of group_, which gives both logs the same
// record order. A failed send drops the standby and leaves the ticket at 0, yet the local write
// still goes on.
int standby_channel::send_and_write(uint8_t* record, size_t length, const log_writer& write,
                                    ticket& sent) {
  sent = ticket{};
  std::unique_lock<std::mutex> group(group_);
  std::shared_ptr<socket_t> c;
  uint64_t generation;
  {
    std::lock_guard<std::mutex> guard(state_);
    c = connection_;
    generation = generation_;
  }
  if (c != nullptr) {
    // The size follows three 4-byte fields in the packed header. The acknowledge bit is set only
    // for the send and removed again, because the local log must hold the plain size.
    uint8_t* size_field = record + 12;
    const uint32_t size = get_be32(size_field);
    put_be32(size_field, size | standby_acknowledge_bit);
    const bool ok = c->write(record, length, status_timeout_ms_.load());
    put_be32(size_field, size);
    std::lock_guard<std::mutex> guard(state_);
    // state_ was free during the send, so the connection may have been dropped meanwhile. The
    // ticket then stays empty and the new state is left alone.
    if (generation_ == generation) {
      if (ok) {
        sent = ticket{generation, ++sent_};
      } else {
        console_message(channel_error, "Connection with standby node is broken: %s\n",
                        c->error_text().c_str());
        drop_locked();
      }
    }
  }
  // The record joins the next local write; the first of its committers to find no write in
  // progress writes the whole batch.
  collecting_.insert(collecting_.end(), record, record + length);
  collecting_records_ += 1;
  const uint64_t mine = collecting_id_;
  // Suppose A writes batch 1 while B and C join batch 2. When A finishes, B or C wakes first and
  // writes both records, and the other finds written_id_ at 2 and only collects the result.
  while (written_id_ < mine) {
    if (writer_busy_) {
      group_written_.wait(group);
      continue;
    }
    writer_busy_ = true;
    std::vector<uint8_t> batch;
    batch.swap(collecting_);
    const uint64_t id = collecting_id_++;
    const size_t n = collecting_records_;
    collecting_records_ = 0;
    // Released during the write so that other committers can send and gather in the next batch.
    // writer_busy_ keeps the local writes one at a time and in batch order.
    group.unlock();
    const int rc = write(batch.data(), batch.size());
    group.lock();
    results_[id] = batch_result{n, rc};
    written_id_ = id;
    writer_busy_ = false;
    group_written_.notify_all();
  }
  auto it = results_.find(mine);
  const int rc = it->second.rc;
  // Each committer of the batch reads the result once and the last one removes it, so the map does
  // not grow.
  if (--it->second.unread == 0) results_.erase(it);
  return rc;
}

// Statuses carry no number and are matched by order: the third one on a connection answers its
// third record. With acknowledged_ at 1, a ticket numbered 3 needs two more statuses, read by this
// thread or by another waiter.
void standby_channel::wait_acknowledged(const ticket& sent) {
  if (sent.number == 0) return;
  std::unique_lock<std::mutex> lock(state_);
  for (;;) {
    // A changed generation also ends the wait, so returning does not prove that the standby holds
    // the record.
    if (generation_ != sent.generation || acknowledged_ >= sent.number) return;
    if (reader_active_) {
      status_read_.wait(lock);
      continue;
    }
    reader_active_ = true;
    // Not null here: the generation still matches the ticket's, and dropping the connection would
    // have changed it. The copy keeps the socket alive while state_ is released.
    std::shared_ptr<socket_t> c = connection_;
    lock.unlock();
    uint8_t status = 0;
    std::string error;
    const bool ok = read_status(*c, status, status_timeout_ms_, error);
    lock.lock();
    reader_active_ = false;
    // A status or error from a connection dropped during the read must not touch the counters of
    // its successor.
    if (generation_ == sent.generation) {
      if (!ok) {
        console_message(channel_error, "Connection with standby node is broken: %s\n", error.c_str());
        drop_locked();
      } else if (status != standby_status_ok) {
        console_message(channel_error, "Standby node failed to commit transaction, status %d\n",
                        int(status));
        drop_locked();
      } else {
        acknowledged_ += 1;
      }
    }
    // Wakes the waiters whose record is now acknowledged, and lets one of the others become the
    // next reader.
    status_read_.notify_all();
  }
}

// Reads its status directly, bypassing reader_active_. With a record in flight it could take that
// record's status for its own answer.
standby_channel::control_result standby_channel::control(uint32_t size, int64_t timeout_ms,
                                                         std::string& error, uint8_t& status) {
  std::shared_ptr<socket_t> c;
  {
    std::lock_guard<std::mutex> guard(state_);
    c = connection_;
  }
  if (c == nullptr) return control_result::not_connected;
  uint8_t raw[log_record_header_size];
  log_record_header request;
  request.size = size;
  request.pack(raw);
  if (!c->write(raw, sizeof raw, status_timeout_ms_.load())) {
    error = c->error_text();
    return control_result::send_failed;
  }
  if (!read_status(*c, status, timeout_ms, error)) return control_result::read_failed;
  return status == standby_status_ok ? control_result::ok : control_result::refused;
}

bool standby_channel::checkpoint(const std::function<void()>& local) {
  std::lock_guard<std::mutex> group_guard(group_);
  std::string error;
  uint8_t status = 0;
  // The longer limit covers the flush: a status time-out of 5000 ms allows 30000 ms here.
  const control_result r =
      control(standby_checkpoint_request, status_timeout_ms_ * flush_timeout_factor, error, status);
  switch (r) {
    case control_result::not_connected:
      return false;
    case control_result::ok:
      // Runs only after the standby reported success and with group_ still held, so no record can
      // be sent between the two checkpoints.
      local();
      return true;
    case control_result::send_failed:
      console_message(channel_error, "Failed to initiate checkpoint at standby node: %s\n", error.c_str());
      break;
    case control_result::read_failed:
      console_message(channel_error, "Connection with standby node is failed during checkpoint: %s\n",
                      error.c_str());
      break;
    case control_result::refused:
      console_message(channel_error, "Checkpoint failed at standby node with status %d\n", int(status));
      break;
  }
  // Reached only after a failure; a successful checkpoint returns above and keeps the standby
  // connected.
  drop();
  return false;
}

bool standby_channel::terminate(const std::function<void()>& local) {
  std::lock_guard<std::mutex> group_guard(group_);
  std::string error;
  uint8_t status = 0;
  const control_result r =
      control(standby_termination, status_timeout_ms_ * flush_timeout_factor, error, status);
  switch (r) {
    case control_result::not_connected:
      return false;
    case control_result::ok:
      local();
      break;
    case control_result::send_failed:
      console_message(trace_class::notify, "Failed to send shutdown request to standby node: %s\n",
                      error.c_str());
      break;
    case control_result::read_failed:
      console_message(trace_class::notify, "Failed to redeive shutdown status from primary node: %s\n",
                      error.c_str());
      break;
    case control_result::refused:
      console_message(trace_class::notify, "Standby node shutdown failed with status: %d\n", int(status));
      break;
  }
  // Unlike a checkpoint, termination closes the connection after success too.
  drop();
  return r == control_result::ok;
}

}  // namespace tarvo
