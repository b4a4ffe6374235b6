// client_agent: the request dispatch of a client session.
#include "server/client_agent.h"
#include "server/session_limits.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>
#include <string>
#include <unordered_set>

#include "protocol/byte_order.h"
#include "protocol/class_descriptor_format.h"
#include "protocol/object_record.h"
#include "protocol/request_bodies.h"
#include "protocol/transaction_body.h"
#include "storage/class_manager.h"
#include "storage/memory_manager.h"
#include "storage/object_index.h"
#include "storage/pool_manager.h"
#include "support/console.h"
#include "txn/dbs_server.h"
#include "txn/object_access_manager.h"
#include "txn/server_stats.h"
#include "txn/server_transaction_manager.h"

namespace tarvo {

namespace {

// Offsets and lengths in this file count packed wire bytes, so a batch of 3 further headers takes
// 3 * header_size bytes whatever the in-memory size of dbs_request is.
constexpr size_t header_size = dbs_request::wire_size;
constexpr size_t record_header_size = object_record_header::wire_size;
// Tails are read in pieces of this size, so that memory grows only with bytes that arrived.
constexpr size_t read_piece = size_t(1) << 20;
// A session keeps this much of its reply buffer between requests without counting it
// against the body memory bound; anything larger is given back after the request.
constexpr size_t kept_reply_capacity = size_t(1) << 20;
constexpr uint32_t min_object_opid = 2;  // 0 and 1 hold the index header

}  // namespace

// cluster_size bounds the record bytes of a load reply beyond which cluster_step adds no
// referenced objects; with 0 it adds none. The 4096 bytes reserved for reply_ lie below
// kept_reply_capacity, so an idle session counts nothing against the body memory bound.
client_agent::client_agent(dbs_server* server, uint32_t id, uint32_t cluster_size)
    : client_process(id), server_(server), cluster_size_(cluster_size) {
  keep_socket_ = true;
  reply_.reserve(4096);
  invalidations_.reserve(64);
}

// A session that ends in the middle of a request skips trim_reply, for instance after bad_alloc in
// run(). What it still has counted in body_memory is returned here, or the bound would shrink for
// every other session.
client_agent::~client_agent() {
  if (body_reserved_ != 0) body_memory::give_back(body_reserved_);
}

// ---------------------------------------------------------------------------------------
// Channel operations other threads use

void client_agent::invalidate(uint32_t opid) {
  console_message(trace_class::object, "Push invalidation signal for object %x to client '%s'\n",
                  opid, get_name());
  scoped_lock guard(invalidation_mutex_);
  dbs_request h;
  h.cmd = cmd_invalidate;
  h.arg4 = opid;
  invalidations_.push_back(h);
  if (!queued_.exchange(true, std::memory_order_acq_rel)) server_->note_queued(this);
}

// Called by a committing thread with objects held: it never waits for a client, not even
// its own (whose queue goes out before its reply).
void client_agent::flush_invalidations() { flush_queued(false); }

int64_t client_agent::send_timeout() const { return send_timeout_ms(); }

// Writes the queued message batches first, then the invalidation signals as one request. send()
// calls it with mutex_ already held and it locks mutex_ again, so that mutex has to be re-entrant;
// each path out after the lock must unlock exactly once.
void client_agent::flush_queued(bool may_wait) {
  // The channel is taken first and the queues only long enough to take their contents, so
  // that nobody waits for the queues while a write waits for the client. Another thread
  // writes only what the client has room for at once; the rest is left to the session's own
  // thread (its next reply, or within a second), whose writes wait at most the send time-out.
  if (may_wait) {
    mutex_.lock();
  } else if (!mutex_.try_lock()) {
    return;
  }
  std::deque<std::shared_ptr<const std::vector<uint8_t>>> batches;
  std::vector<dbs_request> signals;
  {
    scoped_lock guard(invalidation_mutex_);
    // The bytes about to be written: the packed batches plus one header per signal. A caller that
    // may not wait goes on only when the client has room for all of it; otherwise the queues stay
    // as they are for a later flush.
    const size_t need = pending_bytes_ + invalidations_.size() * header_size;
    if (need == 0 || (!may_wait && !writable_now(need))) {
      mutex_.unlock();
      return;
    }
    // Contents, byte count and flag change together under invalidation_mutex_. An entry added
    // after this block finds queued_ false and announces the session again; clearing the flag
    // outside the lock could leave a fresh entry queued without a notice.
    batches.swap(pending_messages_);
    signals.swap(invalidations_);
    pending_bytes_ = 0;
    queued_.store(false, std::memory_order_release);
  }
  for (const auto& batch : batches) {
    if (!is_connected() || socket_ == nullptr) break;
    // The batches are packed already: written as they stand.
    if (!socket_->write(batch->data(), batch->size(), send_timeout())) {
      if (!connection_lost()) disconnect();
      break;
    }
    process_stats().add_bytes_out(batch->size());
  }
  if (!signals.empty()) {
    std::string list;
    char piece[16];
    for (size_t i = 0; i < signals.size(); i++) {
      std::snprintf(piece, sizeof piece, i == 0 ? "%x" : ",%x", signals[i].arg4);
      list += piece;
    }
    console_message(trace_class::object, "Send invalidation signals for to client '%s': %s\n",
                    get_name(), list.c_str());
    // The first signal doubles as the request header and its arg8 counts the headers that follow.
    // With 3 signals, arg8 is 2 and the body is 2 * header_size bytes.
    dbs_request first = signals[0];
    first.arg8 = uint32_t(signals.size() - 1);
    std::vector<uint8_t> rest((signals.size() - 1) * header_size);
    for (size_t i = 1; i < signals.size(); i++) signals[i].pack(rest.data() + (i - 1) * header_size);
    write(first, rest.data(), rest.size());
    process_stats().add_invalidations(signals.size());
  }
  mutex_.unlock();
}

// Holds the channel over both steps, so no other thread can write between the flush and the reply.
// The client therefore sees the invalidations queued so far before a reply that may depend on
// them.
void client_agent::send(const dbs_request& header, const void* body, size_t body_length) {
  scoped_lock channel(mutex_);
  flush_queued(true);
  write(header, body, body_length);
}

// Called for a client other than the sender, so it must not block. The batch goes out directly
// when the channel is free, nothing is queued before it and the client has room; otherwise it is
// queued. The buffer is shared and constant, so it is never altered here.
void client_agent::send_message(const std::shared_ptr<const std::vector<uint8_t>>& batch) {
  if (mutex_.try_lock()) {
    bool direct;
    {
      scoped_lock guard(invalidation_mutex_);
      // Writing directly while older batches wait would deliver this one ahead of them.
      direct = pending_messages_.empty();
    }
    if (direct && writable_now(batch->size())) {
      if (is_connected() && socket_ != nullptr &&
          !socket_->write(batch->data(), batch->size(), send_timeout()) && !connection_lost()) {
        disconnect();
      }
      mutex_.unlock();
      return;
    }
    mutex_.unlock();
  }
  bool too_much;
  {
    scoped_lock guard(invalidation_mutex_);
    // The bound covers message bytes only, the new batch included. A batch that would pass it is
    // not queued, and the session is ended instead of letting a client that does not read use up
    // memory.
    too_much = pending_bytes_ + batch->size() > max_pending_messages;
    if (!too_much) {
      pending_messages_.push_back(batch);
      pending_bytes_ += batch->size();
      if (!queued_.exchange(true, std::memory_order_acq_rel)) server_->note_queued(this);
    }
  }
  // Tested after the guard is gone: abort() can spend about a second trying for the channel, and
  // holding invalidation_mutex_ that long would stall the threads that queue invalidations.
  if (too_much) {
    console_message(trace_class::error | trace_class::time_stamp,
                    "Client '%s' does not read its messages: session ended\n", get_name());
    abort();
  }
}

// Ends the session from its own thread or another one. The flag is set before the semaphore is
// signalled, so a session thread woken from a lock wait finds aborted already true. Nothing is
// released here; objects, reservations and the agent itself go in on_disconnected.
void client_agent::abort() {
  aborted = true;
  lock_wait_semaphore.signal();
  // A write to the client that does not end within a second may never end (the client
  // stopped reading): it is cut short, and the goodbye is skipped.
  bool free = false;
  for (int i = 0; i < 1000 && !(free = mutex_.try_lock()); i++) sleep_ms(1);
  if (free) {
    // Nor is there a goodbye for a client that does not read.
    if (!writable_now(header_size)) shutdown_unlocked();
    mutex_.unlock();
  } else {
    shutdown_unlocked();
  }
  communication::disconnect();
}

// The order matters. free_unstored_objects asks the object manager for this client's instance
// states, so it comes before release_client. remove_client deletes the agent, so no member may be
// touched after it.
void client_agent::on_disconnected() {
  // Unsent replies to a client that stopped reading may hold the close for a while: only
  // this thread waits for it.
  if (socket_ != nullptr) socket_->close();
  free_unstored_objects();
  server_->get_object_manager()->release_client(this);
  server_->get_memory_manager()->release_reserved(this);
  server_->remove_client(this);  // deletes this
}

// ---------------------------------------------------------------------------------------
// Receive loop

void client_agent::run() {
  // Serves one request at a time until the connection ends: read a header, dispatch it, send
  // cmd_done when asked for, then shrink the buffer. The loop is left on a read failure, on lost
  // connection or when memory runs out, and each way leads to abort().
  dbs_request h;
  while (is_connected()) {
    uint8_t raw[header_size];
    read_result r = read(raw, sizeof raw);
    // Nothing arrived within the read time-out. The ping is a copy of the last header with the
    // command replaced, and the loop goes back to waiting without counting a request.
    if (r == read_result::timed_out) {
      dbs_request ping = h;
      ping.cmd = cmd_ping;
      reply(ping);
      continue;
    }
    if (r != read_result::ok) break;
    h = dbs_request::unpack(raw);
    console_message(trace_class::request, "Receive request %d from client '%s'\n", int(h.cmd),
                    get_name());
    n_requests += 1;
    bool acknowledge = false;
    // dispatch gets h by non-const reference, so the header is copied first. cmd_done then echoes
    // the arguments exactly as the client sent them.
    dbs_request received = h;
    try {
      dispatch(h, acknowledge);
    } catch (const std::bad_alloc&) {
      // A reply or a body that does not fit in memory ends this session, not the server.
      reply_.clear();
      reply_.shrink_to_fit();
      console_message(trace_class::error | trace_class::time_stamp,
                      "Not enough memory for request %d from client '%s'\n", int(received.cmd),
                      get_name());
      abort();
      break;
    }
    if (acknowledge && is_connected()) {
      received.cmd = cmd_done;
      reply(received);
    }
    trim_reply();
  }
  abort();
}

// Makes room for size bytes out of an expected whole, counting capacity above kept_reply_capacity
// in body_memory. False means the bound refused even the smaller growth, and the buffer is
// unchanged.
bool client_agent::reserve_reply(size_t size, size_t whole) {
  if (size <= reply_.capacity()) return true;
  // Geometric growth while the bound allows it, else just what this piece needs.
  const size_t wanted[2] = {std::min(std::max(size, reply_.capacity() * 2), whole), size};
  for (size_t capacity : wanted) {
    const uint64_t counted = capacity > kept_reply_capacity ? capacity - kept_reply_capacity : 0;
    if (counted > body_reserved_) {
      if (!body_memory::take(counted - body_reserved_)) continue;
      // Recorded before the allocation: if reserve throws, the amount is already in body_reserved_
      // and the destructor gives it back.
      body_reserved_ = counted;
    }
    reply_.reserve(capacity);
    return true;
  }
  return false;
}

// Runs after each request. Clearing the vector would keep its capacity, so it is swapped with an
// empty one; only when the memory is really released is its share returned to body_memory.
void client_agent::trim_reply() {
  if (reply_.capacity() <= kept_reply_capacity) return;
  std::vector<uint8_t>().swap(reply_);
  reply_.reserve(4096);
  if (body_reserved_ != 0) body_memory::give_back(body_reserved_);
  body_reserved_ = 0;
}

// Used when a header announces more than the server accepts. The body stays unread, so the next
// header could not be found in the stream; that is why the session ends instead of only the
// request failing. Callers must return at once.
void client_agent::refuse_stream(const dbs_request& h, const char* why) {
  console_message(trace_class::error | trace_class::time_stamp,
                  "Request %d from client '%s' refused: %s\n", int(h.cmd), get_name(), why);
  abort();
}

// Reads length bytes to reply_ + offset and leaves what lies before offset to the caller. A body
// of 2.5 MiB arrives in pieces of 1, 1 and 0.5 MiB. On false the session is ending or its
// connection has failed, so callers return without a reply.
bool client_agent::read_tail(size_t offset, size_t length) {
  size_t done = 0;
  while (done < length) {
    size_t piece = std::min(read_piece, length - done);
    if (!reserve_reply(offset + done + piece, offset + length)) {
      console_message(trace_class::error | trace_class::time_stamp,
                      "Request body of %zu bytes from client '%s' refused: bodies being "
                      "received hold %llu bytes, the bound is %llu\n",
                      length, get_name(), (unsigned long long)body_memory::in_use(),
                      (unsigned long long)max_body_memory());
      trim_reply();
      abort();
      return false;
    }
    reply_.resize(offset + done + piece);
    read_result r = read(reply_.data() + offset + done, piece);
    if (r == read_result::timed_out) {
      // A slow client: tell it that we are still here and wait for the rest.
      dbs_request ping;
      ping.cmd = cmd_ping;
      reply(ping);
      continue;
    }
    if (r != read_result::ok) return false;
    done += piece;
  }
  // This matters for an empty tail: the loop did not run, and reply_ may still have the size of an
  // earlier reply.
  reply_.resize(offset + length);
  return true;
}

// Reads the first.arg8 headers that follow first into batch_. They are unpacked into their own
// vector because load builds its answer in reply_, over the bytes just read. The count is checked
// before it is used as a size.
bool client_agent::read_batch(const dbs_request& first) {
  batch_.clear();
  if (first.arg8 > max_batch) {
    refuse_stream(first, "too many headers in batch");
    return false;
  }
  if (!read_tail(0, size_t(first.arg8) * header_size)) return false;
  batch_.reserve(first.arg8);
  for (uint32_t i = 0; i < first.arg8; i++) {
    batch_.push_back(dbs_request::unpack(reply_.data() + size_t(i) * header_size));
  }
  return true;
}

namespace {

// The _sync variants of six requests are the requests themselves followed by cmd_done.
uint8_t unsynced_command(uint8_t code, bool& acknowledge) {
  if (code < cmd_forget_sync || code > cmd_free_sync) return code;
  static constexpr uint8_t base[] = {cmd_forget, cmd_throw, cmd_modify_class,
                                     cmd_lock,   cmd_unlock, cmd_free};
  acknowledge = true;
  return base[code - cmd_forget_sync];
}

}  // namespace

// Only the switch sees the plain command; h.cmd keeps the _sync code, so a handler that looks at
// it must accept both forms, as notifications does.
void client_agent::dispatch(dbs_request& h, bool& acknowledge) {
  switch (unsynced_command(h.cmd, acknowledge)) {
    case cmd_load: load(h); break;
    case cmd_forget:
    case cmd_throw: notifications(h); break;
    case cmd_get_class: get_class(h); break;
    case cmd_put_class: put_class(h); break;
    case cmd_modify_class: modify_class(h); break;
    case cmd_transaction:
    case cmd_subtransaction: commit(h); break;
    case cmd_logout: logout(); break;
    case cmd_alloc: alloc(h); break;
    case cmd_bulk_alloc: bulk_alloc(h); break;
    case cmd_free: free_object(h); break;
    case cmd_get_size: get_size(); break;
    case cmd_user_msg: user_message(h); break;
    case cmd_lock: lock(h, acknowledge); break;
    case cmd_unlock: unlock(h); break;
    case cmd_gc_request: gc_request(); break;
    case cmd_ping_ack:
      console_message(trace_class::notify | trace_class::time_stamp, "ping acknowledged by '%s'\n",
                      get_name());
      break;
    case cmd_add_user: add_user(h); break;
    case cmd_del_user: del_user(h); break;
    case cmd_query: query(h); break;
    default: invalid_request(h, acknowledge); break;
  }
}

void client_agent::logout() {
  console_message(trace_class::login | trace_class::time_stamp, "Client '%s' send logout request\n",
                  get_name());
  abort();
}

// Waits in the object manager until the lock is granted or refused. The reply reuses the request
// header, with the outcome in arg1, so the client can match it to the object by arg4.
void client_agent::lock(const dbs_request& h, bool& acknowledge) {
  lock_mode previous = lck_none;
  const bool granted = server_->get_object_manager()->lock_object(
      h.arg4, lock_mode(h.arg1), h.arg2, acknowledge, previous, this);
  // The lock result ends cmd_lock_sync too: no cmd_done follows it.
  acknowledge = false;
  dbs_request r = h;
  r.cmd = cmd_lock_result;
  r.arg1 = granted ? 1 : 0;
  reply(r);
}

void client_agent::unlock(const dbs_request& h) {
  // The mode comes from the client as a plain number and is checked before the cast. A refused
  // unlock sends no result of its own, though cmd_unlock_sync still gets its cmd_done.
  if (h.arg1 > lck_exclusive) {
    console_message(trace_class::error | trace_class::time_stamp,
                    "Invalid unlock mode %d from client '%s'\n", int(h.arg1), get_name());
    return;
  }
  server_->get_object_manager()->unlock_object(h.arg4, lock_mode(h.arg1), this);
}

void client_agent::gc_request() {
  console_message(trace_class::notify | trace_class::time_stamp,
                  "Client %s send garbage collection request\n", get_name());
  server_->get_memory_manager()->start_gc();
  dbs_request r;
  r.cmd = cmd_gc_started;
  r.arg1 = 1;
  reply(r);
}

// Clearing acknowledge keeps a cmd_done from following a request that was not carried out. When
// the body length can be worked out the session goes on with the next request; a body over the
// wire limits ends it.
void client_agent::invalid_request(const dbs_request& h, bool& acknowledge) {
  console_message(trace_class::error | trace_class::time_stamp,
                  "Invalid request %d from client '%s'\n", int(h.cmd), get_name());
  acknowledge = false;
  // A command of servers or of replies may carry a body: it is skipped, so that the next
  // request is read from its start.
  size_t length = 0;
  const protocol_status st = tail_length(h, wire_limits{}, length);
  if (st == ps_too_large) {
    refuse_stream(h, "announced body too large");
  } else if (st == ps_ok && length != 0) {
    (void)read_tail(0, length);
  }
}

// ---------------------------------------------------------------------------------------
// Loads

bool client_agent::read_object_data(uint32_t opid, uint16_t cpid, uint64_t pos, uint32_t size,
                                    size_t offset) {
  if (size == 0) return true;
  if (cpid != opid && server_->get_class_manager()->is_external_blob(cpid)) {
    return server_->read_external_blob(opid, reply_.data() + offset, size);
  }
  if (!server_->get_pool_manager()->read(pos, reply_.data() + offset, size)) {
    console_message(trace_class::error | trace_class::time_stamp,
                    "Failed to read object %x of size %u at position %llx\n", opid, size,
                    (unsigned long long)pos);
    return false;
  }
  return true;
}

// Appends one record, header and data, to reply_. A missing or unreadable object still leaves a
// header with cpid 0 and size 0, so the client gets an answer for each object it asked for; the
// result tells the caller which case it was.
bool client_agent::append_object(uint32_t opid, int load_flags) {
  object_access_manager* om = server_->get_object_manager();
  om->load_object(opid, load_flags, this);
  index_entry e;
  server_->get_memory_manager()->get_entry(opid, e);
  object_record_header rh;
  rh.opid = opid;
  // Opids 0 and 1 are index headers, not objects. Giving them cpid 0 sends them down the same path
  // as an object that does not exist.
  rh.cpid = opid < min_object_opid ? 0 : e.get_cpid();
  rh.size = rh.cpid == 0 ? 0 : e.get_size();
  const size_t at = reply_.size();
  try {
    reply_.resize(at + record_header_size + rh.size);
  } catch (const std::bad_alloc&) {
    om->release_object(opid);
    om->forget_object(opid, this);
    throw;
  }
  if (rh.cpid != 0 && e.is_unwritten()) {
    // Allocated and never stored: its space holds an earlier object's bytes.
    std::memset(reply_.data() + at + record_header_size, 0, rh.size);
  } else if (rh.cpid != 0 && !read_object_data(opid, rh.cpid, e.get_pos(), rh.size,
                                               at + record_header_size)) {
    rh.cpid = 0;
    rh.size = 0;
    // A failed read turns the record into a "not found" one. The room for data is cut off so that
    // no partly read bytes go to the client.
    reply_.resize(at + record_header_size);
  }
  rh.pack(reply_.data() + at);
  om->release_object(opid);
  if (rh.cpid == 0) {
    console_message(trace_class::error | trace_class::time_stamp,
                    "Client '%s' request unexisted object %x\n", get_name(), opid);
    om->forget_object(opid, this);
    return false;
  }
  return true;
}

// Reads reference number index from the record at offset; false when the object is missing or has
// too few references. The size is checked as well as the class: index 3 needs at least 4 *
// object_reference::wire_size bytes of data. sid and opid change only on success.
bool client_agent::record_reference(size_t offset, long index, uint16_t& sid, uint32_t& opid) {
  object_record_header rh = object_record_header::unpack(reply_.data() + offset);
  if (rh.cpid == 0) return false;
  long n = server_->get_class_manager()->get_number_of_references(rh.cpid, rh.size);
  if (n <= index || uint64_t(index + 1) * object_reference::wire_size > rh.size) return false;
  object_reference ref = object_reference::unpack(reply_.data() + offset + record_header_size +
                                                  size_t(index) * object_reference::wire_size);
  sid = ref.sid;
  opid = ref.opid;
  return true;
}

// Adds objects referenced by the requested ones while they fit in cluster_size_. Added records
// join the end of the list and are expanded in turn, so the walk is breadth-first: if A refers to
// B and C, and B to D, the reply holds A, B, C, D.
void client_agent::cluster_step(std::vector<loaded_record>& records) {
  object_access_manager* om = server_->get_object_manager();
  const uint16_t own = server_->get_storage_id();
  for (size_t i = 0; i < records.size() && reply_.size() - header_size < cluster_size_; i++) {
    if (!records[i].expand) continue;
    const size_t offset = records[i].offset;
    object_record_header rh = object_record_header::unpack(reply_.data() + offset);
    if (rh.cpid == 0) continue;
    long n = server_->get_class_manager()->get_number_of_references(rh.cpid, rh.size);
    // The class may give more references than the stored bytes hold; the smaller number keeps the
    // reads inside this record.
    n = std::min<long>(n, long(rh.size / object_reference::wire_size));
    for (long k = 0; k < n; k++) {
      object_reference ref = object_reference::unpack(
          reply_.data() + offset + record_header_size + size_t(k) * object_reference::wire_size);
      // Null references, references to other storages and the index header opids cannot be loaded
      // here. An object that already has a state for this client is skipped too, which also avoids
      // sending it twice.
      if (ref.is_null() || ref.sid != own || ref.opid < min_object_opid) continue;
      if (om->get_instance_state(ref.opid, this) != cis_none) continue;
      om->load_object(ref.opid, 0, this);
      index_entry e;
      server_->get_memory_manager()->get_entry(ref.opid, e);
      const bool exists = e.get_cpid() != 0;
      const uint64_t records_length = reply_.size() - header_size;
      // With cluster_size_ 1000 and 900 bytes of records, an object needing 120 bytes with its
      // header would make 1020, so it is not added.
      if (exists && records_length + record_header_size + e.get_size() <= cluster_size_) {
        object_record_header add;
        add.opid = ref.opid;
        add.cpid = e.get_cpid();
        add.size = e.get_size();
        const size_t at = reply_.size();
        try {
          reply_.resize(at + record_header_size + add.size);
          // Done before the data is read, so that push_back below cannot throw while the object is
          // still held outside this try block.
          records.reserve(records.size() + 1);
        } catch (const std::bad_alloc&) {
          om->release_object(ref.opid);
          om->forget_object(ref.opid, this);
          throw;
        }
        if (read_object_data(ref.opid, add.cpid, e.get_pos(), add.size, at + record_header_size)) {
          add.pack(reply_.data() + at);
          records.push_back({at, true});
          om->release_object(ref.opid);
          continue;
        }
        reply_.resize(at);
      }
      om->release_object(ref.opid);
      om->forget_object(ref.opid, this);
      // An existing object that does not fit or cannot be read ends the whole step, even if a
      // smaller one might still fit. A reference to an object that does not exist is only passed
      // over.
      if (exists) return;
    }
  }
}

// Answers a request and its arg8 further headers with one cmd_object. The chain flag counts only
// for a single request. The requested objects are all appended first, so cluster_step can fill
// only the space they leave.
void client_agent::load(const dbs_request& h) {
  const uint64_t n = uint64_t(h.arg8) + 1;
  if (n == 1 && (h.arg2 & load_flag_chain) != 0) {
    load_chain(h);
    return;
  }
  std::vector<dbs_request> requests{h};
  if (n > 1) {
    if (!read_batch(h)) return;
    for (const dbs_request& r : batch_) {
      // A wrong command ends the list at that point; the requests before it are still answered.
      if (r.cmd != cmd_load) {
        console_message(trace_class::error | trace_class::time_stamp,
                        "Invalid load request %d from client '%s'\n", int(r.cmd), get_name());
        break;
      }
      requests.push_back(r);
    }
  }
  // Record offsets start behind room for a header, and that room is subtracted wherever the length
  // of the records is needed.
  reply_.assign(header_size, 0);
  std::vector<loaded_record> records;
  records.reserve(requests.size());
  for (const dbs_request& r : requests) {
    const size_t at = reply_.size();
    append_object(r.arg4, r.arg2);
    records.push_back({at, (r.arg2 & load_flag_cluster) != 0});
  }
  cluster_step(records);
  dbs_request answer;
  answer.cmd = cmd_object;
  answer.arg4 = uint32_t(reply_.size() - header_size);
  send(answer, reply_.data() + header_size, reply_.size() - header_size);
}

// Sends a chain's owner, then each element followed by the member it refers to. Reference 0 leads
// to the next element and reference 3 of an element names its member. If the walk fails, the
// records collected so far are sent all the same.
void client_agent::load_chain(const dbs_request& h) {
  const uint16_t own = server_->get_storage_id();
  reply_.assign(header_size, 0);
  size_t at = reply_.size();
  bool ok = append_object(h.arg4, h.arg2);
  uint16_t sid = 0;
  uint32_t next = 0;
  uint16_t member_sid = 0;
  uint32_t member = 0;
  // Reference 2 is read only to test that the object has three references; the next line replaces
  // the values with reference 0, the first element.
  if (ok && !record_reference(at, 2, sid, next)) ok = false;  // an owner has 3 references
  if (ok) (void)record_reference(at, 0, sid, next);
  // A chain that comes back to an element already sent would never end: the walk stops
  // at the first element it meets a second time.
  std::unordered_set<uint32_t> seen;
  // A null reference is tested by itself because in storage 0 its sid equals own. A reference to
  // another storage ends the walk without an error, as the elements there cannot be read here.
  while (ok && !(sid == 0 && next == 0) && sid == own && seen.insert(next).second) {
    at = reply_.size();
    if (!append_object(next, 0) || !record_reference(at, 3, member_sid, member)) {
      ok = false;
      break;
    }
    uint16_t element_sid = 0;
    uint32_t element_next = 0;
    (void)record_reference(at, 0, element_sid, element_next);
    // A member that cannot be loaded does not stop the walk: it leaves a "not found" record and
    // the next element follows.
    if (member_sid == own && !(member_sid == 0 && member == 0)) (void)append_object(member, 0);
    sid = element_sid;
    next = element_next;
  }
  if (!ok) {
    console_message(trace_class::error | trace_class::time_stamp,
                    "Client '%s' chain load of object %x met an object that is no chain "
                    "element\n",
                    get_name(), h.arg4);
  }
  dbs_request answer;
  answer.cmd = cmd_object;
  answer.arg4 = uint32_t(reply_.size() - header_size);
  send(answer, reply_.data() + header_size, reply_.size() - header_size);
}

// ---------------------------------------------------------------------------------------
// Commit and allocation

void client_agent::commit(const dbs_request& h) {
  if (h.arg4 > max_request_body) {
    refuse_stream(h, "transaction body too large");
    return;
  }
  server_transaction_manager* tm = server_->get_transaction_manager();
  // The body is read behind the room the manager frames it in: it is never copied again.
  const size_t headroom = tm->commit_headroom();
  if (!read_tail(headroom, h.arg4)) return;
  bool status = false;
  // Cleared so that a reason left by an earlier transaction is not reported for this one. A
  // checksum failure thus answers with arg1 0 and arg2 0.
  commit_refusal = 0;
  if (!transaction_checksum_ok(h, reply_.data() + headroom, h.arg4)) {
    console_message(trace_class::error | trace_class::time_stamp,
                    "CRC check failed for transaction from client %s\n", get_name());
  } else {
    const auto started = std::chrono::steady_clock::now();
    status = tm->commit_transaction(transaction_part_of(h, server_->get_storage_id()),
                                    reply_.data(), this);
    if (status) {
      process_stats().add_commit(uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(
                                              std::chrono::steady_clock::now() - started)
                                              .count()));
    }
  }
  if (!status) process_stats().add_abort();
  dbs_request r = h;
  r.cmd = cmd_transaction_status;
  r.arg1 = status ? 1 : 0;
  // A refusal for want of disk space or for a failed write says so; the client can tell
  // it from a conflict.
  if (!status) r.arg2 = commit_refusal.exchange(0);
  reply(r);
}

// Places n = arg4 new objects and reserves w = arg8 further opids, which the reply lists. The
// limits are checked before anything is allocated, and each refusal ends the session, so the
// client never has to deal with a partial result.
void client_agent::bulk_alloc(const dbs_request& h) {
  // Bytes per object in the body, larger when it also names an object to cluster with: 100 objects
  // take 600 bytes, or 1000 with the flag.
  const size_t width = (h.arg1 & bulk_alloc_flag_cluster) != 0 ? 10 : 6;
  if (h.arg4 > max_batch || h.arg8 > max_batch) {
    refuse_stream(h, "too many objects in bulk allocation");
    return;
  }
  const size_t n = h.arg4;
  const size_t w = h.arg8;
  const size_t length = n * width;
  if (!read_tail(header_size, length)) return;
  bulk_alloc_body in;
  if (decode_bulk_alloc(h, reply_.data() + header_size, length, in) != ps_ok) {
    refuse_stream(h, "malformed bulk allocation");
    return;
  }
  uint64_t total = 0;
  bool fits = true;
  for (uint32_t size : in.sizes) {
    const uint32_t bytes = size & 0x7FFFFFFFu;  // bit 31 asks for alignment
    fits = fits && bytes <= max_object_size();
    total += bytes;
  }
  if (!fits || !may_allocate(total)) {
    console_message(trace_class::warning | trace_class::important | trace_class::object,
                    "Client '%s' may not allocate %u objects of %llu bytes\n", get_name(),
                    unsigned(n), (unsigned long long)total);
    abort();
    return;
  }
  // Placing n objects uses n reserved opids (fewer held is refused below).
  if (reserved_opids_ - std::min<uint64_t>(n, reserved_opids_) + w > max_reserved_opids) {
    console_message(trace_class::warning | trace_class::important | trace_class::object,
                    "Client '%s' may not reserve %u more object identifiers: %llu are held\n",
                    get_name(), unsigned(w), (unsigned long long)reserved_opids_);
    abort();
    return;
  }
  // The objects take the first n opids of the session's reserved list, which only this
  // session changes: they count as allocated and not stored, like those of cmd_alloc.
  memory_entries* mm = server_->get_memory_manager();
  std::vector<opid_t> placed;
  placed.reserve(n);
  // The list must be walked before alloc_cluster changes it. With 40, 41, 42 reserved and n = 2,
  // placed becomes 40, 41. The walk stops at reserved_tail, whose next link is not part of this
  // session's list.
  for (opid_t o = reserved_head; placed.size() < n && o != 0;) {
    placed.push_back(o);
    if (o == reserved_tail) break;
    index_entry e;
    mm->get_entry(o, e);
    o = e.get_next();
  }
  std::vector<opid_t> reserved(w);
  bool ok = server_->get_memory_manager()->alloc_cluster(
      in.sizes.data(), in.cpids.data(), n, reserved.data(), w,
      in.cluster_with.empty() ? nullptr : in.cluster_with.data(), h.arg1, this);
  if (!ok) {
    console_message(trace_class::warning | trace_class::important | trace_class::object,
                    "Failed to allocate %u objects\n", unsigned(n));
    abort();
    return;
  }
  reserved_opids_ = reserved_opids_ - std::min<uint64_t>(n, reserved_opids_) + w;
  for (size_t i = 0; i < n && i < placed.size(); i++) {
    // An opid may still have an entry from an earlier object that was stored since. Its old size
    // is taken off first, so allocated_bytes_ stays the sum of the sizes in the map.
    uint32_t& held = allocated_[placed[i]];
    allocated_bytes_ -= held;
    held = in.sizes[i] & 0x7FFFFFFFu;
    allocated_bytes_ += held;
  }
  std::vector<uint8_t> out(4 * w);
  for (size_t i = 0; i < w; i++) put_be32(out.data() + 4 * i, reserved[i]);
  dbs_request r;
  r.cmd = cmd_opids;
  r.arg4 = uint32_t(out.size());
  send(r, out.data(), out.size());
}

// Allocates one object and enters it in allocated_, so that it is freed if the session ends before
// storing it. A refusal or a failure, shown by opid 0, ends the session without a reply.
void client_agent::alloc(const dbs_request& h) {
  const uint32_t size = h.arg4;
  if (size > max_object_size() || !may_allocate(size)) {
    console_message(trace_class::warning | trace_class::important | trace_class::object,
                    "Client '%s' may not allocate an object of size %u: %s\n", get_name(), size,
                    size > max_object_size() ? "larger than the largest object"
                                             : "too much space allocated and not stored");
    abort();
    return;
  }
  const opid_t opid = server_->get_memory_manager()->alloc(h.arg2, size, h.arg1, h.arg8, this);
  if (opid == 0) {
    console_message(trace_class::warning | trace_class::important | trace_class::object,
                    "Failed to allocate object of size %u\n", size);
    abort();
    return;
  }
  allocated_[opid] = size;
  allocated_bytes_ += size;
  console_message(trace_class::object, "Allocate object %x\n", opid);
  dbs_request r;
  r.cmd = cmd_location;
  r.arg4 = opid;
  reply(r);
}

void client_agent::free_object(const dbs_request& h) {
  object_access_manager* om = server_->get_object_manager();
  // Only an object this client allocated and never stored may be given back: anything else
  // is somebody's data (or a class descriptor, or the root).
  if (om->get_instance_state(h.arg4, this) != cis_new) {
    console_message(trace_class::error | trace_class::time_stamp,
                    "Client '%s' may not free object %x\n", get_name(), h.arg4);
    return;
  }
  server_->get_memory_manager()->free(h.arg4);
  om->forget_object(h.arg4, this);
  // Keeps the session's account in step with the free; otherwise the returned space would go on
  // counting against its limit.
  if (auto it = allocated_.find(h.arg4); it != allocated_.end()) {
    allocated_bytes_ -= it->second;
    allocated_.erase(it);
  }
}

// The 64-bit size is split over two 32-bit arguments, high half first: 0x180000000 is sent as arg4
// = 1 and arg8 = 0x80000000.
void client_agent::get_size() {
  const uint64_t size = server_->get_memory_manager()->get_used_extent();
  dbs_request r;
  r.cmd = cmd_location;
  r.arg4 = uint32_t(size >> 32);
  r.arg8 = uint32_t(size);
  reply(r);
}

// Checks size against the space this session has allocated and not stored. allocated_ is not
// updated when objects are stored, so its entries are checked again only when the limit or the
// pruning mark is reached.
bool client_agent::may_allocate(uint64_t size) {
  const uint64_t limit = max_reserved_per_session();
  if (allocated_bytes_ + size <= limit && allocated_.size() < allocated_prune_at_) return true;
  // Forget what was stored meanwhile (no longer new to this client).
  object_access_manager* om = server_->get_object_manager();
  for (auto it = allocated_.begin(); it != allocated_.end();) {
    if (om->get_instance_state(it->first, this) != cis_new) {
      allocated_bytes_ -= it->second;
      it = allocated_.erase(it);
    } else {
      ++it;
    }
  }
  // The next pruning by count waits until the map has doubled: 3000 entries left set the mark at
  // 6000, 100 left set it at 1024. Without this, a session with many unstored objects would scan
  // them all at each allocation.
  allocated_prune_at_ = std::max<size_t>(1024, allocated_.size() * 2);
  return allocated_bytes_ + size <= limit;
}

void client_agent::free_unstored_objects() {
  object_access_manager* om = server_->get_object_manager();
  memory_allocation* mm = server_->get_memory_manager();
  for (const auto& [opid, size] : allocated_) {
    // allocated_ may still list objects that were stored since. Only those still new to this
    // client are freed; freeing the others would destroy committed data.
    if (om->get_instance_state(opid, this) == cis_new) mm->free(opid);
  }
  allocated_.clear();
  allocated_bytes_ = 0;
}

// ---------------------------------------------------------------------------------------
// Classes

void client_agent::get_class(const dbs_request& h) {
  class_manager* cm = server_->get_class_manager();
  const dbs_class_descriptor* desc = cm->get_class(h.arg2, this);
  dbs_request r;
  r.cmd = cmd_class;
  if (desc == nullptr) {
    console_message(trace_class::error | trace_class::time_stamp,
                    "Class with descriptor %x is not found\n", unsigned(h.arg2));
    reply(r);
    return;
  }
  // Both the packed bytes and the name are copied out before release_class, since the descriptor
  // may not be used after it and the send can wait for the client.
  std::vector<uint8_t> wire = desc->pack();
  std::string name = desc->name();
  cm->release_class();
  r.arg4 = uint32_t(wire.size());
  send(r, wire.data(), wire.size());
  console_message(trace_class::important, "Send class '%s' to client\n", name.c_str());
}

// Registers a class descriptor and always answers a complete body with cmd_class_id; cpid 0 tells
// the client that the descriptor was malformed.
void client_agent::put_class(const dbs_request& h) {
  if (h.arg4 > max_request_body) {
    refuse_stream(h, "class descriptor too large");
    return;
  }
  if (!read_tail(0, h.arg4)) return;
  dbs_class_descriptor desc;
  cpid_t cpid = 0;
  descriptor_status st = dbs_class_descriptor::unpack(reply_.data(), h.arg4, &desc);
  if (st != descriptor_status::ok) {
    console_message(trace_class::error | trace_class::time_stamp,
                    "Bad class descriptor from client '%s': %s\n", get_name(),
                    descriptor_status_text(st));
  } else {
    cpid = server_->get_class_manager()->put_class(desc, this);
  }
  dbs_request r;
  r.cmd = cmd_class_id;
  r.arg2 = cpid;
  reply(r);
}

// Sends no result of its own. Failures are only logged, and the client of the _sync variant gets
// cmd_done in either case.
void client_agent::modify_class(const dbs_request& h) {
  if (h.arg4 > max_request_body) {
    refuse_stream(h, "class descriptor too large");
    return;
  }
  if (!read_tail(0, h.arg4)) return;
  dbs_class_descriptor desc;
  descriptor_status st = dbs_class_descriptor::unpack(reply_.data(), h.arg4, &desc);
  if (st != descriptor_status::ok) {
    console_message(trace_class::error | trace_class::time_stamp,
                    "Bad class descriptor from client '%s': %s\n", get_name(),
                    descriptor_status_text(st));
    return;
  }
  if (!server_->get_class_manager()->modify_class(h.arg2, desc, this)) {
    console_message(trace_class::error | trace_class::time_stamp,
                    "Client '%s' failed to modify class %x\n", get_name(), unsigned(h.arg2));
  }
}

// ---------------------------------------------------------------------------------------
// Notifications, messages, users

void client_agent::notifications(const dbs_request& h) {
  object_access_manager* om = server_->get_object_manager();
  if (h.cmd == cmd_forget || h.cmd == cmd_forget_sync) {
    om->forget_object(h.arg4, this);
  } else {
    om->throw_object(h.arg4, this);
  }
  if (h.arg8 == 0 || !read_batch(h)) return;
  for (const dbs_request& r : batch_) {
    if (r.cmd == cmd_forget) {
      om->forget_object(r.arg4, this);
    } else if (r.cmd == cmd_throw) {
      om->throw_object(r.arg4, this);
    } else {
      console_message(trace_class::error | trace_class::time_stamp,
                      "Invalid notification %d from client '%s'\n", int(r.cmd), get_name());
    }
  }
}

// The body is a run of packed headers, passed on as received without unpacking.
void client_agent::user_message(const dbs_request& h) {
  if (h.arg8 > max_batch) {
    refuse_stream(h, "too many headers in batch");
    return;
  }
  if (!read_tail(0, size_t(h.arg8) * header_size)) return;
  server_->broadcast_message(this, h, reply_.data(), size_t(h.arg8) * header_size);
}

void client_agent::add_user(const dbs_request& h) {
  // Added in 64 bits: two lengths of 0x80000000 would give 0 in 32 bits and pass the test below.
  const uint64_t length = uint64_t(h.arg4) + h.arg8;
  if (length > max_request_body) {
    refuse_stream(h, "user texts too long");
    return;
  }
  if (!read_tail(0, size_t(length))) return;
  std::string login, password;
  if (decode_add_user(h, reply_.data(), size_t(length), login, password) != ps_ok) {
    console_message(trace_class::error | trace_class::time_stamp,
                    "Bad add user request from client '%s'\n", get_name());
    return;
  }
  // The right is checked only after the whole body has been read, so a refused request leaves the
  // stream at the next header and the session can go on. The client gets no reply about the
  // refusal.
  if (!may_manage_users()) return;
  server_->add_user(login.c_str(), password.c_str(), true);
}

bool client_agent::may_manage_users() {
  if (user_management_allowed_) return true;
  console_message(trace_class::error | trace_class::time_stamp,
                  "User management request from client '%s' ignored: the session did not log "
                  "in with a checked password\n",
                  get_name());
  return false;
}

void client_agent::del_user(const dbs_request& h) {
  if (h.arg4 > max_request_body) {
    refuse_stream(h, "user text too long");
    return;
  }
  // As in add_user, the body is read and decoded before the right is checked, which keeps the
  // stream in step when the request is ignored.
  if (!read_tail(0, h.arg4)) return;
  std::string login;
  if (decode_terminated_text(reply_.data(), h.arg4, login) != ps_ok) {
    console_message(trace_class::error | trace_class::time_stamp,
                    "Bad delete user request from client '%s'\n", get_name());
    return;
  }
  if (!may_manage_users()) return;
  (void)server_->del_user(login.c_str());
}

}  // namespace tarvo
