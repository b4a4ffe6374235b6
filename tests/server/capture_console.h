// A console for tests that keeps everything written to it in a string instead of printing it.
// It is the active console from construction to destruction. One test thread only.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>

#include "support/console.h"

namespace tarvo::testing {

class capture_console : public console {
 public:
  capture_console() { set_active_console(this); }
  ~capture_console() override { set_active_console(nullptr); }

  void output(int /*kind*/, const char* format, va_list args) override {
    va_list copy;
    va_copy(copy, args);
    int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (n <= 0) return;
    std::string piece(static_cast<size_t>(n) + 1, '\0');
    std::vsnprintf(piece.data(), piece.size(), format, args);
    piece.resize(static_cast<size_t>(n));
    text += piece;
  }

  // Returns what was written so far and starts afresh.
  std::string take() {
    std::string t;
    t.swap(text);
    return t;
  }

  std::string text;
};

}  // namespace tarvo::testing
