// The administrator's command interpreter. Main thread only.
#include "server/admin_dialog.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "server/confgrtr.h"
#include "server/server_monitor.h"
#include "server/storage_server.h"
#include "storage/class_manager.h"
#include "storage/memory_manager.h"
#include "txn/server_transaction_manager.h"
#include "support/console.h"
#include "support/os_file.h"
#include "support/process_signals.h"

namespace tarvo {

namespace {

// An input line holds at most this many characters (the buffer has one more).
constexpr size_t max_line = 255;

// The cast matters: tolower is undefined for a negative value, which a plain char above 0x7F can
// be.
char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

bool is_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// The typed word is the command, in any case.
bool is(std::string_view word, std::string_view command) {
  // Only the typed word is lowered, so the command has to be passed in lower case or it can never
  // match.
  if (word.size() != command.size()) return false;
  for (size_t i = 0; i < word.size(); i++) {
    if (lower(word[i]) != command[i]) return false;
  }
  return true;
}

// The typed word begins with `prefix`, in any case.
bool starts_with(std::string_view word, std::string_view prefix) {
  // The length test keeps substr from yielding a shorter piece than the prefix. With the prefix
  // "compac", both "compact" and "COMPACTIFY" match, and "comp" does not.
  return word.size() >= prefix.size() && is(word.substr(0, prefix.size()), prefix);
}

// The result is a view into the caller's characters and must not outlive them; a text of nothing
// but white space gives an empty view.
std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// A whole non-negative integer as "%i" reads it (decimal, 0x-hexadecimal, 0-octal), with
// nothing but white space after it.
bool read_whole_integer(const std::string& word, uint64_t& value) {
  // A minus sign is refused by hand because strtoull would accept it and return the negated value
  // as a huge unsigned number. "0x10" gives 16 and "010" gives 8; "08" fails, as octal parsing
  // stops before the 8.
  const char* text = word.c_str();
  while (is_space(*text)) text++;
  if (*text == '-') return false;
  char* end = nullptr;
  errno = 0;
  unsigned long long v = std::strtoull(text, &end, 0);
  // No digits, overflow of strtoull and anything above 32 bits are all refused. value is written
  // only on success, so a caller's default survives a failure.
  if (end == text || errno == ERANGE || v > 0xFFFFFFFFull) return false;
  while (is_space(*end)) end++;
  if (*end != '\0') return false;
  value = v;
  return true;
}

// The last backup's file name, for the completion report (written before the backup starts,
// read by the backup thread when it ends).
std::string& backup_file_name() {
  // The name is kept outside the dialog, so that the completion report can still read it when the
  // session that began the backup has ended.
  static std::string name;
  return name;
}

// The completion callback handed to start_backup. It relies on nothing but the success flag and
// the stored name, and so needs no dialog to be alive.
void backup_finished(dbs_server*, file*, bool success) {
  console_message(trace_class::notify | trace_class::time_stamp,
                  "Backup to file \"%s\" %s finished\n", backup_file_name().c_str(),
                  success ? "successfully" : "abnormally");
}

struct help_row {
  const char* synopsis;
  const char* description;  // lines separated by '\n'
};

// These rows are only printed, in this order. What can be typed is decided by the separate table
// in execute, so a new command needs a row in both.
const help_row command_help[] = {
    {"help [COMMAND]", "print information about command(s)"},
    {"open", "open database"},
    {"close", "close database"},
    {"logout", "terminate administrative session"},
    {"exit", "terminate administrative session"},
    {"shutdown", "shutdown database server"},
    {"show [CATEGORIES]", "show current server state"},
    {"monitor PERIOD [CATEGORIES]", "periodical monitoring of server state"},
    {"backup FILE [TIME [LOG_SIZE]]", "schedule online backup process"},
    {"stop backup", "stop backup process"},
    {"restore BACKUP_FILE", "restore database from the backup"},
    {"trace [TRACE_MESSAGE_CLASS]", "select classes of output messages"},
    {"log [LOG_FILE_NAME|\"-\"]", "set log file name"},
    {"set PARAMETER = INTEGER_VALUE", "set server parameters"},
    {"rename OLD_CLASS_NAME NEW_CLASS_NAME", "rename class in the storage"},
    {"rename CLASS COMPONENT_PATH NEW_NAME", "rename component of the class"},
    {"startgc", "manually start garbage collection"},
    {"update_credentials", "update_users credentials from specified passwd-file"},
    {"add_user LOGIN PASSWORD", "add new user"},
    {"del_user LOGIN", "delete user"},
    {"update_credentials", "update_users credentials from specified passwd-file"},
    {"compactify", "defragment object index and\ndatabase files"},
};

// Printed under a heading of its own, after the general commands.
const help_row integrity_help[] = {
    {"checkidx",
     "validate the integrity of this\ndatabase storage's object index\n(.idx file).  Any "
     "problems detected\nare logged."},
    {"scavenge",
     "look for objects whose broken\nreferences will most certainly break\na garbage "
     "collection run.  Use this\ncommand if you think your .odb file\nsuffered corruption "
     "(like if you\nwere running on a server with a bad\nRAID controller)."},
    {"offset STORAGEID:OBJECTID",
     "show where the specified object is\nlocated in the .odb file (offset &\nsize)."},
    {"set_extract_odb FILE_NAME", "open a backup .odb file, for use\nwith the \"extract\" command."},
    {"close_extract_odb", "close backup .odb file."},
    {"zero STORAGEID:OBJECTID", "zero out data for specified object."},
    {"extract STORAGEID:OBJECTID",
     "roll back the specified object to\nits version stored in the backup\n.odb file."},
};

// Two spaces and a synopsis padded to 38 put the description at column 40, and its continuation
// lines are indented by the same 40. A row whose description has two '\n' therefore gives three
// lines, with the synopsis on the first only.
void append_rows(std::string& text, const help_row* rows, size_t n) {
  char line[128];
  for (size_t i = 0; i < n; i++) {
    std::string_view description = rows[i].description;
    bool first = true;
    for (;;) {
      size_t nl = description.find('\n');
      // On the last piece nl is npos, and substr then takes all that remains.
      std::string piece(description.substr(0, nl));
      if (first) {
        std::snprintf(line, sizeof line, "  %-38s%s\n", rows[i].synopsis, piece.c_str());
      } else {
        std::snprintf(line, sizeof line, "%40s%s\n", "", piece.c_str());
      }
      text += line;
      first = false;
      if (nl == std::string_view::npos) break;
      description.remove_prefix(nl + 1);
    }
  }
}

}  // namespace

std::string format_general_help() {
  std::string text = "Commands:\n";
  append_rows(text, command_help, std::size(command_help));
  text += "\nIntegrity check and extract from backups commands:\n";
  append_rows(text, integrity_help, std::size(integrity_help));
  text += "  \n";
  return text;
}

// The words of one line (a line holds at most 255 characters), and the rest of the line
// after the first and after the second word. `word` has room for four words at least, the
// missing ones empty.
struct admin_dialog::words {
  // word holds copies, while after_first and after_second are views into the line and are valid
  // only as long as it is. For "backup a.bak 60", count is 3, after_first is " a.bak 60" and
  // after_second is " 60", both with their leading space.
  std::vector<std::string> word;
  int count = 0;
  std::string_view after_first;
  std::string_view after_second;

  explicit words(std::string_view line) {
    size_t pos = 0;
    for (;;) {
      while (pos < line.size() && is_space(line[pos])) pos++;
      if (pos == line.size()) break;
      size_t start = pos;
      while (pos < line.size() && !is_space(line[pos])) pos++;
      word.emplace_back(line.substr(start, pos - start));
      if (count == 0) after_first = line.substr(pos);
      if (count == 1) after_second = line.substr(pos);
      count++;
    }
    // The padding lets commands index word[1] to word[3] without a bounds check. Because of it
    // word.size() says nothing about what was typed; count and arguments() do.
    if (word.size() < 4) word.resize(4);
  }
  // The command word itself is not counted, and an empty line gives 0, not -1.
  int arguments() const { return count > 0 ? count - 1 : 0; }
};

admin_dialog::admin_dialog(storage_server& server, std::string database_config,
                           server_parameters& params)
    : server_(server), database_config_(std::move(database_config)), params_(params) {}

// release() gives the pointer up without deleting the file object, which the backup thread still
// uses; the member's own destructor would otherwise destroy it under that thread.
admin_dialog::~admin_dialog() {
  // A backup still running (a telnet session that ended) keeps writing to its file.
  if (server_.backup_started()) (void)backup_file_.release();
}

// Besides answering, it records in served_ that the server has been seen open. The mark is not
// cleared when the server closes, so state checks in the dialog go through here and not straight
// to is_opened.
bool admin_dialog::opened() {
  const bool is_open = server_.is_opened();
  if (is_open) served_ = true;
  return is_open;
}

// Takes pending signals one after another until none is left, and returns whether there was any.
// run depends on that result to tell an interrupted read from the end of input. A terminate signal
// ends the loop at once, as the dialog is then finished.
bool admin_dialog::handle_signals() {
  bool any = false;
  for (;;) {
    switch (take_process_signal()) {
      case process_signal::none:
        return any;
      case process_signal::hangup:
        reopen_console_log_file();
        break;
      case process_signal::terminate:
        console_message(trace_class::notify | trace_class::time_stamp,
                        "Shutdown requested by signal\n");
        shutdown();
        return true;
    }
    any = true;
  }
}

bool admin_dialog::require_opened() {
  if (opened()) return true;
  console_output("Server is not opened\n");
  return false;
}

// Reads and executes lines until finished_ is set or input ends. What the end of input means
// depends on the mode: a telnet session just ends and leaves the server running, a batch run goes
// on serving until a signal finishes it, and an interactive console shuts the server down.
void admin_dialog::run(bool batch, bool telnet) {
  telnet_ = telnet;
  console_message(trace_class::notify, opened() ? "server is up...\n" : "server is DOWN\n");
  int input_failures = 0;
  char buffer[max_line + 1];
  while (!finished_) {
    console_output(">");
    if (!console_read_line(buffer, sizeof buffer)) {
      // A signal also ends the wait for a line; it is no end of input.
      if (handle_signals()) continue;
      if (telnet) return;
      if (batch) {
        // No operator: the server goes on serving until a signal stops it.
        while (!finished_) {
          (void)wait_for_process_signal(-1);
          (void)handle_signals();
        }
        return;
      }
      // One failed read on a console is forgiven and the prompt shown again; a second in a row
      // counts as the operator being gone. Any line that is read sets the count back to 0.
      if (++input_failures >= 2) {
        shutdown();
        return;
      }
      continue;
    }
    input_failures = 0;
    execute(buffer);
    // Handles signals that came while the command ran, before waiting for input again. It is
    // skipped once finished, so that a pending terminate signal does not shut down a second time.
    if (!finished_) (void)handle_signals();
  }
}

// Returns whether the dialog goes on, which is false once a command has set finished_. A blank
// line does nothing and leaves the count of unknown commands as it was.
bool admin_dialog::execute(std::string_view line) {
  // run's buffer already keeps to this limit; the cut holds other callers to it as well.
  if (line.size() > max_line) line = line.substr(0, max_line);
  const words w(line);
  if (w.count == 0) return !finished_;
  const std::string& cmd = w.word[0];

  // A command that checks its own arguments, or takes the rest of the line.
  constexpr int own_check = -1;
  // One row of the dispatch table. run is a plain function pointer, so the handlers are lambdas
  // without captures and are given the dialog and the words as arguments. A row with own_check
  // needs no usage text, because the argument test that prints it is skipped.
  struct command {
    const char* name;          // the typed word, in any case
    bool prefix;               // the typed word need only begin with the name
    const char* abbreviation;  // typed exactly (lower case), or null
    int most;                  // the arguments it takes at the most, or own_check
    const char* usage;         // the refusal of more arguments: "Usage: <usage>"
    void (*run)(admin_dialog& d, const words& w);
  };
  // exit and logout share this: over telnet they end the session only, but on the console they
  // shut the server down.
  const auto leave = [](admin_dialog& d, const words&) {
    if (d.telnet_) {
      d.finished_ = true;
    } else {
      d.shutdown();
    }
  };
  // Several commands share one handler, which gets the typed word again to tell them apart.
  const auto users = [](admin_dialog& d, const words& w) { d.user_command(w, w.word[0]); };
  const auto tools = [](admin_dialog& d, const words& w) { d.maintenance_command(w, w.word[0]); };
  // Tried in this order: an earlier row wins.
  const command commands[] = {
      {"open", false, nullptr, 0, "open", [](admin_dialog& d, const words&) { d.open_command(); }},
      {"close", false, nullptr, 0, "close",
       [](admin_dialog& d, const words&) { d.close_command(); }},
      {"shutdown", false, nullptr, 0, "shutdown",
       [](admin_dialog& d, const words&) { d.shutdown(); }},
      {"exit", false, nullptr, 0, "exit", leave},
      {"logout", false, nullptr, 0, "logout", leave},
      {"add_user", false, nullptr, own_check, nullptr, users},
      {"del_user", false, nullptr, own_check, nullptr, users},
      {"update_credentials", false, nullptr, 0, "update_credentials", users},
      {"rename", false, nullptr, own_check, nullptr,
       [](admin_dialog& d, const words& w) { d.rename_command(w); }},
      {"show", false, nullptr, own_check, nullptr,
       [](admin_dialog& d, const words& w) { d.show_command(w.after_first); }},
      {"monitor", false, nullptr, own_check, nullptr,
       [](admin_dialog& d, const words& w) { d.monitor_command(w); }},
      {"close_extract_odb", true, nullptr, 0, "close_extract_odb", tools},
      {"set_extract_odb", true, nullptr, 1, "set_extract_odb FILE_NAME", tools},
      {"extract", true, "x", 1, "extract STORAGEID:OBJECTID", tools},
      {"zero", true, "z", 1, "zero STORAGEID:OBJECTID", tools},
      {"offset", true, nullptr, 1, "offset STORAGEID:OBJECTID", tools},
      {"scavenge", true, nullptr, 0, "scavenge", tools},
      {"checkidx", true, nullptr, 0, "checkidx", tools},
      {"startgc", true, nullptr, 0, "startgc", tools},
      {"compac", true, nullptr, 0, "compactify", tools},
      {"backup", true, nullptr, 3, "backup FILE [TIME [LOG_SIZE]]",
       [](admin_dialog& d, const words& w) { d.backup_command(w); }},
      {"stop", false, nullptr, own_check, nullptr,
       [](admin_dialog& d, const words&) { d.stop_command(); }},
      {"restore", false, nullptr, own_check, nullptr,
       [](admin_dialog& d, const words& w) { d.restore_command(w); }},
      {"log", false, nullptr, 1, "log [LOG_FILE_NAME|\"-\"]",
       [](admin_dialog& d, const words& w) { d.log_command(w); }},
      {"trace", false, nullptr, own_check, nullptr,
       [](admin_dialog& d, const words& w) { d.trace_command(w); }},
      {"set", false, nullptr, own_check, nullptr,
       [](admin_dialog& d, const words& w) {
         (void)set_parameter_at_run_time(d.params_, d.server_, w.after_first);
       }},
      {"help", false, nullptr, 1, "help [COMMAND]",
       [](admin_dialog& d, const words& w) { d.help_command(w); }},
  };

  for (const command& c : commands) {
    // "close" and "set" are matched whole, so they do not swallow "close_extract_odb" and
    // "set_extract_odb". An abbreviation is compared exactly: "x" runs extract, while "X" is
    // unknown.
    const bool matches = c.prefix ? starts_with(cmd, c.name) : is(cmd, c.name);
    if (!matches && (c.abbreviation == nullptr || cmd != c.abbreviation)) continue;
    // Reset before the arguments are checked: a known command with too many words is not an
    // unknown one.
    unknown_commands_ = 0;
    // Words the command would not read are refused, never dropped.
    if (c.most != own_check && w.arguments() > c.most) {
      console_output("Usage: %s\n", c.usage);
    } else {
      c.run(*this, w);
    }
    return !finished_;
  }
  // The first unknown command is named in a short message; from the second in a row on, the whole
  // help is printed, until a known command resets the count.
  if (++unknown_commands_ >= 2) {
    console_output("%s", format_general_help().c_str());
  } else {
    console_output("Unknown command: %s\n", cmd.c_str());
  }
  return !finished_;
}

void admin_dialog::open_command() {
  if (opened()) {
    console_output("Server is already opened\n");
    return;
  }
  // A failure is only reported. The dialog goes on, so the administrator can try again.
  const bool ok = server_.open(database_config_.c_str());
  console_message(trace_class::notify, ok ? "TARVO server started...\n" : "Failed to start server\n");
}

void admin_dialog::close_command() {
  if (opened()) {
    server_.close();
  } else {
    console_output("Server is not opened\n");
  }
}

// Reached from the command, a terminate signal, a lost console and a failed restore, so it has to
// work on a closed server too: only the closing is skipped then. The server is closed first
// because that waits for a backup, after which the backup's file object can be dropped.
void admin_dialog::shutdown() {
  if (opened()) server_.close();
  process_monitor().stop();
  // Closing has waited for a running backup to end.
  if (!server_.backup_started()) backup_file_.reset();
  console_message(trace_class::notify, "TARVO server is terminated\n");
  finished_ = true;
}

void admin_dialog::show_command(std::string_view rest) {
  // Settings come from params_ and not from the server, so they are printed even while it is
  // closed. The search is for a part of the text, in lower case only, and so finds "setting" as
  // well as "settings".
  if (rest.find("setting") != std::string_view::npos) {
    console_output("%s", format_settings(params_).c_str());
  }
  if (!opened()) {
    console_output("Server is not opened\n");
    return;
  }
  // The trimmed words go on as typed, "settings" included; only an empty rest is replaced by the
  // default categories.
  std::string categories(trim(rest));
  if (categories.empty()) categories = default_show_categories;
  server_.show(categories.c_str());
  show_statistics(categories);
}

void admin_dialog::monitor_command(const words& w) {
  uint64_t period = 0;
  // A missing period and one that is no valid integer get the same answer, and a running monitor
  // is left as it was.
  if (w.arguments() < 1 || !read_whole_integer(w.word[1], period)) {
    console_output("Monitoring period is not specified\n");
    return;
  }
  // Taken from the rest of the line and not from word, so any number of categories can follow the
  // period.
  std::string categories(trim(w.after_second));
  if (categories.empty()) categories = default_show_categories;
  server_monitor& monitor = process_monitor();
  // With no monitor running, a period of 0 has nothing to change. When one is running, the 0 is
  // passed on to it.
  if (!monitor.running() && period == 0) return;
  monitor.change(&server_, period, categories);
}

// Every check comes before the first change: a refused command leaves the file and the name of the
// previous backup in place.
void admin_dialog::backup_command(const words& w) {
  if (!require_opened()) return;
  // The server knows of every backup, an archiver port's too.
  if (server_.backup_started()) {
    console_output("Backup is already started\n");
    return;
  }
  if (w.arguments() < 1) {
    console_output("Name of backup file is not specified\n");
    return;
  }
  // Both stay 0 when the arguments are left out, and are passed to the server like that.
  uint64_t wait_seconds = 0;
  uint64_t log_size_kb = 0;
  if (w.arguments() >= 2 && !read_whole_integer(w.word[2], wait_seconds)) {
    console_output("Backup timeout value is not valid integer constant: '%s'\n",
                   w.word[2].c_str());
    return;
  }
  if (w.arguments() >= 3 && !read_whole_integer(w.word[3], log_size_kb)) {
    console_output("Backup log size threshold value is not valid integer constant: '%s'\n",
                   w.word[3].c_str());
    return;
  }
  // No backup is running at this point, so the previous file object is no longer in use and can be
  // destroyed.
  backup_file_.reset();
  backup_file_name() = w.word[1];
  backup_file_ = std::make_unique<os_file>(w.word[1].c_str());
  // The size is typed in kilobytes: 64 becomes 65536 bytes. The largest value read_whole_integer
  // lets through, times 1024, still fits 64 bits. The server gets a bare pointer, so backup_file_
  // must keep the object alive until the backup ends.
  if (!server_.start_backup(backup_file_.get(), wait_seconds, log_size_kb * 1024,
                            backup_finished)) {
    // Another backup started in between (through the archiver port).
    console_output("Backup is already started\n");
    return;
  }
  console_message(trace_class::notify | trace_class::time_stamp, "Backup started\n");
}

void admin_dialog::stop_command() {
  // The server is asked, not backup_file_, so a backup begun through the archiver port can be
  // stopped here too.
  if (opened() && server_.backup_started()) {
    server_.stop_backup();
  } else {
    console_output("No backup process is active\n");
  }
}

void admin_dialog::restore_command(const words& w) {
  // Checked before anything is closed, so that a mistyped command does not take the database out
  // of service.
  if (w.arguments() != 1) {
    console_output("Name of backup file is not specified\n");
    return;
  }
  // The server must be closed before the file object is dropped: closing waits for a running
  // backup, which may still be writing through it.
  if (opened()) server_.close();
  backup_file_.reset();
  backup_file_ = std::make_unique<os_file>(w.word[1].c_str());
  if (!server_.restore(backup_file_.get(), database_config_.c_str())) {
    console_output("Database restore from backup file %s failed\n", w.word[1].c_str());
    // A failed restore ends the whole dialog and does not return to the prompt.
    shutdown();
  }
}

void admin_dialog::log_command(const words& w) {
  // A reference to the console's own name, so the changes below take effect directly. An empty
  // name stands for no log file.
  std::string& name = console_log_file_name();
  if (w.arguments() == 0) {
    if (name.empty()) {
      console_output("No log file is used\n");
    } else {
      console_output("Write output to log file '%s'\n", name.c_str());
    }
    return;
  }
  // Cleared first and set again only after the new file has opened, so the name does not refer to
  // a file that failed to open. On such a failure the earlier log file is given up as well.
  name.clear();
  if (w.word[1] == "-") {
    set_log_file(nullptr, true);
    return;
  }
  // Mode "w" empties an existing file of that name.
  FILE* f = std::fopen(w.word[1].c_str(), "w");
  if (f == nullptr) {
    console_output("Failed to open log file '%s'\n", w.word[1].c_str());
    set_log_file(nullptr, true);
    return;
  }
  name = w.word[1].substr(0, 255);
  set_log_file(f, true);
}

void admin_dialog::trace_command(const words& w) {
  if (w.arguments() == 0) {
    const uint32_t mask = get_trace_mask();
    if (mask == 0) {
      console_output("All trace messages are ignored\n");
      return;
    }
    std::string text = "Trace following messages:";
    for (size_t i = 0; i < trace_class_table_size; i++) {
      const trace_class_info& c = trace_class_table[i];
      // The row for all classes is left out, since it would share a bit with nearly any mask and
      // say nothing about which classes are on.
      if (c.value == trace_class::all || (c.value & mask) == 0) continue;
      text += ' ';
      text += c.name;
    }
    console_output("%s\n", text.c_str());
    return;
  }
  // The mask is built from nothing, so the named classes replace the current selection and do not
  // add to it.
  uint32_t mask = 0;
  bool recognised = false;
  for (int i = 1; i <= w.arguments(); i++) {
    const trace_class_info* found = nullptr;
    for (size_t j = 0; j < trace_class_table_size; j++) {
      // is() lowers only the typed word, so a class can be found only if its name in the table is
      // in lower case.
      if (is(w.word[i], trace_class_table[j].name)) {
        found = &trace_class_table[j];
        break;
      }
    }
    if (found == nullptr) {
      console_output("Unknown trace option: '%s'\n", w.word[i].c_str());
      // An unknown word ends the scan, but the classes named before it still take effect: of three
      // words with the second unknown, only the first counts.
      break;
    }
    mask |= found->value;
    recognised = true;
  }
  // If the very first word is unknown the current mask stays. The flag is kept apart from the
  // mask, so a class whose value is 0 would still be applied.
  if (recognised) set_trace_mask(mask);
}

void admin_dialog::help_command(const words& w) {
  // Without an argument the topic is empty and matches none of the names, which leads to the
  // general help; so does a topic without a text of its own.
  const std::string topic = w.arguments() >= 1 ? w.word[1] : std::string();
  if (is(topic, "trace")) {
    std::string text =
        "Syntax: trace [TRACE_MESSAGE_CLASS]\nDescription: Select classes of output messages:\n";
    for (size_t i = 0; i < trace_class_table_size; i++) {
      text += ' ';
      text += trace_class_table[i].name;
      text += " - ";
      text += trace_class_table[i].description;
      text += '\n';
    }
    console_output("%s", text.c_str());
  } else if (is(topic, "set")) {
    console_output("%s", format_set_help().c_str());
  } else if (is(topic, "show")) {
    console_output(
        "Syntax: show [settings %s]\nDescription: Show information about storage server current "
        "state.\n  By default all categories are shown.\n",
        default_show_categories);
  } else if (is(topic, "monitor")) {
    console_output(
        "Syntax: monitor PERIOD [%s]\nDescription: Perform periodical monitoring of storage "
        "server state.\n  By default all categories are shown.\n",
        default_show_categories);
  } else {
    console_output("%s", format_general_help().c_str());
  }
}

void admin_dialog::user_command(const words& w, std::string_view command) {
  // The words were split at white space, so neither a login nor a password can contain any.
  // update_credentials has no check here because its row in execute already refuses arguments.
  if (is(command, "add_user") && w.arguments() != 2) {
    console_output("Usage: add_user login password\n");
    return;
  }
  if (is(command, "del_user") && w.arguments() != 1) {
    console_output("Usage: del_user login\n");
    return;
  }
  // None of the user commands needs an open database, only a server that has authentication.
  if (!server_.has_authentication()) {
    console_output("No password file is used\n");
    return;
  }
  if (is(command, "add_user")) {
    server_.add_user(w.word[1].c_str(), w.word[2].c_str(), false);
  } else if (is(command, "del_user")) {
    if (!server_.del_user(w.word[1].c_str())) console_output("No such user\n");
  } else {
    server_.update_credentials();
  }
}

void admin_dialog::rename_command(const words& w) {
  if (!require_opened()) return;
  class_manager* classes = server_.get_class_manager();
  // The number of arguments chooses the operation: two rename a class, three a component given by
  // class, path and new name. Any other number gets the usage line.
  if (w.arguments() == 2) {
    const bool ok = classes->rename_class(w.word[1].c_str(), w.word[2].c_str());
    console_output(ok ? "Class renamed\n" : "No such class\n");
  } else if (w.arguments() == 3) {
    const bool ok =
        classes->rename_component(w.word[1].c_str(), w.word[2].c_str(), w.word[3].c_str());
    console_output(ok ? "Component renamed\n" : "No such class/component\n");
  } else {
    console_output("Usage: raname old-class-name new-class-name\n");
  }
}

// Runs the commands that share the tools handler in execute. The word arrives as typed, so the
// prefixes and the abbreviations "x" and "z" are tested again here and must agree with that table.
void admin_dialog::maintenance_command(const words& w, std::string_view cmd) {
  memory_tools* mm = server_.get_memory_manager();
  // The two backup-file commands work on a closed storage too.
  if (starts_with(cmd, "close_extract_odb")) {
    mm->close_extract_odb();
    return;
  }
  if (starts_with(cmd, "set_extract_odb")) {
    mm->set_extract_odb(w.arguments() >= 1 ? w.word[1].c_str() : "");
    return;
  }
  if (!require_opened()) return;
  // The object is passed on as the text that was typed, or as an empty string when the argument is
  // missing; nothing is parsed here.
  const char* object = w.arguments() >= 1 ? w.word[1].c_str() : "";
  if (starts_with(cmd, "extract") || cmd == "x") {
    mm->extract(object);
  } else if (starts_with(cmd, "zero") || cmd == "z") {
    mm->zero(object);
  } else if (starts_with(cmd, "offset")) {
    mm->offset(object);
  } else if (starts_with(cmd, "scavenge")) {
    mm->start_scavenge_thread();
  } else if (starts_with(cmd, "checkidx")) {
    mm->checkidx();
  } else if (starts_with(cmd, "startgc")) {
    mm->start_gc();
    console_output("Garbage collection process manually started.\n");
  } else if (mm->compactify()) {
    // The last branch takes whatever the tests above did not, which is compactify only because
    // execute admits no other word. A new row that uses this handler needs its own branch before
    // it, or it would compactify the database.
    console_output("Database compactified, please restart the server\n");
  }
}

}  // namespace tarvo
