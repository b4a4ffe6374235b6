// The real server, the raw connection and the tree shared by the benchmarks.
#include "bench_tarvod.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "protocol/object_record.h"
#include "protocol/transaction_body.h"
#include "support/crc32.h"
#include "testutil/tarvod_process.h"
#include "testutil/class_builder.h"

namespace tarvo::bench {

namespace {
// Also bounds each console wait and the shutdown, not just the start.
constexpr int start_timeout_ms = 30000;
}

// Works on its own copy, so the caller's order survives the sort. An even count averages the two
// middle values: {10, 1, 4, 2} gives 3. An empty list gives 0.
double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 != 0 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Both configuration files must be in the folder before the process is created, since it is handed
// only the folder and the name "db". As members go in reverse order, process_ is destroyed before
// dir_, which holds its files.
bench_server::bench_server(const std::string& srv_text, const std::string& host)
    : port_(testing::free_port()) {
  address_ = host + ":" + std::to_string(port_);
  testing::write_file(dir_.path(), "db.cfg", "1\n0:" + address_ + "\n");
  testing::write_file(dir_.path(), "db.srv", srv_text);
  process_ = std::make_unique<testing::tarvod_process>(dir_.path(), std::vector<std::string>{"db"});
  up_ = process_->wait_for("server is up...\n", start_timeout_ms) != std::string::npos;
  if (!up_) fprintf(stderr, "tarvod did not start:\n%s\n", process_->output().c_str());
}

bench_server::~bench_server() {
  // After an explicit stop() the process no longer runs, so shutdown is not sent twice.
  if (process_ != nullptr && process_->running()) (void)stop();
}

std::string bench_server::client_config(const std::string& name, const std::string& host) const {
  testing::write_file(dir_.path(), name, "1\n0:" + host + ":" + std::to_string(port_) + "\n");
  return dir_.path() + "/" + name;
}

std::string bench_server::output() const { return process_->output(); }

std::string bench_server::console(const std::string& command, const std::string& until) {
  // Marks the end of the output before sending, so an earlier occurrence of `until` cannot match.
  // With from = 100 and a 5-character `until` found at 140, the 45 characters from 100 on are
  // returned.
  const size_t from = process_->output().size();
  process_->send(command + "\n");
  const size_t at = process_->wait_for(until, start_timeout_ms, from);
  if (at == std::string::npos) return "";
  return process_->output().substr(from, at + until.size() - from);
}

bool bench_server::set_parameter(const std::string& name, uint32_t value) {
  const size_t from = process_->output().size();
  const std::string v = std::to_string(value);
  process_->send("set " + name + " = " + v + "\nshow settings\n");
  // The closing newline makes the match exact: waiting for 10 is not satisfied by a line that
  // shows 100.
  return process_->wait_for(name + " = " + v + "\n", start_timeout_ms, from) != std::string::npos;
}

bool bench_server::stop() {
  process_->send("shutdown\n");
  // Anything but exit status 0 within the limit counts as failure, and the process is killed so
  // that none is left behind.
  if (process_->wait_exit(start_timeout_ms) == 0) return true;
  process_->kill_now();
  return false;
}

raw_connection::raw_connection(const std::string& address, socket_kind kind,
                               const std::string& login)
    : socket_(socket_t::connect(address, kind, 5, 1, 5)) {
  // socket_ is kept even when the connection failed, so error_text() can still report why.
  if (!socket_->is_ok()) return;
  dbs_request h;
  h.cmd = cmd_login;
  h.arg4 = uint32_t(login.size());
  dbs_request answer;
  ok_ = send(h, login.data(), login.size()) && read_reply(answer) && answer.cmd == cmd_ok;
}

bool raw_connection::send(const dbs_request& h, const void* body, size_t length) {
  out_.resize(dbs_request::wire_size + length);
  h.pack(out_.data());
  // The guard keeps memcpy away from the null body of a header-only request.
  if (length != 0) std::memcpy(out_.data() + dbs_request::wire_size, body, length);
  return socket_->write(out_.data(), out_.size());
}

// Every announced body has to be consumed here, or its bytes would be taken for the next header.
bool raw_connection::read_reply(dbs_request& h) {
  uint8_t raw[dbs_request::wire_size];
  if (!socket_->read(raw, sizeof raw)) return false;
  h = dbs_request::unpack(raw);
  size_t length = 0;
  switch (h.cmd) {
    case cmd_object:
    case cmd_class:
    case cmd_opids:
      length = h.arg4;
      break;
    case cmd_invalidate:
      // Here arg8 counts whole headers rather than bytes: 3 means 3 * wire_size bytes follow.
      length = size_t(h.arg8) * dbs_request::wire_size;
      break;
    default:
      break;
  }
  // Also runs for a header-only reply, which thereby empties body_.
  body_.resize(length);
  return length == 0 || socket_->read(body_.data(), length);
}

bool raw_connection::load(uint32_t opid, uint16_t flags, dbs_request& reply) {
  dbs_request h;
  h.cmd = cmd_load;
  h.arg2 = flags;
  h.arg4 = opid;
  return send(h) && read_reply(reply) && reply.cmd == cmd_object;
}

// Returns the new opid, or 0 for any failure; build_tree relies on 0 never being a usable opid.
uint32_t raw_connection::alloc(uint16_t cpid, uint32_t size, uint32_t cluster_with) {
  dbs_request h;
  h.cmd = cmd_alloc;
  h.arg2 = cpid;
  h.arg4 = size;
  h.arg8 = cluster_with;
  dbs_request reply;
  if (!send(h) || !read_reply(reply) || reply.cmd != cmd_location) return 0;
  return reply.arg4;
}

uint16_t raw_connection::put_class(const dbs_class_descriptor& d) {
  const std::vector<uint8_t> wire = d.pack();
  dbs_request h;
  h.cmd = cmd_put_class;
  h.arg4 = uint32_t(wire.size());
  dbs_request reply;
  if (!send(h, wire.data(), wire.size()) || !read_reply(reply) || reply.cmd != cmd_class_id) {
    return 0;
  }
  return reply.arg2;
}

int raw_connection::commit(const std::vector<uint8_t>& records) {
  dbs_request h;
  h.cmd = cmd_transaction;
  h.arg1 = 1;
  h.arg4 = uint32_t(records.size());
  // The checksum covers the records alone, not the header that carries it.
  h.arg12 = crc32(records.data(), records.size());
  dbs_request reply;
  if (!send(h, records.data(), records.size())) return -1;
  // Invalidations of objects this client also holds may come first.
  do {
    // Goes through read_reply so that the body of each invalidation is taken off the stream too.
    if (!read_reply(reply)) return -1;
  } while (reply.cmd == cmd_invalidate);
  return reply.cmd == cmd_transaction_status ? reply.arg1 : -1;
}

// Only a logged-in connection says goodbye; clearing ok_ at the end keeps a second call from
// sending another logout.
void raw_connection::close() {
  if (ok_) {
    dbs_request h;
    h.cmd = cmd_logout;
    (void)send(h);
    dbs_request bye;
    // Reads past replies still under way until the goodbye comes or the connection fails.
    while (read_reply(bye) && bye.cmd != cmd_bye) {
    }
  }
  socket_->close();
  ok_ = false;
}

dbs_class_descriptor node_class(const std::string& name, uint32_t refs) {
  return testutil::node_descriptor(name, refs);
}

// Two passes: the first allocates every node, the second writes the bodies, because a parent's
// body needs the opids of children that come later. On failure, batches already committed stay and
// `out` may be partly filled.
bool build_tree(raw_connection& c, uint32_t fanout, uint32_t levels, uint32_t size,
                node_tree& out) {
  if (size < reference_size * fanout || levels == 0) return false;
  out = node_tree{};
  out.cpid = c.put_class(node_class("BenchNode" + std::to_string(fanout), fanout));
  if (out.cpid == 0) return false;
  // Level by level: the children of nodes[i] are nodes[fanout * i + 1 .. fanout * i + fanout].
  size_t total = 1, width = 1;
  // With fanout 3 and 3 levels, width goes 3, 9 and total 4, 13.
  for (uint32_t l = 1; l < levels; l++) {
    width *= fanout;
    total += width;
  }
  out.nodes.reserve(total);
  for (size_t i = 0; i < total; i++) {
    // The parent's index is always lower, so its opid is already known: with fanout 3, nodes 4 to
    // 6 have parent 1.
    const uint32_t parent = i == 0 ? 0 : out.nodes[(i - 1) / fanout];
    const uint32_t opid = c.alloc(out.cpid, size, parent);
    if (opid == 0) return false;
    out.nodes.push_back(opid);
    out.max_opid = std::max(out.max_opid, opid);
  }
  out.root = out.nodes[0];
  std::vector<uint8_t> body, data(size);
  constexpr size_t per_commit = 2000;
  for (size_t i = 0; i < total; i++) {
    std::fill(data.begin(), data.end(), uint8_t(i));
    for (uint32_t k = 0; k < fanout; k++) {
      const size_t child = fanout * i + 1 + k;
      object_reference r;
      // Past the last node the reference stays as default-made, which makes a leaf: with 13 nodes
      // of fanout 3, node 3 names 10 to 12 and node 4 names none.
      if (child < total) r.opid = out.nodes[child];
      r.pack(data.data() + reference_size * k);
    }
    object_record_header rh;
    rh.flags = trf_modified;
    rh.opid = out.nodes[i];
    rh.cpid = out.cpid;
    rh.size = size;
    append_object_record(body, rh, data.data());
    // 4500 nodes are committed after 2000, 4000 and 4500. A batch may name children whose bodies
    // follow in a later one.
    if ((i + 1) % per_commit == 0 || i + 1 == total) {
      if (c.commit(body) != 1) return false;
      body.clear();
    }
  }
  return true;
}

}  // namespace tarvo::bench
