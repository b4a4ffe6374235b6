// storage_server: one storage's managers tied together and put on the network. It opens and
// closes the managers in a fixed order, listens on a TCP and a local gateway, runs the
// handshake of every connection and turns it into a client session or a link to another
// server, and offers the administrator's operations. Every operation may be called from any
// thread; open, close and restore are serialized by an administrative lock.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <condition_variable>
#include <list>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "server/authentication_manager.h"
#include "server/login_throttle.h"
#include "server/runtime_settings.h"
#include "support/socket.h"
#include "support/sync.h"
#include "txn/dbs_server.h"

namespace tarvo {

class class_manager;
class client_agent;
class memory_manager;
class object_access_manager;
class pool_manager;
class server_agent;
class server_transaction_manager;

class storage_server : public dbs_server, public runtime_settings_target {
 public:
  // Nothing is opened here. The managers must outlive the server; `auth` (may be null: every
  // login is accepted) is owned by the server from now on. `external_blob_directory` is a
  // prefix put in front of an external BLOB's file name as it stands (may be null or empty).
  storage_server(uint16_t id, object_access_manager* object_manager, pool_manager* pool,
                 class_manager* classes, memory_manager* memory,
                 server_transaction_manager* transactions, uint32_t cluster_size,
                 bool accept_remote_connections, authentication_manager* auth,
                 const char* external_blob_directory);
  // REQUIRES: closed (or never opened).
  ~storage_server() override;
  storage_server(const storage_server&) = delete;
  storage_server& operator=(const storage_server&) = delete;

  // --- storage_host ---
  uint16_t get_storage_id() override { return id_; }
  int get_number_of_servers() override;
  pool_manager* get_pool_manager() override { return pool_; }
  memory_manager* get_memory_manager() override { return memory_; }
  class_manager* get_class_manager() override { return classes_; }
  local_commit* get_local_commit() override;
  uint32_t get_min_client_number() override;
  void new_object(storage_client* client, uint32_t opid) override;
  void remove_external_blob(uint32_t opid) override;
  void run_with_commits_held(const std::function<void()>& work) override;
  bool has_replication_node() override;
  size_t get_object_node_count() override;

  // --- collector_host ---
  void gc_phase(int phase) override;
  void set_gc_active(bool on) override;
  void scan_object(uint32_t opid) override;
  void release_object(uint32_t opid) override;
  void send_to_server(uint16_t sid, const dbs_request& header, const void* body,
                      size_t body_length) override;
  bool is_server_online(uint16_t sid) override;
  void mark_reserved_opids() override;

  // --- dbs_server ---
  uint32_t get_last_client_id() override;
  void set_cluster_size(uint32_t bytes) override;
  const char* get_address() override;
  void set_local_access_for_all(bool on) override;
  void set_include_credentials_in_backup(bool on) override;
  void remote_server_online(uint16_t sid) override;
  client_process* create_client_agent() override;
  void remove_client(client_process* client) override;
  void for_each_client(client_fn fn, void* arg) override;
  [[nodiscard]] bool read_from_server(uint16_t sid, void* buffer, size_t length) override;
  // The link to server `sid`, made at open for every other server of the database.
  server_agent* create_server_agent(uint16_t sid);
  // Called by a link whose receiver ends: counts the peer offline.
  void remote_server_offline(server_agent* agent);
  void show(const char* categories) override;
  // Starts the backup thread when the server is opened and no backup runs; false (and
  // nothing happens) otherwise. `f` is not opened yet and must stay until `done` is called.
  [[nodiscard]] bool start_backup(file* f, uint64_t wait_seconds, uint64_t log_threshold,
                                  backup_callback done) override;
  void stop_backup() override;
  bool backup_started() override;
  void compactify() override;
  // Restores a backup file (or, for a name ending in ".inc", its chain of parts, opening the
  // storage after each) and opens the storage with `database_config` when it is given.
  // False, with a message, when the server is opened or the restore failed.
  [[nodiscard]] bool restore(file* f, const char* database_config) override;
  // The archiver's restore: refused (`was_opened` set) unless the server is closed, with the
  // test and the restore under one administrative lock.
  [[nodiscard]] bool restore_if_closed(file* f, const char* database_config, bool& was_opened);
  void flush_all_invalidations() override;
  void note_queued(client_process* client) override;
  void broadcast_message(client_process* sender, const dbs_request& header, const void* body,
                         size_t length) override;
  [[nodiscard]] bool authorize(const dbs_request& login, const char* text, bool remote) override;
  // Reads the database configuration file, connects to the servers with lower identifiers,
  // opens and starts the managers and the gateways. False, with a message, when the storage
  // could not be opened; the server is then closed again.
  [[nodiscard]] bool open(const char* database_config) override;
  // Stops the gateways, waits for pending handshakes and for every session to end,
  // disconnects the other servers and closes the managers. Does nothing when not opened.
  void close() override;
  [[nodiscard]] bool restore_credentials(file* backup) override;
  [[nodiscard]] bool backup_credentials(file* backup) override;
  void update_credentials() override;
  void add_user(const char* login, const char* password, bool scrambled) override;
  [[nodiscard]] bool del_user(const char* login) override;
  [[nodiscard]] bool write_external_blob(uint32_t opid, const void* data, size_t size) override;
  [[nodiscard]] bool read_external_blob(uint32_t opid, void* buffer, size_t size) override;
  void notify_idle() override {}
  object_access_manager* get_object_manager() override { return object_manager_; }
  server_transaction_manager* get_transaction_manager() override { return transactions_; }

  // --- runtime_settings_target: `set` values go to the managers' setters ---
  bool apply(runtime_setting setting, uint64_t value) override;

  // Connection attempts per lower server at open (one second apart); 100 unless changed.
  void set_connect_attempts(int attempts) { connect_attempts_ = attempts; }

  // How a login text fares: refused, admitted without a password check (no password file,
  // or a same-host connection while local access is open to all), or admitted because its
  // password was checked. Only the last may manage users.
  enum class login_check { refused, admitted, password_checked };
  [[nodiscard]] login_check check_login(const char* text, bool remote);
  // A password file is configured.
  bool has_authentication() const;

  bool is_opened();
  uint32_t get_cluster_size();
  // Sessions now linked, and remote servers now online (for listings and tests).
  size_t get_number_of_clients();
  int get_number_of_online_servers();

 private:
  struct pending_connection {
    storage_server* server;
    std::unique_ptr<socket_t> socket;  // null once handed to a session or a link
    bool remote;                       // came through the TCP gateway
  };
  struct gateway_start {
    storage_server* server;
    socket_t* gateway;
  };

  static void backup_thread(void* arg);
  void run_backup();
  // One part of an incremental backup: `header` names the ".inc" file.
  bool run_incremental_backup(file* header, uint64_t wait_seconds, uint64_t log_threshold,
                              bool& call_back);
  bool restore_incremental(const std::string& header, const char* database_config);
  static void accept_thread(void* arg);
  static void handshake_thread(void* arg);
  void accept_loop(socket_t* gateway);
  void handshake(pending_connection* pending);
  // Under mutex_: unlinks and frees the record; signals close_event_ when it was the last
  // one of a closing server.
  void free_pending(pending_connection* pending);
  bool start_gateway(std::unique_ptr<socket_t>& slot, socket_t* gateway, const char* failure);
  void connect_lower_servers();
  // Under mutex_: waits on close_event_ while `busy` holds, writing `text` before each wait.
  template <typename Busy>
  void wait_while(Busy busy, const char* text);
  std::string external_blob_file_name(uint32_t opid) const;
  // Takes every session but `except` so that they stay while used outside mutex_;
  // unpin_clients gives them back.
  std::vector<client_agent*> pin_clients(const client_process* except);
  void unpin_clients(const std::vector<client_agent*>& pinned);
  // Whether one more connection may be taken (the connection bound). REQUIRES: mutex_.
  bool connection_allowed() const;
  // Tells a connection that was not taken so, if it can be told without waiting, and ends it.
  static void refuse_connection(socket_t& s);

  const uint16_t id_;
  bool opened_ = false;  // guarded by mutex_
  // Written under mutex_; read without it by the backup, which holds the log mutex then
  // (and `show` takes the log mutex under mutex_).
  std::atomic<bool> backup_started_{false};
  object_access_manager* const object_manager_;
  pool_manager* const pool_;
  class_manager* const classes_;
  memory_manager* const memory_;
  server_transaction_manager* const transactions_;
  local_commit* const local_commit_;
  const uint8_t refusal_reason_ = 0;

  // Serializes open, close and restore, which the dialog and the archiver port may call.
  // Taken before mutex_.
  mutex admin_mutex_;
  mutex mutex_;
  guarded_event close_event_{mutex_};
  // The running backup's request; guarded by mutex_.
  file* backup_file_ = nullptr;
  uint64_t backup_wait_seconds_ = 0;
  uint64_t backup_log_threshold_ = 0;
  backup_callback backup_done_ = nullptr;
  // Set while an incremental restore runs: client logins are refused until its last part is
  // open.
  std::atomic<bool> logins_refused_{false};
  std::list<client_agent*> clients_;                      // newest last; guarded by mutex_
  std::vector<server_agent*> agents_;                     // by storage identifier
  int n_servers_ = 0;
  std::unique_ptr<socket_t> local_gateway_, tcp_gateway_;  // guarded by mutex_
  int n_online_remote_servers_ = 0;                        // guarded by mutex_
  int n_gateways_ = 0;                                     // guarded by mutex_
  uint32_t cluster_size_;                                  // guarded by mutex_
  uint32_t client_counter_ = 0;                            // guarded by mutex_
  const bool accept_remote_connections_;
  std::string address_;
  std::vector<std::optional<std::string>> peer_addresses_;  // by storage identifier
  int connect_attempts_ = 100;
  std::unique_ptr<authentication_manager> auth_;  // set at construction, never replaced
  login_throttle throttle_;
  bool local_access_for_all_ = false;
  bool include_credentials_in_backup_ = false;
  const std::string external_blob_directory_;
  std::list<pending_connection*> pending_;  // guarded by mutex_
  guarded_event unpin_event_{mutex_};
  int n_unpin_waiters_ = 0;  // guarded by mutex_
  // Sessions with something queued, for the flush after each commit. A leaf lock (taken under
  // the object manager's mutex, never before another lock).
  std::mutex queued_mutex_;
  std::condition_variable queued_released_;
  std::vector<client_agent*> queued_;  // guarded by queued_mutex_
};

}  // namespace tarvo
