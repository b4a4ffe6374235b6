// The server's tunable parameters: one static table of named integer and string parameters,
// the line syntax of the parameter files and of the run-time `set` command, and the texts of
// `show settings` and `help set`. The table is immutable; a server_parameters object is not
// synchronised and is written only by the main thread (start-up and administrator commands).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "server/runtime_settings.h"

namespace tarvo {

// The values of every parameter. Integers are 32-bit, printed unsigned; sizes are kept in Kb
// and times in seconds exactly as written. A string is either unset (nullopt) or owned text.
// A default-constructed object holds the defaults of the table; file-name defaults, which
// depend on the storage name, are filled in by the configurator before any file is read.
struct server_parameters {
  server_parameters();
  // Puts every parameter back to its table default (string parameters become unset).
  void reset_to_defaults();

  uint32_t memmgr_init_map_file_size;
  uint32_t memmgr_init_index_file_size;
  uint32_t memmgr_gc_background;
  uint32_t memmgr_gc_init_timeout;
  uint32_t memmgr_gc_response_timeout;
  uint32_t memmgr_gc_init_allocated;
  uint32_t memmgr_gc_init_used;
  uint32_t memmgr_gc_init_idle_period;
  uint32_t memmgr_gc_init_min_allocated;
  uint32_t memmgr_gc_grey_set_threshold;
  uint32_t memmgr_max_data_file_size;
  uint32_t memmgr_max_objects;
  std::optional<std::string> memmgr_index_file_name;
  std::optional<std::string> memmgr_map_file_name;
  std::optional<std::string> memmgr_external_blob_directory;
  uint32_t memmgr_extension_quantum;
  uint32_t memmgr_blob_size;
  uint32_t memmgr_blob_offset;
  uint32_t transmgr_logging_enabled;
  uint32_t transmgr_sync_log_writes;
  uint32_t transmgr_permanent_backup;
  uint32_t transmgr_max_log_size;
  uint32_t transmgr_max_log_size_for_backup;
  uint32_t transmgr_preallocated_log_size;
  uint32_t transmgr_checkpoint_period;
  uint32_t transmgr_wait_timeout;
  uint32_t transmgr_retry_timeout;
  uint32_t transmgr_dynamic_reclustering_limit;
  std::optional<std::string> transmgr_log_file_name;
  std::optional<std::string> transmgr_history_file_name;
  std::optional<std::string> transmgr_replication_node;
  uint32_t objmgr_lock_timeout;
  uint32_t poolmgr_page_pool_size;
  std::optional<std::string> poolmgr_data_file_name;
  std::optional<std::string> poolmgr_incremental_map_file_name;
  std::optional<std::string> poolmgr_cipher_key;
  uint32_t poolmgr_cipher_mode;  // 0: RC4 page keystream; 1: AES-256-XTS with a stamp
  std::optional<std::string> server_admin_telnet_port;
  std::optional<std::string> server_admin_password;
  uint32_t server_cluster_size;
  uint32_t server_remote_connections;
  uint32_t server_local_access_for_all;
  uint32_t server_include_credentials_in_backup;
  std::optional<std::string> server_passwd_file;
  std::optional<std::string> server_bakpipe_port;
  uint32_t server_ping_interval;
  uint32_t server_max_connections;
  uint32_t server_send_timeout;
  uint32_t server_max_body_memory;
  uint32_t memmgr_max_object_size;
  uint32_t memmgr_max_unstored_size;
  uint32_t server_file_mode;
};

// Hands the session bounds of `params` to the running process (session_limits.h).
void apply_session_limits(server_parameters& params);

// The parameters of this process: the configurator fills them, the administrator's commands
// change them, the assembly hands them to the managers. Main thread only.
server_parameters& process_parameters();

// A run-time change that the settings target does not carry (the connections' read
// time-out). Returns false when the value is refused.
using parameter_setter = bool (*)(runtime_settings_target& target, uint32_t value);

// One row of the parameter table: everything about a parameter is declared here once, and
// start-up (parameter_value), `set`, `show settings` and `help set` derive from it.
// Exactly one of int_value and str_value is set.
struct parameter_descriptor {
  const char* name;                                          // matched without regard to case
  uint32_t server_parameters::*int_value;                    // null for a string parameter
  const char* description;                                   // the text of `help set`
  std::optional<std::string> server_parameters::*str_value;  // null for an integer parameter
  uint32_t default_value;                                    // integers only
  // "Kb" values reach the managers in bytes and "flag" values as 0 or 1; the others as
  // written ("s", "pages", ...). "string" for string parameters.
  const char* unit;
  const char* default_text;  // the default as the documentation states it
  // What `set` changes in the running server; without it (and without own_setter) the
  // parameter is read from the files only.
  std::optional<runtime_setting> setting;
  parameter_setter own_setter;
  // The largest converted value the manager keeps: `set` refuses more, start-up lowers it.
  uint64_t max_value = ~uint64_t(0);

  bool is_integer() const { return int_value != nullptr; }
  bool is_secret() const;  // never listed by `show settings`, never echoed in messages
  // Whether `set` may change it in a running server.
  bool settable() const { return is_integer() && (setting.has_value() || own_setter != nullptr); }
  // `value` in the unit its manager takes.
  uint64_t converted(uint32_t value) const;
  // Hands `value` (converted) to the running server; false when it is refused.
  bool set(runtime_settings_target& target, uint32_t value) const;

  constexpr parameter_descriptor at_run_time(runtime_setting s) const {
    parameter_descriptor d = *this;
    d.setting = s;
    return d;
  }
  constexpr parameter_descriptor with_setter(parameter_setter f) const {
    parameter_descriptor d = *this;
    d.own_setter = f;
    return d;
  }
  constexpr parameter_descriptor bounded(uint64_t max) const {
    parameter_descriptor d = *this;
    d.max_value = max;
    return d;
  }
};

// The value of an integer parameter of `params` as its manager takes it (converted as its
// row says). A value beyond the row's bound is reported and lowered to the largest one
// within it, in params too.
uint64_t parameter_value(server_parameters& params, uint32_t server_parameters::*member);

// The table, in its fixed order.
std::span<const parameter_descriptor> parameter_table();

// The row of the parameter named `name` (case-insensitive), or null.
const parameter_descriptor* find_parameter(std::string_view name);

// The result of parsing one line. A blank or comment line is ok with no descriptor.
struct parsed_parameter {
  bool ok = false;
  const parameter_descriptor* descriptor = nullptr;
  uint32_t int_value = 0;
  std::string str_value;
};

// Parses one line "name = value" (the name case-insensitive; for integers the value is read
// like "%i": decimal, 0x-hexadecimal or 0-octal, optional sign, trailing text ignored; for
// strings it is the text between the first two double quotes after "="). Any text between
// the name and "=" is skipped. A line is bad when the name is unknown or not followed by
// "=", a number is missing or does not fit in 32 bits, or a quote is missing.
[[nodiscard]] parsed_parameter parse_parameter(std::string_view line);

// Stores a good parsed value into `params` (no setter is called). REQUIRES: p.ok and
// p.descriptor != null.
void store_parameter(server_parameters& params, const parsed_parameter& p);

// Reads a parameter file line by line into `params`. A file that cannot be opened is skipped
// silently; a bad line is reported as "Incorrect string in <file> configuration file: <line>"
// and skipped. Returns the number of bad lines.
int read_parameter_file(server_parameters& params, const std::string& file_name);

// Outcome of a run-time change; the messages have been written when it returns.
enum class set_result {
  done,       // the setter accepted the value and it was stored
  invalid,    // "Invalid set instruction: <line>"
  file_only,  // "This parameter should be set in configuration file"
  refused,    // "Invalid value of parameter: <value>"
};

// The administrator's `set` (the text after the command word): parses the line, calls the
// parameter's setter with the target and, when the setter accepts, stores the value.
set_result set_parameter_at_run_time(server_parameters& params, runtime_settings_target& target,
                                     std::string_view line);

// `show settings`: every parameter in table order, "name = value\n" for integers and
// "name = \"value\"\n" for strings; the secret parameters are left out.
std::string format_settings(const server_parameters& params);

// `help set`: the syntax lines, then " name - description\n" for every parameter that can be
// changed at run time.
std::string format_set_help();

// The text of a line as it may appear in a message: for a secret parameter everything after
// its name is replaced by " ***" (the line's own newline is kept).
std::string printable_line(std::string_view line);

// The read time-out of every client and server connection in seconds (0: reads never time
// out). Set from `server.ping_interval` at start-up and by `set`; read by the session threads.
uint64_t connection_read_timeout();
void set_connection_read_timeout(uint64_t seconds);

}  // namespace tarvo
