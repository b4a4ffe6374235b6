// log_transaction_manager, backup and restore: the start thresholds, the page, index, map,
// credentials and log sections of a backup, the end record, and the restore of a stream into
// the storage files (the log section becomes the local log, replayed by the next open).
#include <openssl/crypto.h>

#include <algorithm>
#include <cinttypes>
#include <ctime>
#include <string>
#include <vector>

#include "storage/memory_manager.h"
#include "storage/pool_manager.h"
#include "support/console.h"
#include "support/ctr_cipher_file.h"
#include "support/file.h"
#include "txn/backup_stream.h"
#include "txn/transaction_host.h"
#include "txn/log_transaction_manager.h"

namespace tarvo {

namespace {

constexpr uint32_t backup_error = trace_class::error | trace_class::time_stamp;
constexpr size_t log_copy_chunk = 16 * 1024;
// A permanent-mode backup copies the log without blocking commits until what is left is at
// most this much; the rest is copied with new reservations held.
constexpr uint64_t permanent_tail_limit = 1 << 20;
constexpr int permanent_rounds = 8;

std::string error_text(const file& f, int rc) {
  char buffer[256];
  return f.get_error_text(rc, buffer, sizeof buffer);
}

}  // namespace

bool log_transaction_manager::backup_stopped() { return !server_->backup_started(); }

bool log_transaction_manager::quiesce_log() {
  reservations_held_ = true;
  while (committed_log_size_ != allocated_log_size_) {
    if (backup_stopped()) {
      release_reservations();
      return false;
    }
    copier_waiting_ = true;
    wait_bound(copier_wakeup_);
    copier_waiting_ = false;
  }
  return true;
}

void log_transaction_manager::release_reservations() {
  reservations_held_ = false;
  if (reservation_waiting_) {
    reservation_waiting_ = false;
    reservations_resumed_.signal();
  }
}

void log_transaction_manager::leave_backup() {
  if (reservations_held_) release_reservations();
  backup_running_ = false;
  n_active_transactions_ -= 1;
  if (n_active_transactions_ <= 1 && checkpoint_in_progress_) checkpoint_may_proceed_.signal();
}

bool log_transaction_manager::copy_log(file& from, file& to, uint64_t begin, uint64_t end) {
  std::vector<uint8_t> chunk(log_copy_chunk);
  for (uint64_t at = begin; at < end;) {
    if (backup_stopped()) return false;
    const size_t n = size_t(std::min<uint64_t>(chunk.size(), end - at));
    int rc = from.read(at, chunk.data(), n);
    if (rc != file::ok) {
      console_message(backup_error, "Failed to read log file: %s\n", error_text(from, rc).c_str());
      return false;
    }
    rc = to.write(chunk.data(), n);
    if (rc != file::ok) {
      console_message(backup_error, "Failed to write log file: %s\n", error_text(to, rc).c_str());
      return false;
    }
    at += n;
  }
  return true;
}

bool log_transaction_manager::backup(file* f, uint64_t wait_seconds, uint64_t log_threshold,
                                     uint64_t& generation) {
  {
    scoped_lock guard(log_mutex_);
    // A threshold of 0 means none: the wait time alone decides.
    backup_threshold_ = log_threshold == 0 ? ~uint64_t(0) : log_threshold;
    while (backup_threshold_reached_.wait_for_ms(0)) {
    }
    if (allocated_log_size_ >= backup_threshold_) {
      backup_threshold_ = ~uint64_t(0);
      backup_threshold_reached_.signal();
    }
    backup_waiting_for_start_ = true;
  }
  if (backup_stopped()) {
    scoped_lock guard(log_mutex_);
    backup_waiting_for_start_ = false;
    backup_threshold_ = ~uint64_t(0);
    return false;
  }
  if (!stopping_ && wait_seconds != 0) (void)backup_threshold_reached_.wait_for(wait_seconds);
  {
    scoped_lock guard(log_mutex_);
    backup_waiting_for_start_ = false;
    backup_threshold_ = ~uint64_t(0);
  }
  if (backup_stopped()) return false;

  int rc = f->open(file::fa_write, file::fo_truncate | file::fo_create | file::fo_largefile);
  if (rc != file::ok) {
    console_message(backup_error, "Failed to open backup file: %s\n", error_text(*f, rc).c_str());
    return false;
  }
  {
    scoped_lock guard(log_mutex_);
    backup_running_ = true;
    n_active_transactions_ += 1;
  }
  backup_stream_writer out(f);
  pool_manager* pool = server_->get_pool_manager();
  memory_backup* mm = server_->get_memory_manager();
  // Pages that so far live only in the pool reach the file first, so that the data file's
  // size covers them and the page section stands on its own.
  pool->flush();
  bool ok = pool->backup(&out, generation) && !backup_stopped() && mm->backup(&out) &&
            !backup_stopped() && server_->backup_credentials(&out);

  std::unique_ptr<file> log_copy;
  bool finished = false;  // the end record is written
  if (ok) {
    // The log section is the log as stored: under the record cipher it stays enciphered, as
    // the pages do.
    log_copy = stored_log_->clone();
    rc = log_copy->open(file::fa_read, file::fo_largefile);
    if (rc != file::ok) {
      console_message(backup_error, "Failed to open log file: %s\n",
                      error_text(*log_copy, rc).c_str());
      ok = false;
    }
  }
  if (ok) {
    // The cut falls where the file's records end: every record reserved before it is
    // written and ended, so no acknowledged commit whose index entries were copied is lost.
    uint64_t cut = 0;
    {
      scoped_lock guard(log_mutex_);
      ok = quiesce_log();
      cut = allocated_log_size_;
      if (ok && !permanent_backup_) release_reservations();
    }
    if (ok && permanent_backup_) {
      // Bytes below a quiesced end never change (no checkpoint runs while a backup is
      // active), so most of the log is copied while commits go on.
      {
        scoped_lock guard(log_mutex_);
        release_reservations();
      }
      uint64_t copied = 0;
      for (int round = 0; ok && round < permanent_rounds && cut - copied > permanent_tail_limit;
           round++) {
        ok = copy_log(*log_copy, out, copied, cut);
        copied = cut;
        scoped_lock guard(log_mutex_);
        if (ok) ok = quiesce_log();
        cut = allocated_log_size_;
        if (ok) release_reservations();
      }
      if (ok) {
        scoped_lock guard(log_mutex_);
        ok = quiesce_log();
        if (ok) ok = copy_log(*log_copy, out, copied, allocated_log_size_);
        // The log is truncated only once the whole stream, end record included, was
        // written: the records since the previous backup must stay in one of them.
        if (ok && (rc = out.finish()) == file::ok) {
          finished = true;
          rc = out.flush();
        }
        if (ok && rc != file::ok) {
          console_message(backup_error, "Failed to write backup file: %s\n", error_text(*f, rc).c_str());
          ok = false;
        }
        if (ok) {
          // Every record is in the backup: the log starts again from here.
          flush_storage();
          (void)run_checkpoint(false);
          if (checkpoint_thread_waiting_) checkpoint_wakeup_.signal();
          leave_backup();
        }
      }
    } else if (ok) {
      ok = copy_log(*log_copy, out, 0, cut);
    }
  }
  if (ok && !finished) {
    rc = out.finish();
    if (rc != file::ok) {
      console_message(backup_error, "Failed to write backup file: %s\n", error_text(*f, rc).c_str());
      ok = false;
    }
  }
  if (ok && (rc = f->flush()) != file::ok) {
    console_message(backup_error, "Failed to flush backup file: %s\n", error_text(*f, rc).c_str());
  }
  {
    scoped_lock guard(log_mutex_);
    if (backup_running_) leave_backup();
    if (ok) last_backup_time_ = std::time(nullptr);
  }
  if (log_copy) (void)log_copy->close();
  (void)f->close();
  if (ok) generation = pool->get_current_stamp();
  return ok;
}

void log_transaction_manager::stop_backup() {
  {
    scoped_lock guard(log_mutex_);
    if (backup_waiting_for_start_) backup_threshold_reached_.signal();
    if (copier_waiting_) {
      copier_waiting_ = false;
      copier_wakeup_.signal();
    }
  }
  if (server_ != nullptr) {
    server_->get_pool_manager()->stop_backup();
    server_->get_memory_manager()->stop_backup();
  }
}

bool log_transaction_manager::restore(file* f) {
  const uint32_t err = trace_class::error | trace_class::time_stamp;
  // An enciphered log section is walked with the key of the storage it is restored into:
  // the one whose stamp enciphered its pages.
  uint8_t key[ctr_log_cipher::key_size];
  bool enciphered = false;
  if (!server_->get_pool_manager()->log_cipher_key(key, enciphered)) {
    console_message(err, "Restore from %s refused: the log section cannot be deciphered\n",
                    f->get_name());
    return false;
  }
  std::unique_ptr<ctr_log_cipher> cipher;
  if (enciphered) cipher = std::make_unique<ctr_log_cipher>(key);
  OPENSSL_cleanse(key, sizeof key);
  int rc = f->open(file::fa_read, file::fo_largefile);
  if (rc != file::ok) {
    console_message(err, "Failed to open backup file: %s\n", error_text(*f, rc).c_str());
    return false;
  }
  std::string why;
  uint64_t size = 0;
  // A stored stream is checked whole before any storage file is touched; a connection can
  // only be checked at its end.
  if (f->get_size(size) == file::ok) {
    if (!verify_backup_file(*f, size, why) || (rc = f->set_position(0)) != file::ok) {
      if (why.empty()) why = error_text(*f, rc);
      console_message(err, "Backup file %s is refused: %s\n", f->get_name(), why.c_str());
      (void)f->close();
      return false;
    }
  }
  backup_stream_reader in(f);
  bool ok = server_->get_pool_manager()->restore(&in) &&
            server_->get_memory_manager()->restore(&in) && server_->restore_credentials(&in);
  if (ok) {
    // The backup's log section replaces the local log, so that nothing newer from the old
    // log is replayed over the restored pages.
    file& log = *stored_log_;
    rc = log.open(file::fa_readwrite, file::fo_create | file::fo_truncate | file::fo_largefile);
    if (rc != file::ok) {
      console_message(err, "Failed to open log file: %s\n", error_text(log, rc).c_str());
      ok = false;
    } else {
      ok = copy_log_section(in, log, why, cipher.get());
      if (!ok) {
        console_message(err, "Restore from %s failed: %s; the storage is left closed\n",
                        f->get_name(), why.c_str());
        // An empty log: nothing of the damaged section may be replayed.
        (void)log.set_size(0);
      }
      if ((rc = log.flush()) != file::ok) ok = false;
      (void)log.close();
    }
  }
  (void)f->close();
  return ok;
}

}  // namespace tarvo
