// Console messages as objlens message pages (see browser_console.h).
#include "tools/objlens/browser_console.h"

#include <cstdio>
#include <string>

#include "tarvo/error.h"

namespace tarvo::objlens {

browser_console::browser_console(cgi_reply& reply)
    : reply_(reply), previous_(get_active_console()) {
  set_active_console(this);
  // The client library's own messages take the same way.
  set_message_sink([this](const std::string& text) { reply_.fail(text + "\n"); });
}

browser_console::~browser_console() {
  set_message_sink(nullptr);
  set_active_console(previous_);
}

void browser_console::output(int /*kind*/, const char* format, va_list args) {
  char text[console_message_limit];
  int n = std::vsnprintf(text, sizeof text, format, args);
  if (n < 0) text[0] = '\0';
  reply_.fail(text);
}

bool browser_console::input(char* buffer, std::size_t size, std::int64_t /*timeout*/) {
  if (buffer != nullptr && size != 0) buffer[0] = '\0';
  return false;
}

void browser_console::log(const char* /*format*/, va_list /*args*/) {}

}  // namespace tarvo::objlens
