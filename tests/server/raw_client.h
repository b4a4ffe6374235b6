// raw_client: a client that speaks the request protocol byte by byte, for driving a storage
// server in tests: login, requests as headers and bodies, and reading replies,
// invalidations and user messages as they arrive. One thread per client object.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "protocol/byte_order.h"
#include "protocol/dbs_request.h"
#include "protocol/object_record.h"
#include "protocol/transaction_body.h"
#include "support/crc32.h"
#include "support/socket.h"

namespace tarvo::testing {

struct raw_message {
  dbs_request header;
  std::vector<uint8_t> tail;  // body or the further headers of a batch, in wire form
  bool ok = false;            // false: nothing arrived in time, or the connection failed
};

class raw_client {
 public:
  // Seconds a read waits before it gives up (a test never hangs on a silent server).
  static constexpr int64_t read_timeout = 20;

  explicit raw_client(const std::string& address, socket_kind kind = sck_global)
      : socket_(socket_t::connect(address, kind, 5, 1, 5)) {}

  bool connected() { return socket_->is_ok(); }
  socket_t& socket() { return *socket_; }

  // Sends cmd_login with the text and returns the answer's command (cmd_ok, cmd_refused,
  // cmd_bye), or -1 when none came.
  int login(const std::string& text) {
    dbs_request h;
    h.cmd = cmd_login;
    h.arg4 = uint32_t(text.size());
    if (!send(h, text.data(), text.size())) return -1;
    raw_message m = read_header_only();
    return m.ok ? m.header.cmd : -1;
  }

  bool send(const dbs_request& h, const void* body = nullptr, size_t length = 0) {
    std::vector<uint8_t> buf(16 + length);
    h.pack(buf.data());
    if (length != 0) std::memcpy(buf.data() + 16, body, length);
    return socket_->write(buf.data(), buf.size());
  }
  bool send_raw(const void* data, size_t length) { return socket_->write(data, length); }

  // Reads one message and the tail its command announces to a client.
  raw_message read() {
    raw_message m = read_header_only();
    if (!m.ok) return m;
    size_t length = 0;
    switch (m.header.cmd) {
      case cmd_object:
      case cmd_class:
      case cmd_opids:
      case cmd_query_result:
        length = m.header.arg4;
        break;
      case cmd_invalidate:
      case cmd_user_msg:
        length = size_t(m.header.arg8) * 16;
        break;
      default:
        break;
    }
    m.tail.resize(length);
    if (length != 0 && !read_exact(m.tail.data(), length)) m.ok = false;
    return m;
  }

  // Reads until a message with command `cmd` arrives; the skipped ones go to `skipped`.
  raw_message expect(uint8_t cmd, std::vector<raw_message>* skipped = nullptr) {
    for (;;) {
      raw_message m = read();
      if (!m.ok || m.header.cmd == cmd) return m;
      if (skipped != nullptr) skipped->push_back(m);
    }
  }

  // A message with nothing in it within `seconds`: true when the server stayed silent.
  bool silent_for(int64_t seconds) {
    uint8_t b;
    ptrdiff_t n = socket_->read(&b, 1, 1, seconds);
    if (n > 0) pushed_back_.push_back(b);
    return n == 0;
  }

  // Commit of `body` (object records in wire form) with the right checksum, or a wrong one.
  dbs_request commit(const std::vector<uint8_t>& body, bool damage_checksum = false) {
    dbs_request h = make_transaction_request(body, 1);
    if (damage_checksum) h.arg12 ^= 1u;
    send(h, body.data(), body.size());
    return expect(cmd_transaction_status).header;
  }

  // An exclusive lock that does not wait: 1 when granted, 0 when refused (or unanswered).
  int try_lock(uint32_t opid) {
    dbs_request h;
    h.cmd = cmd_lock;
    h.arg1 = lck_exclusive;
    h.arg2 = lck_attr_no_wait;
    h.arg4 = opid;
    send(h);
    raw_message m = expect(cmd_lock_result);
    return m.ok && m.header.arg4 == opid ? m.header.arg1 : 0;
  }

  // Tries the lock until it is granted, for up to `seconds`: true once it was.
  bool lock_becomes_free(uint32_t opid, int seconds = 10) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
      if (try_lock(opid) == 1) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  uint32_t alloc(uint16_t cpid, uint32_t size, uint32_t cluster_with = 0) {
    dbs_request h;
    h.cmd = cmd_alloc;
    h.arg2 = cpid;
    h.arg4 = size;
    h.arg8 = cluster_with;
    send(h);
    raw_message m = expect(cmd_location);
    return m.ok ? m.header.arg4 : 0;
  }

  // Loads one object (flags as u16 at 2) and returns the records of the reply.
  std::vector<object_record_view> load(uint32_t opid, uint16_t flags, raw_message& keep) {
    dbs_request h;
    h.cmd = cmd_load;
    h.arg2 = flags;
    h.arg4 = opid;
    send(h);
    keep = expect(cmd_object);
    std::vector<object_record_view> out;
    if (keep.ok) (void)decode_object_records(keep.tail.data(), keep.tail.size(), out);
    return out;
  }

  // The session still answers a request: true once everything sent before it was handled
  // (a session takes its requests in order).
  bool answers() {
    dbs_request h;
    h.cmd = cmd_get_size;
    send(h);
    return expect(cmd_location).ok;
  }

  // Registers a class descriptor and returns its cpid (0 when refused).
  uint16_t put_class(const std::vector<uint8_t>& wire) {
    dbs_request h;
    h.cmd = cmd_put_class;
    h.arg4 = uint32_t(wire.size());
    send(h, wire.data(), wire.size());
    return expect(cmd_class_id).header.arg2;
  }

  void close() { socket_->close(); }

 private:
  raw_message read_header_only() {
    raw_message m;
    uint8_t raw[16];
    m.ok = read_exact(raw, sizeof raw);
    if (m.ok) m.header = dbs_request::unpack(raw);
    return m;
  }
  bool read_exact(uint8_t* p, size_t length) {
    size_t done = 0;
    while (done < length && !pushed_back_.empty()) {
      p[done++] = pushed_back_.front();
      pushed_back_.erase(pushed_back_.begin());
    }
    while (done < length) {
      ptrdiff_t n = socket_->read(p + done, 1, length - done, read_timeout);
      if (n <= 0) return false;
      done += size_t(n);
    }
    return true;
  }

  std::unique_ptr<socket_t> socket_;
  std::vector<uint8_t> pushed_back_;
};

// One object record for a commit body.
inline void add_record(std::vector<uint8_t>& body, uint32_t flags, uint32_t opid, uint16_t cpid,
                       const std::vector<uint8_t>& data = {}) {
  object_record_header h;
  h.flags = flags;
  h.opid = opid;
  h.cpid = cpid;
  h.size = uint32_t(data.size());
  append_object_record(body, h, data.data());
}

// Object data that starts with the given references (6 bytes each) and is `size` bytes long.
inline std::vector<uint8_t> object_data(size_t size, const std::vector<object_reference>& refs,
                                        uint8_t fill = 0x5A) {
  std::vector<uint8_t> d(size, fill);
  for (size_t i = 0; i < refs.size(); i++) refs[i].pack(d.data() + 6 * i);
  return d;
}

}  // namespace tarvo::testing
