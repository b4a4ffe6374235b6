// The console objlens installs while it runs: every console message, ordinary or fatal, and
// every message of the client library is shown as the message page of the answer and the
// program ends with exit code 0. Any thread
// may write through it; the cgi_reply orders the writers.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "support/console.h"
#include "tools/objlens/cgi_reply.h"

namespace tarvo::objlens {

// Longest console message shown; longer ones are cut.
inline constexpr std::size_t console_message_limit = 1024;

class browser_console : public console {
 public:
  // Installs itself as the active console. REQUIRES: reply outlives the console.
  explicit browser_console(cgi_reply& reply);
  ~browser_console() override;

  // Formats the message and ends the program with it as the message page.
  void output(int kind, const char* format, va_list args) override;
  // There is no operator to ask.
  bool input(char* buffer, std::size_t size, std::int64_t timeout) override;
  void log(const char* format, va_list args) override;

 private:
  cgi_reply& reply_;
  console* previous_;
};

}  // namespace tarvo::objlens
