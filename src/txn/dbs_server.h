// dbs_server: the storage server as every session, link and console sees it, on top of what
// the managers already reach through transaction_host. It holds the five managers and
// is the only way they reach each other, the sessions and the other servers. The storage
// server implements it; every operation may be called from any thread unless its comment
// says otherwise.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "txn/transaction_host.h"

namespace tarvo {

class client_process;
class file;
struct dbs_request;

class dbs_server : public transaction_host {
 public:
  // Called on the backup thread when a backup ends, with its file and outcome; the file is
  // no longer used by the server then (the callback may free it).
  using backup_callback = void (*)(dbs_server* server, file* f, bool success);
  // Called by for_each_client for every session, under the server mutex.
  using client_fn = void (*)(client_process* client, void* arg);

  // Identifier of the newest session, 0 when there is none.
  virtual uint32_t get_last_client_id() = 0;
  // Cluster size handed to sessions created later.
  virtual void set_cluster_size(uint32_t bytes) = 0;
  // (get_number_of_servers comes from storage_host.)
  // This server's address as the database configuration file gives it.
  virtual const char* get_address() = 0;
  virtual void set_local_access_for_all(bool on) = 0;
  virtual void set_include_credentials_in_backup(bool on) = 0;
  virtual void remote_server_online(uint16_t sid) = 0;
  virtual client_process* create_client_agent() = 0;
  // Deletes a session that has already unlinked itself.
  virtual void remove_client(client_process* client) = 0;
  virtual void for_each_client(client_fn fn, void* arg) = 0;
  // (send_to_server comes from collector_host.)
  // Reads `length` bytes of a message body from server `sid`'s connection.
  [[nodiscard]] virtual bool read_from_server(uint16_t sid, void* buffer, size_t length) = 0;
  // Console listing of the named categories ("servers clients memory transaction classes
  // version" selects all).
  virtual void show(const char* categories) = 0;
  [[nodiscard]] virtual bool start_backup(file* f, uint64_t wait_seconds, uint64_t log_threshold,
                                          backup_callback done) = 0;
  virtual void stop_backup() = 0;
  // (backup_started comes from transaction_host.)
  virtual void compactify() = 0;
  // REQUIRES: the server is closed.
  [[nodiscard]] virtual bool restore(file* f, const char* database_config) = 0;
  // (flush_all_invalidations comes from transaction_host.)
  // A session that has invalidations or messages queued from now on: the next
  // flush_all_invalidations visits it. May be called under the object manager's mutex.
  virtual void note_queued(client_process* client) { (void)client; }
  // Every session except `sender` sends the message batch (a header and its body).
  virtual void broadcast_message(client_process* sender, const dbs_request& header,
                                 const void* body, size_t length) = 0;
  // Whether a login (header, text "user:password" or a plain name) may open a session.
  [[nodiscard]] virtual bool authorize(const dbs_request& login, const char* text,
                                       bool remote) = 0;
  [[nodiscard]] virtual bool open(const char* database_config) = 0;
  virtual void close() = 0;
  // (restore_credentials and backup_credentials come from transaction_host.)
  virtual void update_credentials() = 0;
  virtual void add_user(const char* login, const char* password, bool scrambled) = 0;
  [[nodiscard]] virtual bool del_user(const char* login) = 0;
  // (write_external_blob comes from transaction_host.)
  [[nodiscard]] virtual bool read_external_blob(uint32_t opid, void* buffer, size_t size) = 0;
  // (remove_external_blob comes from transaction_host.)
  virtual void notify_idle() = 0;

  // Console output on behalf of the managers: filtered by trace class, and unconditional.
  void message(uint32_t trace_class, const char* format, ...) __attribute__((format(printf, 3, 4)));
  void output(const char* format, ...) __attribute__((format(printf, 2, 3)));

  ~dbs_server() override = default;
};

}  // namespace tarvo
