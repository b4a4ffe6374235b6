// The database configuration file: the number of servers of a database and the address of
// each, one "id:address" line per server, shared by all servers of the database. Reading is
// a pure function of the file's text; a database_config object is a plain value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo {

// The longest server address the file may hold.
inline constexpr size_t max_server_address_length = 254;
// Storage identifiers are 16-bit, so a database has at most this many servers.
inline constexpr int max_database_servers = 65536;

struct database_config {
  int n_servers = 0;
  // Indexed by storage identifier (size n_servers); nullopt for an identifier the file does
  // not list. The own entry is stored with its double quotes removed, the others as read.
  std::vector<std::optional<std::string>> addresses;
  // This server's address (double quotes removed).
  std::string own_address;

  // The address of the TCP gateway: the own address without a leading "!".
  std::string tcp_gateway_address() const;
  // The local gateway listens on the own address as written; a leading "!" selects the
  // in-process channel instead of the same-host channel.
  bool local_gateway_uses_process_channel() const;
};

enum class database_config_status {
  ok,
  cannot_open,           // the file cannot be opened
  bad_format,            // no server count on the first line (or more than 16-bit ids allow)
  too_few_entries,       // the own identifier is not below the server count
  no_own_entry,          // no line for the own identifier
  own_address_too_long,  // the own address exceeds max_server_address_length
};

// Parses the text of a configuration file for server `own_id`. Line 1 holds the count (read
// like "%d"); every further line that reads as "%d:%s" with an identifier from 0 to
// n_servers-1 is an entry (the address is one token without white space), other lines are
// ignored, and the first entry for an identifier wins. `out` is filled as far as it got.
[[nodiscard]] database_config_status parse_database_config(std::string_view text, int own_id,
                                                           database_config& out);

// Reads the file and parses it as above.
[[nodiscard]] database_config_status read_database_config(const std::string& file_name, int own_id,
                                                          database_config& out);

// The operator message for a failed read, e.g. "Bad format of configuration file 'db.cfg'\n";
// empty for ok.
std::string database_config_message(database_config_status status, const std::string& file_name,
                                    int own_id, const database_config& config);

}  // namespace tarvo
