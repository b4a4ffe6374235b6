// storage_server, backup and restore: the backup thread with its incremental header file and
// part files, and the restore of a backup file or of an incremental chain. The backup state
// is guarded by the server mutex; restore runs under the administrative lock.
#include <openssl/crypto.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "server/storage_server.h"
#include "support/console.h"
#include "support/os_file.h"
#include "txn/server_transaction_manager.h"

namespace tarvo {

namespace {

constexpr uint32_t backup_error = trace_class::error | trace_class::time_stamp;
constexpr size_t backup_stack = 0x40000;

bool has_inc_suffix(const char* name) {
  const size_t n = name != nullptr ? std::strlen(name) : 0;
  return n >= 4 && strcasecmp(name + n - 4, ".inc") == 0;
}

// "<header without .inc>-<part>.bck"
std::string part_file_name(const std::string& header, unsigned part) {
  char suffix[32];
  std::snprintf(suffix, sizeof suffix, "-%u.bck", part);
  return header.substr(0, header.size() - 4) + suffix;
}

struct header_line {
  unsigned part;
  uint64_t generation;
};

// Reads the ".inc" header file's lines ("%u %llu"); false on the first line that does not
// give two values, skips a part number, or (when `ordered`) lowers the generation.
// `exists` tells whether the file could be opened at all.
bool read_header(const std::string& name, std::vector<header_line>& lines, bool& exists,
                 bool ordered) {
  lines.clear();
  std::ifstream in(name);
  exists = bool(in);
  if (!exists) return true;
  std::string text;
  while (std::getline(in, text)) {
    header_line h{};
    unsigned long long g = 0;
    char extra = 0;
    int n = std::sscanf(text.c_str(), "%u %llu %c", &h.part, &g, &extra);
    h.generation = g;
    if (n != 2 || h.part != lines.size() + 1 ||
        (ordered && !lines.empty() && h.generation < lines.back().generation)) {
      return false;
    }
    lines.push_back(h);
  }
  return true;
}

}  // namespace

bool storage_server::start_backup(file* f, uint64_t wait_seconds, uint64_t log_threshold,
                                  backup_callback done) {
  scoped_lock guard(mutex_);
  if (!opened_ || backup_started_ || f == nullptr) return false;
  backup_file_ = f;
  backup_wait_seconds_ = wait_seconds;
  backup_log_threshold_ = log_threshold;
  backup_done_ = done;
  backup_started_ = true;
  start_thread(&storage_server::backup_thread, this, pri_lowest, backup_stack);
  return true;
}

void storage_server::stop_backup() {
  {
    scoped_lock guard(mutex_);
    // A backup that has just ended by itself is not an error.
    if (!opened_ || !backup_started_) return;
    backup_started_ = false;
  }
  // Outside the server mutex: `show` takes the log mutex under it, and the transaction
  // manager's stop_backup takes the log mutex.
  transactions_->stop_backup();
}

bool storage_server::backup_started() { return backup_started_; }

void storage_server::backup_thread(void* arg) { static_cast<storage_server*>(arg)->run_backup(); }

bool storage_server::run_incremental_backup(file* header, uint64_t wait_seconds,
                                            uint64_t log_threshold, bool& call_back) {
  const std::string name = header->get_name();
  std::vector<header_line> lines;
  bool exists = false;
  if (!read_header(name, lines, exists, false)) {
    console_message(backup_error, "Corrupted incremental backup header file %s\n", name.c_str());
    call_back = false;
    return false;
  }
  uint64_t generation = lines.empty() ? 1 : lines.back().generation;
  const unsigned part = unsigned(lines.size() + 1);
  os_file part_file(part_file_name(name, part).c_str());
  if (!transactions_->backup(&part_file, wait_seconds, log_threshold, generation)) {
    // A failed part is not recorded; its partial file would only mislead.
    (void)part_file.remove();
    return false;
  }
  std::ofstream out(name, std::ios::app);
  if (out) out << part << ' ' << generation << '\n';
  out.close();
  if (!out) {
    console_message(backup_error, "Failed to append incremental backup header file %s\n",
                    name.c_str());
    call_back = false;
    return false;
  }
  return true;
}

void storage_server::run_backup() {
  file* f;
  uint64_t wait_seconds, log_threshold;
  backup_callback done;
  {
    scoped_lock guard(mutex_);
    f = backup_file_;
    wait_seconds = backup_wait_seconds_;
    log_threshold = backup_log_threshold_;
    done = backup_done_;
  }
  bool call_back = true;
  bool ok;
  if (!has_inc_suffix(f->get_name())) {
    uint64_t generation = 0;
    ok = transactions_->backup(f, wait_seconds, log_threshold, generation);
  } else {
    ok = run_incremental_backup(f, wait_seconds, log_threshold, call_back);
  }
  // The callback runs before the backup counts as ended, so that a closing server waits for
  // it (it may free the file, which the server no longer touches).
  if (call_back && done != nullptr) done(this, f, ok);
  // The stream's digest left per-thread state in libcrypto: released before a closing
  // server is told the backup ended, since the process may end before this thread does.
  OPENSSL_thread_stop();
  scoped_lock guard(mutex_);
  backup_started_ = false;
  backup_file_ = nullptr;
  close_event_.signal();
}

bool storage_server::restore_incremental(const std::string& name, const char* database_config) {
  if (database_config == nullptr) {
    console_message(backup_error, "To restore from incremental backup database configuration "
                                  "file should be specified\n");
    return false;
  }
  std::vector<header_line> lines;
  bool exists = false;
  const bool well_formed = read_header(name, lines, exists, true);
  if (!exists) {
    console_message(backup_error, "Failed to open backup header file %s\n", name.c_str());
    return false;
  }
  if (!well_formed) {
    console_message(backup_error, "Corrupted incremental backup header file %s\n", name.c_str());
    return false;
  }
  // Between parts the storage is open only to replay each part's log: no client may commit
  // something that the next part would overwrite.
  logins_refused_ = true;
  for (const header_line& line : lines) {
    if (is_opened()) close();
    os_file part(part_file_name(name, line.part).c_str());
    if (!transactions_->restore(&part) || !open(database_config)) {
      console_message(backup_error, "Stop restoring from incremental backup on part %u\n",
                      line.part);
      logins_refused_ = false;
      return false;
    }
  }
  logins_refused_ = false;
  return true;
}

bool storage_server::restore(file* f, const char* database_config) {
  scoped_lock admin(admin_mutex_);
  if (is_opened()) {
    console_message(backup_error, "Restore is possible only for closed server\n");
    return false;
  }
  transactions_->set_server(this);
  const char* name = f->get_name();
  if (has_inc_suffix(name)) return restore_incremental(name, database_config);
  if (!transactions_->restore(f)) return false;
  return database_config == nullptr || open(database_config);
}

bool storage_server::restore_if_closed(file* f, const char* database_config, bool& was_opened) {
  scoped_lock admin(admin_mutex_);
  was_opened = is_opened();
  if (was_opened) return false;
  return restore(f, database_config);
}

}  // namespace tarvo
