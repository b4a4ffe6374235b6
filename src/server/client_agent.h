// client_agent: one client's session on the storage server. Its receiving thread reads the
// client's requests one by one, calls the managers and answers. Other threads reach it only
// through invalidate, flush_invalidations, send_message, send and abort: the queues of
// invalidations and forwarded messages are guarded by the invalidation mutex, and every
// socket write by the channel mutex (taken before the invalidation mutex, which is never
// held while writing). Other threads never wait for the client: they write only what it has
// room for at once and leave the rest queued for the session's own thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <unordered_map>
#include <vector>

#include "protocol/dbs_request.h"
#include "server/communication.h"
#include "support/sync.h"
#include "txn/client_process.h"

namespace tarvo {

class dbs_server;

class client_agent : public client_process, public communication {
 public:
  // Largest body or batch a client may announce; a larger one ends the session, because
  // the stream can no longer be followed.
  static constexpr size_t max_request_body = size_t(1) << 30;
  static constexpr uint32_t max_batch = uint32_t(1) << 20;
  // Opids a session may hold reserved (by cmd_bulk_alloc) and not yet placed: each one is an
  // index entry, so the index cannot be grown without end by reserving again and again.
  static constexpr uint64_t max_reserved_opids = uint64_t(1) << 20;
  // User messages kept for a client that does not read; beyond this the session ends.
  static constexpr size_t max_pending_messages = size_t(16) << 20;

  client_agent(dbs_server* server, uint32_t id, uint32_t cluster_size);
  ~client_agent() override;

  // --- client_process ---
  void invalidate(uint32_t opid) override;
  void flush_invalidations() override;
  void abort() override;
  const char* get_name() override { return get_channel_name(); }
  // Sends the queued invalidations first, then the message.
  void send(const dbs_request& header, const void* body, size_t body_length) override;

  // Forwards a user message batch (first header and its further headers, packed) received
  // by another session. It is written at once only when the channel is free and the client
  // has room for it; otherwise it is queued (shared, not copied) and the session's own thread
  // writes it. A client that lets more than max_pending_messages pile up is disconnected.
  void send_message(const std::shared_ptr<const std::vector<uint8_t>>& batch);

  // Whether invalidations or messages wait to be written (a hint for the server's flush).
  bool has_queued() const { return queued_.load(std::memory_order_acquire); }
  // Held by the server while it works with the session outside its list lock; the session
  // is deleted only once nobody holds it. Guarded by the server's mutex.
  int server_pins = 0;
  // In the server's list of sessions with something queued, and held by a flush that took
  // it from there. Guarded by the server's queued-list mutex.
  bool in_queued_list = false;
  int flush_pins = 0;
  bool leaving = false;  // being removed: never listed again

  // --- communication ---
  void run() override;
  // Releases what the client held in the managers and removes the session from the server,
  // which deletes it.
  void on_disconnected() override;
  void disconnect() override { abort(); }
  // Sends what other threads left queued because the client was not reading.
  void on_idle_second() override {
    if (has_queued()) flush_queued(true);
  }
  // Replies and queued messages wait at most this long for a client to make room.
  int64_t send_timeout() const override;

  uint32_t get_id() const { return client_number; }
  // Whether cmd_add_user and cmd_del_user are carried out (the login's password was
  // checked); set before the session starts.
  void allow_user_management(bool on) { user_management_allowed_ = on; }
  uint32_t get_cluster_size() const { return cluster_size_; }

 private:
  struct loaded_record {
    size_t offset;  // of the record header in reply_
    bool expand;    // the cluster step follows its references
  };

  // Writes the queued user messages and invalidations. Without `may_wait` nothing is
  // written while the channel is busy or the client has no room for all of it.
  void flush_queued(bool may_wait);
  // Reads `length` bytes of a request's tail into reply_ at `offset`, growing it as the
  // bytes arrive. False when the connection was lost, or when the memory for the body
  // cannot be had within the server's bound (the session is then ended).
  [[nodiscard]] bool read_tail(size_t offset, size_t length);
  // Grows reply_'s capacity to hold `size` bytes, counted against the server's body memory
  // bound. False (nothing changed) when the bound does not allow it.
  // `whole` is the size the buffer will reach at the end of the request.
  [[nodiscard]] bool reserve_reply(size_t size, size_t whole);
  // Gives back a large reply buffer after a request, so an idle session holds little.
  void trim_reply();
  // Whether an allocation of `size` more bytes stays within the session's bound of space
  // allocated and never stored; forgets allocations stored meanwhile.
  bool may_allocate(uint64_t size);
  // Frees what the session allocated and never stored (at its end).
  void free_unstored_objects();
  // Reads and decodes `count` further headers of a batch (into batch_).
  [[nodiscard]] bool read_batch(const dbs_request& first);
  void dispatch(dbs_request& h, bool& acknowledge);
  void load(const dbs_request& h);
  void load_chain(const dbs_request& h);
  // A set query (query_session.cc).
  void query(const dbs_request& h);
  // Appends the object's record to reply_ (with its data), or a record with cpid 0 when it
  // does not exist. Returns whether it exists.
  bool append_object(uint32_t opid, int load_flags);
  // Fills `size` bytes of object data at reply_[offset]. False, with a message, when it
  // cannot be read.
  bool read_object_data(uint32_t opid, uint16_t cpid, uint64_t pos, uint32_t size, size_t offset);
  void cluster_step(std::vector<loaded_record>& records);
  // The first `index`-th reference of the record at offset in reply_; false when it holds
  // fewer.
  bool record_reference(size_t offset, long index, uint16_t& sid, uint32_t& opid);
  void commit(const dbs_request& h);
  void alloc(const dbs_request& h);
  void bulk_alloc(const dbs_request& h);
  // Gives back an object this client allocated and never stored.
  void free_object(const dbs_request& h);
  void get_size();
  // cmd_lock; with `acknowledge` (cmd_lock_sync) the client is sent cmd_lock_ack first.
  void lock(const dbs_request& h, bool& acknowledge);
  void unlock(const dbs_request& h);
  void gc_request();
  void logout();
  // A code a client may not send: reported, and its body (if any) skipped.
  void invalid_request(const dbs_request& h, bool& acknowledge);
  void get_class(const dbs_request& h);
  void put_class(const dbs_request& h);
  void modify_class(const dbs_request& h);
  void notifications(const dbs_request& h);
  void user_message(const dbs_request& h);
  void add_user(const dbs_request& h);
  void del_user(const dbs_request& h);
  // False, with a message, when this session may not add or delete users.
  bool may_manage_users();
  void reply(const dbs_request& h) { send(h, nullptr, 0); }
  // A request the session cannot follow: reported, then the session ends.
  void refuse_stream(const dbs_request& h, const char* why);

  dbs_server* const server_;
  const uint32_t cluster_size_;
  bool user_management_allowed_ = false;
  std::vector<uint8_t> reply_;
  std::vector<dbs_request> batch_;  // further headers of the last batch read

  uint64_t body_reserved_ = 0;  // reply_ capacity counted against the body memory bound
  // Objects allocated by this session and maybe not stored yet, with their sizes.
  std::unordered_map<uint32_t, uint32_t> allocated_;
  uint64_t allocated_bytes_ = 0;
  uint64_t reserved_opids_ = 0;  // reserved by cmd_bulk_alloc and not placed yet
  size_t allocated_prune_at_ = 1024;

  mutex invalidation_mutex_;
  std::vector<dbs_request> invalidations_;  // guarded by invalidation_mutex_
  // User message batches (packed) waiting for the client to read; guarded by
  // invalidation_mutex_, as is their total size.
  std::deque<std::shared_ptr<const std::vector<uint8_t>>> pending_messages_;
  size_t pending_bytes_ = 0;
  std::atomic<bool> queued_{false};
};

}  // namespace tarvo
