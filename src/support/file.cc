// Result code texts shared by all file implementations. Thread-safe (strerror_r).
#include "support/file.h"

#include <string.h>
#include <unistd.h>

#include <cstdio>

namespace tarvo {

namespace {

void copy_text(const char* text, char* buffer, size_t buffer_size) {
  if (buffer_size == 0) return;
  snprintf(buffer, buffer_size, "%s", text);
}

// strerror_r comes in two flavours; both are handled so that either libc works.
[[maybe_unused]] const char* strerror_result(int rc, const char* buf) {
  return rc == 0 ? buf : nullptr;
}
[[maybe_unused]] const char* strerror_result(const char* text, const char*) { return text; }

}  // namespace

char* file_error_text(int code, char* buffer, size_t buffer_size) {
  switch (code) {
    case file::ok:
      copy_text("Ok", buffer, buffer_size);
      return buffer;
    case file::not_opened:
      copy_text("file not opened", buffer, buffer_size);
      return buffer;
    case file::end_of_file:
      copy_text("operation not completly finished", buffer, buffer_size);
      return buffer;
    default:
      break;
  }
  char sys[256];
  sys[0] = '\0';
  const char* text = code > 0 ? strerror_result(strerror_r(code, sys, sizeof sys), sys) : nullptr;
  // glibc answers "Unknown error N" for numbers it does not know: that is "no text".
  if (text == nullptr || *text == '\0' || strncmp(text, "Unknown error", 13) == 0) {
    char unknown[64];
    snprintf(unknown, sizeof unknown, "unknown error code %u", unsigned(code));
    copy_text(unknown, buffer, buffer_size);
  } else {
    copy_text(text, buffer, buffer_size);
  }
  return buffer;
}

std::string file::error_text(int code) const {
  char buf[512];
  return get_error_text(code, buf, sizeof buf);
}

size_t system_page_size() {
  static const size_t page = [] {
    long p = sysconf(_SC_PAGESIZE);
    return p > 0 ? size_t(p) : size_t(4096);
  }();
  return page;
}

}  // namespace tarvo
