// The file interface over a connected socket, so that a backup can be streamed to or from a
// network peer like a file: sequential transfers only. Thread rules are the socket's: one
// reader and one writer at once; clones share the socket.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "support/file.h"
#include "support/socket.h"

namespace tarvo {

class socket_file final : public file {
 public:
  // Takes the socket; clones share it, and it is released with the last of them.
  explicit socket_file(std::shared_ptr<socket_t> socket);
  explicit socket_file(std::unique_ptr<socket_t> socket)
      : socket_file(std::shared_ptr<socket_t>(std::move(socket))) {}
  ~socket_file() override = default;

  // The socket's error text, whatever `code` is, but for a stalled read (ETIMEDOUT).
  char* get_error_text(int code, char* buffer, size_t buffer_size) const override;
  // Reads exactly `size` bytes: 0; end_of_file when the peer closed the connection first;
  // ETIMEDOUT when a read stall limit is set and the peer sent nothing for that long; the
  // system's error number (or not_opened) on any other failure, such as a reset.
  int read(void* buffer, size_t size) override;
  // The longest a read waits for the next byte, in seconds (socket_t::wait_forever: no limit,
  // the default).
  void set_read_stall_limit(int64_t seconds) { read_stall_limit_ = seconds; }
  // Writes all bytes: 0, or -1 when the socket write fails.
  int write(const void* buffer, size_t size) override;
  // Closes the socket: 0, or -1 when that fails.
  int close() override;
  // Closes the socket.
  int remove() override;
  // The peer's address, taken when the file was made.
  const char* get_name() const override { return name_.c_str(); }
  // Nothing to do: 0.
  int flush() override { return ok; }
  int open(int, int) override { return ok; }
  // No positions, names or sizes on a stream: -1.
  int read(uint64_t, void*, size_t) override { return not_opened; }
  int write(uint64_t, const void*, size_t) override { return not_opened; }
  int set_position(uint64_t) override { return not_opened; }
  int get_position(uint64_t&) override { return not_opened; }
  int set_name(const char*) override { return not_opened; }
  int get_size(uint64_t&) override { return not_opened; }
  int set_size(uint64_t) override { return not_opened; }
  // Another socket_file on the same socket.
  std::unique_ptr<file> clone() const override;
  // Prints "socket_file::dump() has nothing to say.\n".
  void dump() override;

  socket_t& socket() const { return *socket_; }

  // Gives back up to max_pushback bytes that a reader took but does not own (a section
  // that turned out to be absent); the next reads return them first. False when more would
  // be held.
  static constexpr size_t max_pushback = 16;
  [[nodiscard]] bool unread(const void* bytes, size_t size);

 private:
  std::shared_ptr<socket_t> socket_;
  std::string name_;
  std::string pushed_back_;  // returned by the next reads, first byte first
  int64_t read_stall_limit_ = socket_t::wait_forever;
};

}  // namespace tarvo
