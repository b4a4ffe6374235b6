// The configurator: start-up of tarvod up to the server assembly. Runs on the main thread
// only.
#include "server/confgrtr.h"

#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "server/admin_dialog.h"
#include "server/archiver_port.h"
#include "server/database_config.h"
#include "server/simple_authentication_manager.h"
#include "server/storage_server.h"
#include "server/telnet_admin.h"
#include "storage/dbs_class_manager.h"
#include "storage/gc_memory_manager.h"
#include "storage/page_pool_manager.h"
#include "support/console.h"
#include "support/log_console.h"
#include "support/local_socket.h"
#include "support/mmap_file.h"
#include "support/multifile.h"
#include "support/os_file.h"
#include "support/process_signals.h"
#include "support/version.h"
#include "txn/log_transaction_manager.h"
#include "txn/object_manager.h"

namespace tarvo {

namespace {

// Folds ASCII letters alone and does not depend on the locale; other bytes pass through unchanged,
// so 'M' becomes 'm' and '7' stays '7'.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// "%d" with nothing else required after the digits; the identifier is a 16-bit storage
// number, so anything outside 0..65535 is refused rather than truncated.
bool read_storage_id(const char* text, int& id) {
  const char* p = text;
  while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\v' || *p == '\f' || *p == '\r') p++;
  bool negative = false;
  // The sign is remembered rather than refused at once, because "-0" is still a valid 0. After the
  // sign a digit must follow, so "", "+" and "- 1" are refused.
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  if (*p < '0' || *p > '9') return false;
  long value = 0;
  for (; *p >= '0' && *p <= '9'; p++) {
    value = value * 10 + (*p - '0');
    // Checked after each digit, so the value is at most 65535 * 10 + 9 = 655359 when tested and a
    // long run of digits cannot overflow. "65535" passes, "65536" is refused, and "12x" stops at
    // the x and gives 12.
    if (value > 65535) return false;
  }
  if (negative && value != 0) return false;
  // Written on success alone: a refused text leaves the caller's id as it was.
  id = static_cast<int>(value);
  return true;
}

}  // namespace

// Storage 0 carries no number in its file names, other storages append theirs. With name "NS", id
// 0 gives NS.odb and NS.log, while id 3 gives NS3.odb and NS3.log. The .cfg name leaves the id
// out, so storages of one name share a single NS.cfg.
storage_file_names derive_storage_file_names(std::string_view storage_name, int storage_id) {
  const std::string base(storage_name);
  const std::string stem = storage_id == 0 ? base : base + std::to_string(storage_id);
  storage_file_names names;
  names.database_config = base + ".cfg";
  names.storage_parameters = stem + ".srv";
  names.data = stem + ".odb";
  names.log = stem + ".log";
  names.history = stem + ".his";
  names.map = stem + ".map";
  names.index = stem + ".idx";
  return names;
}

// Resets `out` first, so nothing from an earlier parse survives. A standard help or version option
// decides the result before anything else is looked at. On a status other than ok, `out` may be
// partly filled, and run uses just storage_id_text from it, for the error message.
command_line_status parse_command_line(int argc, const char* const* argv, command_line& out) {
  out = command_line{};
  switch (find_standard_option(argc, argv)) {
    case standard_option::help: return command_line_status::help;
    case standard_option::version: return command_line_status::version;
    case standard_option::none: break;
  }
  int i = 1;
  // Options count only while at least one further argument follows them.
  while (argc - i > 1) {
    const char* arg = argv[i];
    if (std::strcmp(arg, "-b") == 0) {
      out.batch = true;
      i += 1;
    } else if (std::strcmp(arg, "-c") == 0) {
      // argv[i + 1] exists here because the loop condition guarantees one more argument. In
      // "tarvod -c file" the option consumes both arguments, no positional is left and the count
      // check below answers with usage.
      out.general_parameter_file = argv[i + 1];
      i += 2;
    } else if (std::strcmp(arg, "-p") == 0) {
      out.passwd_file = argv[i + 1];
      i += 2;
    } else if (std::strcmp(arg, "-k") == 0) {
      out.cipher_key = argv[i + 1];
      // The position is kept beside the value so that run can wipe the key in argv itself.
      out.cipher_key_argument = i + 1;
      i += 2;
    } else if (arg[0] == '-' && arg[1] != '\0') {
      return command_line_status::usage;  // an option this program does not have
    } else {
      // The first argument that is not an option ends the options; a lone "-" also lands here and
      // is then refused as a storage name.
      break;
    }
  }
  const int positional = argc - i;
  if (positional < 1 || positional > 3) return command_line_status::usage;
  // A storage name that looks like an option is a mistyped command line, not a storage.
  if (argv[i][0] == '-') return command_line_status::usage;
  out.storage_name = argv[i];
  if (positional >= 2) {
    // Stored before it is parsed, because run quotes this text when the identifier is refused.
    out.storage_id_text = argv[i + 1];
    if (!read_storage_id(argv[i + 1], out.storage_id)) return command_line_status::bad_storage_id;
  }
  // A trace file name of "-" counts as none: "tarvod NS 0 -" runs without a log file.
  if (positional == 3 && std::strcmp(argv[i + 2], "-") != 0) out.console_log_file = argv[i + 2];
  return command_line_status::ok;
}

const char* tarvod_usage() {
  return "TARVO storage server.\n"
         "Usage: tarvod [-b] [-c config-file] [-p passwd-file] [-k cipher-key] "
         "<storage name> [<storage-id> [<trace-file-name>]]\n";
}

bool is_multifile_name(std::string_view name) {
  // Five characters is the least that leaves a name before the suffix: "a.mfd" and "A.MFD" match,
  // ".mfd" alone does not.
  if (name.size() < 5) return false;
  std::string_view tail = name.substr(name.size() - 4);
  const char* suffix = ".mfd";
  for (size_t i = 0; i < 4; i++) {
    if (lower(tail[i]) != suffix[i]) return false;
  }
  return true;
}

// Returns true when the excess was reported, false when there is nothing to say. The parameters
// themselves are not changed here.
bool check_map_size(const server_parameters& params) {
  // One Kb of space map covers 256 Kb of data file; computed in 64 bits so that large maps
  // do not wrap.
  const uint64_t map_kb = params.memmgr_init_map_file_size;
  const uint64_t covered_kb = map_kb * 256;
  const uint64_t max_kb = params.memmgr_max_data_file_size;
  // A maximum of 0 skips the check, and a maximum equal to the covered size is accepted. With a
  // map of 512 Kb, 131072 Kb are covered: a maximum of 131072 passes, 131071 is reported.
  if (max_kb == 0 || max_kb >= covered_kb) return false;
  console_message(trace_class::error,
                  "Initial map size of %" PRIu64 " Kb allows an initial data file of %" PRIu64
                  " Kb, which exceeds the maximal limit of %" PRIu64 " Kb; using %" PRIu64
                  " Kb as the maximum instead.\n",
                  map_kb, covered_kb, max_kb, covered_kb);
  return true;
}

// One string for the whole process, created at the first call and handed out by reference:
// apply_command_line stores the name through it and reopen_console_log_file reads it. It stays
// empty until a log file has been opened.
std::string& console_log_file_name() {
  static std::string name;
  return name;
}

// Cuts four characters because derive_storage_file_names ends this name in ".srv"; a suffix of
// another length there must change this too. The name depends on the command line alone, so the
// lock can be taken before any parameter file is read.
std::string storage_lock_file_name(const storage_file_names& names) {
  const std::string& srv = names.storage_parameters;
  return srv.substr(0, srv.size() - 4) + ".lock";  // "NS.srv" -> "NS.lock"
}

// Lets a log file be renamed while the server runs: opening the name again creates a fresh file if
// the old one was moved away. Does nothing when no log file is in use. If the open fails,
// set_log_file is not reached and the current log stays in place.
void reopen_console_log_file() {
  const std::string& name = console_log_file_name();
  if (name.empty()) return;
  FILE* f = std::fopen(name.c_str(), "a");
  if (f == nullptr) {
    console_message(trace_class::error, "Failed to open log file '%s'\n", name.c_str());
    return;
  }
  set_log_file(f, true);
  console_message(trace_class::notify | trace_class::time_stamp, "Log file '%s' reopened\n",
                  name.c_str());
}

confgrtr::confgrtr(server_parameters& params) : params_(params) {}

confgrtr::~confgrtr() = default;

// Must run after the storage lock is taken, since it opens the log file for writing, and before
// read_configuration, which needs names_ and reads the parameter files over the values set here.
void confgrtr::apply_command_line(const command_line& cl) {
  batch_ = cl.batch;
  storage_id_ = cl.storage_id;
  if (cl.passwd_file) params_.server_passwd_file = *cl.passwd_file;
  if (cl.cipher_key) params_.poolmgr_cipher_key = *cl.cipher_key;

  if (cl.console_log_file) {
    // Appended to, so that the log of an earlier run (one that crashed) is kept.
    FILE* f = std::fopen(cl.console_log_file->c_str(), "a");
    if (f != nullptr) {
      // Remembered only once the file is open, so after a failed open reopen_console_log_file
      // finds an empty name and does nothing.
      console_log_file_name() = cl.console_log_file->substr(0, 255);
      set_log_file(f, true);
      std::tm t{};
      const time_t now = time(nullptr);
      localtime_r(&now, &t);
      console_log("%02d:%02d.%02d %02d-%s-%d: tarvod %s starting on storage '%s' (pid %ld)\n",
                  t.tm_hour, t.tm_min, t.tm_sec, t.tm_mday, month_names[t.tm_mon],
                  t.tm_year + 1900, version_string, cl.storage_name.c_str(),
                  static_cast<long>(getpid()));
    } else {
      // Not fatal: start-up goes on without the log file.
      console_output("Failed to open log file '%s'\n", cl.console_log_file->c_str());
    }
  }

  names_ = derive_storage_file_names(cl.storage_name, cl.storage_id);
  // The defaults go in before any parameter file is read, so that a file may replace them.
  params_.poolmgr_data_file_name = names_.data;
  params_.transmgr_log_file_name = names_.log;
  params_.transmgr_history_file_name = names_.history;
  params_.memmgr_map_file_name = names_.map;
  params_.memmgr_index_file_name = names_.index;
  // An empty text stands for "no port"; telnet_port_set tests for it as well as for a missing
  // value.
  params_.server_admin_telnet_port = std::string();
  params_.transmgr_replication_node = std::string();
}

// Returns true only when the lock was acquired. A lock that cannot be taken for another reason,
// such as a file error, stops the start just like one held elsewhere, because the storage could
// not be known to be free.
bool confgrtr::lock_storage(storage_lock& lock, const std::string& path) {
  switch (lock.acquire(path)) {
    case storage_lock::result::acquired:
      return true;
    case storage_lock::result::held:
      // A holder of 0 means the process number is not known, so the message leaves it out.
      if (lock.holder() != 0) {
        std::fprintf(stderr,
                     "The storage is served by another process (pid %ld): lock file '%s' is "
                     "held; nothing was opened\n",
                     static_cast<long>(lock.holder()), path.c_str());
      } else {
        std::fprintf(stderr,
                     "The storage is served by another process: lock file '%s' is held; "
                     "nothing was opened\n",
                     path.c_str());
      }
      return false;
    case storage_lock::result::failed:
      break;
  }
  std::fprintf(stderr, "Failed to lock the storage with lock file '%s': %s\n", path.c_str(),
               lock.error_text().c_str());
  return false;
}

// Runs the start-up steps in a fixed order: parse, wipe the key, set up signals, lock, read
// parameters, lock the data file, assemble. The return value is the exit code: 0 for help and
// version, exit_usage for a bad command line, exit_failure when a lock is refused, otherwise what
// assemble returns.
int confgrtr::run(int argc, char** argv) {
  command_line cl;
  switch (parse_command_line(argc, argv, cl)) {
    case command_line_status::ok:
      break;
    case command_line_status::help:
      std::fputs(tarvod_usage(), stdout);
      return 0;
    case command_line_status::version:
      print_version(stdout, "tarvod");
      return 0;
    case command_line_status::usage:
      std::fputs(tarvod_usage(), stderr);
      return exit_usage;
    case command_line_status::bad_storage_id:
      std::fprintf(stderr, "Bad storage identifier: '%s'\n", cl.storage_id_text.c_str());
      std::fputs(tarvod_usage(), stderr);
      return exit_usage;
  }
  // The key now lives in the parameters; keep it out of the process list.
  if (cl.cipher_key_argument > 0) {
    char* key = argv[cl.cipher_key_argument];
    // Overwrites the argument in place, which is why argv is not const here. It has to follow
    // parsing, which copied the key into `cl`; afterwards the argument reads as an empty string.
    std::memset(key, 0, std::strlen(key));
  }
  // Signals become input of the main thread; set up before any other thread exists so that
  // every thread inherits the mask.
  if (install_process_signals()) set_console_input_wake_fd(process_signal_fd());
  set_fatal_error_hook(&local_socket::remove_listener_objects);
  // Before anything of the storage is read: a second server on a served storage would replay
  // and truncate the log under the running one.
  const storage_file_names names = derive_storage_file_names(cl.storage_name, cl.storage_id);
  // names_ is still unset at this point, hence the local names. A second server refused here
  // returns before apply_command_line, so it does not write its start line into the running
  // server's log.
  if (!lock_storage(storage_lock_, storage_lock_file_name(names))) return exit_failure;
  apply_command_line(cl);
  read_configuration(cl.general_parameter_file);
  const std::string data = params_.poolmgr_data_file_name.value_or(std::string());
  const std::string data_lock = data + ".lock";
  // A parameter file may name another data file, so two storages with different names could share
  // one: if both name x.odb, both ask for x.odb.lock and the second is refused. The path test
  // avoids locking one file twice: storage "NS" with data file "NS" would need NS.lock, which is
  // already held.
  if (data != names_.data && data_lock != storage_lock_.path() &&
      !lock_storage(data_file_lock_, data_lock)) {
    return exit_failure;
  }
  return assemble();
}

int confgrtr::read_configuration(const std::string& general_parameter_file) {
  read_parameter_file(params_, general_parameter_file);
  // The storage's own file is read after the general one, so that its settings take precedence.
  read_parameter_file(params_, names_.storage_parameters);
  check_map_size(params_);
  // In seconds, with 0 for no time-out. This and the following two calls set values outside this
  // object, so they must come before assemble creates files and opens the server.
  set_connection_read_timeout(params_.server_ping_interval);
  apply_session_limits(params_);
  os_file::set_creation_mode(int(params_.server_file_mode));
  return 1;
}

// Builds from the bottom up: first the file objects, then the managers, which receive plain
// pointers to them. Ownership stays in this object's unique_ptr members, so a file must outlive
// the managers using it; destroy_storage relies on that order.
void confgrtr::construct_storage() {
  server_parameters& p = params_;
  const std::string data = p.poolmgr_data_file_name.value_or(std::string());
  data_file_ = std::make_unique<os_file>(data.c_str());
  data_multifile_ = std::make_unique<multifile>(data.c_str());
  log_file_ = std::make_unique<os_file>(p.transmgr_log_file_name.value_or(std::string()).c_str());
  history_file_ =
      std::make_unique<os_file>(p.transmgr_history_file_name.value_or(std::string()).c_str());
  // Values as the managers take them: sizes in bytes, flags as 0 or 1 (parameter_value).
  auto value = [&p](uint32_t server_parameters::*member) { return parameter_value(p, member); };
  using sp = server_parameters;
  index_file_ = std::make_unique<mmap_file>(p.memmgr_index_file_name.value_or(std::string()).c_str(),
                                            value(&sp::memmgr_init_index_file_size));
  map_file_ = std::make_unique<mmap_file>(p.memmgr_map_file_name.value_or(std::string()).c_str(),
                                          value(&sp::memmgr_init_map_file_size));

  object_manager_ = std::make_unique<object_manager>(value(&sp::objmgr_lock_timeout));
  // Both file objects were made for the same name; the suffix decides which one the page pool
  // works on. "NS.mfd" selects the multifile, "NS.odb" the plain file.
  file* pool_file = is_multifile_name(data) ? data_multifile_.get() : data_file_.get();
  auto page_pool = std::make_unique<page_pool_manager>(
      pool_file, p.poolmgr_page_pool_size, 0,
      p.poolmgr_cipher_key ? p.poolmgr_cipher_key->c_str() : nullptr,
      p.poolmgr_incremental_map_file_name ? p.poolmgr_incremental_map_file_name->c_str()
                                          : nullptr);
  // Every storage gets a stamp name, so that a stamped storage is never misread in mode 0.
  page_pool->set_cipher_mode(p.poolmgr_cipher_mode, data + ".key");
  pool_ = std::move(page_pool);
  classes_ = std::make_unique<dbs_class_manager>();
  // Bounded to 32 bits by their rows (a value too large is reported here, in this order).
  const uint32_t gc_init_allocated = uint32_t(value(&sp::memmgr_gc_init_allocated));
  const uint32_t gc_init_min_allocated = uint32_t(value(&sp::memmgr_gc_init_min_allocated));
  memory_ = std::make_unique<gc_memory_manager>(
      index_file_.get(), map_file_.get(), value(&sp::memmgr_gc_background) != 0,
      value(&sp::memmgr_gc_init_timeout), gc_init_allocated, value(&sp::memmgr_gc_init_used),
      value(&sp::memmgr_gc_init_idle_period), gc_init_min_allocated, p.memmgr_gc_grey_set_threshold,
      value(&sp::memmgr_max_data_file_size), p.memmgr_max_objects,
      value(&sp::memmgr_gc_response_timeout), value(&sp::memmgr_extension_quantum),
      value(&sp::memmgr_blob_size), value(&sp::memmgr_blob_offset));
  log_transaction_manager::parameters tp;
  tp.logging_enabled = value(&sp::transmgr_logging_enabled) != 0;
  tp.sync_log_writes = value(&sp::transmgr_sync_log_writes) != 0;
  tp.permanent_backup = value(&sp::transmgr_permanent_backup) != 0;
  tp.max_log_size = value(&sp::transmgr_max_log_size);
  tp.max_log_size_for_backup = value(&sp::transmgr_max_log_size_for_backup);
  tp.preallocated_log_size = value(&sp::transmgr_preallocated_log_size);
  tp.checkpoint_period = value(&sp::transmgr_checkpoint_period);
  tp.wait_timeout = value(&sp::transmgr_wait_timeout);
  tp.retry_timeout = value(&sp::transmgr_retry_timeout);
  tp.dynamic_reclustering_limit = uint32_t(value(&sp::transmgr_dynamic_reclustering_limit));
  tp.replication_node = p.transmgr_replication_node.value_or(std::string());
  // A standby that does not answer within the session inactivity limit (or 10 s without
  // one) is dropped, so that a hung standby cannot hold the primary's commits.
  if (p.server_ping_interval != 0) tp.standby_timeout_ms = int64_t(p.server_ping_interval) * 1000;
  transactions_ = std::make_unique<log_transaction_manager>(log_file_.get(), tp, history_file_.get());
}

// The exact reverse of construct_storage, so that no manager is left holding a pointer to a file
// or manager already gone. The server must have been destroyed before, as it points to the
// managers too.
void confgrtr::destroy_storage() {
  transactions_.reset();
  memory_.reset();
  classes_.reset();
  pool_.reset();
  object_manager_.reset();
  map_file_.reset();
  index_file_.reset();
  history_file_.reset();
  log_file_.reset();
  data_multifile_.reset();
  data_file_.reset();
}

bool confgrtr::telnet_port_set() const {
  return params_.server_admin_telnet_port && !params_.server_admin_telnet_port->empty();
}

// Owns the server's whole life: build the storage, create the server, serve until start returns,
// then take both down in reverse. The console is switched first, so that messages from building
// the storage already go to the log.
int confgrtr::assemble() {
  server_parameters& p = params_;
  if (telnet_port_set()) {
    // No operator watches the process console: from now on output goes to the log file
    // only, and each administrator session sees it over its connection. Never freed: other
    // threads may write through it until the process ends.
    static log_console* const to_log = new log_console(get_active_console());
    set_active_console(to_log);
  }
  construct_storage();
  // The cast to 16 bits loses nothing: read_storage_id refuses identifiers outside 0..65535.
  server_ = create_server(static_cast<uint16_t>(storage_id_), object_manager_.get(), pool_.get(),
                          classes_.get(), memory_.get(), transactions_.get(),
                          p.server_cluster_size, p.server_remote_connections != 0,
                          p.server_passwd_file ? p.server_passwd_file->c_str() : nullptr,
                          p.memmgr_external_blob_directory
                              ? p.memmgr_external_blob_directory->c_str()
                              : nullptr);
  // Both settings are made before start opens the server, so they hold from its first session.
  server_->set_local_access_for_all(p.server_local_access_for_all != 0);
  server_->set_include_credentials_in_backup(p.server_include_credentials_in_backup != 0);
  check_map_size(p);
  const int result = start(server_, batch_);
  // The server goes before the storage, because it was given plain pointers to the managers.
  destroy_server(server_);
  server_ = nullptr;
  destroy_storage();
  return result;
}

storage_server* confgrtr::create_server(uint16_t id, object_access_manager* object_manager,
                                        pool_manager* pool, class_manager* classes,
                                        memory_manager* memory,
                                        server_transaction_manager* transactions,
                                        uint32_t cluster_size, bool accept_remote_connections,
                                        const char* passwd_file,
                                        const char* external_blob_directory) {
  // Without a password file there is no authentication manager, and the server receives a null
  // pointer in its place.
  authentication_manager* auth =
      passwd_file != nullptr ? new simple_authentication_manager(passwd_file) : nullptr;
  return new storage_server(id, object_manager, pool, classes, memory, transactions,
                            cluster_size, accept_remote_connections, auth,
                            external_blob_directory);
}

// Accepts null and then returns 0, otherwise 1. The opened test is needed because start can return
// with the server open, closed again or not opened at all.
int confgrtr::destroy_server(storage_server* server) {
  if (server == nullptr) return 0;
  if (server->is_opened()) server->close();
  delete server;
  return 1;
}

// Opens the storage and blocks until administration ends. In batch mode a failed open returns 1 at
// once; without it the operator still gets the dialog.
int confgrtr::start(storage_server* server, bool batch) {
  const bool ok = server->open(names_.database_config.c_str());
  console_message(trace_class::notify, ok ? "TARVO server started...\n" : "Failed to start server\n");
  if (batch && !ok) return 1;
  const server_parameters& p = params_;
  // Lives on this stack frame and refers to the server, so it must be stopped before returning:
  // assemble destroys the server right afterwards.
  archiver_port archiver(*server, names_.database_config);
  if (p.server_bakpipe_port && !p.server_bakpipe_port->empty()) {
    archiver.start(*p.server_bakpipe_port);
  }
  int result;
  if (telnet_port_set()) {
    // Nobody could open the storage from a session on a closed server: end with a failure.
    result = ok ? telnet_admin(names_.database_config, *server, params_) : 1;
  } else {
    admin_dialog dialog(*server, names_.database_config, params_);
    dialog.run(batch, false);
    // A failed first open still ends in 0 if the dialog reports that the storage was served later.
    result = ok || dialog.served() ? 0 : exit_failure;
  }
  archiver.stop();
  return result;
}

}  // namespace tarvo
