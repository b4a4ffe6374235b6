// The configurator of tarvod: reads the command line, derives the storage's file names, opens
// the console log file, reads the parameter files and then assembles the server. One object
// per process, created by main on the main thread before any other thread exists; not
// thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "server/server_parameters.h"
#include "support/storage_lock.h"

namespace tarvo {

class class_manager;
class file;
class memory_manager;
class mmap_file;
class object_access_manager;
class pool_manager;
class server_transaction_manager;
class storage_server;

// The names of one storage's files. Storage name N and identifier I give the suffix S
// (empty for I = 0, else I in decimal): N.cfg (no suffix), NS.srv, NS.odb, NS.log, NS.his,
// NS.map and NS.idx.
struct storage_file_names {
  std::string database_config;     // the list of the database's servers
  std::string storage_parameters;  // the storage parameter file
  std::string data;
  std::string log;
  std::string history;
  std::string map;
  std::string index;
};
storage_file_names derive_storage_file_names(std::string_view storage_name, int storage_id);

// The command line: options, then the storage name, the storage identifier and the console
// log file name.
struct command_line {
  bool batch = false;                                 // -b
  std::string general_parameter_file = "tarvod.cfg";  // -c FILE
  std::optional<std::string> passwd_file;             // -p FILE
  std::optional<std::string> cipher_key;              // -k KEY
  int cipher_key_argument = -1;  // index in argv of the key, to wipe it from the process list
  std::string storage_name;
  std::string storage_id_text;  // as given; empty when absent
  int storage_id = 0;
  std::optional<std::string> console_log_file;  // the third positional argument unless "-"
};

enum class command_line_status { ok, usage, bad_storage_id, help, version };

// Exit codes of tarvod besides 0 (a normal shutdown).
inline constexpr int exit_failure = 1;  // the storage could not be served
inline constexpr int exit_usage = 2;    // a wrong command line

// Reads argv (argv[0] is the program). "--help", "-h" and "--version" as the first argument
// ask for the usage and the version. Options are recognised only before the storage name and
// only while at least one argument follows them; a word in their place that starts with "-"
// and is none of them, or a storage name that starts with "-", is a usage error. The
// identifier must be a decimal number (read like "%d") from 0 to 65535.
[[nodiscard]] command_line_status parse_command_line(int argc, const char* const* argv,
                                                     command_line& out);

// "TARVO storage server." and the synopsis, each line ending in a newline.
const char* tarvod_usage();

// The name of the lock file that guards the storage whose files are named by `names` (the
// storage parameter file's stem followed by ".lock").
std::string storage_lock_file_name(const storage_file_names& names);

// Opens the console log file again under its name, appending, and makes it the console's log
// file (for log rotation). Keeps the old one when the file cannot be opened. Main thread.
void reopen_console_log_file();

// True when `data_file_name` names a multi-segment data file: at least 5 characters ending in
// ".mfd" in any case.
bool is_multifile_name(std::string_view data_file_name);

// The map-size check: when memmgr.max_data_file_size is set and below what the initial space
// map covers (init_map_file_size x 256 Kb), writes the warning in trace class error. Changes
// no value. Returns whether it warned.
bool check_map_size(const server_parameters& params);

// The name of the file the console copies its output to; empty when there is none. Read and
// changed by the administrator's `log` command. Main thread only.
std::string& console_log_file_name();

class confgrtr {
 public:
  // Works on the process parameters unless a test passes its own.
  explicit confgrtr(server_parameters& params = process_parameters());
  virtual ~confgrtr();
  confgrtr(const confgrtr&) = delete;
  confgrtr& operator=(const confgrtr&) = delete;

  // The whole life of the process; the result is the exit code: 0 after a shutdown of a
  // server that served, exit_failure when the storage is served by another process or was
  // never opened, exit_usage (usage on standard error) for a wrong command line. "--help"
  // and "--version" print on standard output and give 0.
  virtual int run(int argc, char** argv);

  // Reads the general parameter file, then the storage parameter file (so that its values
  // win), runs the map-size check and takes server.ping_interval as the read time-out of all
  // connections. Missing files are skipped silently. Returns 1.
  virtual int read_configuration(const std::string& general_parameter_file);

  // The server assembly: constructs the files and then the managers (object manager, page
  // pool, class dictionary, memory manager, transaction manager), creates the storage server,
  // runs start, and afterwards destroys the server, the managers and the files in the reverse
  // order of construction. Returns the result of start.
  virtual int assemble();

  // Opens the server ("TARVO server started..." or "Failed to start server") and runs the
  // administrator dialog until shutdown (typed, or SIGTERM/SIGINT), on the console or, with
  // server.admin_telnet_port set, on the telnet port. Returns 1 at once when `batch` is set
  // and the open failed, and 1 when the telnet port is set and the open failed or the port
  // cannot be opened; after the dialog 0, or 1 when the storage was never opened.
  virtual int start(storage_server* server, bool batch);

  // A new storage server over the managers (nothing is opened), checking logins against
  // `passwd_file` when it is not null.
  virtual storage_server* create_server(uint16_t id, object_access_manager* object_manager,
                                        pool_manager* pool, class_manager* classes,
                                        memory_manager* memory,
                                        server_transaction_manager* transactions,
                                        uint32_t cluster_size, bool accept_remote_connections,
                                        const char* passwd_file,
                                        const char* external_blob_directory);

  // Closes the server when it is open and deletes it. 0 for a null server, else 1.
  virtual int destroy_server(storage_server* server);

  const storage_file_names& file_names() const { return names_; }
  int storage_id() const { return storage_id_; }
  bool batch() const { return batch_; }

 private:
  // Fills the start-up state from a parsed command line: options, log file, file names.
  void apply_command_line(const command_line& cl);
  bool telnet_port_set() const;
  // Takes `lock` on `path`; false, with the message on standard error, when another process
  // holds it or it cannot be taken.
  bool lock_storage(storage_lock& lock, const std::string& path);

  void construct_storage();
  void destroy_storage();

  server_parameters& params_;
  storage_file_names names_;
  int storage_id_ = 0;
  bool batch_ = false;

  // The storage's files and managers, constructed in this order and destroyed in reverse.
  std::unique_ptr<file> data_file_;
  std::unique_ptr<file> data_multifile_;
  std::unique_ptr<file> log_file_;
  std::unique_ptr<file> history_file_;
  std::unique_ptr<mmap_file> index_file_;
  std::unique_ptr<mmap_file> map_file_;
  std::unique_ptr<object_access_manager> object_manager_;
  std::unique_ptr<pool_manager> pool_;
  std::unique_ptr<class_manager> classes_;
  std::unique_ptr<memory_manager> memory_;
  std::unique_ptr<server_transaction_manager> transactions_;
  storage_server* server_ = nullptr;
  // Held from before the first storage file is touched until the process ends. The second
  // guards a data file that a parameter file moved away from its default name.
  storage_lock storage_lock_;
  storage_lock data_file_lock_;
};

}  // namespace tarvo
