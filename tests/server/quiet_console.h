// A console that drops every message, for fuzz targets whose inputs make the server report
// an error at nearly every turn. silence_console() makes it the active console once, for the
// rest of the process; call it from the fuzz target's entry.
#pragma once

#include <cstdarg>

#include "support/console.h"

namespace tarvo::testing {

class quiet_console : public console {
 public:
  void output(int, const char*, va_list) override {}
};

inline void silence_console() {
  // Never destroyed: messages may still come while the process ends.
  static quiet_console* const quiet = [] {
    auto* c = new quiet_console;
    set_active_console(c);
    return c;
  }();
  (void)quiet;
}

}  // namespace tarvo::testing
