// archiver_port: the accept loop and the two operations. A refused or failed operation
// closes its connection with a reset, so that the client can tell it from a complete one.
#include "server/archiver_port.h"

#include <openssl/crypto.h>
#include <strings.h>

#include <algorithm>

#include "server/session_limits.h"
#include "server/storage_server.h"
#include "support/console.h"
#include "support/sequential_file.h"
#include "support/socket_file.h"
#include "support/tcp_socket.h"

namespace tarvo {

namespace {

constexpr uint32_t port_error = trace_class::error | trace_class::time_stamp;
constexpr uint32_t port_notify = trace_class::notify | trace_class::time_stamp;
constexpr size_t loop_stack = 0x40000;

// The longest the port waits for a byte from its peer: a restore reads its stream while it
// holds the storage's administration lock, and the loop reads each operation byte itself.
int64_t read_stall_limit() { return std::max<int64_t>(1, send_timeout_ms() / 1000); }

// The connection as the backup and restore code sees it: a socket_file whose close leaves
// the socket alone, since the port decides between an orderly close and a reset.
class connection_file final : public sequential_file {
 public:
  explicit connection_file(std::unique_ptr<socket_t> s) : stream_(std::move(s)) {
    stream_.set_read_stall_limit(read_stall_limit());
  }

  socket_t& socket() { return stream_.socket(); }

  char* get_error_text(int code, char* buffer, size_t size) const override {
    return stream_.get_error_text(code, buffer, size);
  }
  int read(void* buffer, size_t size) override { return stream_.read(buffer, size); }
  int write(const void* buffer, size_t size) override { return stream_.write(buffer, size); }
  int remove() override { return ok; }
  const char* get_name() const override { return stream_.get_name(); }

 private:
  socket_file stream_;
};

void finish_connection(socket_t& s, bool success) {
  if (success) {
    (void)s.close();
  } else {
    (void)reset_connection(s);
  }
}

void backup_finished(dbs_server*, file* f, bool success) {
  console_message(port_notify, "bakpipe backup completed\n");
  auto* connection = static_cast<connection_file*>(f);
  finish_connection(connection->socket(), success);
  delete connection;
}

}  // namespace

archiver_port::archiver_port(storage_server& server, std::string database_config)
    : server_(server), database_config_(std::move(database_config)) {}

archiver_port::~archiver_port() { stop(); }

void archiver_port::start(const std::string& address) {
  if (running_) return;
  address_ = address;
  running_ = true;
  start_thread([this] { serve(); }, pri_lowest, loop_stack);
}

void archiver_port::stop() {
  if (!running_) return;
  {
    scoped_lock guard(mutex_);
    if (listener_ != nullptr) listener_->cancel_accept();
  }
  ended_.wait();
  running_ = false;
}

void archiver_port::serve() {
  std::string bind_address = address_;
  const size_t colon = address_.find(':');
  const std::string host = colon == std::string::npos ? std::string() : address_.substr(0, colon);
  if (colon != std::string::npos && host.empty()) {
    bind_address = "localhost" + address_.substr(colon);
  } else if (!host.empty() && strcasecmp(host.c_str(), "localhost") != 0 && host != "127.0.0.1") {
    console_message(trace_class::important | trace_class::time_stamp,
                    "Warning: bakpipe archiver port \"%s\" is reachable from other hosts; it "
                    "gives whole backups and restores to whoever connects\n",
                    address_.c_str());
  }
  std::unique_ptr<socket_t> listener = socket_t::create_global(bind_address);
  if (!listener->is_ok()) {
    console_message(port_error,
                    "Could not obtain bakpipe archiver port, \"%s\".\nNetworked backup/restore "
                    "features are not available;\nTARVO will continue starting up without "
                    "them.\n\n",
                    address_.c_str());
    OPENSSL_thread_stop();
    ended_.signal();
    return;
  }
  socket_t* raw = listener.get();
  {
    scoped_lock guard(mutex_);
    listener_ = std::move(listener);
  }
  console_message(port_notify, "bakpipe waiting on port %s for backup or restore requests.\n",
                  address_.c_str());
  for (;;) {
    std::unique_ptr<socket_t> connection = raw->accept();
    if (connection == nullptr) {
      if (raw->get_state() != socket_t::ss_open) break;  // shut down
      sleep_ms(100);
      continue;
    }
    serve_connection(std::move(connection));
  }
  {
    scoped_lock guard(mutex_);
    listener_.reset();
  }
  // Restores and backups digest their streams on this thread: libcrypto's per-thread state
  // is released before stop() may let the process end.
  OPENSSL_thread_stop();
  ended_.signal();
}

void archiver_port::serve_connection(std::unique_ptr<socket_t> s) {
  char op = 0;
  if (s->read(&op, 1, 1, read_stall_limit()) != 1) {
    console_message(port_error, "bakpipe connection: could not read operation.");
    (void)s->close();
    return;
  }
  switch (op) {
    case 'b': {
      console_message(port_notify, "bakpipe backup initiated\n");
      auto* f = new connection_file(std::move(s));
      if (!server_.start_backup(f, 0, 0, backup_finished)) {
        console_message(port_error, "bakpipe backup refused: %s\n",
                        server_.is_opened() ? "a backup is already running"
                                            : "the server is not opened");
        (void)reset_connection(f->socket());
        delete f;
      }
      return;
    }
    case 'r': {
      connection_file f(std::move(s));
      bool was_opened = false;
      // The closed test and the restore happen under one lock, against a dialog's open.
      if (server_.is_opened()) {
        was_opened = true;
      } else {
        console_message(port_notify, "bakpipe restore initiated\n");
      }
      bool ok = !was_opened && server_.restore_if_closed(&f, database_config_.c_str(), was_opened);
      if (was_opened) {
        console_message(port_error,
                        "bakpipe restore failed: Restore is possible only for closed server.\n");
      } else if (!ok) {
        console_message(port_error, "bakpipe restore failed\n");
      }
      finish_connection(f.socket(), ok);
      return;
    }
    default:
      console_message(port_error, "bakpipe connection: unrecognized operation %c received.\n", op);
      (void)s->close();
      return;
  }
}

}  // namespace tarvo
