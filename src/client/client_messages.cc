// The message sink of the client library (see client_messages.h and tarvo/error.h).
#include "client/client_messages.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "tarvo/error.h"

namespace tarvo {

namespace {

// Built on first use, so a message reported during static initialisation still finds a constructed
// mutex.
std::mutex& sink_mutex() {
  static std::mutex m;
  return m;
}

message_sink& current_sink() {
  static message_sink sink;
  return sink;
}

std::string format_v(const char* format, va_list args) {
  char buf[1024];
  va_list copy;
  // The first vsnprintf uses up the list it is given, so it gets the copy and args stays fresh for
  // the second pass.
  va_copy(copy, args);
  int n = std::vsnprintf(buf, sizeof buf, format, copy);
  va_end(copy);
  std::string text;
  if (n < 0) return text;
  // n leaves out the terminating null: 1023 characters still fit buf, 1024 take the branch below.
  if (std::size_t(n) < sizeof buf) {
    text.assign(buf, std::size_t(n));
  } else {
    text.resize(std::size_t(n) + 1);
    std::vsnprintf(text.data(), text.size(), format, args);
    text.resize(std::size_t(n));
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

thread_local std::string last_message;

void deliver(const std::string& text) {
  last_message = text;
  // Held until the sink returns, so messages come out one at a time; a sink must not call
  // client_report or set_message_sink, which take this same mutex.
  std::lock_guard<std::mutex> guard(sink_mutex());
  // A copy: a sink may end the program, which destroys the installed one.
  message_sink sink = current_sink();
  if (sink) {
    sink(text);
  } else {
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
  }
}

}  // namespace

std::string last_client_message() { return last_message; }
void clear_last_client_message() { last_message.clear(); }

// Waits for a delivery in progress; an empty sink brings back output to stderr.
void set_message_sink(message_sink sink) {
  std::lock_guard<std::mutex> guard(sink_mutex());
  current_sink() = std::move(sink);
}

void client_report(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = format_v(format, args);
  va_end(args);
  deliver(text);
}

// Leaves last_message untouched, unlike client_report.
std::string client_format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = format_v(format, args);
  va_end(args);
  return text;
}

}  // namespace tarvo
