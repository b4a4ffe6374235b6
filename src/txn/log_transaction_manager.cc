// log_transaction_manager: commit through the redo log, checkpoints and recovery.
#include "txn/log_transaction_manager.h"

#include <errno.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <memory>
#include <unordered_set>
#include <vector>

#include "protocol/dbs_request.h"
#include "protocol/transaction_body.h"
#include "storage/class_manager.h"
#include "storage/memory_manager.h"
#include "storage/pool_manager.h"
#include "support/console.h"
#include "support/crc32.h"
#include "support/ctr_cipher_file.h"
#include "support/file.h"
#include "support/kill_point.h"
#include "txn/client_process.h"
#include "txn/transaction_host.h"
#include "txn/object_access_manager.h"
#include "txn/server_stats.h"

namespace tarvo {

namespace {

static_assert(object_record_header::wire_size == log_object_header_size,
              "a commit record becomes a log object header in place");

std::string error_text(file* f, int rc) {
  char buffer[256];
  return f->get_error_text(rc, buffer, sizeof buffer);
}

uint64_t round_up(uint64_t size, unsigned quantum) { return (size + quantum - 1) / quantum * quantum; }

}  // namespace

size_t log_transaction_manager::commit_headroom() const { return log_record_header_size; }

log_transaction_manager::log_transaction_manager(file* log, const parameters& p, file* history)
    : stored_log_(log),
      log_(log),
      history_(history != nullptr ? std::make_unique<history_file>(history) : nullptr),
      global_(history_.get(),
              [this](uint16_t sid, const dbs_request& m) { server_->send_to_server(sid, m, nullptr, 0); }),
      checkpoint_period_(p.checkpoint_period),
      preallocated_log_size_(p.preallocated_log_size),
      max_log_size_(p.max_log_size),
      max_log_size_for_backup_(p.max_log_size_for_backup),
      wait_timeout_(p.wait_timeout),
      retry_timeout_(p.retry_timeout),
      sync_log_writes_(p.sync_log_writes),
      permanent_backup_(p.permanent_backup),
      dynamic_reclustering_limit_(p.dynamic_reclustering_limit),
      logging_enabled_(p.logging_enabled),
      replication_node_(p.replication_node),
      standby_(p.standby_timeout_ms) {}

log_transaction_manager::~log_transaction_manager() = default;

void log_transaction_manager::wait_bound(semaphore& s) {
  log_mutex_.unlock();
  s.wait();
  log_mutex_.lock();
}

bool log_transaction_manager::checkpoint_needed(uint64_t record_length) const {
  uint64_t limit = (backup_running_ || permanent_backup_) ? max_log_size_for_backup_.load()
                                                          : max_log_size_.load();
  return allocated_log_size_ + log_record_header_size + record_length > limit;
}

void log_transaction_manager::flush_storage() {
  server_->get_pool_manager()->flush();
  server_->get_memory_manager()->flush();
}

// The log file gets the preallocated size at every checkpoint. Space it lacks is written
// with zeros instead of being left as a hole, and space it has is kept: appends then land in
// allocated blocks, so a synchronous write need not update the file's size or block map.
// What lies beyond the last record is zeros or records of an older seqno, both of which
// recovery reads as the end of the log.
int log_transaction_manager::set_log_space() {
  const uint64_t target = preallocated_log_size_;
  uint64_t size = 0;
  int rc = stored_log_->get_size(size);
  if (rc != file::ok) return rc;
  if (target == 0 || size > target) return stored_log_->set_size(target);
  if (size == target) return file::ok;
  constexpr size_t piece = size_t(1) << 20;
  const std::vector<uint8_t> zeros(size_t(std::min<uint64_t>(piece, target - size)), 0);
  for (uint64_t at = size; at < target && rc == file::ok;) {
    const size_t n = size_t(std::min<uint64_t>(zeros.size(), target - at));
    rc = stored_log_->write(at, zeros.data(), n);
    at += n;
  }
  if (rc == file::ok && !sync_log_writes_) rc = stored_log_->flush();
  if (rc != file::ok) {
    // The space is an optimisation: on a disk that cannot hold it the zeros written so far
    // are given back and the log grows by appends as it needs.
    console_message(trace_class::warning | trace_class::time_stamp,
                    "Log space of %" PRIu64 " bytes not preallocated: %s\n", target,
                    error_text(stored_log_, rc).c_str());
    return stored_log_->set_size(size);
  }
  return rc;
}

bool log_transaction_manager::checkpoint(bool may_fail) {
  TARVO_ASSERT(allocated_log_size_ == committed_log_size_);
  int rc = set_log_space();
  if (rc != file::ok) {
    console_message(trace_class::error, "Log truncation failed: %s\n", error_text(log_, rc).c_str());
  }
  rc = log_->set_position(0);
  if (rc != file::ok) {
    if (!may_fail) console_error("Log set position failed: %s\n", error_text(log_, rc).c_str());
    console_message(trace_class::error | trace_class::time_stamp, "Log set position failed: %s\n",
                    error_text(log_, rc).c_str());
    return false;
  }
  seqno_ += 1;
  uint8_t buffer[log_header_size];
  log_header header{seqno_, opened_ ? 0u : 1u};
  header.pack(buffer);
  rc = log_->write(buffer, sizeof buffer);
  if (rc == file::ok && !sync_log_writes_) rc = log_->flush();
  if (rc != file::ok) {
    if (!may_fail) console_error("Log initialization failed: %s\n", error_text(log_, rc).c_str());
    console_message(trace_class::error | trace_class::time_stamp, "Log initialization failed: %s\n",
                    error_text(log_, rc).c_str());
    return false;
  }
  allocated_log_size_ = committed_log_size_ = log_header_size;
  console_message(trace_class::notify | trace_class::time_stamp, "Checkpoint %d finished%s\n",
                  int(seqno_), opened_ ? "" : " (server shutdown)");
  last_checkpoint_time_ = std::time(nullptr);
  return true;
}

bool log_transaction_manager::checkpoint_may_run() { return !replicating() || standby_.connected(); }

bool log_transaction_manager::run_checkpoint(bool may_fail) {
  if (!replicating()) return checkpoint(may_fail);
  if (may_fail) {
    // A log write failed: the log starts afresh here, and the standby, which may hold records
    // this node then refused, no longer follows it.
    if (standby_.connected()) {
      console_message(trace_class::error | trace_class::time_stamp,
                      "Standby node is dropped: the transaction log failed, and the standby may "
                      "hold transactions that were refused\n");
      standby_.drop();
    }
    return checkpoint(may_fail);
  }
  bool ok = false;
  return standby_.checkpoint([&] { ok = checkpoint(may_fail); }) && ok;
}

void log_transaction_manager::refuse_for_storage(client_process* client, int code) {
  if (client != nullptr) {
    client->commit_refusal = code == ENOSPC || code == EDQUOT ? commit_refused_no_space
                                                              : commit_refused_io_error;
  }
}

// A commit runs as the steps below over one commit_work; a failing step reports why and
// leaves the work for abandon(), which gives back whatever the earlier steps took.
bool log_transaction_manager::commit_transaction(const transaction_part& part, uint8_t* buffer,
                                                 client_process* client) {
  if (stopping_) return false;
  commit_work w(client, buffer, part);
  transaction_body_parts body;
  const bool complete =
      split_transaction_body(w.body, part.length, part.n_servers, body) == ps_ok;
  global_transactions::block* global = nullptr;
  if (part.n_servers >= 2 && replicating()) {
    // The standby's log holds local records only: a global one could not be resolved there.
    console_message(trace_class::error | trace_class::time_stamp,
                    "Global transaction of client '%s' refused: this node replicates its log to "
                    "a standby node\n",
                    w.client_name);
    return false;
  }
  if (part.n_servers >= 2) {
    global = begin_global(part.n_servers, w.header, body, client);
    if (global == nullptr) return false;
  } else {
    w.header.tid = 0;
  }
  // Until the part is logged, a failure ends it here; a participant tells its coordinator,
  // which would otherwise hold its exclusive accesses until the wait time-out.
  struct global_guard {
    global_transactions& gt;
    global_transactions::block* b;
    ~global_guard() {
      if (b == nullptr) return;
      if (b->coordinator != gt.own_sid()) gt.send(b->coordinator, tm_refuse, b->coordinator, b->tid);
      gt.remove(b);
    }
  } unlogged{global_, global};

  if (!complete || !check_records(w, body) || !place_objects(w) || !reserve_data_space(w) ||
      !write_log_record(w)) {
    abandon(w);
    return false;
  }
  if (global != nullptr) {
    unlogged.b = nullptr;
    const bool committed = resolve_global(global);
    global_.remove(global);
    if (!committed) {
      abandon(w);
      if (w.log_it) end_transaction(w.record_length);
      return false;
    }
  }
  apply_objects(w);
  release_commit_locks(w);
  if (w.log_it) end_transaction(w.record_length);
  return true;
}

log_transaction_manager::commit_work::commit_work(client_process* c, uint8_t* buffer,
                                                  const transaction_part& part)
    : client(c),
      client_name(c != nullptr ? c->get_name() : "administrator"),
      record(buffer),
      body(buffer + log_record_header_size) {
  header.coordinator = part.coordinator;
  header.tid = part.tid;
  header.size = part.length;
}

bool log_transaction_manager::check_records(commit_work& w, const transaction_body_parts& body) {
  memory_allocation* mm = server_->get_memory_manager();
  class_manager* cm = server_->get_class_manager();
  const uint32_t limit = dynamic_reclustering_limit_;
  std::unordered_set<uint32_t> named;
  object_record_reader reader(body.records, body.records_length);
  while (!reader.at_end()) {
    object_record_view view{};
    commit_record r{};
    bool valid = reader.next(view) == ps_ok;
    if (valid) {
      r.flags = view.header.flags;
      r.opid = view.header.opid;
      r.cpid = view.header.cpid;
      r.size = view.header.size;
      r.offset = size_t(view.data - body.records) - object_record_header::wire_size;
      const bool modified = r.flags & trf_modified;
      valid = ((r.opid >= 2 && r.opid <= 0xFFFF && r.cpid == r.opid && (r.flags & trf_class)) ||
               (r.opid > 0xFFFF && r.cpid > 1)) &&
              (modified || r.size == 0) &&
              // Written records must lead: the log record is the body's leading part.
              (!modified || w.log_part == r.offset) &&
              (!modified || mm->check_object(r.opid, r.cpid)) &&
              // A second record for the same object would wait for the exclusive access
              // this commit already holds on it.
              named.insert(r.opid).second;
    }
    if (!valid) {
      console_message(trace_class::error | trace_class::time_stamp,
                      "Invalid object %x (cpid=%x) in transaction\n", r.opid, r.cpid);
      return false;
    }
    const bool modified = r.flags & trf_modified;
    if ((r.flags & trf_lock) && w.client != nullptr && !lock_for_commit(w, r)) return false;
    if (!r.locked) w.records.push_back(r);
    if (modified) {
      w.n_written += 1;
      w.log_part = r.offset + object_record_header::wire_size + r.size;
      const bool external = r.cpid != r.opid && cm->is_external_blob(r.cpid);
      if (!external && r.size <= limit) w.cluster_size += round_up(r.size, allocation_quantum_);
    }
  }
  return true;
}

bool log_transaction_manager::lock_for_commit(commit_work& w, commit_record& r) {
  object_access_manager* om = server_->get_object_manager();
  const bool modified = r.flags & trf_modified;
  const lock_mode mode = modified ? lck_exclusive : lck_shared;
  if (!om->lock_object(r.opid, mode, lck_attr_no_wait, false, r.previous_mode, w.client)) {
    // A conflict is an expected outcome of optimistic control: traced, not reported.
    process_stats().add_conflict();
    console_message(trace_class::locking | trace_class::time_stamp,
                    "Failed to set %s lock on object %x of client '%s'\n",
                    modified ? "exclusive" : "shared", r.opid, w.client_name);
    return false;
  }
  r.locked = true;
  w.records.push_back(r);  // listed at once: abandon() releases the lock
  if (om->get_instance_state(r.opid, w.client) == cis_invalid) {
    process_stats().add_conflict();
    console_message(trace_class::locking | trace_class::time_stamp,
                    "Uptodate check failed for object %x of client '%s'\n", r.opid,
                    w.client_name);
    return false;
  }
  return true;
}

bool log_transaction_manager::place_objects(commit_work& w) {
  object_access_manager* om = server_->get_object_manager();
  memory_manager* mm = server_->get_memory_manager();
  class_manager* cm = server_->get_class_manager();
  const uint32_t limit = dynamic_reclustering_limit_;
  // Space for the small objects of this commit, placed together.
  if (w.cluster_size != 0 && !mm->realloc(w.cluster_pos, 0, uint32_t(w.cluster_size), w.client)) {
    console_message(trace_class::warning | trace_class::important | trace_class::object,
                    "Failed to allocate cluster of size %lu\n", (unsigned long)w.cluster_size);
    w.cluster_size = 0;  // nothing to give back
    w.abort_client = true;
    return false;
  }
  w.written.reserve(w.n_written);
  // Exclusive access to every written object, taken in ascending opid order: two commits
  // that write the same objects in different orders would otherwise each hold one of them
  // and wait for the other's forever.
  std::vector<uint32_t> access_order;
  access_order.reserve(w.n_written);
  for (const commit_record& r : w.records) {
    if (r.flags & trf_modified) access_order.push_back(r.opid);
  }
  std::sort(access_order.begin(), access_order.end());
  for (uint32_t opid : access_order) om->modify_object(opid);
  for (size_t i = 0; i < w.records.size(); i++) {
    const commit_record& r = w.records[i];
    if (!(r.flags & trf_modified)) continue;
    uint64_t position;
    if (r.cpid != r.opid && cm->is_external_blob(r.cpid)) {
      position = external_blob_position;
    } else if (r.size > limit) {
      index_entry e;
      mm->get_entry(r.opid, e);
      position = e.get_pos();
      const uint32_t current = e.get_size();
      if (current < r.size) {
        const uint64_t old_position = position;
        if (!mm->realloc(position, current, r.size, w.client)) {
          console_message(trace_class::warning | trace_class::important | trace_class::object,
                          "Failed to reallocate object from size %lu to %lu\n",
                          (unsigned long)current, (unsigned long)r.size);
          // This record and those after it hold their access but are not in `written` yet.
          for (size_t j = i; j < w.records.size(); j++) {
            if (w.records[j].flags & trf_modified) om->release_object(w.records[j].opid);
          }
          w.abort_client = true;
          return false;
        }
        if (position != old_position) w.taken.emplace_back(position, r.size);
      }
    } else if (r.size == 0) {
      position = empty_object_position;
    } else {
      position = w.cluster_pos + w.cluster_used;
      w.cluster_used += round_up(r.size, allocation_quantum_);
    }
    // The record's header becomes the log's object header, in place.
    log_object_header lh{r.cpid, position, r.size, r.opid};
    lh.pack(w.body + r.offset);
    w.written.push_back(
        {r.opid, r.cpid, r.size, position, w.body + r.offset + log_object_header_size});
  }
  return true;
}

// Disk blocks for the pages this commit writes are taken before anything is logged: a full
// disk refuses the commit here, rather than failing a page write once it is acknowledged.
bool log_transaction_manager::reserve_data_space(commit_work& w) {
  uint64_t data_end = 0;
  for (const auto& o : w.written) {
    if (o.size != 0 && o.position != external_blob_position &&
        o.position != empty_object_position) {
      data_end = std::max(data_end, o.position + o.size);
    }
  }
  int space_error = 0;
  if (data_end != 0 && !server_->get_pool_manager()->reserve_space(data_end, space_error)) {
    console_message(trace_class::error | trace_class::time_stamp,
                    "Commit of client '%s' refused: no room for the data file: %s\n",
                    w.client_name, error_text(log_, space_error).c_str());
    w.storage_error = space_error;
    return false;
  }
  return true;
}

bool log_transaction_manager::write_log_record(commit_work& w) {
  // The log record: the written records, now in log form, behind the 20-byte header.
  w.log_it = logging_enabled_ && w.log_part != 0;
  w.record_length = w.log_part + log_record_header_size;
  if (!w.log_it) return true;
  w.header.size = uint32_t(w.log_part);
  w.header.crc = crc32(w.body, w.log_part);
  uint64_t failures_seen = 0;
  int refusal = reserve_log_space(w.record_length, w.header.seqno, failures_seen);
  if (refusal == 0) {
    w.header.pack(w.record);
    standby_channel::ticket sent;
    const int rc = replicating()
                       ? standby_.send_and_write(w.record, size_t(w.record_length),
                                                 [this](const uint8_t* bytes, size_t length) {
                                                   return log_->write(bytes, length);
                                                 },
                                                 sent)
                       : log_->write(w.record, size_t(w.record_length));
    // The client hears of its commit only once the standby holds the record too.
    standby_.wait_acknowledged(sent);
    {
      scoped_lock log_guard(log_mutex_);
      if (rc != file::ok) {
        log_failed_ = true;
        log_failures_ += 1;
        log_failure_code_ = rc;
        refusal = rc;
        console_message(trace_class::error | trace_class::time_stamp,
                        "Failed to write transaction to the log: %s\n",
                        error_text(log_, rc).c_str());
      } else if (log_failures_ != failures_seen) {
        // Written while another record failed: it may lie behind the torn one, where
        // recovery never reaches it, or whole where recovery would replay it.
        refusal = log_failure_code_;
      }
    }
    if (refusal != 0) {
      end_transaction(w.record_length);
      drop_refused_records();
    }
  }
  if (refusal != 0) {
    console_message(trace_class::error | trace_class::time_stamp,
                    "Commit of client '%s' refused: the transaction log cannot be written: "
                    "%s\n",
                    w.client_name, error_text(log_, refusal).c_str());
    w.storage_error = refusal;
    return false;
  }
  return true;
}

// A refused record may be whole in the log file: where a failed write left nothing, or ahead
// of a record whose write failed after it. Recovery would replay it, so the log starts afresh
// (what was applied flushed first) before the refusal is reported. A backup needs the records
// kept: then the next commit after it starts the log afresh, as after any failed write.
void log_transaction_manager::drop_refused_records() {
  scoped_lock commit_guard(commit_mutex_);
  scoped_lock log_guard(log_mutex_);
  auto may_drop = [&] { return log_failed_ && !permanent_backup_ && !backup_running_; };
  while (may_drop() && n_active_transactions_ != 0) {
    checkpoint_in_progress_ = true;
    wait_bound(checkpoint_may_proceed_);
    checkpoint_in_progress_ = false;
  }
  if (!may_drop()) return;
  flush_storage();
  if (run_checkpoint(true)) {
    log_failed_ = false;
    console_message(trace_class::error | trace_class::time_stamp,
                    "Transaction log is written again\n");
  }
  if (checkpoint_thread_waiting_) checkpoint_wakeup_.signal();
}

int log_transaction_manager::reserve_log_space(uint64_t record_length, uint32_t& seqno,
                                               uint64_t& failures_seen) {
  scoped_lock commit_guard(commit_mutex_);
  scoped_lock log_guard(log_mutex_);
  while (reservations_held_ || feeder_holds_reservations_) {
    reservation_waiting_ = true;
    wait_bound(reservations_resumed_);
  }
  n_active_transactions_ += 1;
  // After a failed log write the log ends in a torn record: nothing may follow it until
  // the storage is flushed and the log starts afresh.
  if (log_failed_ || (checkpoint_needed(record_length) && checkpoint_may_run())) {
    while (n_active_transactions_ != 1) {
      checkpoint_in_progress_ = true;
      if (permanent_backup_) {
        console_message(trace_class::error | trace_class::time_stamp,
                        "Checkpoint is blocked until permanent backup completion\n");
      }
      wait_bound(checkpoint_may_proceed_);
      checkpoint_in_progress_ = false;
    }
    if (log_failed_ || checkpoint_needed(record_length)) {
      // Our own reservation is not made yet, so allocated == committed here.
      flush_storage();
      const bool recovering = log_failed_;
      if (run_checkpoint(recovering) && recovering) {
        log_failed_ = false;
        console_message(trace_class::error | trace_class::time_stamp,
                        "Transaction log is written again\n");
      }
      if (checkpoint_thread_waiting_) checkpoint_wakeup_.signal();
    }
  }
  if (log_failed_) {
    n_active_transactions_ -= 1;
    if (n_active_transactions_ <= 1 && checkpoint_in_progress_) checkpoint_may_proceed_.signal();
    return log_failure_code_;
  }
  allocated_log_size_ += record_length;
  if (allocated_log_size_ >= backup_threshold_) {
    backup_threshold_ = ~uint64_t(0);
    backup_threshold_reached_.signal();
  }
  seqno = seqno_;
  failures_seen = log_failures_;
  return 0;
}

// Apply in ascending position order, then tell the other clients.
void log_transaction_manager::apply_objects(commit_work& w) {
  object_access_manager* om = server_->get_object_manager();
  memory_allocation* mm = server_->get_memory_manager();
  std::vector<const written_object*> order;
  order.reserve(w.written.size());
  for (const auto& o : w.written) order.push_back(&o);
  std::stable_sort(order.begin(), order.end(), [](const written_object* a, const written_object* b) {
    return a->position < b->position;
  });
  for (const written_object* o : order) {
    om->update_object(o->opid, o->cpid, o->position, o->size, o->data, w.client);
    if (!mm->set_entry(o->opid, o->cpid, o->size, o->position)) {
      console_message(trace_class::error | trace_class::time_stamp,
                      "Failed to update index entry of object %x\n", o->opid);
    }
  }
  server_->flush_all_invalidations();
  for (const auto& o : w.written) om->release_object(o.opid);
}

void log_transaction_manager::release_commit_locks(commit_work& w) {
  if (w.client == nullptr) return;
  object_access_manager* om = server_->get_object_manager();
  for (auto it = w.records.rbegin(); it != w.records.rend(); ++it) {
    if (it->locked) om->unlock_object(it->opid, it->previous_mode, w.client);
  }
  for (auto it = w.records.rbegin(); it != w.records.rend(); ++it) {
    if (it->flags & trf_unlock) {
      om->unlock_object(it->opid, lck_none, w.client);
    } else if (it->flags & trf_downgrade) {
      om->unlock_object(it->opid, lck_shared, w.client);
    }
  }
}

void log_transaction_manager::abandon(commit_work& w) {
  object_access_manager* om = server_->get_object_manager();
  memory_allocation* mm = server_->get_memory_manager();
  for (const auto& o : w.written) om->release_object(o.opid);
  if (w.cluster_size > w.cluster_used) {
    mm->free_space(0, uint32_t(w.cluster_size - w.cluster_used), w.cluster_pos + w.cluster_used);
  }
  if (w.cluster_used != 0) mm->free_space(0, uint32_t(w.cluster_used), w.cluster_pos);
  for (const auto& [pos, size] : w.taken) mm->free_space(0, size, pos);
  for (auto it = w.records.rbegin(); it != w.records.rend(); ++it) {
    if (it->locked) om->unlock_object(it->opid, it->previous_mode, w.client);
  }
  if (w.abort_client && w.client != nullptr) w.client->abort();
  if (w.storage_error != 0) refuse_for_storage(w.client, w.storage_error);
}

bool log_transaction_manager::commit_local_transaction(const uint8_t* body, size_t size,
                                                       storage_client* client) {
  std::vector<uint8_t> buffer(log_record_header_size + size);
  std::memcpy(buffer.data() + log_record_header_size, body, size);
  transaction_part part;
  part.coordinator = server_->get_storage_id();
  part.length = uint32_t(size);
  return commit_transaction(part, buffer.data(), dynamic_cast<client_process*>(client));
}

void log_transaction_manager::end_transaction(uint64_t record_length) {
  scoped_lock guard(log_mutex_);
  committed_log_size_ += record_length;
  n_active_transactions_ -= 1;
  if (n_active_transactions_ <= 1 && checkpoint_in_progress_) checkpoint_may_proceed_.signal();
  if (copier_waiting_ && committed_log_size_ == allocated_log_size_) {
    copier_waiting_ = false;
    copier_wakeup_.signal();
  }
  if (feeder_waiting_) {
    feeder_waiting_ = false;
    feeder_wakeup_.signal();
  }
}

bool log_transaction_manager::global_committed(uint32_t tid, uint16_t coordinator) {
  if (coordinator == global_.own_sid()) {
    if (history_ == nullptr) return false;
    if (tid > history_->last_tid()) {
      // A log restored without the history it was written with: its commits look aborted.
      console_message(trace_class::error | trace_class::time_stamp,
                      "Global transaction %x of the log lies beyond the last identifier %u of the "
                      "history file\n",
                      tid, history_->last_tid());
    }
    return history_->is_committed(tid);
  }
  // A coordinator that is no server of this database can never answer: waiting for it would
  // hold the open for ever (a damaged log or a stream from another database).
  if (server_ == nullptr || int(coordinator) >= server_->get_number_of_servers()) {
    console_message(trace_class::error | trace_class::time_stamp,
                    "Global transaction %x names coordinator %u, which is not in the database "
                    "configuration: skipped\n",
                    tid, unsigned(coordinator));
    return false;
  }
  // Another server decided: ask it until it answers (the open waits for that).
  global_transactions::block* b = global_.add(tid, coordinator, {coordinator, global_.own_sid()});
  kill_point("tm_recovery_asking");
  global_.send(coordinator, tm_get_status, coordinator, tid);
  global_transactions::wait_result r;
  while ((r = global_.wait(b, retry_timeout_ * 1000)) == global_transactions::wr_timed_out) {
    console_message(trace_class::error | trace_class::time_stamp, "Coordinator is unreachable...\n");
    global_.send(coordinator, tm_get_status, coordinator, tid);
  }
  global_.remove(b);
  return r == global_transactions::wr_confirmed;
}

global_transactions::block* log_transaction_manager::begin_global(
    int n_servers, log_record_header& header, const transaction_body_parts& body,
    client_process* client) {
  const uint16_t own = server_->get_storage_id();
  const int n_storages = server_->get_number_of_servers();
  const char* client_name = client ? client->get_name() : "administrator";
  auto refuse = [&](const char* why) -> global_transactions::block* {
    console_message(trace_class::error | trace_class::time_stamp,
                    "Global transaction of client '%s' refused: %s\n", client_name, why);
    return nullptr;
  };
  if (body.n_participants != size_t(n_servers)) return refuse("participants list missing");
  std::vector<uint16_t> sids(body.n_participants);
  for (size_t i = 0; i < sids.size(); i++) sids[i] = body.participant(i);
  std::vector<uint16_t> sorted = sids;
  std::sort(sorted.begin(), sorted.end());
  if (int(sorted.back()) >= n_storages) return refuse("storage identifier out of range");
  if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) {
    return refuse("storage identifier repeated");
  }
  if (!std::binary_search(sorted.begin(), sorted.end(), own)) return refuse("this storage is not a participant");
  // Links run from higher to lower servers: a recovering participant can reach only a lower
  // coordinator.
  if (header.coordinator != sorted.front()) return refuse("coordinator is not the lowest participant");
  if (header.coordinator == own) {
    header.tid = new_global_tid();
    if (header.tid == 0) return refuse("no history file");
  } else if (header.tid == 0) {
    return refuse("no global transaction identifier");
  }
  global_transactions::block* b = global_.add(header.tid, header.coordinator, std::move(sids));
  if (header.coordinator == own && client != nullptr) {
    // The client sends the other parts once it knows the identifier.
    dbs_request early;
    early.cmd = cmd_transaction_status;
    early.arg1 = 1;
    early.arg8 = header.tid;
    client->send(early, nullptr, 0);
  }
  return b;
}

bool log_transaction_manager::resolve_global(global_transactions::block* b) {
  const uint32_t tid = b->tid;
  const uint16_t coordinator = b->coordinator;
  if (coordinator == global_.own_sid()) {
    kill_point("tm_coordinator_logged");
    global_transactions::wait_result r = global_.wait(b, wait_timeout_ * 1000);
    if (r != global_transactions::wr_confirmed) {
      console_message(trace_class::error | trace_class::time_stamp, "Global transaction %x is aborted\n", tid);
      global_.decide(b, false);
      return false;
    }
    global_.decide(b, true);
    return true;
  }
  kill_point("tm_participant_logged");
  global_.send(coordinator, tm_confirm, coordinator, tid);
  kill_point("tm_participant_voted");
  global_transactions::wait_result r = global_.wait(b, retry_timeout_ * 1000);
  while (r == global_transactions::wr_timed_out) {
    console_message(trace_class::error | trace_class::time_stamp,
                    "Trying to obtain status of global transaction %u from coordinator %u\n", tid,
                    unsigned(coordinator));
    global_.send(coordinator, tm_get_status, coordinator, tid);
    r = global_.wait(b, retry_timeout_ * 1000);
  }
  if (r == global_transactions::wr_aborted) {
    console_message(trace_class::error | trace_class::time_stamp,
                    "Global transaction %x is aborted by coordinator\n", tid);
    return false;
  }
  return true;
}

void log_transaction_manager::handle_tm_message(uint16_t sid, const dbs_request& message) {
  if (!tm_opened_) {
    console_message(trace_class::request, "tm_sync request from server %d, tid = %lu: ignored, not opened\n",
                    int(sid), (unsigned long)message.arg4);
    return;
  }
  global_.handle_message(sid, message);
}

uint32_t log_transaction_manager::new_global_tid() {
  return history_ != nullptr && history_->is_opened() ? history_->new_tid() : 0;
}

void log_transaction_manager::dump(const char*) {
  scoped_lock guard(log_mutex_);
  console_output("Transaction log size: %" PRIu64 "\nNumber of passed checkpoints: %u\nNumber of active transactions: %u\n",
                 allocated_log_size_, seqno_, n_active_transactions_);
  if (replicating()) {
    console_output("Replication node %s: %s\n", replication_node_.c_str(),
                   standby_.connected() ? "standby attached" : "no standby attached");
  }
  auto print_time = [](const char* what, std::time_t t) {
    std::tm tm{};
    localtime_r(&t, &tm);
    console_output("%s %02u:%02u.%02u %02u-%s-%u\n", what, unsigned(tm.tm_hour), unsigned(tm.tm_min),
                   unsigned(tm.tm_sec), unsigned(tm.tm_mday), month_names[tm.tm_mon],
                   unsigned(tm.tm_year + 1900));
  };
  if (last_backup_time_ != 0) print_time("Last backup completion time", last_backup_time_);
  if (last_checkpoint_time_ != 0) print_time("Last checkpoint completion time", last_checkpoint_time_);
  if (history_ != nullptr && history_->is_opened()) history_->dump();
  log_->dump();
}

void log_transaction_manager::set_max_log_size(uint64_t bytes) { max_log_size_ = bytes; }
void log_transaction_manager::set_max_log_size_for_backup(uint64_t bytes) { max_log_size_for_backup_ = bytes; }
void log_transaction_manager::set_preallocated_log_size(uint64_t bytes) { preallocated_log_size_ = bytes; }
void log_transaction_manager::set_logging_enabled(bool on) { logging_enabled_ = on; }
void log_transaction_manager::set_wait_timeout(uint64_t seconds) { wait_timeout_ = seconds; }
void log_transaction_manager::set_retry_timeout(uint64_t seconds) { retry_timeout_ = seconds; }
void log_transaction_manager::set_dynamic_reclustering_limit(uint32_t bytes) {
  dynamic_reclustering_limit_ = bytes;
}

void log_transaction_manager::set_permanent_backup(bool on) {
  scoped_lock guard(log_mutex_);
  if (on == permanent_backup_) return;
  permanent_backup_ = on;
  if (on) {
    n_active_transactions_ += 1;
  } else {
    n_active_transactions_ -= 1;
    if (n_active_transactions_ == 1 && checkpoint_in_progress_) checkpoint_may_proceed_.signal();
  }
}

void log_transaction_manager::checkpoint_round() {
  scoped_lock commit_guard(commit_mutex_);
  scoped_lock log_guard(log_mutex_);
  // Permanent backup mode counts as an active transaction forever: only a backup may
  // checkpoint then, and waiting here would hold the commit mutex.
  if (permanent_backup_ || !opened_ || !checkpoint_may_run()) return;
  while (n_active_transactions_ != 0) {
    checkpoint_in_progress_ = true;
    wait_bound(checkpoint_may_proceed_);
    checkpoint_in_progress_ = false;
  }
  flush_storage();
  (void)run_checkpoint(false);
}

void log_transaction_manager::run_with_commits_held(const std::function<void()>& work) {
  scoped_lock commit_guard(commit_mutex_);
  scoped_lock log_guard(log_mutex_);
  // As a checkpoint: new commits wait on the commit mutex, those in flight end first (the
  // permanent backup mode counts as one for ever).
  const uint32_t idle = permanent_backup_ ? 1 : 0;
  while (opened_ && n_active_transactions_ > idle) {
    checkpoint_in_progress_ = true;
    wait_bound(checkpoint_may_proceed_);
    checkpoint_in_progress_ = false;
  }
  work();
  if (!opened_) return;
  flush_storage();
  (void)run_checkpoint(false);
}

void log_transaction_manager::checkpoint_thread() {
  while (uint64_t period = checkpoint_period_) {
    checkpoint_thread_waiting_ = true;
    bool woken = checkpoint_wakeup_.wait_for(period);
    checkpoint_thread_waiting_ = false;
    if (woken) continue;  // a commit just checkpointed, or the period changed
    checkpoint_round();
  }
  checkpoint_thread_running_ = false;
  checkpoint_thread_ended_.signal();
}

void log_transaction_manager::set_checkpoint_period(uint64_t seconds) {
  if (checkpoint_thread_running_) {
    checkpoint_period_ = seconds;
    checkpoint_wakeup_.signal();
    if (seconds == 0) checkpoint_thread_ended_.wait();
  } else if (seconds != 0) {
    checkpoint_period_ = seconds;
    if (started_) {
      checkpoint_thread_running_ = true;
      checkpoint_thread_ended_.reset();
      start_thread([this] { checkpoint_thread(); }, pri_normal, 256 * 1024);
    }
  } else {
    checkpoint_round();
  }
}

void log_transaction_manager::start() {
  started_ = true;
  if (checkpoint_period_ != 0 && !checkpoint_thread_running_) {
    checkpoint_thread_running_ = true;
    checkpoint_thread_ended_.reset();
    start_thread([this] { checkpoint_thread(); }, pri_normal, 256 * 1024);
  }
}

void log_transaction_manager::stop() {
  stopping_ = true;
  global_.stop();
  {
    // A backup waiting for its start begins at once: its request still stands.
    scoped_lock guard(log_mutex_);
    if (backup_waiting_for_start_) backup_threshold_reached_.signal();
    // A standby's catch-up gives up.
    if (feeder_waiting_) {
      feeder_waiting_ = false;
      feeder_wakeup_.signal();
    }
  }
  if (checkpoint_thread_running_) {
    uint64_t period = checkpoint_period_;
    checkpoint_period_ = 0;
    checkpoint_wakeup_.signal();
    checkpoint_thread_ended_.wait();
    checkpoint_period_ = period;  // kept for the next open
  }
}

bool log_transaction_manager::well_formed_body(const uint8_t* body, uint32_t size) {
  for (uint32_t off = 0; off < size;) {
    if (size - off < log_object_header_size) return false;
    log_object_header h;
    h.unpack(body + off);
    if (h.cpid < 2 || size - off - log_object_header_size < h.size) return false;
    off += log_object_header_size + h.size;
  }
  return true;
}

bool log_transaction_manager::replay_body(const uint8_t* body, uint32_t size) {
  // Check the whole body first, so that a malformed record is not half applied.
  if (!well_formed_body(body, size)) return false;
  pool_manager* pool = server_->get_pool_manager();
  memory_replay* mm = server_->get_memory_manager();
  for (uint32_t off = 0; off < size;) {
    log_object_header h;
    h.unpack(body + off);
    const uint8_t* data = body + off + log_object_header_size;
    if (h.size != 0) {
      if (h.opid == h.cpid || h.position != external_blob_position) {
        extents_.enter({h.opid, h.position, h.size}, [&](const extent_index::extent& old_e,
                                                         const extent_index::extent& new_e) {
          mm->revoke(old_e.opid, old_e.position, old_e.size, new_e.opid, new_e.position, new_e.size);
        });
        if (!pool->write(h.position, data, h.size)) return false;
      } else if (!server_->write_external_blob(h.opid, data, h.size)) {
        return false;
      }
    }
    if (!mm->restore_entry(h.opid, h.cpid, h.size, h.position)) return false;
    off += log_object_header_size + h.size;
  }
  return true;
}

bool log_transaction_manager::read_log(file& f) {
  uint8_t head[log_header_size];
  if (f.read(head, sizeof head) != file::ok) {
    seqno_ = 0;
    return true;
  }
  log_header lh;
  lh.unpack(head);
  seqno_ = lh.seqno;
  log_end_position_ = log_header_size;
  has_last_record_ = false;
  if (lh.clean_marker != 0) {
    (void)f.set_position(log_header_size);
    return true;
  }
  if (!recovery_needed_) {
    server_->get_memory_manager()->rebuild_map(0);
    recovery_needed_ = true;
  }
  std::vector<uint8_t> body;
  auto stop_here = [&]() {
    int rc = f.set_position(log_end_position_);
    if (rc != file::ok) console_error("Failed to set position in log file: %s\n", error_text(&f, rc).c_str());
  };
  for (;;) {
    uint8_t rh[log_record_header_size];
    if (f.read(rh, sizeof rh) != file::ok) break;
    // Zeros after the last record are the unwritten rest of a preallocated log: the
    // normal end, not a damaged record.
    if (std::all_of(std::begin(rh), std::end(rh), [](uint8_t b) { return b == 0; })) {
      stop_here();
      break;
    }
    log_record_header h;
    h.unpack(rh);
    if (h.seqno != seqno_ || h.size == 0 || h.size > max_replayed_record_size) {
      console_message(trace_class::error, "Failed to recover transaction with seqno=%lu, size=%lu, current seqno=%lu\n",
                      (unsigned long)h.seqno, (unsigned long)h.size, (unsigned long)seqno_);
      stop_here();
      break;
    }
    console_message(trace_class::important, "Length of restored transaction: %ld bytes\n", long(h.size));
    body.resize(h.size);
    int rc = f.read(body.data(), h.size);
    if (rc == file::end_of_file) {
      console_message(trace_class::error,
                      "Transaction record was not completely written: ignoring rest of log file.\n");
      stop_here();
      break;
    }
    if (rc != file::ok) {
      console_message(trace_class::error, "Log read failed: %s\n", error_text(&f, rc).c_str());
      return false;
    }
    if (crc32(body.data(), h.size) != h.crc) {
      console_message(trace_class::error, "Checksum error: ignoring rest of log file...\n");
      stop_here();
      break;
    }
    if (h.tid != 0 && !global_committed(h.tid, h.coordinator)) {
      console_message(trace_class::notify, "Skip globally aborted transaction %x\n", h.tid);
      log_end_position_ += h.size + log_record_header_size;
      has_last_record_ = true;
      last_record_crc_ = h.crc;
      continue;
    }
    if (!replay_body(body.data(), h.size)) {
      console_message(trace_class::error,
                      "Malformed transaction record at log position %" PRIu64 ": ignoring rest of log file.\n",
                      log_end_position_);
      stop_here();
      break;
    }
    log_end_position_ += h.size + log_record_header_size;
    has_last_record_ = true;
    last_record_crc_ = h.crc;
    n_replayed_ += 1;
  }
  return true;
}

bool log_transaction_manager::install_log_cipher() {
  uint8_t key[ctr_log_cipher::key_size];
  bool enciphered = false;
  if (!server_->get_pool_manager()->log_cipher_key(key, enciphered)) return false;
  log_ = stored_log_;
  log_cipher_.reset();
  if (enciphered) {
    log_cipher_ = std::make_unique<ctr_cipher_file>(stored_log_, std::make_shared<ctr_log_cipher>(key));
    log_ = log_cipher_.get();
  }
  OPENSSL_cleanse(key, sizeof key);
  return true;
}

bool log_transaction_manager::open(transaction_host* server) {
  server_ = server;
  allocation_quantum_ = server->get_memory_manager()->get_allocation_quantum();
  if (!install_log_cipher()) {
    console_message(trace_class::error, "Failed to open log file: no key for its records\n");
    return false;
  }
  int rc = log_->open(file::fa_readwrite, file::fo_create | (sync_log_writes_ ? file::fo_sync : 0));
  if (rc != file::ok) {
    console_message(trace_class::error, "Failed to open log file: %s\n", error_text(log_, rc).c_str());
    return false;
  }
  // Recovery of global records consults the history, so it opens first.
  if (history_ != nullptr && !history_->open(sync_log_writes_)) {
    (void)log_->close();
    return false;
  }
  log_end_position_ = 0;
  n_replayed_ = 0;
  has_last_record_ = false;
  extents_.clear();
  recovery_needed_ = false;
  stopping_ = false;
  global_.set_own_sid(server->get_storage_id());
  tm_opened_ = true;
  scoped_lock guard(log_mutex_);
  opened_ = true;
  if (!read_log(*log_) || (replicating() && follow_primary() == follow_result::stay_closed)) {
    opened_ = false;
    tm_opened_ = false;
    (void)log_->close();
    if (history_ != nullptr) history_->close();
    return false;
  }
  if (recovery_needed_) {
    console_message(trace_class::notify, "Perform recovery after crash\n");
    if (n_replayed_ != 0) {
      console_message(trace_class::notify, "Recover %lu transactions\n", (unsigned long)n_replayed_);
      extents_.clear();
    }
    server->get_memory_manager()->rebuild_map(1);
    if (permanent_backup_) {
      rc = log_->set_position(log_end_position_);
      if (rc != file::ok) {
        console_error("Failed to set position in log file: %s\n", error_text(log_, rc).c_str());
      }
      allocated_log_size_ = committed_log_size_ = log_end_position_;
    } else if (replicating()) {
      flush_storage();
      keep_log();
    } else {
      flush_storage();
      allocated_log_size_ = committed_log_size_ = 0;
      checkpoint();
    }
  } else if (replicating() && log_end_position_ != 0) {
    keep_log();
  } else {
    allocated_log_size_ = committed_log_size_ = 0;
    checkpoint();
  }
  // Lower servers abort their waiting commits with us: what we had logged for them is
  // resolved now, and nothing else of them survived the restart.
  for (uint16_t sid = 0; sid < global_.own_sid(); sid++) {
    dbs_request notice;
    notice.cmd = cmd_tm_sync;
    notice.arg1 = tm_checkpoint;
    notice.arg4 = seqno_;
    server_->send_to_server(sid, notice, nullptr, 0);
  }
  checkpoint_in_progress_ = false;
  feeder_waiting_ = false;
  n_active_transactions_ = permanent_backup_ ? 1 : 0;
  backup_threshold_ = ~uint64_t(0);
  started_ = false;
  last_checkpoint_time_ = 0;
  last_backup_time_ = 0;
  return true;
}

void log_transaction_manager::close() {
  scoped_lock guard(log_mutex_);
  if (!opened_) return;
  opened_ = false;
  tm_opened_ = false;
  // The storage is closed: every transaction has ended, so the whole log is committed.
  committed_log_size_ = allocated_log_size_;
  if (!replicating()) {
    checkpoint();
  } else {
    // The standby ends its open with a clean log first; without one the log stays, so that
    // a standby can still catch up from its position.
    (void)standby_.terminate([&] { checkpoint(); });
  }
  (void)log_->close();
  if (history_ != nullptr) history_->close();
}

uint32_t log_transaction_manager::get_seqno() {
  scoped_lock guard(log_mutex_);
  return seqno_;
}

uint64_t log_transaction_manager::get_allocated_log_size() {
  scoped_lock guard(log_mutex_);
  return allocated_log_size_;
}

}  // namespace tarvo
