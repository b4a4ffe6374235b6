// The storage connection that speaks the request protocol over one socket: a receiver thread
// reads what the server sends unasked and calls the application for invalidations, user
// messages and disconnection; an exchange reads its own reply. Any number of threads may call
// it; exchanges are serialised by the exchange mutex, socket writes by the write mutex, and
// reads by the reader word: the exchange takes the socket for its reply (the receiver's wait
// for input is switched off meanwhile) and hands an unasked header it meets to the receiver;
// a reply the receiver meets goes to the exchange with the socket.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "protocol/dbs_request.h"
#include "support/socket.h"
#include "support/sync.h"
#include "tarvo/database.h"

namespace tarvo {

// The login text of a client that gives no user name: the host name and the process id
// ("host/4711"), without a colon, since the server names a session by the text before the
// first colon and takes the rest for a password.
std::string anonymous_login_name();

class dbs_client_storage : public dbs_storage {
 public:
  dbs_client_storage(dbs_application* app, sid_t sid);
  // Closes the connection when it is still open. REQUIRES: not called from a callback on the
  // receiver thread.
  ~dbs_client_storage() override;

  opid_t allocate(cpid_t cpid, std::uint32_t size, std::uint8_t flags, opid_t cluster) override;
  bool bulk_allocate(const std::uint32_t* sizes, const cpid_t* cpids, std::size_t n,
                     opid_t* opids, std::size_t n_wanted, const opid_t* cluster) override;
  void deallocate(opid_t opid) override;
  bool lock(opid_t opid, std::uint8_t lock_type, std::uint16_t attributes) override;
  void unlock(opid_t opid, std::uint8_t lock_type) override;
  bool get_class(cpid_t cpid, std::vector<std::uint8_t>& buf) override;
  cpid_t put_class(const dbs_class_descriptor& desc) override;
  void change_class(cpid_t cpid, const dbs_class_descriptor& desc) override;
  void send_message(std::uint32_t value) override;
  void push_message(std::uint32_t value) override;
  void send_messages() override;
  bool load(opid_t opid, std::uint16_t flags, std::vector<std::uint8_t>& buf) override;
  bool load(const opid_t* opids, std::size_t n, std::uint16_t flags,
            std::vector<std::uint8_t>& buf) override;
  bool query(opid_t& opid, const char* condition, std::uint32_t size_limit, std::uint8_t flags,
             std::uint32_t count_limit, std::vector<std::uint8_t>& buf) override;
  void forget_object(opid_t opid) override;
  void throw_object(opid_t opid) override;
  void begin_transaction_buffer(std::vector<std::uint8_t>& buf) override;
  int commit_coordinator(int n_servers, const sid_t* sids, std::vector<std::uint8_t>& buf,
                         std::uint32_t& tid) override;
  const char* last_refusal() const override { return last_refusal_; }
  void send_subtransaction(sid_t coordinator, int n_servers, const sid_t* sids,
                           std::vector<std::uint8_t>& buf, std::uint32_t tid) override;
  int wait_global_outcome() override;
  // Connects (same-host channel or TCP, chosen by the address), logs in with "user:password"
  // or, without a user, the process identity, and starts the receiver on cmd_ok. On
  // cmd_refused calls receive_message(reason) and login_refused; on cmd_bye disconnected.
  bool open(const char* address, const char* user, const char* password) override;
  // Sends cmd_logout, takes cmd_bye as its reply and returns once the receiver has ended.
  void close() override;
  std::uint64_t get_used_size() override;
  int start_gc() override;
  void add_user(const char* name, const char* password) override;
  void del_user(const char* name) override;

  // Reads exactly size bytes; after a socket error asks handle_communication_error whether to
  // retry, and returns false when it says no (the receiver then ends the connection). Returns
  // false without asking once the connection is no longer wanted (closing, or cut after a
  // protocol error).
  virtual bool read(void* buffer, std::size_t size);
  // Writes a message whose headers are already in wire order; dropped silently when not
  // connected. Failures are handled as in read.
  virtual bool write(const void* buffer, std::size_t size);
  // Reports "Communication with server failed: %s" through the message sink and answers
  // false. An override may return true to have the operation retried.
  virtual bool handle_communication_error();
  // The receiver thread's loop.
  virtual void receiver();

  // One exchange: writes request (size bytes, wire order; none when null) and waits for the
  // reply, which must carry exp_cmd; with body, reads the reply's u32-at-4 bytes into it.
  // False when the connection ended or the reply was not exp_cmd (the connection is then cut:
  // the two ends no longer agree on what follows).
  bool send_receive(const void* request, std::size_t size, dbs_request& reply,
                    std::uint8_t exp_cmd, std::vector<std::uint8_t>* body);
  bool send_receive(const void* request, std::size_t size, dbs_request& reply,
                    std::uint8_t exp_cmd) {
    return send_receive(request, size, reply, exp_cmd, nullptr);
  }

  bool is_connected() const override { return connected_; }

  // Which kind of socket open makes (by default chosen from the address).
  socket_kind connect_kind = sck_auto;
  // Connection attempts and their interval (seconds) used by open: a server that refuses
  // the connection fails open after about four seconds.
  int connect_attempts = 5;
  std::int64_t connect_delay = 1;
  // Largest body or batch a reply may announce.
  wire_limits limits;
  // Exchanges made so far (a request and its reply); guarded by the exchange mutex.
  std::uint64_t exchanges = 0;

 private:
  static void receiver_entry(void* arg);
  // Writes the queued notifications as one batch. REQUIRES: queue_mtx_ held.
  void send_notifications();
  void notify(std::uint8_t cmd, opid_t opid);
  // A single header request with no body, written at once.
  void write_header(const dbs_request& h);
  bool exchange_header(const dbs_request& h, dbs_request& reply, std::uint8_t exp_cmd,
                       std::vector<std::uint8_t>* body = nullptr);
  // The exchange's side: takes the socket, writes the request and reads the reply.
  // REQUIRES: exchange_mtx_ held.
  bool read_own_reply(const void* request, std::size_t size, dbs_request& reply,
                      std::uint8_t exp_cmd, std::vector<std::uint8_t>* body);
  // The receiver passes a reply it read to the exchange, with the socket for its body.
  void hand_reply(const dbs_request& h);
  // Checks a reply and reads its body. REQUIRES: the caller may read the socket.
  bool accept_reply(const dbs_request& h, dbs_request& reply, std::uint8_t exp_cmd,
                    std::vector<std::uint8_t>* body);
  // Gives the socket's reading back to nobody and wakes a thread that waits for it.
  void release_reader();
  // The same at the end of an exchange, which also lets the receiver watch the socket again.
  void give_socket_back();
  // Cuts a connection whose peer broke the protocol: no more reads or writes, the receiver
  // ends and reports the disconnection.
  void protocol_error(const char* what, unsigned value);
  void add_received(std::size_t n);
  void add_sent(std::size_t n);

  std::unique_ptr<socket_t> sock_;
  mutex write_mtx_;
  std::atomic<bool> connected_{false};
  std::atomic<bool> closing_{false};
  std::atomic<bool> receiver_done_{true};  // no receiver, or it has ended
  std::atomic<bool> cut_{false};           // protocol_error was called
  event receiver_ended_{true};
  thread_id receiver_thread_ = 0;
  // Who reads the socket: nobody, the receiver, the exchange in progress, or the receiver
  // with a header the exchange read for it in handed_.
  enum reader_kind : int { rd_none = 0, rd_receiver = 1, rd_exchange = 2, rd_handed = 3 };
  std::atomic<int> reader_{rd_none};
  // An unasked header that the exchange read, for the receiver: written before reader_ becomes
  // rd_handed, and taken by the receiver.
  dbs_request handed_;
  std::atomic<bool> reply_handed_{false};  // rcv_req_ holds a reply the receiver read
  std::vector<std::uint8_t> req_buf_;  // guarded by exchange_mtx_
  // The login reply, then a reply the receiver read: written before reply_handed_.
  dbs_request rcv_req_;

  mutex queue_mtx_;
  int in_flight_ = 0;              // guarded by queue_mtx_
  bool invalidating_ = false;      // guarded by queue_mtx_
  std::vector<dbs_request> notify_queue_;  // guarded by queue_mtx_

  mutex exchange_mtx_;
  mutex msg_mtx_;
  std::vector<dbs_request> msg_queue_;  // guarded by msg_mtx_
  const char* last_refusal_ = nullptr;  // of the last commit_coordinator
};

}  // namespace tarvo
