// log_transaction_manager: the redo-log implementation of server_transaction_manager.
// Locks: the commit mutex is always taken before the log mutex. A committer holds both only
// while it reserves log space (and perhaps checkpoints); the log write, the apply and the
// lock release run without them. Conflicting commits on one object are serialized by the
// object manager's exclusive access, so their log order equals their apply order.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "protocol/transaction_body.h"
#include "storage/local_commit.h"
#include "txn/extent_index.h"
#include "txn/global_transactions.h"
#include "txn/history_file.h"
#include "txn/server_transaction_manager.h"
#include "txn/standby_channel.h"
#include "txn/transaction_log_format.h"
#include "support/sync.h"

namespace tarvo {

class ctr_cipher_file;
class file;

class log_transaction_manager : public server_transaction_manager, public local_commit {
 public:
  struct parameters {
    bool logging_enabled = true;
    bool sync_log_writes = true;
    bool permanent_backup = false;
    uint64_t max_log_size = 8192ull * 1024;
    uint64_t max_log_size_for_backup = 1073741824ull * 1024;
    uint64_t preallocated_log_size = 0;
    uint64_t checkpoint_period = 0;
    uint64_t wait_timeout = 600;
    uint64_t retry_timeout = 5;
    uint32_t dynamic_reclustering_limit = 0;
    // The other node of a primary/standby pair ("host:port"); empty: no replication.
    std::string replication_node;
    // How long the primary waits for one status byte of its standby before dropping it.
    int64_t standby_timeout_ms = 10000;
  };

  // `log` and `history` live as long as the manager. Without a history (null) the manager
  // hands out no global transaction identifiers.
  log_transaction_manager(file* log, const parameters& params, file* history = nullptr);
  ~log_transaction_manager() override;

  [[nodiscard]] size_t commit_headroom() const override;
  [[nodiscard]] bool commit_transaction(const transaction_part& part, uint8_t* buffer,
                                        client_process* client) override;
  void run_with_commits_held(const std::function<void()>& work) override;
  [[nodiscard]] bool has_replication_node() const override { return replicating(); }
  void handle_tm_message(uint16_t sid, const dbs_request& message) override;
  uint32_t new_global_tid() override;
  void dump(const char* what) override;

  void set_max_log_size(uint64_t bytes) override;
  void set_max_log_size_for_backup(uint64_t bytes) override;
  void set_preallocated_log_size(uint64_t bytes) override;
  void set_logging_enabled(bool on) override;
  void set_wait_timeout(uint64_t seconds) override;
  void set_retry_timeout(uint64_t seconds) override;
  void set_checkpoint_period(uint64_t seconds) override;
  void set_permanent_backup(bool on) override;
  void set_dynamic_reclustering_limit(uint32_t bytes) override;

  [[nodiscard]] bool backup(file* f, uint64_t wait_seconds, uint64_t log_threshold,
                            uint64_t& generation) override;
  void stop_backup() override;
  [[nodiscard]] bool restore(file* f) override;
  void start() override;
  void stop() override;
  void standby_connected(std::unique_ptr<socket_t> connection, const dbs_request& request) override;
  [[nodiscard]] bool open(transaction_host* server) override;
  void close() override;
  void set_server(transaction_host* server) override {
    if (server_ == nullptr) server_ = server;
  }

  // The class dictionary's path: a one-storage commit of the server's own making.
  [[nodiscard]] bool commit_local_transaction(const uint8_t* body, size_t size,
                                              storage_client* client) override;

  // Figures for tests and the benchmark.
  uint32_t get_seqno();
  uint64_t get_allocated_log_size();
  uint32_t get_replayed_transactions() const { return n_replayed_; }
  bool standby_attached() { return standby_.connected(); }

 private:
  // One object record of a commit request, as found while walking the body.
  struct commit_record {
    uint32_t flags;
    uint32_t opid;
    uint16_t cpid;
    uint32_t size;
    size_t offset;  // of the 16-byte header within the body
    lock_mode previous_mode = lck_none;
    bool locked = false;  // a commit-time lock was taken
  };
  // An object the commit writes: its new place and its data within the body.
  struct written_object {
    uint32_t opid;
    uint16_t cpid;
    uint32_t size;
    uint64_t position;
    const uint8_t* data;
  };
  // What one commit has checked, taken and placed so far; abandon() gives it back.
  struct commit_work {
    commit_work(client_process* client, uint8_t* buffer, const transaction_part& part);
    client_process* const client;
    const char* const client_name;
    uint8_t* const record;  // the log record: its header, then the body
    uint8_t* const body;
    log_record_header header;
    std::vector<commit_record> records;  // in body order; locked ones are released on failure
    size_t log_part = 0;                 // length of the leading written records
    size_t n_written = 0;
    uint64_t cluster_size = 0;  // space taken at cluster_pos for the small objects
    uint64_t cluster_pos = 0;
    uint64_t cluster_used = 0;
    std::vector<written_object> written;                // hold exclusive access
    std::vector<std::pair<uint64_t, uint32_t>> taken;  // other space taken (position, size)
    bool log_it = false;
    uint64_t record_length = 0;
    bool abort_client = false;  // a failure that ends the client's session
    int storage_error = 0;      // a failure of the storage's disk (system error code)
  };

  // The steps of commit_transaction. Each returns false, with the reason reported and kept
  // in the work, when the commit cannot go on.
  // Walks and checks every record, taking the commit-time locks as it goes.
  bool check_records(commit_work& w, const transaction_body_parts& body);
  bool lock_for_commit(commit_work& w, commit_record& r);
  // Takes space and exclusive access for the written objects and turns their records into
  // log object headers.
  bool place_objects(commit_work& w);
  bool reserve_data_space(commit_work& w);
  // Reserves room in the log (checkpointing when it is full) and writes the record.
  bool write_log_record(commit_work& w);
  // The log space reservation; a refusal code (0: reserved, seqno and failures_seen set).
  int reserve_log_space(uint64_t record_length, uint32_t& seqno, uint64_t& failures_seen);
  // After a refused record was written: empties the log once every transaction in flight has
  // ended, so that no refused record is left for recovery to replay.
  void drop_refused_records();
  void apply_objects(commit_work& w);
  // The commit-time locks, then the unlocks and downgrades the client asked for.
  void release_commit_locks(commit_work& w);
  // Gives back what a failed commit took, and tells the client why when it must know.
  void abandon(commit_work& w);

  // Waits on a semaphore bound to the log mutex: the mutex is released while waiting.
  // REQUIRES: log_mutex_ held exactly once.
  void wait_bound(semaphore& s);
  // REQUIRES: log_mutex_ held, every record applied. Sets the log file to
  // preallocated_log_size_ bytes, writing zeros where it grows. A file result code.
  int set_log_space();
  // Pool, index and map reach the disk before a checkpoint may drop the log records.
  void flush_storage();
  // The checkpoint thread's loop, and one round of it run on the caller's thread.
  void checkpoint_thread();
  void checkpoint_round();
  // Replays `f` from its start. False when the open must fail.
  bool read_log(file& f);
  // Whether a record body is a sequence of object headers and data that covers it exactly.
  static bool well_formed_body(const uint8_t* body, uint32_t size);
  // Checks and applies one record body; false when it is malformed (replay stops there).
  bool replay_body(const uint8_t* body, uint32_t size);
  bool checkpoint_needed(uint64_t record_length) const;
  void end_transaction(uint64_t record_length);
  // Checks the participants' list that ends a global part (n servers, `size` bytes of body)
  // and registers its control block; the coordinator takes a new identifier into header.tid
  // and sends `client` the early reply. Null, with the reason reported, when it is refused.
  global_transactions::block* begin_global(int n_servers, log_record_header& header,
                                           const transaction_body_parts& body,
                                           client_process* client);
  // After the part's log write: votes and waits (participant) or collects the votes and
  // decides (coordinator). True when the transaction committed everywhere.
  bool resolve_global(global_transactions::block* b);
  // Recovery: whether the logged part `tid` of `coordinator`'s transaction committed, from
  // the own history or by asking the coordinator (as long as it takes).
  bool global_committed(uint32_t tid, uint16_t coordinator);
  // REQUIRES: log_mutex_ held; allocated == committed. Gives the log file its preallocated
  // space and writes a new header (clean marker when the storage is closing). An I/O failure
  // stops the server, unless `may_fail`: then it is reported and false returned.
  bool checkpoint(bool may_fail = false);
  // REQUIRES: commit and log mutexes held, no record in flight, storage flushed. Runs the
  // checkpoint unless replication forbids it: a node with a replication node configured
  // checkpoints only after its standby did (and without one not at all, so that a standby
  // can still catch up from its position), except to end a failed log (`may_fail`), which
  // drops the standby. True when it ran and succeeded.
  bool run_checkpoint(bool may_fail);
  // Whether a commit that finds the log full should wait for a checkpoint.
  bool checkpoint_may_run();

  // Replication (log_transaction_standby.cc).
  bool replicating() const { return !replication_node_.empty(); }
  enum class follow_result { primary, stay_closed };
  enum class session_end { broken, terminated, diverged, stopped };
  // REQUIRES: log_mutex_ held, the local log read up to log_end_position_. Follows the
  // replication node as its standby for as long as it serves; primary when this node is to
  // open as a primary, stay_closed when its open must fail.
  follow_result follow_primary();
  // One connection to the primary: the catch-up and the live records. `received` counts
  // the bytes that came.
  session_end follow_session(socket_t& s, uint64_t& received);
  // The opening node keeps its log (the standby's position lives in it): the header loses
  // its clean marker, and new records follow the last good one.
  void keep_log();
  // The primary's side of a connecting standby, up to its installation.
  void feed_standby(std::unique_ptr<socket_t> connection, const standby_connect_request& request);

  // Records why the storage refused the client's commit (a system error code).
  static void refuse_for_storage(client_process* client, int code);
  // At open: records go through the log record cipher when the storage enciphers its log.
  // False, with the reason reported, when its key cannot be had.
  bool install_log_cipher();

  // Backup (log_transaction_backup.cc). REQUIRES for both: log_mutex_ held exactly once.
  // Holds new log reservations and waits until every reserved record is written and ended:
  // the log file then ends at allocated_log_size_, on a record boundary. False when the
  // backup was stopped meanwhile (the hold is released then).
  bool quiesce_log();
  void release_reservations();
  // Ends the backup's part as an active transaction (backup_running_ cleared).
  void leave_backup();
  bool copy_log(file& from, file& to, uint64_t begin, uint64_t end);
  bool backup_stopped();

  // The log file as stored, and the file that records are read and written through: the
  // stored one, or the cipher wrapper around it.
  file* const stored_log_;
  file* log_;
  std::unique_ptr<ctr_cipher_file> log_cipher_;
  std::unique_ptr<history_file> history_;  // null without a history file
  global_transactions global_;
  // Messages between transaction managers are handled while this is set (from the start of
  // open, so that recovery can hear its coordinators, to close).
  std::atomic<bool> tm_opened_{false};
  transaction_host* server_ = nullptr;

  mutex log_mutex_;
  mutex commit_mutex_;
  semaphore checkpoint_may_proceed_;
  semaphore checkpoint_wakeup_;
  event checkpoint_thread_ended_{true};

  // Guarded by log_mutex_ unless atomic.
  std::atomic<uint64_t> checkpoint_period_;
  std::atomic<bool> checkpoint_thread_running_{false};
  std::atomic<bool> checkpoint_thread_waiting_{false};
  uint32_t n_active_transactions_ = 0;
  bool checkpoint_in_progress_ = false;
  // A log write failed: commits are refused until a checkpoint succeeds. The count of
  // failures tells a write that finished after one.
  bool log_failed_ = false;
  uint64_t log_failures_ = 0;
  int log_failure_code_ = 0;
  uint64_t allocated_log_size_ = 0;
  uint64_t committed_log_size_ = 0;
  std::atomic<uint64_t> preallocated_log_size_;  // bytes the log file keeps from checkpoint to checkpoint
  std::atomic<uint64_t> max_log_size_;
  std::atomic<uint64_t> max_log_size_for_backup_;
  std::atomic<uint64_t> wait_timeout_;
  std::atomic<uint64_t> retry_timeout_;
  const bool sync_log_writes_;
  uint32_t seqno_ = 0;
  bool opened_ = false;
  bool started_ = false;
  bool permanent_backup_;
  bool backup_running_ = false;
  uint64_t backup_threshold_ = ~uint64_t(0);
  // Signalled by the commit that brings the log to backup_threshold_, by stop_backup and by
  // stop; a backup waits on it for its start.
  semaphore backup_threshold_reached_;
  bool backup_waiting_for_start_ = false;
  // The backup's log copy waits here for the records in flight (end_transaction signals).
  semaphore copier_wakeup_;
  bool copier_waiting_ = false;
  // While set, a committer waits before reserving log space (quiesce_log).
  bool reservations_held_ = false;
  bool reservation_waiting_ = false;
  semaphore reservations_resumed_;
  std::time_t last_backup_time_ = 0;
  std::time_t last_checkpoint_time_ = 0;
  std::atomic<uint32_t> dynamic_reclustering_limit_;
  unsigned allocation_quantum_ = 32;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> logging_enabled_;
  bool recovery_needed_ = false;

  // Replication. The channel has its own mutex, taken after the log mutex.
  const std::string replication_node_;
  standby_channel standby_;
  // A connecting standby's catch-up waits here for records in flight (end_transaction
  // signals). Guarded by log_mutex_.
  semaphore feeder_wakeup_;
  bool feeder_waiting_ = false;
  bool feeding_ = false;  // a catch-up runs (one at a time)
  // The catch-up has sent every written record and holds new reservations until those in
  // flight have ended (with commits going on it would seldom find the log's end).
  bool feeder_holds_reservations_ = false;

  // Recovery state (the opening thread only).
  extent_index extents_;
  uint64_t log_end_position_ = 0;
  uint32_t n_replayed_ = 0;
  // Body CRC of the record that ends at log_end_position_, when one does.
  bool has_last_record_ = false;
  uint32_t last_record_crc_ = 0;
};

}  // namespace tarvo
