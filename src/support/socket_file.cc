// socket_file: the file operations mapped onto a connected socket. No state of its own
// beyond the shared socket and the peer's name.
#include "support/socket_file.h"

#include "support/console.h"

namespace tarvo {

socket_file::socket_file(std::shared_ptr<socket_t> socket) : socket_(std::move(socket)) {
  if (socket_) name_ = socket_->get_peer_name();
}

char* socket_file::get_error_text(int, char* buffer, size_t buffer_size) const {
  if (buffer_size == 0) return buffer;
  socket_->get_error_text(buffer, buffer_size);
  return buffer;
}

int socket_file::read(void* buffer, size_t size) {
  if (socket_->read(buffer, size)) return ok;
  // Only an orderly close by the peer is the end of the stream; a reset or a broken channel
  // is an error of its own, so that a reader can tell a damaged transfer from a short one.
  const int code = socket_->get_error_code();
  if (code == socket_t::broken_pipe) return end_of_file;
  return code > 0 ? code : int(not_opened);
}

int socket_file::write(const void* buffer, size_t size) {
  return socket_->write(buffer, size) ? int(ok) : int(not_opened);
}

int socket_file::close() { return socket_->close() ? int(ok) : int(not_opened); }

int socket_file::remove() { return close(); }

std::unique_ptr<file> socket_file::clone() const { return std::make_unique<socket_file>(socket_); }

void socket_file::dump() { console_output("socket_file::dump() has nothing to say.\n"); }

}  // namespace tarvo
