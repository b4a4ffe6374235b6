// Output that goes only to the wrapped console's log file.
#include "support/log_console.h"

namespace tarvo {

log_console::log_console(console* base) : console(default_tag{}), base_(base) {
  TARVO_ASSERT_TEXT(base_ != nullptr, "mBaseConsole != NULL");
}

void log_console::output(int /*kind*/, const char* format, va_list args) { base_->log(format, args); }

bool log_console::input(char*, size_t, int64_t) {
  TARVO_ASSERT_TEXT(false, "False");
  return false;
}

void log_console::log(const char* format, va_list args) { base_->log(format, args); }

}  // namespace tarvo
