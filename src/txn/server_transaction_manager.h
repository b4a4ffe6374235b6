// server_transaction_manager: makes a client's commit durable and atomic on one storage
// server (redo log, commit-time locks, checkpoints, recovery at open), and hosts the global
// transaction, backup and standby protocols. Implementations are safe to call from every
// session thread at once; open, start, stop and close are called by the storage server only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "protocol/transaction_body.h"

namespace tarvo {

class client_process;
class transaction_host;
class file;
class socket_t;
struct dbs_request;

class server_transaction_manager {
 public:
  // Bytes the manager needs free in front of a body handed to commit_transaction, so that it
  // can frame the body in place.
  [[nodiscard]] virtual size_t commit_headroom() const = 0;
  // Commits one transaction part. `buffer` holds commit_headroom() free bytes followed by
  // part.length bytes of request body (transaction_body.h), whose checksum the caller has
  // checked. The body is rewritten in place. `client` may be null (a commit of the server
  // itself: no locks are taken). Returns true when committed, false when refused or aborted
  // (then nothing changed).
  [[nodiscard]] virtual bool commit_transaction(const transaction_part& part, uint8_t* buffer,
                                                client_process* client) = 0;
  // A 16-byte global transaction message from server `sid`.
  virtual void handle_tm_message(uint16_t sid, const dbs_request& message) = 0;
  virtual uint32_t new_global_tid() = 0;
  // Prints the log's figures on the console.
  virtual void dump(const char* what) = 0;

  virtual void set_max_log_size(uint64_t bytes) = 0;
  virtual void set_max_log_size_for_backup(uint64_t bytes) = 0;
  virtual void set_preallocated_log_size(uint64_t bytes) = 0;
  virtual void set_logging_enabled(bool on) = 0;
  virtual void set_wait_timeout(uint64_t seconds) = 0;
  virtual void set_retry_timeout(uint64_t seconds) = 0;
  // 0 stops the checkpoint thread; with no thread running, 0 checkpoints at once.
  virtual void set_checkpoint_period(uint64_t seconds) = 0;
  virtual void set_permanent_backup(bool on) = 0;
  virtual void set_dynamic_reclustering_limit(uint32_t bytes) = 0;

  // Online backup into `f`; generation is the incremental generation (in/out).
  [[nodiscard]] virtual bool backup(file* f, uint64_t wait_seconds, uint64_t log_threshold,
                                    uint64_t& generation) = 0;
  virtual void stop_backup() = 0;
  [[nodiscard]] virtual bool restore(file* f) = 0;

  // After every manager opened: starts the checkpoint thread when a period is set.
  virtual void start() = 0;
  // First step of closing: later commits are refused, the checkpoint thread ends.
  virtual void stop() = 0;
  // A connection began with cmd_standby_connect (`request`, whose log position asks for the
  // log from there on). Runs on the connection's handshake thread: feeds the standby the log
  // it lacks and keeps the connection as the standby's when the catch-up succeeds; otherwise
  // closes it. Refused unless this node names a replication node and, over TCP, the
  // connection comes from that node's host.
  virtual void standby_connected(std::unique_ptr<socket_t> connection,
                                 const dbs_request& request) = 0;

  // Opens the log and, after a crash, replays it. False (with a message) when the log cannot
  // be opened or read.
  [[nodiscard]] virtual bool open(transaction_host* server) = 0;
  // Checkpoints with the clean marker and closes the log.
  virtual void close() = 0;

  // Tells a manager that was never opened which server it belongs to, so that a restore can
  // reach the other managers (a storage whose first open failed is restored this way).
  virtual void set_server(transaction_host*) {}
  // Runs `work` while no commit is in flight and none can start (as a checkpoint waits),
  // then flushes the storage and checkpoints, so that the log never replays what was there
  // before. The default runs it with nothing held.
  virtual void run_with_commits_held(const std::function<void()>& work) { work(); }
  // Whether a standby is configured to take this storage's log.
  [[nodiscard]] virtual bool has_replication_node() const { return false; }

  virtual ~server_transaction_manager() = default;
};

}  // namespace tarvo
