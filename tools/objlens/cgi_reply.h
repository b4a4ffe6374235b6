// The one answer objlens writes: the page is built in memory and written once at the end, and
// a message page may replace it whole until then (never a second header inside a page).
// Any thread may call it; one mutex orders the calls.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

namespace tarvo::objlens {

class cgi_reply {
 public:
  explicit cgi_reply(std::FILE* out) : out_(out) {}
  cgi_reply(const cgi_reply&) = delete;
  cgi_reply& operator=(const cgi_reply&) = delete;

  // Remembers a message page as the answer; the first message is kept.
  void message(std::string_view text);
  // Writes the remembered message page if there is one, else `page` (a whole answer). Only
  // the first call writes; the ones after it do nothing.
  void finish(const std::string& page);
  // Writes nothing; later calls write nothing either (no query string: no answer).
  void finish_empty();
  // Writes the message page (unless the answer was already written) and ends the process
  // with exit code 0 at once: for errors after which nothing can go on.
  [[noreturn]] void fail(std::string_view text);

  bool has_message() const;
  bool finished() const;

 private:
  void write(const std::string& text);  // REQUIRES: mtx_ held

  std::FILE* const out_;
  mutable std::mutex mtx_;
  bool has_message_ = false;  // guarded by mtx_
  std::string message_;       // guarded by mtx_
  bool finished_ = false;     // guarded by mtx_
};

}  // namespace tarvo::objlens
