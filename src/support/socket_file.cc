// socket_file: the file operations mapped onto a connected socket. No state of its own
// beyond the shared socket, the peer's name and the bytes given back by unread.
#include "support/socket_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "support/console.h"

namespace tarvo {

socket_file::socket_file(std::shared_ptr<socket_t> socket) : socket_(std::move(socket)) {
  if (socket_) name_ = socket_->get_peer_name();
}

char* socket_file::get_error_text(int code, char* buffer, size_t buffer_size) const {
  if (buffer_size == 0) return buffer;
  if (code == ETIMEDOUT && read_stall_limit_ != socket_t::wait_forever) {
    std::snprintf(buffer, buffer_size, "nothing received for %lld seconds",
                  static_cast<long long>(read_stall_limit_));
    return buffer;
  }
  socket_->get_error_text(buffer, buffer_size);
  return buffer;
}

int socket_file::read(void* buffer, size_t size) {
  if (!pushed_back_.empty()) {
    const size_t n = std::min(size, pushed_back_.size());
    std::memcpy(buffer, pushed_back_.data(), n);
    pushed_back_.erase(0, n);
    buffer = static_cast<char*>(buffer) + n;
    size -= n;
    if (size == 0) return ok;
  }
  if (read_stall_limit_ != socket_t::wait_forever) {
    // Piece by piece, each piece within the limit: a slow peer goes on, a silent one ends.
    char* p = static_cast<char*>(buffer);
    while (size != 0) {
      const ptrdiff_t n = socket_->read(p, 1, size, read_stall_limit_);
      if (n < 0) break;
      if (n == 0) return ETIMEDOUT;
      p += n;
      size -= size_t(n);
    }
    if (size == 0) return ok;
  } else if (socket_->read(buffer, size)) {
    return ok;
  }
  // Only an orderly close by the peer is the end of the stream; a reset or a broken channel
  // is an error of its own, so that a reader can tell a damaged transfer from a short one.
  const int code = socket_->get_error_code();
  // (The same-host channel reports its peer's close as connection_broken.)
  if (code == socket_t::broken_pipe || code == socket_t::connection_broken) return end_of_file;
  return code > 0 ? code : int(not_opened);
}

bool socket_file::unread(const void* bytes, size_t size) {
  if (pushed_back_.size() + size > max_pushback) return false;
  pushed_back_.insert(0, static_cast<const char*>(bytes), size);
  return true;
}

int socket_file::write(const void* buffer, size_t size) {
  return socket_->write(buffer, size) ? int(ok) : int(not_opened);
}

int socket_file::close() { return socket_->close() ? int(ok) : int(not_opened); }

int socket_file::remove() { return close(); }

std::unique_ptr<file> socket_file::clone() const { return std::make_unique<socket_file>(socket_); }

void socket_file::dump() { console_output("socket_file::dump() has nothing to say.\n"); }

}  // namespace tarvo
