// The configurator: start-up of tarvod up to the server assembly. Runs on the main thread
// only.
#include "server/confgrtr.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "server/database_config.h"
#include "support/console.h"

namespace tarvo {

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// "%d" with nothing else required after the digits; the identifier is a 16-bit storage
// number, so anything outside 0..65535 is refused rather than truncated.
bool read_storage_id(const char* text, int& id) {
  const char* p = text;
  while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\v' || *p == '\f' || *p == '\r') p++;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  if (*p < '0' || *p > '9') return false;
  long value = 0;
  for (; *p >= '0' && *p <= '9'; p++) {
    value = value * 10 + (*p - '0');
    if (value > 65535) return false;
  }
  if (negative && value != 0) return false;
  id = static_cast<int>(value);
  return true;
}

}  // namespace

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

command_line_status parse_command_line(int argc, const char* const* argv, command_line& out) {
  out = command_line{};
  int i = 1;
  // Options count only while at least one further argument follows them.
  while (argc - i > 1) {
    const char* arg = argv[i];
    if (std::strcmp(arg, "-b") == 0) {
      out.batch = true;
      i += 1;
    } else if (std::strcmp(arg, "-c") == 0) {
      out.general_parameter_file = argv[i + 1];
      i += 2;
    } else if (std::strcmp(arg, "-p") == 0) {
      out.passwd_file = argv[i + 1];
      i += 2;
    } else if (std::strcmp(arg, "-k") == 0) {
      out.cipher_key = argv[i + 1];
      out.cipher_key_argument = i + 1;
      i += 2;
    } else {
      break;
    }
  }
  const int positional = argc - i;
  if (positional < 1 || positional > 3) return command_line_status::usage;
  out.storage_name = argv[i];
  if (positional >= 2) {
    out.storage_id_text = argv[i + 1];
    if (!read_storage_id(argv[i + 1], out.storage_id)) return command_line_status::bad_storage_id;
  }
  if (positional == 3 && std::strcmp(argv[i + 2], "-") != 0) out.console_log_file = argv[i + 2];
  return command_line_status::ok;
}

const char* tarvod_usage() {
  return "TARVO storage server.\n"
         "Usage: tarvod [-b] [-c config-file] [-p passwd-file] [-k cipher-key] "
         "<storage name> [<storage-id> [<trace-file-name>]]\n";
}

bool is_multifile_name(std::string_view name) {
  if (name.size() < 5) return false;
  std::string_view tail = name.substr(name.size() - 4);
  const char* suffix = ".mfd";
  for (size_t i = 0; i < 4; i++) {
    if (lower(tail[i]) != suffix[i]) return false;
  }
  return true;
}

bool check_map_size(const server_parameters& params) {
  // One Kb of space map covers 256 Kb of data file; computed in 64 bits so that large maps
  // do not wrap.
  const uint64_t map_kb = params.memmgr_init_map_file_size;
  const uint64_t covered_kb = map_kb * 256;
  const uint64_t max_kb = params.memmgr_max_data_file_size;
  if (max_kb == 0 || max_kb >= covered_kb) return false;
  console_message(trace_class::error,
                  "Initial map size of %" PRIu64 " Kb allows an initial data file of %" PRIu64
                  " Kb, which exceeds the maximal limit of %" PRIu64 " Kb; using %" PRIu64
                  " Kb as the maximum instead.\n",
                  map_kb, covered_kb, max_kb, covered_kb);
  return true;
}

std::string& console_log_file_name() {
  static std::string name;
  return name;
}

confgrtr::confgrtr(server_parameters& params) : params_(params) {}

confgrtr::~confgrtr() = default;

void confgrtr::apply_command_line(const command_line& cl) {
  batch_ = cl.batch;
  storage_id_ = cl.storage_id;
  if (cl.passwd_file) params_.server_passwd_file = *cl.passwd_file;
  if (cl.cipher_key) params_.poolmgr_cipher_key = *cl.cipher_key;

  if (cl.console_log_file) {
    FILE* f = std::fopen(cl.console_log_file->c_str(), "w");
    if (f != nullptr) {
      console_log_file_name() = *cl.console_log_file;
      set_log_file(f, true);
    } else {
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
  params_.server_admin_telnet_port = std::string();
  params_.transmgr_replication_node = std::string();
}

int confgrtr::run(int argc, char** argv) {
  command_line cl;
  switch (parse_command_line(argc, argv, cl)) {
    case command_line_status::ok:
      break;
    case command_line_status::usage:
      console_error("%s", tarvod_usage());
    case command_line_status::bad_storage_id:
      console_error("Bad storage identifier: '%s'\n", cl.storage_id_text.c_str());
  }
  // The key now lives in the parameters; keep it out of the process list.
  if (cl.cipher_key_argument > 0) {
    char* key = argv[cl.cipher_key_argument];
    std::memset(key, 0, std::strlen(key));
  }
  apply_command_line(cl);
  read_configuration(cl.general_parameter_file);
  return assemble();
}

int confgrtr::read_configuration(const std::string& general_parameter_file) {
  read_parameter_file(params_, general_parameter_file);
  read_parameter_file(params_, names_.storage_parameters);
  check_map_size(params_);
  set_connection_read_timeout(params_.server_ping_interval);
  return 1;
}

int confgrtr::assemble() {
  const server_parameters& p = params_;
  const std::string& data = p.poolmgr_data_file_name.value_or(std::string());
  console_output("Storage %d, database configuration file '%s'\n", storage_id_,
                 names_.database_config.c_str());
  console_output("  data file            %s (%s)\n", data.c_str(),
                 is_multifile_name(data) ? "multi-segment file" : "plain file");
  console_output("  transaction log      %s\n",
                 p.transmgr_log_file_name.value_or(std::string()).c_str());
  console_output("  transaction history  %s\n",
                 p.transmgr_history_file_name.value_or(std::string()).c_str());
  console_output("  object index         %s (initial size %u Kb)\n",
                 p.memmgr_index_file_name.value_or(std::string()).c_str(),
                 p.memmgr_init_index_file_size);
  console_output("  space map            %s (initial size %u Kb)\n",
                 p.memmgr_map_file_name.value_or(std::string()).c_str(),
                 p.memmgr_init_map_file_size);
  console_output("  page pool            %u pages%s\n", p.poolmgr_page_pool_size,
                 p.poolmgr_cipher_key ? ", enciphered" : "");
  if (p.server_passwd_file) {
    console_output("  users                %s\n", p.server_passwd_file->c_str());
  }

  database_config config;
  database_config_status status = read_database_config(names_.database_config, storage_id_, config);
  if (status != database_config_status::ok) {
    console_output(
        "%s", database_config_message(status, names_.database_config, storage_id_, config).c_str());
  } else {
    console_output(
        "  servers              %d; this server at '%s'%s\n", config.n_servers,
        config.own_address.c_str(),
        config.local_gateway_uses_process_channel() ? " (in-process local channel)" : "");
  }
  console_output("The storage engine is not assembled in this build: nothing was opened.\n");
  return 0;
}

}  // namespace tarvo
