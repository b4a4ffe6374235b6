// bakpipe: the two transfers in 1 MiB chunks. A backup is checked against its end record as
// it streams by; a restore half-closes the connection and waits for the server to close it:
// an orderly close means the restore succeeded, a reset that it was refused or failed.
#include "tools/bakpipe/bakpipe.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "support/backup_end_record.h"
#include "support/os_file.h"
#include "support/socket.h"
#include "support/tcp_socket.h"
#include "support/version.h"

namespace tarvo {

namespace {

constexpr size_t buffer_size = 0x100000;

const char usage_text[] =
    "Usage: %s --backup/--restore port [file]\n\n"
    " this utility backs up or restores a TARVO database over a network.  It's\n"
    " useful if you've got barely enough space on your database server for the\n"
    " TARVO database (and not enough for the backup file!), or if you're using\n"
    " gigabit ethernet or fiber connections to make database backups & restores\n"
    " faster.\n\n"
    " --backup\n"
    "   tells bakpipe to create a TARVO backup, receiving data from the TARVO\n"
    "   database server's bakpipe port and streaming it into the specified file.\n\n"
    " --restore\n"
    "   tells bakpipe to restore a TARVO database using the specified backup\n"
    "   file, by streaming the backup file to the TARVO database server's bakpipe\n"
    "   port.\n"
    " port\n"
    "   specifies the TARVO database server's bakpipe port.  This port is set\n"
    "   using the \"server.bakpipe_port\" option in the database's .srv file.\n"
    " file\n"
    "   specifies the name of a local file.  If `bakpipe --backup ...` is used,\n"
    "   a TARVO database backup will be streamed into this file.\n"
    "   If `bakpipe --restore ...` is used, this file will contain the backup\n"
    "   used to restore a TARVO database.\n\n"
    "   If not specified, backups stream to stdout and restores use stdin.\n"
    "   You can then use pipes to compress the backup on-the-fly.  Examples:\n"
    "   . bakpipe --backup dbhost:6000 | gzip > some_backup_file_bak.gz\n"
    "   . zcat some_backup_file_bak.gz | bakpipe --restore dbhost:6000\n\n";

// Follows a backup stream as it arrives: the digest of every byte but the last
// backup_end_record_size, which are kept aside as the candidate end record.
class stream_check {
 public:
  void add(const uint8_t* data, size_t n) {
    length_ += n;
    if (n >= backup_end_record_size) {
      digest_.update(tail_.data(), tail_.size());
      digest_.update(data, n - backup_end_record_size);
      tail_.assign(data + n - backup_end_record_size, data + n);
      return;
    }
    tail_.insert(tail_.end(), data, data + n);
    if (tail_.size() > backup_end_record_size) {
      const size_t excess = tail_.size() - backup_end_record_size;
      digest_.update(tail_.data(), excess);
      tail_.erase(tail_.begin(), tail_.begin() + ptrdiff_t(excess));
    }
  }
  bool complete() const {
    backup_end_record record;
    if (tail_.size() != backup_end_record_size || !record.unpack(tail_.data()) ||
        record.stream_length != length_ - backup_end_record_size) {
      return false;
    }
    uint8_t digest[sha256_size];
    digest_.digest(digest);
    return std::memcmp(digest, record.digest, sha256_size) == 0;
  }

 private:
  sha256 digest_;
  std::vector<uint8_t> tail_;
  uint64_t length_ = 0;
};

int backup(socket_t& s, const char* address, const char* name, FILE* out, FILE* err) {
  std::unique_ptr<os_file> f;
  if (name != nullptr) {
    f = std::make_unique<os_file>(name);
    if (f->open(file::fa_write, file::fo_truncate | file::fo_create | file::fo_largefile) != file::ok) {
      std::fprintf(err, "Could not create file \"%s\"\n\n", name);
      return bakpipe_create_failed;
    }
  }
  auto incomplete = [&] {
    if (f) (void)f->remove();
    std::fprintf(err, "Backup stream from \"%s\" is incomplete.\n\n", address);
    return bakpipe_incomplete;
  };
  const char op = 'b';
  if (!s.write(&op, 1)) return incomplete();
  std::vector<uint8_t> buffer(buffer_size);
  stream_check check;
  for (;;) {
    const ptrdiff_t n = s.read(buffer.data(), 1, buffer.size(), socket_t::wait_forever);
    if (n <= 0) {
      // An orderly end of stream; anything else (a reset) means the server gave up.
      if (s.get_error_code() != socket_t::broken_pipe) return incomplete();
      break;
    }
    check.add(buffer.data(), size_t(n));
    if (f) {
      if (f->write(buffer.data(), size_t(n)) != file::ok) {
        (void)f->remove();
        std::fprintf(err, "Error while writing file \"%s\"; disk full?\n\n", name);
        return bakpipe_write_failed;
      }
    } else if (std::fwrite(buffer.data(), 1, size_t(n), out) != size_t(n)) {
      std::fprintf(err, "Error while writing backup to stdout.\n\n");
      return bakpipe_write_failed;
    }
  }
  if (!check.complete()) return incomplete();
  if (f) {
    if (f->flush() != file::ok || f->close() != file::ok) {
      (void)f->remove();
      std::fprintf(err, "Error while writing file \"%s\"; disk full?\n\n", name);
      return bakpipe_write_failed;
    }
  } else if (std::fflush(out) != 0) {
    std::fprintf(err, "Error while writing backup to stdout.\n\n");
    return bakpipe_write_failed;
  }
  return bakpipe_ok;
}

// After the whole stream was sent: the server closes the connection when the restore and
// the open that follows it succeeded, and resets it when it refused or failed.
int await_restore(socket_t& s, FILE* err) {
  if (!shutdown_sending(s)) {
    std::fprintf(err, "Restore failed; storage not closed?\n\n");
    return bakpipe_send_failed;
  }
  char byte;
  for (;;) {
    const ptrdiff_t n = s.read(&byte, 1, 1, socket_t::wait_forever);
    if (n > 0) continue;  // the server sends nothing; ignore stray bytes
    if (s.get_error_code() == socket_t::broken_pipe) return bakpipe_ok;
    std::fprintf(err, "Restore failed; storage not closed?\n\n");
    return bakpipe_send_failed;
  }
}

// A send fails at once when the server refused the restore (its storage is open) and reset
// the connection, but only after the socket buffers filled when the stream is larger: a reset
// means the refusal (or a failed restore) wherever it shows.
int send_failed(socket_t& s, const char* address, uint64_t at, FILE* err) {
  const int code = s.get_error_code();
  if (at == 0 || code == ECONNRESET || code == EPIPE) {
    std::fprintf(err, "Restore failed; storage not closed?\n\n");
  } else {
    std::fprintf(err, "Error while writing to bakpipe server port \"%s\" at pos %" PRIu64 ".\n\n",
                 address, at);
  }
  return bakpipe_send_failed;
}

int restore_file(socket_t& s, const char* address, const char* name, FILE* err) {
  os_file f(name);
  if (f.open(file::fa_read, file::fo_largefile) != file::ok) {
    std::fprintf(err, "Could not open file \"%s\" for reading.\n\n", name);
    return bakpipe_open_failed;
  }
  const char op = 'r';
  if (!s.write(&op, 1)) {
    std::fprintf(err, "Restore failed; storage not closed?\n\n");
    return bakpipe_send_failed;
  }
  uint64_t size = 0;
  if (f.get_size(size) != file::ok) {
    std::fprintf(err, "Failed to read backup file's size.\n\n");
    return bakpipe_size_failed;
  }
  std::vector<uint8_t> buffer(buffer_size);
  for (uint64_t at = 0; at < size;) {
    const size_t n = size_t(std::min<uint64_t>(buffer.size(), size - at));
    if (f.read(buffer.data(), n) != file::ok) {
      std::fprintf(err, "Error while reading file \"%s\" at pos %" PRIu64 ".\n\n", name, at);
      return bakpipe_read_failed;
    }
    if (!s.write(buffer.data(), n)) return send_failed(s, address, at, err);
    at += n;
  }
  return await_restore(s, err);
}

int restore_stdin(socket_t& s, const char* address, FILE* in, FILE* err) {
  const char op = 'r';
  if (!s.write(&op, 1)) return send_failed(s, address, 0, err);
  std::vector<uint8_t> buffer(buffer_size);
  uint64_t sent = 0;
  for (;;) {
    const size_t n = std::fread(buffer.data(), 1, buffer.size(), in);
    if (n == 0) break;
    if (!s.write(buffer.data(), n)) return send_failed(s, address, sent, err);
    sent += n;
  }
  return await_restore(s, err);
}

}  // namespace

void print_bakpipe_usage(FILE* out, const char* program) { std::fprintf(out, usage_text, program); }

int run_bakpipe(int argc, const char* const* argv, FILE* in, FILE* out, FILE* err,
                const bakpipe_connect_policy& policy) {
  const char* program = argc > 0 ? argv[0] : "bakpipe";
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::fprintf(out, "bakpipe %s\n", version_string);
    return bakpipe_ok;
  }
  if (argc == 2) {
    // "--help", or any single argument: the usage text, without connecting.
    print_bakpipe_usage(out, program);
    return bakpipe_ok;
  }
  if (argc != 3 && argc != 4) {
    print_bakpipe_usage(err, program);
    return bakpipe_usage_error;
  }
  const char* address = argv[2];
  const char* name = argc == 4 ? argv[3] : nullptr;
  // The archiver listens on TCP only: a same-host channel is never tried.
  std::unique_ptr<socket_t> s =
      socket_t::connect(address, sck_global, policy.max_attempts, policy.delay_seconds);
  if (!s->is_ok()) {
    std::fprintf(err, "Could not connect to \"%s\".\n\n", address);
    return bakpipe_connect_failed;
  }
  int result;
  if (std::strcmp(argv[1], "--backup") == 0) {
    result = backup(*s, address, name, out, err);
  } else if (std::strcmp(argv[1], "--restore") == 0) {
    result = name != nullptr ? restore_file(*s, address, name, err) : restore_stdin(*s, address, in, err);
  } else {
    // The connection is dropped without an operation byte.
    print_bakpipe_usage(err, program);
    result = bakpipe_usage_error;
  }
  (void)s->close();
  return result;
}

}  // namespace tarvo
