// Request protocol over one socket with a receiver thread (see dbs_client_storage.h).
#include "client/dbs_client_storage.h"

#include <unistd.h>

#include <cstring>
#include <string>

#include "protocol/byte_order.h"
#include "protocol/transaction_body.h"
#include "client/client_messages.h"
#include "support/console.h"

namespace tarvo {

std::string anonymous_login_name() {
  std::string host = socket_t::get_host_name();
  // A colon separates user and password in a login, so it may not appear in an anonymous name:
  // host "node:7" with process 812 gives "node_7/812".
  for (char& c : host) {
    if (c == ':') c = '_';
  }
  return host + "/" + std::to_string(static_cast<long>(getpid()));
}

namespace {

// What the server sends without being asked.
bool unasked(std::uint8_t cmd) {
  return cmd == cmd_invalidate || cmd == cmd_user_msg || cmd == cmd_ping || cmd == cmd_bye;
}

constexpr std::size_t receiver_stack = 0x40000;
constexpr std::size_t request_buffer_capacity = 4096;
constexpr std::size_t queue_inline = 64;

void put_header(std::vector<std::uint8_t>& out, const dbs_request& h) {
  // The position is kept as an index, since resize may move the buffer.
  std::size_t at = out.size();
  out.resize(at + dbs_request::wire_size);
  h.pack(out.data() + at);
}

}  // namespace

dbs_client_storage::dbs_client_storage(dbs_application* app, sid_t sid) : dbs_storage(app, sid) {
  // These are starting capacities that spare early reallocations, not limits.
  req_buf_.reserve(request_buffer_capacity);
  notify_queue_.reserve(queue_inline);
  msg_queue_.reserve(queue_inline);
}

dbs_client_storage::~dbs_client_storage() { close(); }

// Each byte is counted twice: for the storage, and for the manager of the thread that did the
// transfer, if it has one.
void dbs_client_storage::add_received(std::size_t n) {
  bytes_received += n;
  if (transaction_manager* m = transaction_manager::current_thread()) m->bytes_received += n;
}

void dbs_client_storage::add_sent(std::size_t n) {
  bytes_sent += n;
  if (transaction_manager* m = transaction_manager::current_thread()) m->bytes_sent += n;
}

bool dbs_client_storage::read(void* buffer, std::size_t size) {
  TARVO_ASSERT(sock_ != nullptr);
  while (!sock_->read(buffer, size)) {
    // These flags are tested before the error is reported, so a read that fails because this side
    // shut the socket down ends quietly.
    if (closing_ || cut_ || !connected_) return false;
    if (!handle_communication_error()) return false;
  }
  add_received(size);
  return true;
}

bool dbs_client_storage::write(const void* buffer, std::size_t size) {
  // The lock keeps messages whole: requests, notifications and the receiver's ping answers come
  // from different threads. Whatever must arrive together, such as a batch, has to go in one call.
  scoped_lock guard(write_mtx_);
  if (!connected_ || sock_ == nullptr) return false;
  while (!sock_->write(buffer, size)) {
    if (cut_ || !connected_) return false;
    if (!handle_communication_error()) return false;
  }
  add_sent(size);
  return true;
}

bool dbs_client_storage::handle_communication_error() {
  char text[256];
  sock_->get_error_text(text, sizeof text);
  client_report("Communication with server failed: %s\n", text);
  // False tells read() and write() to give up; true would make them try the same transfer again.
  return false;
}

void dbs_client_storage::protocol_error(const char* what, unsigned value) {
  client_report("Protocol error from server %u: %s %u\n", unsigned(sid), what, value);
  // The flags are set before the shutdown, so a transfer that fails because of it finds them and
  // reports no second error. The socket object stays, as other threads may still be using it;
  // close() releases it.
  cut_ = true;
  connected_ = false;
  if (sock_ != nullptr) (void)sock_->shutdown();
}

void dbs_client_storage::receiver_entry(void* arg) {
  static_cast<dbs_client_storage*>(arg)->receiver();
}

void dbs_client_storage::hand_reply(const dbs_request& h) {
  // The header and then the flag are stored before reader_ changes, because the waiting exchange
  // looks at reader_ first and takes the other two on trust of that order.
  rcv_req_ = h;
  // The exchange takes the socket with the reply and reads the body itself.
  reply_handed_.store(true, std::memory_order_release);
  reader_.store(rd_exchange, std::memory_order_release);
  reader_.notify_all();
}

void dbs_client_storage::release_reader() {
  reader_.store(rd_none, std::memory_order_release);
  reader_.notify_all();
}

void dbs_client_storage::give_socket_back() {
  // Watched again before the next exchange can take the socket and switch the watch off.
  sock_->watch_input(true);
  release_reader();
}

// Handles what the server sends unasked. reader_ says who may read the socket: rd_none nobody,
// rd_receiver this thread, rd_exchange the thread awaiting a reply, and rd_handed passes this
// thread a header that an exchange has already read. Only the owner may read, or two threads would
// split one message between them.
void dbs_client_storage::receiver() {
  std::uint8_t raw[dbs_request::wire_size];
  std::vector<std::uint8_t> batch;
  while (connected_) {
    dbs_request h;
    if (int handed = rd_handed;
        reader_.compare_exchange_strong(handed, rd_receiver, std::memory_order_acq_rel)) {
      // The exchange read it and gave the socket to this thread.
      h = handed_;
    } else {
      // While an exchange reads its reply this thread waits for the socket to come back or
      // over; otherwise for something to read.
      const int r = reader_.load(std::memory_order_acquire);
      // The header was passed over between the exchange above and this load; go round again to
      // claim it.
      if (r == rd_handed) continue;
      if (r != rd_none) {
        reader_.wait(r, std::memory_order_acquire);
        continue;
      }
      // Waits without owning the socket, so an exchange can take it meanwhile. wake_input() ends
      // the wait too, which is why ownership is claimed and input checked again afterwards.
      if (!sock_->wait_input()) break;
      int none = rd_none;
      if (!reader_.compare_exchange_strong(none, rd_receiver, std::memory_order_acq_rel))
        continue;
      // What woke the wait may have been a reply that its exchange has read meanwhile.
      if (!sock_->input_ready()) {
        release_reader();
        continue;
      }
      // Leaving here keeps reader_ at rd_receiver; the code after the loop releases it.
      if (!read(raw, sizeof raw)) break;
      h = dbs_request::unpack(raw);
    }
    switch (h.cmd) {
      case cmd_invalidate:
      case cmd_user_msg: {
        bool inval = h.cmd == cmd_invalidate;
        // arg8 is the number of headers that follow the first, so it is checked before it sizes a
        // buffer. With arg8 = 2 the batch has three items: one in h and two read below.
        if (h.arg8 > limits.max_batch) {
          protocol_error("batch too long:", h.arg8);
          break;
        }
        if (inval) {
          scoped_lock guard(queue_mtx_);
          // While this is set, notify() queues instead of writing, so what the callbacks forget or
          // throw is gathered into one batch.
          invalidating_ = true;
        }
        if (inval) application->invalidate(sid, h.arg4);
        else application->receive_message(h.arg4);
        if (h.arg8 != 0) {
          batch.resize(std::size_t(h.arg8) * dbs_request::wire_size);
          if (!read(batch.data(), batch.size())) break;
          for (std::uint32_t i = 0; i < h.arg8; i++) {
            dbs_request r = dbs_request::unpack(batch.data() + i * dbs_request::wire_size);
            if (r.cmd != h.cmd) {
              protocol_error("unexpected command in batch:", r.cmd);
              break;
            }
            if (inval) application->invalidate(sid, r.arg4);
            else application->receive_message(r.arg4);
          }
        }
        if (inval) {
          scoped_lock guard(queue_mtx_);
          invalidating_ = false;
          // With an exchange still in flight the queue is left alone; send_receive() sends it when
          // the last exchange ends.
          if (in_flight_ == 0) send_notifications();
        }
        break;
      }
      case cmd_ping: {
        dbs_request ack;
        ack.cmd = cmd_ping_ack;
        write_header(ack);
        break;
      }
      case cmd_bye:
        connected_ = false;
        // During a logout cmd_bye is the reply that close() waits for, so it goes to the exchange.
        // Otherwise the server ended the connection, and clearing connected_ ends the loop.
        if (closing_) {
          hand_reply(h);
          continue;
        }
        break;
      default:
        // Anything else is a reply. If no exchange is waiting yet, the header stays in rcv_req_
        // and this thread sleeps until one collects it. The continue skips release_reader(), since
        // the socket is no longer this thread's to release.
        hand_reply(h);
        continue;
    }
    release_reader();
  }
  connected_ = false;
  // Must be set before reader_ is released, so an exchange that then takes the socket sees that
  // nobody serves the connection any more.
  receiver_done_ = true;
  // Unless the socket went to an exchange with its reply; a waiting exchange sees the end.
  int cur = reader_.load(std::memory_order_acquire);
  while ((cur == rd_receiver || cur == rd_handed) &&
         !reader_.compare_exchange_weak(cur, rd_none, std::memory_order_acq_rel)) {
  }
  reader_.notify_all();
  if (!closing_) application->disconnected(sid);
  // Comes last: close() waits for this signal and then frees the socket, so nothing of this object
  // may be touched after it.
  receiver_ended_.signal();
}

// Runs one request and its reply at a time under exchange_mtx_. Callers that build their message
// in req_buf_ already hold that mutex, so it must let its holder lock it again. queue_mtx_ is
// released before exchange_mtx_ is taken; keep that order, as those callers take them the other
// way round.
bool dbs_client_storage::send_receive(const void* request, std::size_t size, dbs_request& reply,
                                      std::uint8_t exp_cmd, std::vector<std::uint8_t>* body) {
  {
    scoped_lock guard(queue_mtx_);
    // in_flight_ counts the exchanges that run or wait. With two overlapping, the count goes 0, 1,
    // 2, 1, 0 and the queue is sent on the first step and the last; notifications made in between
    // wait for the end.
    if (in_flight_++ == 0) send_notifications();
  }
  bool ok = false;
  {
    scoped_lock guard(exchange_mtx_);
    exchanges++;
    ok = read_own_reply(request, size, reply, exp_cmd, body);
  }
  {
    scoped_lock guard(queue_mtx_);
    if (--in_flight_ == 0) send_notifications();
  }
  return ok;
}

bool dbs_client_storage::read_own_reply(const void* request, std::size_t size,
                                        dbs_request& reply, std::uint8_t exp_cmd,
                                        std::vector<std::uint8_t>* body) {
  // A null request means only a reply is awaited. The flag also keeps the request from being sent
  // twice when the loop starts again after an unasked message.
  bool written = request == nullptr;
  for (;;) {
    // The socket is this thread's until the reply is in. The receiver keeps it only while it
    // handles what it had begun to read, and passes it over with a reply it came across.
    bool handed = false;
    for (;;) {
      int r = reader_.load(std::memory_order_acquire);
      if (r == rd_exchange && reply_handed_.load(std::memory_order_acquire)) {
        handed = true;
        break;
      }
      if (r == rd_none) {
        if (reader_.compare_exchange_weak(r, rd_exchange, std::memory_order_acq_rel)) {
          sock_->watch_input(false);  // the reply wakes this thread alone
          break;
        }
        continue;  // taken meanwhile, perhaps by the receiver handing a reply over: look again
      }
      // Once the receiver has ended, nobody would change reader_ and the wait below might not
      // return.
      if (receiver_done_) return false;
      reader_.wait(r, std::memory_order_acquire);
    }
    std::uint8_t raw[dbs_request::wire_size];
    dbs_request h;
    // The receiver may have ended the connection (a cmd_bye handed to it) meanwhile.
    if (!handed && (receiver_done_ || !connected_)) {
      give_socket_back();
      return false;
    }
    if (!written) {
      written = true;
      if (!write(request, size)) {
        give_socket_back();
        return false;
      }
    }
    if (handed) {
      h = rcv_req_;
      // Cleared so the next exchange doesn't take this header for its own reply.
      reply_handed_.store(false, std::memory_order_relaxed);
    } else if (!read(raw, sizeof raw)) {
      give_socket_back();
      return false;
    } else {
      h = dbs_request::unpack(raw);
    }
    if (unasked(h.cmd) && !(h.cmd == cmd_bye && closing_ && exp_cmd == cmd_bye)) {
      // The receiver handles it, and reads on while it does: the header and the socket go
      // over in one step.
      handed_ = h;
      reader_.store(rd_handed, std::memory_order_release);
      reader_.notify_all();
      // The receiver may be blocked waiting for input, where a change of reader_ alone wouldn't
      // reach it.
      sock_->wake_input();
      continue;
    }
    if (h.cmd == cmd_bye) connected_ = false;
    // The body is still in the socket, so the reply is finished before the socket is given back.
    const bool ok = accept_reply(h, reply, exp_cmd, body);
    give_socket_back();
    return ok;
  }
}

bool dbs_client_storage::accept_reply(const dbs_request& h, dbs_request& reply,
                                      std::uint8_t exp_cmd, std::vector<std::uint8_t>* body) {
  reply = h;
  if (reply.cmd != exp_cmd) {
    // After a wrong reply, requests and replies can no longer be matched, so the connection is cut
    // rather than used further.
    protocol_error("unexpected reply", reply.cmd);
    return false;
  }
  // Without a body buffer arg4 is plain data, not a length; allocate(), for one, gets its opid
  // there.
  if (body == nullptr) return true;
  // Checked before resize, so a bad length can't force a huge allocation.
  if (reply.arg4 > limits.max_body) {
    protocol_error("reply body too long:", reply.arg4);
    return false;
  }
  body->resize(reply.arg4);
  return reply.arg4 == 0 || read(body->data(), body->size());
}

void dbs_client_storage::write_header(const dbs_request& h) {
  std::uint8_t raw[dbs_request::wire_size];
  // For messages without a reply. A failed write is not passed on; callers notice a lost
  // connection at their next exchange.
  h.pack(raw);
  (void)write(raw, sizeof raw);
}

bool dbs_client_storage::exchange_header(const dbs_request& h, dbs_request& reply,
                                         std::uint8_t exp_cmd, std::vector<std::uint8_t>* body) {
  std::uint8_t raw[dbs_request::wire_size];
  h.pack(raw);
  return send_receive(raw, sizeof raw, reply, exp_cmd, body);
}

// The caller holds queue_mtx_. Only the first header carries the number of those after it: three
// entries go out with arg8 = 2, 0, 0. The queue is emptied even when the write fails.
void dbs_client_storage::send_notifications() {
  if (notify_queue_.empty()) return;
  notify_queue_[0].arg8 = std::uint32_t(notify_queue_.size() - 1);
  std::vector<std::uint8_t> out;
  out.reserve(notify_queue_.size() * dbs_request::wire_size);
  for (const dbs_request& r : notify_queue_) put_header(out, r);
  (void)write(out.data(), out.size());
  notify_queue_.clear();
}

void dbs_client_storage::notify(std::uint8_t cmd, opid_t opid) {
  scoped_lock guard(queue_mtx_);
  // During an exchange or an invalidation the notification is queued; otherwise it is written at
  // once.
  if (in_flight_ != 0 || invalidating_) {
    if (cmd == cmd_forget) {
      // A forget takes over the entry already queued for the same object: throw 40, throw 41
      // followed by forget 40 becomes forget 40, throw 41. A throw is simply added.
      for (dbs_request& r : notify_queue_) {
        if (r.arg4 == opid) {
          r.cmd = cmd_forget;
          return;
        }
      }
    }
    dbs_request r;
    r.cmd = cmd;
    r.arg4 = opid;
    notify_queue_.push_back(r);
    return;
  }
  dbs_request r;
  r.cmd = cmd;
  r.arg4 = opid;
  // Written with queue_mtx_ held. An exchange needs that mutex to begin, so its request can't
  // overtake this notification.
  write_header(r);
}

void dbs_client_storage::forget_object(opid_t opid) { notify(cmd_forget, opid); }
void dbs_client_storage::throw_object(opid_t opid) { notify(cmd_throw, opid); }

// Goes out at once and may overtake messages that push_message() has queued.
void dbs_client_storage::send_message(std::uint32_t value) {
  dbs_request r;
  r.cmd = cmd_user_msg;
  r.arg4 = value;
  write_header(r);
}

void dbs_client_storage::push_message(std::uint32_t value) {
  scoped_lock guard(msg_mtx_);
  dbs_request r;
  r.cmd = cmd_user_msg;
  r.arg4 = value;
  msg_queue_.push_back(r);
}

void dbs_client_storage::send_messages() {
  scoped_lock guard(msg_mtx_);
  if (msg_queue_.empty()) return;
  // Same batch form as the notifications: the first header counts the rest. msg_mtx_ is held over
  // the write, so batches leave in the order they were queued.
  msg_queue_[0].arg8 = std::uint32_t(msg_queue_.size() - 1);
  std::vector<std::uint8_t> out;
  for (const dbs_request& r : msg_queue_) put_header(out, r);
  (void)write(out.data(), out.size());
  msg_queue_.clear();
}

bool dbs_client_storage::open(const char* address, const char* user, const char* password) {
  sock_ = socket_t::connect(address, connect_kind, connect_attempts, connect_delay);
  if (!sock_->is_ok()) {
    char text[256];
    sock_->get_error_text(text, sizeof text);
    client_report("Failed to connect server '%s': %s\n", address, text);
    sock_.reset();
    return false;
  }
  // Set before the login is sent, since write() refuses while it is false.
  connected_ = true;
  closing_ = false;
  cut_ = false;
  // Relaxed order is enough here, as the receiver thread doesn't exist yet.
  reader_.store(rd_none, std::memory_order_relaxed);
  reply_handed_.store(false, std::memory_order_relaxed);
  {
    scoped_lock guard(queue_mtx_);
    in_flight_ = 0;
    invalidating_ = false;
    notify_queue_.clear();
  }
  std::string login;
  if (user != nullptr) {
    // A user without a password logs in as "user:", so the colon tells a named login from an
    // anonymous one. The text is sent without a terminating zero; arg4 holds its length.
    login = std::string(user) + ":" + (password != nullptr ? password : "");
  } else {
    login = anonymous_login_name();
  }
  std::vector<std::uint8_t> msg;
  dbs_request h;
  h.cmd = cmd_login;
  h.arg4 = std::uint32_t(login.size());
  put_header(msg, h);
  msg.insert(msg.end(), login.begin(), login.end());
  std::uint8_t raw[dbs_request::wire_size];
  // The reply is read directly here: the receiver starts only after cmd_ok, so no exchange may run
  // before that.
  if (!write(msg.data(), msg.size()) || !read(raw, sizeof raw)) {
    connected_ = false;
    sock_.reset();
    return false;
  }
  rcv_req_ = dbs_request::unpack(raw);
  switch (rcv_req_.cmd) {
    case cmd_ok:
      // Both are reset before the thread starts; otherwise a reopened storage would show the end
      // of its previous receiver.
      receiver_done_ = false;
      receiver_ended_.reset();
      receiver_thread_ = start_thread(&receiver_entry, this, pri_above_normal, receiver_stack);
      return true;
    case cmd_bye:
      connected_ = false;
      application->disconnected(sid);
      break;
    case cmd_refused:
      connected_ = false;
      // The value sent with the refusal is delivered before the refusal itself is announced.
      application->receive_message(rcv_req_.arg4);
      application->login_refused(sid);
      break;
    default:
      client_report("Protocol error from server %u: unexpected reply %u to login\n",
                     unsigned(sid), unsigned(rcv_req_.cmd));
      connected_ = false;
      break;
  }
  sock_.reset();
  return false;
}

void dbs_client_storage::close() {
  if (sock_ == nullptr) return;
  if (connected_) {
    // Set before the logout is sent, so the receiver treats cmd_bye as its reply and doesn't
    // announce a disconnection.
    closing_ = true;
    dbs_request h, reply;
    h.cmd = cmd_logout;
    (void)exchange_header(h, reply, cmd_bye);
  }
  closing_ = true;
  connected_ = false;
  (void)sock_->shutdown();
  // The receiver still uses the socket until it signals, so the reset has to wait. When close() is
  // called from one of the receiver's own callbacks the wait is skipped, as the thread would wait
  // for itself.
  if (receiver_thread_ != 0 && receiver_thread_ != current_thread_id()) receiver_ended_.wait();
  receiver_thread_ = 0;
  sock_.reset();
}

opid_t dbs_client_storage::allocate(cpid_t cpid, std::uint32_t size, std::uint8_t flags,
                                    opid_t cluster) {
  dbs_request h, reply;
  h.cmd = cmd_alloc;
  h.arg1 = flags;
  h.arg2 = cpid;
  h.arg4 = size;
  h.arg8 = cluster;
  // 0 stands for failure, so callers must not use it as an opid.
  return exchange_header(h, reply, cmd_location) ? reply.arg4 : 0;
}

bool dbs_client_storage::bulk_allocate(const std::uint32_t* sizes, const cpid_t* cpids,
                                       std::size_t n, opid_t* opids, std::size_t n_wanted,
                                       const opid_t* cluster) {
  bool with_cluster = false;
  if (cluster != nullptr)
    for (std::size_t i = 0; i < n; i++) with_cluster |= cluster[i] != 0;
  dbs_request h, reply;
  h.cmd = cmd_bulk_alloc;
  h.arg4 = std::uint32_t(n);
  h.arg8 = std::uint32_t(n_wanted);
  for (std::size_t i = 0; i < n; i++)
    if (sizes[i] & 0x80000000u) h.arg1 |= 0x01;
  if (with_cluster) h.arg1 |= bulk_alloc_flag_cluster;
  // Taken before req_buf_ is filled and held until the reply is in, because the buffer is shared
  // by several requests.
  scoped_lock guard(exchange_mtx_);
  req_buf_.clear();
  put_header(req_buf_, h);
  std::size_t at = req_buf_.size();
  // Each object takes 4 bytes of size and 2 of cpid, plus 4 of cluster if sent. The arrays follow
  // one another whole: three objects without clusters make 12 bytes of sizes, then 6 of cpids.
  req_buf_.resize(at + n * (with_cluster ? 10 : 6));
  std::uint8_t* p = req_buf_.data() + at;
  for (std::size_t i = 0; i < n; i++, p += 4) put_be32(p, sizes[i]);
  if (with_cluster)
    for (std::size_t i = 0; i < n; i++, p += 4) put_be32(p, cluster[i]);
  for (std::size_t i = 0; i < n; i++, p += 2) put_be16(p, cpids[i]);
  std::vector<std::uint8_t> body;
  if (!send_receive(req_buf_.data(), req_buf_.size(), reply, cmd_opids, &body)) return false;
  // The reply must hold exactly the opids asked for, 20 bytes for 5, or the loop below would read
  // past its end.
  if (body.size() != 4 * n_wanted) {
    client_report("Protocol error from server %u: %u bytes of opids for %u wanted\n",
                   unsigned(sid), unsigned(body.size()), unsigned(n_wanted));
    return false;
  }
  for (std::size_t i = 0; i < n_wanted; i++) opids[i] = get_be32(body.data() + 4 * i);
  return true;
}

void dbs_client_storage::deallocate(opid_t opid) {
  dbs_request h;
  h.cmd = cmd_free;
  h.arg4 = opid;
  write_header(h);
}

bool dbs_client_storage::lock(opid_t opid, std::uint8_t lock_type, std::uint16_t attributes) {
  dbs_request h, reply;
  h.cmd = cmd_lock;
  h.arg1 = lock_type;
  h.arg2 = attributes;
  h.arg4 = opid;
  // False means either that the lock was not granted or that the exchange failed.
  return exchange_header(h, reply, cmd_lock_result) && reply.arg1 != 0;
}

void dbs_client_storage::unlock(opid_t opid, std::uint8_t lock_type) {
  dbs_request h;
  h.cmd = cmd_unlock;
  h.arg1 = lock_type;
  h.arg4 = opid;
  write_header(h);
}

bool dbs_client_storage::get_class(cpid_t cpid, std::vector<std::uint8_t>& buf) {
  dbs_request h, reply;
  h.cmd = cmd_get_class;
  h.arg2 = cpid;
  return exchange_header(h, reply, cmd_class, &buf);
}

cpid_t dbs_client_storage::put_class(const dbs_class_descriptor& desc) {
  std::vector<std::uint8_t> bytes = desc.pack();
  dbs_request h, reply;
  h.cmd = cmd_put_class;
  h.arg4 = std::uint32_t(bytes.size());
  scoped_lock guard(exchange_mtx_);
  req_buf_.clear();
  put_header(req_buf_, h);
  req_buf_.insert(req_buf_.end(), bytes.begin(), bytes.end());
  return send_receive(req_buf_.data(), req_buf_.size(), reply, cmd_class_id) ? reply.arg2 : 0;
}

void dbs_client_storage::change_class(cpid_t cpid, const dbs_class_descriptor& desc) {
  std::vector<std::uint8_t> bytes = desc.pack();
  dbs_request h;
  h.cmd = cmd_modify_class;
  h.arg2 = cpid;
  h.arg4 = std::uint32_t(bytes.size());
  // A buffer of its own instead of req_buf_, so this needs no exchange_mtx_ and doesn't wait for a
  // running exchange.
  std::vector<std::uint8_t> msg;
  put_header(msg, h);
  msg.insert(msg.end(), bytes.begin(), bytes.end());
  (void)write(msg.data(), msg.size());
}

bool dbs_client_storage::load(opid_t opid, std::uint16_t flags, std::vector<std::uint8_t>& buf) {
  return load(&opid, 1, flags, buf);
}

bool dbs_client_storage::load(const opid_t* opids, std::size_t n, std::uint16_t flags,
                              std::vector<std::uint8_t>& buf) {
  TARVO_ASSERT(n != 0);
  dbs_request reply;
  scoped_lock guard(exchange_mtx_);
  req_buf_.clear();
  for (std::size_t i = 0; i < n; i++) {
    dbs_request h;
    h.cmd = cmd_load;
    h.arg2 = flags;
    h.arg4 = opids[i];
    // One header per object, the first with the number that follow: three opids give 2, 0, 0. The
    // whole batch gets a single reply, whose body lands in buf.
    h.arg8 = i == 0 ? std::uint32_t(n - 1) : 0;
    put_header(req_buf_, h);
  }
  return send_receive(req_buf_.data(), req_buf_.size(), reply, cmd_object, &buf);
}

bool dbs_client_storage::query(opid_t& opid, const char* condition, std::uint32_t size_limit,
                               std::uint8_t flags, std::uint32_t count_limit,
                               std::vector<std::uint8_t>& buf) {
  std::size_t len = condition != nullptr ? std::strlen(condition) : 0;
  // The request carries the length in 16 bits.
  if (len > 0xFFFF) throw QueryException("Query text longer than 65535 bytes");
  dbs_request h, reply;
  h.cmd = cmd_query;
  h.arg1 = flags;
  h.arg2 = std::uint16_t(len);
  h.arg4 = opid;
  h.arg8 = size_limit;
  h.arg12 = count_limit;
  bool ok;
  {
    scoped_lock guard(exchange_mtx_);
    req_buf_.clear();
    put_header(req_buf_, h);
    // The text goes without its terminating zero, as arg2 gives its length. A null condition has
    // length 0 and adds nothing.
    req_buf_.insert(req_buf_.end(), condition, condition + len);
    ok = send_receive(req_buf_.data(), req_buf_.size(), reply, cmd_query_result, &buf);
  }
  if (!ok) return false;
  // Updated even when the server rejects the query, before the exception is thrown.
  opid = reply.arg8;
  // Here 0 means the query failed and the body holds the error text, with or without a final zero.
  if (reply.arg1 == 0) {
    std::string text(buf.begin(), buf.end());
    if (!text.empty() && text.back() == '\0') text.pop_back();
    throw QueryException(text);
  }
  return true;
}

void dbs_client_storage::begin_transaction_buffer(std::vector<std::uint8_t>& buf) {
  // Leaves room for the header at the front. The caller appends the body after it, and
  // finish_transaction() fills the header in when the size is known.
  buf.assign(dbs_request::wire_size, 0);
}

namespace {

// Fills the reserved header of a commit body: the participants go at the end when more than
// one server takes part; the CRC covers everything after the header.
void finish_transaction(std::vector<std::uint8_t>& buf, dbs_request& h, int n_servers,
                        const sid_t* sids) {
  TARVO_ASSERT(buf.size() >= dbs_request::wire_size);
  // Must come before the sealing, which covers these bytes too. Since they are appended to buf, a
  // buffer may pass through here only once.
  if (n_servers > 1) append_participants(buf, sids, std::size_t(n_servers));
  std::size_t body = buf.size() - dbs_request::wire_size;
  TARVO_ASSERT(body <= 0xFFFFFFFFu);
  seal_transaction_request(h, buf.data() + dbs_request::wire_size, body,
                           std::uint8_t(n_servers));
  h.pack(buf.data());
}

}  // namespace

// Returns 0 when the commit is refused, -1 when its outcome is unknown, and otherwise the server's
// status. tid is set only if the status is not 0.
int dbs_client_storage::commit_coordinator(int n_servers, const sid_t* sids,
                                           std::vector<std::uint8_t>& buf, std::uint32_t& tid) {
  dbs_request h, reply;
  h.cmd = cmd_transaction;
  finish_transaction(buf, h, n_servers, sids);
  last_refusal_ = nullptr;
  // A connection known to be gone carries nothing: the commit is refused, not unknown.
  if (!connected_) return 0;
  // The request may have reached the server before the connection failed, so this can't be
  // reported as a refusal.
  if (!send_receive(buf.data(), buf.size(), reply, cmd_transaction_status)) return -1;
  if (reply.arg1 != 0) tid = reply.arg8;
  if (reply.arg1 == 0 && reply.arg2 == commit_refused_no_space) {
    last_refusal_ = "the storage's disk is full";
  } else if (reply.arg1 == 0 && reply.arg2 == commit_refused_io_error) {
    last_refusal_ = "the storage's disk failed to write";
  }
  return reply.arg1;
}

// Sends another participant its part under the coordinator's tid and doesn't wait; the result is
// collected by wait_global_outcome().
void dbs_client_storage::send_subtransaction(sid_t coordinator, int n_servers, const sid_t* sids,
                                             std::vector<std::uint8_t>& buf, std::uint32_t tid) {
  dbs_request h;
  h.cmd = cmd_subtransaction;
  h.arg2 = coordinator;
  h.arg8 = tid;
  finish_transaction(buf, h, n_servers, sids);
  (void)write(buf.data(), buf.size());
}

int dbs_client_storage::wait_global_outcome() {
  dbs_request reply;
  // Sends nothing. The status may have come in already, in which case the receiver holds its
  // header until this call takes it. -1 means the outcome is unknown.
  return send_receive(nullptr, 0, reply, cmd_transaction_status) ? reply.arg1 : -1;
}

std::uint64_t dbs_client_storage::get_used_size() {
  dbs_request h, reply;
  h.cmd = cmd_get_size;
  if (!exchange_header(h, reply, cmd_location)) return 0;
  // The size comes in two halves, the high one in arg4: 1 and 5 give 4294967301. A failed exchange
  // reports 0.
  return (std::uint64_t(reply.arg4) << 32) | reply.arg8;
}

int dbs_client_storage::start_gc() {
  dbs_request h, reply;
  h.cmd = cmd_gc_request;
  return exchange_header(h, reply, cmd_gc_started) ? reply.arg1 : 0;
}

void dbs_client_storage::add_user(const char* name, const char* password) {
  // Both strings must be non-null. They are sent with their terminating zeros and the lengths
  // include them, so "ann" counts as 4.
  std::size_t nl = std::strlen(name), pl = std::strlen(password);
  dbs_request h;
  h.cmd = cmd_add_user;
  h.arg4 = std::uint32_t(nl + 1);
  h.arg8 = std::uint32_t(pl + 1);
  std::vector<std::uint8_t> msg;
  put_header(msg, h);
  msg.insert(msg.end(), name, name + nl + 1);
  msg.insert(msg.end(), password, password + pl + 1);
  (void)write(msg.data(), msg.size());
}

void dbs_client_storage::del_user(const char* name) {
  std::size_t nl = std::strlen(name);
  dbs_request h;
  h.cmd = cmd_del_user;
  // As in add_user(), the length counts the terminating zero, and no reply is awaited.
  h.arg4 = std::uint32_t(nl + 1);
  std::vector<std::uint8_t> msg;
  put_header(msg, h);
  msg.insert(msg.end(), name, name + nl + 1);
  (void)write(msg.data(), msg.size());
}

}  // namespace tarvo
