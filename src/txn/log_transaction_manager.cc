// log_transaction_manager: commit through the redo log, checkpoints and recovery.
#include "txn/log_transaction_manager.h"

#include <errno.h>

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
#include "support/file.h"
#include "support/kill_point.h"
#include "txn/client_process.h"
#include "txn/dbs_server.h"
#include "txn/object_access_manager.h"
#include "txn/server_stats.h"

namespace tarvo {

namespace {

constexpr size_t object_record_header_size = 16;

std::string error_text(file* f, int rc) {
  char buffer[256];
  return f->get_error_text(rc, buffer, sizeof buffer);
}

uint64_t round_up(uint64_t size, unsigned quantum) { return (size + quantum - 1) / quantum * quantum; }

// One object record of a commit request, as found while walking the body.
struct commit_record {
  uint32_t flags;
  uint32_t opid;
  uint16_t cpid;
  uint32_t size;
  size_t offset;  // of the 16-byte header within the body
  lock_mode previous_mode = lck_none;
  bool locked = false;  // a commit-time lock was taken
};

}  // namespace

struct log_transaction_manager::written_object {
  uint32_t opid;
  uint16_t cpid;
  uint32_t size;
  uint64_t position;
  const uint8_t* data;
};

log_transaction_manager::log_transaction_manager(file* log, const parameters& p, file* history)
    : log_(log),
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
      logging_enabled_(p.logging_enabled) {}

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
  int rc = log_->get_size(size);
  if (rc != file::ok) return rc;
  if (target == 0 || size > target) return log_->set_size(target);
  if (size == target) return file::ok;
  constexpr size_t piece = size_t(1) << 20;
  const std::vector<uint8_t> zeros(size_t(std::min<uint64_t>(piece, target - size)), 0);
  for (uint64_t at = size; at < target && rc == file::ok;) {
    const size_t n = size_t(std::min<uint64_t>(zeros.size(), target - at));
    rc = log_->write(at, zeros.data(), n);
    at += n;
  }
  if (rc == file::ok && !sync_log_writes_) rc = log_->flush();
  if (rc != file::ok) {
    // The space is an optimisation: on a disk that cannot hold it the zeros written so far
    // are given back and the log grows by appends as it needs.
    console_message(trace_class::warning | trace_class::time_stamp,
                    "Log space of %" PRIu64 " bytes not preallocated: %s\n", target,
                    error_text(log_, rc).c_str());
    return log_->set_size(size);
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

void log_transaction_manager::refuse_for_storage(client_process* client, int code) {
  if (client != nullptr) {
    client->commit_refusal = code == ENOSPC || code == EDQUOT ? commit_refused_no_space
                                                              : commit_refused_io_error;
  }
}

bool log_transaction_manager::commit_transaction(int n_servers, log_record_header& header,
                                                 uint8_t* record, client_process* client) {
  if (stopping_) return false;
  object_access_manager* om = server_->get_object_manager();
  memory_manager* mm = server_->get_memory_manager();
  class_manager* cm = server_->get_class_manager();
  const char* client_name = client ? client->get_name() : "administrator";

  uint8_t* body = record + log_record_header_size;
  size_t object_part = header.size;
  global_transactions::block* global = nullptr;
  if (n_servers >= 2) {
    global = begin_global(n_servers, header, body, client);
    if (global == nullptr) return false;
    object_part -= 2 * size_t(n_servers);
  } else {
    header.tid = 0;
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

  std::vector<commit_record> records;
  auto undo_locks = [&]() {
    for (auto it = records.rbegin(); it != records.rend(); ++it) {
      if (it->locked) om->unlock_object(it->opid, it->previous_mode, client);
    }
  };

  // Walk and check every record, taking the commit-time locks as we go.
  size_t offset = 0;
  size_t log_part = 0;  // length of the leading written records
  uint64_t cluster_size = 0;
  size_t n_written = 0;
  const uint32_t limit = dynamic_reclustering_limit_;
  std::unordered_set<uint32_t> named;
  while (offset < object_part) {
    commit_record r{};
    bool valid = object_part - offset >= object_record_header_size;
    if (valid) {
      const uint8_t* h = body + offset;
      r.flags = get_be32(h);
      r.opid = get_be32(h + 4);
      r.cpid = get_be16(h + 8);
      r.size = get_be32(h + 12);
      r.offset = offset;
      bool modified = r.flags & trf_modified;
      valid = ((r.opid >= 2 && r.opid <= 0xFFFF && r.cpid == r.opid && (r.flags & trf_class)) ||
               (r.opid > 0xFFFF && r.cpid > 1)) &&
              (modified || r.size == 0) &&
              // Written records must lead: the log record is the body's leading part.
              (!modified || log_part == offset) &&
              object_part - offset - object_record_header_size >= r.size &&
              (!modified || mm->check_object(r.opid, r.cpid)) &&
              // A second record for the same object would wait for the exclusive access
              // this commit already holds on it.
              named.insert(r.opid).second;
    }
    if (!valid) {
      console_message(trace_class::error | trace_class::time_stamp,
                      "Invalid object %x (cpid=%x) in transaction\n", r.opid, r.cpid);
      undo_locks();
      return false;
    }
    const bool modified = r.flags & trf_modified;
    if ((r.flags & trf_lock) && client != nullptr) {
      lock_mode mode = modified ? lck_exclusive : lck_shared;
      if (!om->lock_object(r.opid, mode, lck_attr_no_wait, false, r.previous_mode, client)) {
        // A conflict is an expected outcome of optimistic control: traced, not reported.
        process_stats().add_conflict();
        console_message(trace_class::locking | trace_class::time_stamp,
                        "Failed to set %s lock on object %x of client '%s'\n",
                        modified ? "exclusive" : "shared", r.opid, client_name);
        undo_locks();
        return false;
      }
      r.locked = true;
      records.push_back(r);
      if (om->get_instance_state(r.opid, client) == cis_invalid) {
        process_stats().add_conflict();
        console_message(trace_class::locking | trace_class::time_stamp,
                        "Uptodate check failed for object %x of client '%s'\n", r.opid,
                        client_name);
        undo_locks();
        return false;
      }
    } else {
      records.push_back(r);
    }
    offset += object_record_header_size + r.size;
    if (modified) {
      n_written += 1;
      log_part = offset;
      bool external = r.cpid != r.opid && cm->is_external_blob(r.cpid);
      if (!external && r.size <= limit) cluster_size += round_up(r.size, allocation_quantum_);
    }
  }

  // Space for the small objects of this commit, placed together.
  uint64_t cluster_pos = 0;
  if (cluster_size != 0 && !mm->realloc(cluster_pos, 0, uint32_t(cluster_size), client)) {
    console_message(trace_class::warning | trace_class::important | trace_class::object,
                    "Failed to allocate cluster of size %lu\n", (unsigned long)cluster_size);
    undo_locks();
    if (client) client->abort();
    return false;
  }

  std::vector<written_object> written;
  written.reserve(n_written);
  std::vector<std::pair<uint64_t, uint32_t>> taken;  // space this commit took (position, size)
  uint64_t cluster_used = 0;
  auto give_back = [&]() {
    for (const auto& w : written) om->release_object(w.opid);
    if (cluster_size > cluster_used) {
      mm->free_space(0, uint32_t(cluster_size - cluster_used), cluster_pos + cluster_used);
    }
    if (cluster_used != 0) mm->free_space(0, uint32_t(cluster_used), cluster_pos);
    for (const auto& [pos, size] : taken) mm->free_space(0, size, pos);
  };
  // Exclusive access to every written object, taken in ascending opid order: two commits
  // that write the same objects in different orders would otherwise each hold one of them
  // and wait for the other's forever.
  std::vector<uint32_t> access_order;
  access_order.reserve(n_written);
  for (const commit_record& r : records) {
    if (r.flags & trf_modified) access_order.push_back(r.opid);
  }
  std::sort(access_order.begin(), access_order.end());
  for (uint32_t opid : access_order) om->modify_object(opid);
  for (size_t i = 0; i < records.size(); i++) {
    const commit_record& r = records[i];
    if (!(r.flags & trf_modified)) continue;
    uint64_t position;
    if (r.cpid != r.opid && cm->is_external_blob(r.cpid)) {
      position = external_blob_position;
    } else if (r.size > limit) {
      index_entry e;
      mm->get_entry(r.opid, e);
      position = e.get_pos();
      uint32_t current = e.get_size();
      if (current < r.size) {
        uint64_t old_position = position;
        if (!mm->realloc(position, current, r.size, client)) {
          console_message(trace_class::warning | trace_class::important | trace_class::object,
                          "Failed to reallocate object from size %lu to %lu\n",
                          (unsigned long)current, (unsigned long)r.size);
          // This record and those after it hold their access but are not in `written` yet.
          for (size_t j = i; j < records.size(); j++) {
            if (records[j].flags & trf_modified) om->release_object(records[j].opid);
          }
          give_back();
          undo_locks();
          if (client) client->abort();
          return false;
        }
        if (position != old_position) taken.emplace_back(position, r.size);
      }
    } else if (r.size == 0) {
      position = empty_object_position;
    } else {
      position = cluster_pos + cluster_used;
      cluster_used += round_up(r.size, allocation_quantum_);
    }
    log_object_header lh{r.cpid, position, r.size, r.opid};
    lh.pack(body + r.offset);
    written.push_back({r.opid, r.cpid, r.size, position, body + r.offset + object_record_header_size});
  }

  // Disk blocks for the pages this commit writes are taken before anything is logged: a full
  // disk refuses the commit here, rather than failing a page write once it is acknowledged.
  uint64_t data_end = 0;
  for (const auto& w : written) {
    if (w.size != 0 && w.position != external_blob_position &&
        w.position != empty_object_position) {
      data_end = std::max(data_end, w.position + w.size);
    }
  }
  int space_error = 0;
  if (data_end != 0 && !server_->get_pool_manager()->reserve_space(data_end, space_error)) {
    console_message(trace_class::error | trace_class::time_stamp,
                    "Commit of client '%s' refused: no room for the data file: %s\n", client_name,
                    error_text(log_, space_error).c_str());
    give_back();
    undo_locks();
    refuse_for_storage(client, space_error);
    return false;
  }

  // The log record: the written records, now in log form, behind the 20-byte header.
  const bool log_it = logging_enabled_ && log_part != 0;
  const uint64_t record_length = log_part + log_record_header_size;
  if (log_it) {
    header.size = uint32_t(log_part);
    header.crc = crc32(body, log_part);
    uint64_t failures_seen = 0;
    int refusal = 0;
    {
      scoped_lock commit_guard(commit_mutex_);
      scoped_lock log_guard(log_mutex_);
      while (reservations_held_) {
        reservation_waiting_ = true;
        wait_bound(reservations_resumed_);
      }
      n_active_transactions_ += 1;
      // After a failed log write the log ends in a torn record: nothing may follow it until
      // the storage is flushed and the log starts afresh.
      if (log_failed_ || checkpoint_needed(record_length)) {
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
          if (checkpoint(recovering) && recovering) {
            log_failed_ = false;
            console_message(trace_class::error | trace_class::time_stamp,
                            "Transaction log is written again\n");
          }
          if (checkpoint_thread_waiting_) checkpoint_wakeup_.signal();
        }
      }
      if (log_failed_) {
        refusal = log_failure_code_;
        n_active_transactions_ -= 1;
        if (n_active_transactions_ <= 1 && checkpoint_in_progress_) checkpoint_may_proceed_.signal();
      } else {
        allocated_log_size_ += record_length;
        if (allocated_log_size_ >= backup_threshold_) {
          backup_threshold_ = ~uint64_t(0);
          backup_threshold_reached_.signal();
        }
        header.seqno = seqno_;
        failures_seen = log_failures_;
      }
    }
    if (refusal == 0) {
      header.pack(record);
      int rc = log_->write(record, size_t(record_length));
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
          // Written behind a record that failed: recovery would never reach it.
          refusal = log_failure_code_;
        }
      }
      if (refusal != 0) end_transaction(record_length);
    }
    if (refusal != 0) {
      console_message(trace_class::error | trace_class::time_stamp,
                      "Commit of client '%s' refused: the transaction log cannot be written: "
                      "%s\n",
                      client_name, error_text(log_, refusal).c_str());
      give_back();
      undo_locks();
      refuse_for_storage(client, refusal);
      return false;
    }
  }

  if (global != nullptr) {
    unlogged.b = nullptr;
    bool committed = resolve_global(global);
    global_.remove(global);
    if (!committed) {
      give_back();
      undo_locks();
      if (log_it) end_transaction(record_length);
      return false;
    }
  }

  // Apply in ascending position order, then tell the other clients.
  std::vector<const written_object*> order;
  order.reserve(written.size());
  for (const auto& w : written) order.push_back(&w);
  std::stable_sort(order.begin(), order.end(),
                   [](const written_object* a, const written_object* b) { return a->position < b->position; });
  for (const written_object* w : order) {
    om->update_object(w->opid, w->cpid, w->position, w->size, w->data, client);
    if (!mm->set_entry(w->opid, w->cpid, w->size, w->position)) {
      console_message(trace_class::error | trace_class::time_stamp,
                      "Failed to update index entry of object %x\n", w->opid);
    }
  }
  server_->flush_all_invalidations();
  for (const auto& w : written) om->release_object(w.opid);

  if (client != nullptr) {
    for (auto it = records.rbegin(); it != records.rend(); ++it) {
      if (it->locked) om->unlock_object(it->opid, it->previous_mode, client);
    }
    for (auto it = records.rbegin(); it != records.rend(); ++it) {
      if (it->flags & trf_unlock) {
        om->unlock_object(it->opid, lck_none, client);
      } else if (it->flags & trf_downgrade) {
        om->unlock_object(it->opid, lck_shared, client);
      }
    }
  }

  if (log_it) end_transaction(record_length);
  return true;
}

bool log_transaction_manager::commit_local_transaction(const uint8_t* body, size_t size,
                                                       storage_client* client) {
  std::vector<uint8_t> record(log_record_header_size + size);
  std::memcpy(record.data() + log_record_header_size, body, size);
  log_record_header header;
  header.coordinator = server_->get_storage_id();
  header.size = uint32_t(size);
  return commit_transaction(1, header, record.data(), dynamic_cast<client_process*>(client));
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

global_transactions::block* log_transaction_manager::begin_global(int n_servers, log_record_header& header,
                                                                  const uint8_t* body,
                                                                  client_process* client) {
  const uint16_t own = server_->get_storage_id();
  const int n_storages = server_->get_number_of_servers();
  const char* client_name = client ? client->get_name() : "administrator";
  auto refuse = [&](const char* why) -> global_transactions::block* {
    console_message(trace_class::error | trace_class::time_stamp,
                    "Global transaction of client '%s' refused: %s\n", client_name, why);
    return nullptr;
  };
  if (size_t(header.size) < 2 * size_t(n_servers)) return refuse("participants list missing");
  std::vector<uint16_t> sids(static_cast<size_t>(n_servers));
  const uint8_t* list = body + header.size - 2 * size_t(n_servers);
  for (int i = 0; i < n_servers; i++) sids[size_t(i)] = get_be16(list + 2 * i);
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
  if (permanent_backup_ || !opened_) return;
  while (n_active_transactions_ != 0) {
    checkpoint_in_progress_ = true;
    wait_bound(checkpoint_may_proceed_);
    checkpoint_in_progress_ = false;
  }
  flush_storage();
  (void)checkpoint();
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
  }
  if (checkpoint_thread_running_) {
    uint64_t period = checkpoint_period_;
    checkpoint_period_ = 0;
    checkpoint_wakeup_.signal();
    checkpoint_thread_ended_.wait();
    checkpoint_period_ = period;  // kept for the next open
  }
}

void log_transaction_manager::standby_connected(socket_t*, uint64_t) {
  console_message(trace_class::error, "Standby nodes are not available in this build\n");
}

bool log_transaction_manager::replay_body(const uint8_t* body, uint32_t size) {
  // Check the whole body first, so that a malformed record is not half applied.
  for (uint32_t off = 0; off < size;) {
    if (size - off < log_object_header_size) return false;
    log_object_header h;
    h.unpack(body + off);
    if (h.cpid < 2 || size - off - log_object_header_size < h.size) return false;
    off += log_object_header_size + h.size;
  }
  pool_manager* pool = server_->get_pool_manager();
  memory_manager* mm = server_->get_memory_manager();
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
    n_replayed_ += 1;
  }
  return true;
}

bool log_transaction_manager::open(dbs_server* server) {
  server_ = server;
  allocation_quantum_ = server->get_memory_manager()->get_allocation_quantum();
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
  extents_.clear();
  recovery_needed_ = false;
  stopping_ = false;
  global_.set_own_sid(server->get_storage_id());
  tm_opened_ = true;
  scoped_lock guard(log_mutex_);
  opened_ = true;
  if (!read_log(*log_)) {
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
    } else {
      flush_storage();
      allocated_log_size_ = committed_log_size_ = 0;
      checkpoint();
    }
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
  checkpoint();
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
