// admin_dialog: the administrator's command interpreter, one line-oriented session on the
// active console (the process console, or one telnet session). It runs on the main thread;
// everything it changes lives in the storage server, its managers, the parameters and the
// console. Not thread-safe: one dialog runs at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "server/server_parameters.h"

namespace tarvo {

class file;
class storage_server;

// The category list that `show` and `monitor` use when none is given.
inline constexpr const char* default_show_categories =
    "servers clients memory transaction classes version";

// The general help text of the dialog ("Commands:" ... ending with a line of two spaces).
std::string format_general_help();

class admin_dialog {
 public:
  // `server` must outlive the dialog; `set` changes `params` and the server's managers.
  admin_dialog(storage_server& server, std::string database_config, server_parameters& params);
  ~admin_dialog();
  admin_dialog(const admin_dialog&) = delete;
  admin_dialog& operator=(const admin_dialog&) = delete;

  // The loop: "server is up..." or "server is DOWN", then a ">" prompt and one command per
  // line until shutdown. At end of input (or when input cannot be read) a telnet session
  // returns at once; with `batch` the dialog stops reading and the server keeps serving
  // until a signal stops it; otherwise the second end of input in a row shuts down. SIGTERM
  // and SIGINT shut down as `shutdown` does, SIGHUP reopens the console log file.
  void run(bool batch, bool telnet);

  // Executes one input line (as typed, newline kept or not). Returns false once the
  // dialog is over (shutdown, or exit/logout in a telnet session).
  bool execute(std::string_view line);

  // Closes the storage when open, stops the monitor, drops the last backup file and writes
  // "TARVO server is terminated".
  void shutdown();

  bool finished() const { return finished_; }
  // Whether the storage was open at some moment of this dialog.
  bool served() const { return served_; }

 private:
  struct words;

  void open_command();
  void close_command();
  void show_command(std::string_view rest);
  void monitor_command(const words& w);
  void backup_command(const words& w);
  void stop_command();
  void restore_command(const words& w);
  void log_command(const words& w);
  void trace_command(const words& w);
  void help_command(const words& w);
  void user_command(const words& w, std::string_view command);
  void rename_command(const words& w);
  void maintenance_command(const words& w, std::string_view command);
  // false, with "Server is not opened", when the storage is closed.
  bool require_opened();

  bool opened();
  // Acts on the signals that have arrived; true when there was one.
  bool handle_signals();

  storage_server& server_;
  std::string database_config_;
  server_parameters& params_;
  bool telnet_ = false;
  bool finished_ = false;
  bool served_ = false;
  int unknown_commands_ = 0;  // consecutive
  std::unique_ptr<file> backup_file_;  // the last backup started here
};

}  // namespace tarvo
