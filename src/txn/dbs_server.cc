// dbs_server: the console output that managers send through their server.
#include "txn/dbs_server.h"

#include "support/console.h"

namespace tarvo {

void dbs_server::message(uint32_t trace_class, const char* format, ...) {
  va_list args;
  va_start(args, format);
  console_message_v(trace_class, format, args);
  va_end(args);
}

void dbs_server::output(const char* format, ...) {
  va_list args;
  va_start(args, format);
  get_active_console()->output(co_plain, format, args);
  va_end(args);
}

}  // namespace tarvo
