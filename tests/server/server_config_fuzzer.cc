// Fuzz target: arbitrary bytes as a parameter line, a `set` instruction and a database
// configuration file. Nothing may crash, and a good line must store and print cleanly.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "server/database_config.h"
#include "server/server_parameters.h"
#include "quiet_console.h"

namespace {

class accepting_target : public tarvo::runtime_settings_target {
 public:
  bool apply(tarvo::runtime_setting, uint64_t value) override { return value % 2 == 0; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tarvo::testing::silence_console();
  std::string_view text(reinterpret_cast<const char*>(data), size);

  tarvo::server_parameters params;
  tarvo::parsed_parameter p = tarvo::parse_parameter(text);
  if (p.ok && p.descriptor != nullptr) tarvo::store_parameter(params, p);
  (void)tarvo::printable_line(text);
  accepting_target target;
  (void)tarvo::set_parameter_at_run_time(params, target, text);
  (void)tarvo::format_settings(params);

  tarvo::database_config config;
  int own_id = size > 0 ? data[0] % 4 : 0;
  tarvo::database_config_status status = tarvo::parse_database_config(text, own_id, config);
  (void)tarvo::database_config_message(status, "fuzz.cfg", own_id, config);
  if (status == tarvo::database_config_status::ok) {
    (void)config.tcp_gateway_address();
  }
  tarvo::set_connection_read_timeout(0);
  return 0;
}
