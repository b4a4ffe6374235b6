// The one console capture of the tests: keeps everything written to the console in memory
// instead of printing it, and is the active console from construction to destruction.
// Safe from any thread (sessions and managers write while the test reads).
#pragma once

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "support/console.h"

namespace tarvo::testutil {

class console_capture : public console {
 public:
  console_capture() { set_active_console(this); }
  ~console_capture() override { set_active_console(nullptr); }

  void output(int /*kind*/, const char* format, va_list args) override {
    va_list copy;
    va_copy(copy, args);
    const int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (n <= 0) return;
    std::string piece(static_cast<size_t>(n) + 1, '\0');
    std::vsnprintf(piece.data(), piece.size(), format, args);
    piece.resize(static_cast<size_t>(n));
    std::lock_guard<std::mutex> g(m_);
    text_ += piece;
  }

  std::string text() {
    std::lock_guard<std::mutex> g(m_);
    return text_;
  }
  bool contains(const std::string& piece) { return text().find(piece) != std::string::npos; }
  // Waits up to `seconds` for `piece` to appear.
  bool wait_for(const std::string& piece, int seconds = 10) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
      if (contains(piece)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return contains(piece);
  }
  // How often `piece` occurs.
  size_t count(const std::string& piece) {
    const std::string t = text();
    size_t n = 0;
    for (size_t at = t.find(piece); at != std::string::npos; at = t.find(piece, at + 1)) n++;
    return n;
  }
  void clear() {
    std::lock_guard<std::mutex> g(m_);
    text_.clear();
  }
  // What was written so far; starts afresh.
  std::string take() {
    std::lock_guard<std::mutex> g(m_);
    std::string t;
    t.swap(text_);
    return t;
  }

 private:
  std::mutex m_;
  std::string text_;
};

}  // namespace tarvo::testutil
