// objlens requests: the two query string forms and the database name's configuration file.
// Pure functions: safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tarvo::objlens {

inline constexpr std::uint32_t root_opid = 0x10000;

inline constexpr const char* msg_invalid_parameters = "Invalid parameters are specified";
inline constexpr const char* msg_invalid_reference = "Invalid format of reference";

struct browser_request {
  std::string database;  // as given in the request
  // Storage number; may be out of any configuration's range (checked when shown).
  std::uint32_t sid = 0;
  std::uint32_t opid = 0;
};

struct parse_result {
  bool ok = false;
  browser_request request;
  const char* message = nullptr;  // when !ok
};

// "database=NAME&storage=N" (split at the first "&"; shows the root object of storage N) or
// "SID:OPID@NAME" (hexadecimal sid and opid). Numbers that do not fit their field are
// refused like malformed ones.
parse_result parse_query_string(std::string_view query);

// The configuration file of a database name: the name with ".cfg" appended unless it ends in
// ".cfg". Empty when the name may not be opened: it must stay in the working folder, so a
// "/" anywhere or a leading "." refuses it.
std::string configuration_file(std::string_view database);

}  // namespace tarvo::objlens
