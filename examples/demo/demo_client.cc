// demo_client: a short sample session with a running tarvod, spoken directly in the request
// wire format: log in, register a class, store two objects (one referring to the other) in
// one commit, change one of them, load both back and print them. Single-threaded.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "protocol/class_descriptor_format.h"
#include "protocol/dbs_request.h"
#include "protocol/object_record.h"
#include "protocol/transaction_body.h"
#include "support/crc32.h"
#include "support/socket.h"

namespace {

using namespace tarvo;

class session {
 public:
  explicit session(const std::string& address)
      : socket_(socket_t::connect(address, sck_global, 10, 1)) {}

  bool connected() { return socket_->is_ok(); }
  std::string error() { return socket_->error_text(); }

  bool send(const dbs_request& h, const std::vector<uint8_t>& body = {}) {
    std::vector<uint8_t> buffer(dbs_request::wire_size + body.size());
    h.pack(buffer.data());
    if (!body.empty()) std::memcpy(buffer.data() + dbs_request::wire_size, body.data(), body.size());
    return socket_->write(buffer.data(), buffer.size());
  }

  // The next header of the given command (others, such as invalidations, are skipped) and,
  // for replies that carry one, its body.
  bool expect(uint8_t cmd, dbs_request& h, std::vector<uint8_t>* body = nullptr) {
    for (;;) {
      uint8_t raw[dbs_request::wire_size];
      if (!socket_->read(raw, sizeof raw)) return false;
      h = dbs_request::unpack(raw);
      size_t length = 0;
      if (h.cmd == cmd_object || h.cmd == cmd_class) length = h.arg4;
      if (h.cmd == cmd_invalidate) length = size_t(h.arg8) * dbs_request::wire_size;
      std::vector<uint8_t> tail(length);
      if (length != 0 && !socket_->read(tail.data(), length)) return false;
      if (h.cmd == cmd) {
        if (body != nullptr) *body = std::move(tail);
        return true;
      }
    }
  }

 private:
  std::unique_ptr<socket_t> socket_;
};

std::vector<uint8_t> greeting_class() {
  // One reference to another greeting, then the text.
  dbs_class_descriptor d;
  d.fixed_size = reference_size;
  d.varying_size = 1;
  d.n_fixed_refs = 1;
  dbs_field_entry next;
  next.type = fld_reference;
  next.size = reference_size;
  next.n_items = 1;
  next.next = 1;
  dbs_field_entry text;
  text.type = fld_raw_binary;
  text.size = 1;
  text.n_items = 0;
  d.fields = {next, text};
  if (d.set_names("Greeting", {"next", "text"}) != descriptor_status::ok) return {};
  return d.pack();
}

std::vector<uint8_t> greeting(uint16_t sid, uint32_t next, const std::string& text) {
  std::vector<uint8_t> d(reference_size + text.size());
  object_reference{sid, next}.pack(d.data());
  std::memcpy(d.data() + reference_size, text.data(), text.size());
  return d;
}

void add(std::vector<uint8_t>& body, uint32_t opid, uint16_t cpid, const std::vector<uint8_t>& d) {
  object_record_header h;
  h.flags = trf_modified;
  h.opid = opid;
  h.cpid = cpid;
  h.size = uint32_t(d.size());
  append_object_record(body, h, d.data());
}

int fail(const char* what) {
  std::fprintf(stderr, "demo_client: %s\n", what);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const char* usage = "Usage: demo_client host:port\n";
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::fputs(usage, stdout);
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("demo_client %s\n", TARVO_EXAMPLE_VERSION);
    return 0;
  }
  if (argc != 2 || argv[1][0] == '-') {
    std::fputs(usage, stderr);
    return 2;
  }
  session s(argv[1]);
  if (!s.connected()) {
    std::fprintf(stderr, "demo_client: cannot connect to %s: %s\n", argv[1], s.error().c_str());
    return 1;
  }
  dbs_request h;
  const std::string login = "demo:";
  h.cmd = cmd_login;
  h.arg4 = uint32_t(login.size());
  if (!s.send(h, std::vector<uint8_t>(login.begin(), login.end())) || !s.expect(cmd_ok, h)) {
    return fail("login refused");
  }
  std::printf("logged in to %s as 'demo'\n", argv[1]);

  dbs_request put;
  put.cmd = cmd_put_class;
  const std::vector<uint8_t> cls = greeting_class();
  put.arg4 = uint32_t(cls.size());
  if (!s.send(put, cls) || !s.expect(cmd_class_id, h) || h.arg2 < MIN_CPID) {
    return fail("class not registered");
  }
  const uint16_t cpid = h.arg2;
  std::printf("class 'Greeting' has identifier %u\n", cpid);

  uint32_t opids[2];
  for (uint32_t& opid : opids) {
    dbs_request alloc;
    alloc.cmd = cmd_alloc;
    alloc.arg2 = cpid;
    alloc.arg4 = 64;
    if (!s.send(alloc) || !s.expect(cmd_location, h) || h.arg4 == 0) return fail("no object");
    opid = h.arg4;
  }

  auto commit = [&](const std::vector<uint8_t>& body) {
    dbs_request t = make_transaction_request(body, 1);
    dbs_request reply;
    return s.send(t, body) && s.expect(cmd_transaction_status, reply) && reply.arg1 != 0;
  };
  std::vector<uint8_t> body;
  add(body, opids[0], cpid, greeting(0, opids[1], "Hello from the TARVO demo client"));
  add(body, opids[1], cpid, greeting(0, 0, "and from the object it refers to"));
  if (!commit(body)) return fail("first commit refused");
  std::printf("committed objects %x and %x in one transaction\n", opids[0], opids[1]);
  body.clear();
  add(body, opids[1], cpid, greeting(0, 0, "changed by a second commit"));
  if (!commit(body)) return fail("second commit refused");
  std::printf("committed a new version of %x\n", opids[1]);

  for (uint32_t opid : opids) {
    dbs_request load;
    load.cmd = cmd_load;
    load.arg4 = opid;
    std::vector<uint8_t> reply_body;
    if (!s.send(load) || !s.expect(cmd_object, h, &reply_body)) return fail("load failed");
    std::vector<object_record_view> records;
    if (decode_object_records(reply_body.data(), reply_body.size(), records) != ps_ok) {
      return fail("bad load reply");
    }
    for (const object_record_view& r : records) {
      if (r.header.opid != opid || r.header.size < reference_size) continue;
      const object_reference next = object_reference::unpack(r.data);
      const std::string text(reinterpret_cast<const char*>(r.data) + reference_size,
                             r.header.size - reference_size);
      std::printf("loaded %x: next = %u:%x, text = \"%s\"\n", opid, next.sid, next.opid,
                  text.c_str());
    }
  }
  dbs_request bye;
  bye.cmd = cmd_logout;
  (void)s.send(bye);
  (void)s.expect(cmd_bye, h);
  std::printf("logged out\n");
  return 0;
}
