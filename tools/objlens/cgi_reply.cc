// The single answer of one objlens run (see cgi_reply.h).
#include "tools/objlens/cgi_reply.h"

#include <cstdlib>

#include "tools/objlens/object_page.h"

namespace tarvo::objlens {

void cgi_reply::message(std::string_view text) {
  std::lock_guard<std::mutex> guard(mtx_);
  if (has_message_) return;
  has_message_ = true;
  message_ = text;
}

void cgi_reply::finish(const std::string& page) {
  std::lock_guard<std::mutex> guard(mtx_);
  if (finished_) return;
  finished_ = true;
  write(has_message_ ? message_page(message_) : page);
}

void cgi_reply::finish_empty() {
  std::lock_guard<std::mutex> guard(mtx_);
  finished_ = true;
}

void cgi_reply::fail(std::string_view text) {
  {
    std::lock_guard<std::mutex> guard(mtx_);
    if (!finished_) {
      finished_ = true;
      write(message_page(text));
    }
  }
  // Other threads (a connection's receiver) may still run: end without running destructors.
  std::_Exit(0);
}

bool cgi_reply::has_message() const {
  std::lock_guard<std::mutex> guard(mtx_);
  return has_message_;
}

bool cgi_reply::finished() const {
  std::lock_guard<std::mutex> guard(mtx_);
  return finished_;
}

void cgi_reply::write(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), out_);
  std::fflush(out_);
}

}  // namespace tarvo::objlens
