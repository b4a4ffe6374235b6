// The parameter table, the parameter line syntax and the parameter file reader. The table is
// constant data; everything else works on the server_parameters object it is given.
#include "server/server_parameters.h"

#include <atomic>
#include <cstdio>
#include <memory>

#include "server/session_limits.h"
#include "support/console.h"

namespace tarvo {

namespace {

// Turns text such as "memmgr.max_objects = 5000" into typed values, driven by one table of
// descriptors. Lines from the file go through parse_parameter and store_parameter; a `set` line is
// parsed the same way, but is stored only after the running server has accepted the value. The
// parameter object holds integers in the unit the user wrote, and conversion to bytes or to 0 and
// 1 happens when a value is handed out by set or parameter_value. The ping interval bypasses the
// settings target: its setter writes an atomic in this file.
bool set_ping_interval(runtime_settings_target&, uint32_t seconds) {
  set_connection_read_timeout(seconds);
  return true;
}

using sp = server_parameters;
using rs = runtime_setting;

// The empty braces leave the string member, the run-time setting and the setter at their initial
// state, so a row is a file-only integer until at_run_time or with_setter is chained to it.
// default_text is a separate literal and has to be changed together with default_value.
constexpr parameter_descriptor int_row(const char* name, uint32_t sp::*value,
                                       const char* description, uint32_t default_value,
                                       const char* unit, const char* default_text) {
  parameter_descriptor d{};
  d.name = name;
  d.int_value = value;
  d.description = description;
  d.default_value = default_value;
  d.unit = unit;
  d.default_text = default_text;
  return d;
}

// Only the string member is set, so the row counts as a string parameter. It has no default value:
// reset_to_defaults leaves the field unset, and default_text merely describes what that means.
constexpr parameter_descriptor str_row(const char* name, std::optional<std::string> sp::*value,
                                       const char* description, const char* default_text) {
  parameter_descriptor d{};
  d.name = name;
  d.str_value = value;
  d.description = description;
  d.unit = "string";
  d.default_text = default_text;
  return d;
}

// Row order is the order in which settings and help are listed. The unit is more than a label:
// converted compares it with "Kb" and "flag", so a different spelling would silently stop the
// conversion. Defaults are in the row's own unit, which is why limits defined in bytes are divided
// by 1024 here. Names must differ even when case is ignored, since find_parameter returns the
// first match. A row that can change at run time must be an integer row, because
// set_parameter_at_run_time stores through int_value.
const parameter_descriptor table[] = {
    int_row("memmgr.init_map_file_size", &sp::memmgr_init_map_file_size,
            "initial size for memory map file", 8192, "Kb", "8192"),
    int_row("memmgr.init_index_file_size", &sp::memmgr_init_index_file_size,
            "initial size for object index file", 4096, "Kb", "4096"),
    int_row("memmgr.gc_background", &sp::memmgr_gc_background, "perform GC in background", 1,
            "flag", "1"),
    int_row("memmgr.gc_init_timeout", &sp::memmgr_gc_init_timeout, "timeout for GC initiation", 60,
            "s", "60")
        .at_run_time(rs::gc_init_timeout),
    int_row("memmgr.gc_response_timeout", &sp::memmgr_gc_response_timeout,
            "timeout for waiting GC coordinator response", 86400, "s", "86400")
        .at_run_time(rs::gc_response_timeout),
    int_row("memmgr.gc_init_allocated", &sp::memmgr_gc_init_allocated,
            "size of allocated since last GC memory after which new GC iteration is started", 1024,
            "Kb", "1024")
        .at_run_time(rs::gc_init_allocated)
        .bounded(0xFFFFFFFFu),
    int_row("memmgr.gc_init_used", &sp::memmgr_gc_init_used,
            "size of used memory in the database which GC is started", 0, "Kb", "0")
        .at_run_time(rs::gc_init_used),
    int_row("memmgr.gc_init_idle_period", &sp::memmgr_gc_init_idle_period,
            "idle period after which GC is initated", 0, "s", "0")
        .at_run_time(rs::gc_init_idle_period),
    int_row("memmgr.gc_init_min_allocated", &sp::memmgr_gc_init_min_allocated,
            "minimal allocated memory to initiate GC", 0, "Kb", "0")
        .at_run_time(rs::gc_init_min_allocated)
        .bounded(0xFFFFFFFFu),
    int_row("memmgr.gc_grey_set_threshold", &sp::memmgr_gc_grey_set_threshold,
            "grey references set extension threshold", 1024, "references", "1024")
        .at_run_time(rs::gc_grey_set_threshold),
    int_row("memmgr.max_data_file_size", &sp::memmgr_max_data_file_size,
            "limitation for size of storage data file", 0, "Kb", "0 (no limit)")
        .at_run_time(rs::max_data_file_size),
    int_row("memmgr.max_objects", &sp::memmgr_max_objects,
            "limitation for number of objects in storage", 0, "objects", "0 (no limit)")
        .at_run_time(rs::max_objects),
    str_row("memmgr.index_file_name", &sp::memmgr_index_file_name, "name of object index file",
            "storage file name (.idx)"),
    str_row("memmgr.map_file_name", &sp::memmgr_map_file_name, "name of memory mapping file",
            "storage file name (.map)"),
    str_row("memmgr.external_blob_directory", &sp::memmgr_external_blob_directory,
            "path to the directory for external blobs", "none"),
    int_row("memmgr.extension_quantum", &sp::memmgr_extension_quantum,
            "database extension quantum (Kb)", 0, "Kb", "0")
        .at_run_time(rs::extension_quantum),
    int_row("memmgr.blob_size", &sp::memmgr_blob_size, "minimal size of BLOB (Kb)", 0, "Kb", "0")
        .at_run_time(rs::blob_size),
    int_row("memmgr.blob_offset", &sp::memmgr_blob_offset,
            "Offset of allocation BLOB within storage (Kb)", 0, "Kb", "0")
        .at_run_time(rs::blob_offset),
    int_row("transmgr.logging_enabled", &sp::transmgr_logging_enabled,
            "disable or enable writes to transaction log", 1, "flag", "1")
        .at_run_time(rs::logging_enabled),
    int_row("transmgr.sync_log_writes", &sp::transmgr_sync_log_writes,
            "synchronous transaction log write mode", 1, "flag", "1"),
    int_row("transmgr.permanent_backup", &sp::transmgr_permanent_backup,
            "permanent backup type (snapshot backup if 0)", 0, "flag", "0")
        .at_run_time(rs::permanent_backup),
    int_row("transmgr.max_log_size", &sp::transmgr_max_log_size,
            "limitation for transaction log size", 8192, "Kb", "8192")
        .at_run_time(rs::max_log_size),
    int_row("transmgr.max_log_size_for_backup", &sp::transmgr_max_log_size_for_backup,
            "limitation for transaction log size during backup", 1073741824, "Kb", "1073741824")
        .at_run_time(rs::max_log_size_for_backup),
    int_row("transmgr.preallocated_log_size", &sp::transmgr_preallocated_log_size,
            "initial size of transaction log file", 8192, "Kb", "8192")
        .at_run_time(rs::preallocated_log_size),
    int_row("transmgr.checkpoint_period", &sp::transmgr_checkpoint_period,
            "checkpoint initation period", 0, "s", "0")
        .at_run_time(rs::checkpoint_period),
    int_row("transmgr.wait_timeout", &sp::transmgr_wait_timeout,
            "timeout for committing global transaction", 600, "s", "600")
        .at_run_time(rs::global_transaction_wait_timeout),
    int_row("transmgr.retry_timeout", &sp::transmgr_retry_timeout,
            "timeout for requesting status of global transaction", 5, "s", "5")
        .at_run_time(rs::global_transaction_retry_timeout),
    int_row("transmgr.dynamic_reclustering_limit", &sp::transmgr_dynamic_reclustering_limit,
            "maximal size of object to be reclustered", 0, "bytes", "0")
        .at_run_time(rs::dynamic_reclustering_limit),
    str_row("transmgr.log_file_name", &sp::transmgr_log_file_name, "name of transaction log file",
            "storage file name (.log)"),
    str_row("transmgr.history_file_name", &sp::transmgr_history_file_name,
            "name of global transaction history file", "storage file name (.his)"),
    str_row("transmgr.replication_node", &sp::transmgr_replication_node,
            "address of replication node", "empty"),
    int_row("objmgr.lock_timeout", &sp::objmgr_lock_timeout, "timeout for waiting lock granting",
            600, "s", "600")
        .at_run_time(rs::lock_timeout),
    int_row("poolmgr.page_pool_size", &sp::poolmgr_page_pool_size, "size of server page pool", 4096,
            "pages", "4096"),
    str_row("poolmgr.data_file_name", &sp::poolmgr_data_file_name, "name of storage data file",
            "storage file name (.odb)"),
    str_row("poolmgr.incremental_map_file_name", &sp::poolmgr_incremental_map_file_name,
            "name of map files used by incremental backup", "none"),
    str_row("poolmgr.cipher_key", &sp::poolmgr_cipher_key,
            "Cippher key used to encrupt content of database file", "none"),
    int_row("poolmgr.cipher_mode", &sp::poolmgr_cipher_mode,
            "cipher of an enciphered data file: 0 RC4 keystream, 1 AES-256-XTS", 0, "", "0"),
    str_row("server.admin_telnet_port", &sp::server_admin_telnet_port,
            "administrator telnet hostname and port", "empty"),
    str_row("server.admin_password", &sp::server_admin_password, "administrator password for login",
            "none"),
    int_row("server.cluster_size", &sp::server_cluster_size, "limitation for object cluster size",
            512, "bytes", "512")
        .at_run_time(rs::cluster_size),
    int_row("server.remote.connections", &sp::server_remote_connections,
            "accept remote connections", 1, "flag", "1"),
    int_row("server.local_access_for_all", &sp::server_local_access_for_all,
            "allow access to database from local node for all users", 1, "flag", "1")
        .at_run_time(rs::local_access_for_all),
    int_row("server.include_credentials_in_backup", &sp::server_include_credentials_in_backup,
            "store credentials information from passwd file in backup", 0, "flag", "0")
        .at_run_time(rs::include_credentials_in_backup),
    str_row("server.passwd_file", &sp::server_passwd_file,
            "path to the file with users credentials", "none"),
    str_row("server.bakpipe_port", &sp::server_bakpipe_port, "TARVO archiver port", "none"),
    int_row("server.ping_interval", &sp::server_ping_interval, "max # seconds of socket inactivity",
            0, "s", "0 (off)")
        .with_setter(set_ping_interval),
    int_row("server.max_connections", &sp::server_max_connections,
            "maximal number of connections served at once (0: no limit)",
            session_limit_defaults::max_connections, "connections", "1024"),
    int_row("server.send_timeout", &sp::server_send_timeout,
            "time a client may leave the server's messages unread before it is disconnected",
            uint32_t(session_limit_defaults::send_timeout_seconds), "s", "30"),
    int_row("server.max_body_memory", &sp::server_max_body_memory,
            "memory for requests being received, all sessions together",
            uint32_t(session_limit_defaults::max_body_memory / 1024), "Kb", "1048576"),
    int_row("memmgr.max_object_size", &sp::memmgr_max_object_size,
            "largest object a client may allocate",
            uint32_t(session_limit_defaults::max_object_size / 1024), "Kb", "1048576"),
    int_row("memmgr.max_unstored_size", &sp::memmgr_max_unstored_size,
            "space a session may hold allocated and not yet stored",
            uint32_t(session_limit_defaults::max_reserved_per_session / 1024), "Kb", "1048576"),
    int_row("server.file_mode", &sp::server_file_mode,
            "access mode of the storage, log, history and backup files the server creates", 0600,
            "mode", "0600"),
};

// Atomic so that it can be read by one thread while `set` changes it in another. It starts at 0
// and does not follow the parameter object: storing server.ping_interval there leaves it unchanged
// until the setter is called.
std::atomic<uint64_t> read_timeout_seconds{0};

// The newline is deliberately not a blank here: parse_parameter has to see it to recognise an
// empty line.
bool is_blank(char c) { return c == ' ' || c == '\t'; }

// isspace of the C locale, as "%i" skips it.
bool is_c_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Converts ASCII letters only, so matching parameter names does not depend on the process locale.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // Larger than the bases in use, so the single comparison with the base also stops at characters
  // that are not digits.
  return 99;
}

// Reads a number the way "%i" does: leading white space, optional sign, then decimal, "0x"
// hexadecimal or "0" octal digits; the text after the number is ignored. Values from
// -2^31 to 2^32-1 fit (negative ones wrap as a 32-bit word); anything wider is refused.
bool read_c_integer(std::string_view s, uint32_t& out) {
  size_t i = 0;
  while (i < s.size() && is_c_space(s[i])) i++;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    negative = s[i] == '-';
    i++;
  }
  // At least one decimal digit must follow the sign. This refuses "abc" and an empty value,
  // although digit_value would accept the letters as hexadecimal digits.
  if (i >= s.size() || digit_value(s[i]) > 9) return false;
  int base = 10;
  // The prefix picks the base: "10" gives 10, "010" gives 8 and "0x10" gives 16. A file mode
  // written as 0600 is thus read as octal, 6 * 64 = 384. The zero is consumed here, so a plain "0"
  // leaves the loop below without digits and yields 0.
  if (s[i] == '0') {
    base = 8;
    i++;
    if (i < s.size() && (s[i] == 'x' || s[i] == 'X')) {
      base = 16;
      i++;
    }
  }
  uint64_t magnitude = 0;
  for (; i < s.size() && digit_value(s[i]) < base; i++) {
    magnitude = magnitude * base + digit_value(s[i]);
    // Testing after each digit keeps the 64-bit sum from overflowing: it is at most 0xFFFFFFFF
    // before the next multiplication by up to 16. "4294967295" passes and "4294967296" is refused.
    if (magnitude > 0xFFFFFFFFull) return false;
  }
  if (negative) {
    if (magnitude > 0x80000000ull) return false;
    // Subtracting in 64 bits and keeping the low word gives the two's complement: "-1" becomes
    // 4294967295 and "-2147483648" becomes 2147483648.
    out = static_cast<uint32_t>(0 - magnitude);
  } else {
    out = static_cast<uint32_t>(magnitude);
  }
  return true;
}

// The parameter name of a line: from the first non-blank character up to a blank or "=".
// Empty when the line has no complete name.
std::string_view name_of(std::string_view line, size_t* end_of_name) {
  size_t start = 0;
  while (start < line.size() && is_blank(line[start])) start++;
  size_t end = start;
  while (end < line.size() && !is_blank(line[end]) && line[end] != '=') end++;
  // A name that runs to the end of the line has no "=" after it. A newline does not end a name, so
  // "memmgr.max_objects\n" comes out empty as well. end_of_name is left untouched in this case.
  if (end >= line.size()) return {};
  if (end_of_name) *end_of_name = end;
  return line.substr(start, end - start);
}

// Reads one whole line (any length) into `line`, the newline kept when there is one. A
// carriage return before the newline is dropped, so files written with CR LF line ends read
// the same as others. False at end of file.
bool read_text_line(FILE* f, std::string& line) {
  line.clear();
  // An int, not a char, so that the byte 0xFF remains distinct from EOF.
  int c;
  while ((c = std::fgetc(f)) != EOF) {
    line.push_back(static_cast<char>(c));
    if (c == '\n') break;
  }
  // False only when nothing was read, so a last line without a newline is still delivered.
  if (line.empty()) return false;
  if (line.size() >= 2 && line[line.size() - 1] == '\n' && line[line.size() - 2] == '\r') {
    // Removes just the carriage return: "a=1\r\n" becomes "a=1\n".
    line.erase(line.size() - 2, 1);
  }
  return true;
}

}  // namespace

// Units other than "Kb" and "flag" pass through unchanged. A flag given as 5 becomes 1, though the
// parameter object still holds the 5.
uint64_t parameter_descriptor::converted(uint32_t value) const {
  const std::string_view u = unit;
  // Widened before multiplying, because 4194304 Kb is 4294967296 bytes and would wrap to 0 in 32
  // bits.
  if (u == "Kb") return uint64_t{value} * 1024;
  if (u == "flag") return value != 0 ? 1 : 0;
  return value;
}

// A row's own setter comes first and receives the raw value, with neither conversion nor bound
// check. A row with neither setter nor setting returns false.
bool parameter_descriptor::set(runtime_settings_target& target, uint32_t value) const {
  if (own_setter != nullptr) return own_setter(target, value);
  if (!setting) return false;
  const uint64_t v = converted(value);
  // The bound applies to the converted value, and the target is not called when it is exceeded.
  // For a bound of 0xFFFFFFFF bytes, 4194303 Kb passes and 4194304 Kb is refused.
  return v <= max_value && target.apply(*setting, v);
}

// Finds the descriptor through the member pointer, so callers name the field and not the text
// name. Unlike set, which refuses a value above the bound, this lowers it, since a value from the
// file has already been stored by then.
uint64_t parameter_value(server_parameters& params, uint32_t server_parameters::*member) {
  const parameter_descriptor* d = nullptr;
  for (const parameter_descriptor& row : table) {
    if (row.int_value == member) d = &row;
  }
  TARVO_ASSERT(d != nullptr);
  uint32_t& value = params.*member;
  // With a bound of 0xFFFFFFFF, 5000000 Kb is 5120000000 bytes and too large. The limit in Kb is
  // 4294967295 / 1024 = 4194303, so 4294966272 bytes are returned.
  if (d->converted(value) > d->max_value) {
    // The largest value in the parameter's own unit whose conversion stays within the bound.
    const uint32_t largest = uint32_t(d->max_value / d->converted(1));
    console_message(trace_class::error,
                    "Value %u %s of parameter %s is too large; using %u %s instead.\n", value,
                    d->unit, d->name, largest, d->unit);
    // Written back to the parameter object, so later listings show the value in use and the
    // message is not repeated for it.
    value = largest;
  }
  return d->converted(value);
}

// A new string parameter that holds a secret has to be added here. format_settings and
// printable_line both rely on this test to keep its value out of their output.
bool parameter_descriptor::is_secret() const {
  return str_value == &sp::server_admin_password || str_value == &sp::poolmgr_cipher_key;
}

server_parameters::server_parameters() { reset_to_defaults(); }

// Touches only the parameter object. Values already handed to the managers, the session limits or
// the read timeout stay as they are.
void server_parameters::reset_to_defaults() {
  for (const parameter_descriptor& d : table) {
    if (d.is_integer()) {
      this->*d.int_value = d.default_value;
    } else {
      (this->*d.str_value).reset();
    }
  }
}

// Built with its defaults on the first call; the language makes that initialisation happen once
// even when several threads arrive together.
server_parameters& process_parameters() {
  static server_parameters params;
  return params;
}

// The span refers to the static array itself, so it and pointers to its rows stay valid as long as
// the process.
std::span<const parameter_descriptor> parameter_table() { return table; }

const parameter_descriptor* find_parameter(std::string_view name) {
  for (const parameter_descriptor& d : table) {
    if (equal_ignoring_case(name, d.name)) return &d;
  }
  return nullptr;
}

// Has three outcomes: not ok for a malformed line, ok without a descriptor for a blank or comment
// line, and ok with a descriptor for an assignment. The descriptor is set only at the very end, so
// a failed parse never carries one.
parsed_parameter parse_parameter(std::string_view line) {
  parsed_parameter result;
  size_t i = 0;
  while (i < line.size() && is_blank(line[i])) i++;
  if (i == line.size() || line[i] == '#' || line[i] == '\n') {
    result.ok = true;  // blank or comment line
    return result;
  }
  size_t end_of_name = 0;
  std::string_view name = name_of(line, &end_of_name);
  if (name.empty()) return result;
  // Searching from the end of the name allows blanks before the "=".
  size_t equals = line.find('=', end_of_name);
  if (equals == std::string_view::npos) return result;
  const parameter_descriptor* d = find_parameter(name);
  if (d == nullptr) return result;
  std::string_view value = line.substr(equals + 1);
  if (d->is_integer()) {
    if (!read_c_integer(value, result.int_value)) return result;
  } else {
    // A string value is what lies between the first two quotes, and there is no escape character.
    // For = "a b" # note, the value is a b and the rest is ignored. An empty pair of quotes gives
    // a set but empty string, which differs from an unset one.
    size_t open = value.find('"');
    if (open == std::string_view::npos) return result;
    size_t close = value.find('"', open + 1);
    if (close == std::string_view::npos) return result;
    result.str_value = std::string(value.substr(open + 1, close - open - 1));
  }
  result.descriptor = d;
  result.ok = true;
  return result;
}

// Accepts assignments only, so callers have to sort out blank lines first. When a parameter is
// stored twice, the later value replaces the earlier one.
void store_parameter(server_parameters& params, const parsed_parameter& p) {
  TARVO_ASSERT(p.ok && p.descriptor != nullptr);
  if (p.descriptor->is_integer()) {
    params.*p.descriptor->int_value = p.int_value;
  } else {
    params.*p.descriptor->str_value = p.str_value;
  }
}

// Goes by the name alone, so it also hides the value on lines that failed to parse. A cipher key
// line with a missing closing quote shows as "poolmgr.cipher_key ***".
std::string printable_line(std::string_view line) {
  size_t end_of_name = 0;
  std::string_view name = name_of(line, &end_of_name);
  const parameter_descriptor* d = name.empty() ? nullptr : find_parameter(name);
  if (d == nullptr || !d->is_secret()) return std::string(line);
  std::string shown(line.substr(0, end_of_name));
  shown += " ***";
  if (!line.empty() && line.back() == '\n') shown += '\n';
  return shown;
}

int read_parameter_file(server_parameters& params, const std::string& file_name) {
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(file_name.c_str(), "r"), std::fclose);
  // A file that cannot be opened counts as having no bad lines, and the parameters keep the values
  // they had.
  if (!f) return 0;
  int bad_lines = 0;
  std::string line;
  while (read_text_line(f.get(), line)) {
    parsed_parameter p = parse_parameter(line);
    if (!p.ok) {
      std::string shown = printable_line(line);
      // back() is valid because read_text_line never delivers an empty line. Only a last line
      // without a newline needs one added.
      if (shown.back() != '\n') shown += '\n';
      console_output("Incorrect string in %s configuration file: %s", file_name.c_str(),
                     shown.c_str());
      bad_lines++;
    } else if (p.descriptor != nullptr) {
      // Stored without asking a manager. Bad lines are reported and counted, but they do not stop
      // the reading, so the good lines around them still take effect.
      store_parameter(params, p);
    }
  }
  return bad_lines;
}

set_result set_parameter_at_run_time(server_parameters& params, runtime_settings_target& target,
                                     std::string_view line) {
  parsed_parameter p = parse_parameter(line);
  if (!p.ok || p.descriptor == nullptr) {
    // A `set` without a parameter is as invalid as a malformed one.
    std::string shown = printable_line(line);
    // Unlike a line read from the file, this one can be empty, so that is tested before back() is
    // called.
    if (shown.empty() || shown.back() != '\n') shown += '\n';
    console_output("Invalid set instruction: %s", shown.c_str());
    return set_result::invalid;
  }
  const parameter_descriptor& d = *p.descriptor;
  if (!d.settable()) {
    console_output("This parameter should be set in configuration file\n");
    return set_result::file_only;
  }
  if (!d.set(target, p.int_value)) {
    console_output("Invalid value of parameter: %u\n", p.int_value);
    return set_result::refused;
  }
  // Stored only after the server took the value, so a refused `set` leaves the old value in the
  // listing. Only integer rows have a run-time setting or a setter, which makes int_value valid
  // here.
  params.*d.int_value = p.int_value;
  return set_result::done;
}

// Integers are printed as stored, in the parameter's own unit and always in decimal, so a file
// mode of 0600 shows as 384. Secret parameters are left out altogether, not masked.
std::string format_settings(const server_parameters& params) {
  std::string text;
  char buffer[64];
  for (const parameter_descriptor& d : table) {
    if (d.is_secret()) continue;
    text += d.name;
    if (d.is_integer()) {
      std::snprintf(buffer, sizeof buffer, " = %u\n", params.*d.int_value);
      text += buffer;
    } else {
      const std::optional<std::string>& value = params.*d.str_value;
      // An unset string shows as the C library prints a null text.
      text += " = \"";
      text += value ? *value : std::string("(null)");
      text += "\"\n";
    }
  }
  return text;
}

std::string format_set_help() {
  std::string text =
      "Syntax: set PARAMETER = INTEGER_VALUE\n"
      "Description: Set one of the following parameters:\n";
  for (const parameter_descriptor& d : table) {
    // The same test decides whether set_parameter_at_run_time accepts a parameter, so the help and
    // the command agree.
    if (!d.settable()) continue;
    text += ' ';
    text += d.name;
    text += " - ";
    text += d.description;
    text += '\n';
  }
  return text;
}

// Copies the limits once, in bytes or seconds as converted by their rows: a body memory of 1048576
// Kb is handed over as 1073741824 bytes. These rows have no run-time setting, so a later change to
// the parameter object has no effect until this is called again.
void apply_session_limits(server_parameters& params) {
  set_max_connections(parameter_value(params, &sp::server_max_connections));
  set_send_timeout_seconds(parameter_value(params, &sp::server_send_timeout));
  set_max_body_memory(parameter_value(params, &sp::server_max_body_memory));
  set_max_object_size(parameter_value(params, &sp::memmgr_max_object_size));
  set_max_reserved_per_session(parameter_value(params, &sp::memmgr_max_unstored_size));
}

// Relaxed order is enough because the number stands alone: no other data is published along with
// it, and a reader may briefly see the previous value.
uint64_t connection_read_timeout() { return read_timeout_seconds.load(std::memory_order_relaxed); }

void set_connection_read_timeout(uint64_t seconds) {
  read_timeout_seconds.store(seconds, std::memory_order_relaxed);
}

}  // namespace tarvo
