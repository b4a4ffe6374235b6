// Shared by the server and client benchmarks: a real tarvod started in a temporary folder
// with a one-storage database, a raw protocol connection with a lean request loop, the
// node class and the tree that the load benchmarks walk, and the median. One thread per
// object; connections of different threads are independent.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "protocol/class_descriptor_format.h"
#include "protocol/dbs_request.h"
#include "support/socket.h"
#include "testutil/temp_dir.h"

namespace tarvo::testing {
class tarvod_process;
}

namespace tarvo::bench {

double median(std::vector<double> v);

// A tarvod serving storage 0 of database "db" on <host>:<free port>, over TCP and the
// same-host channel of the same address.
class bench_server {
 public:
  // `srv_text` is written to db.srv (server parameters, one "name = value" per line). With
  // host "localhost" the client library reaches the server over the same-host channel
  // through "localhost:<port>" and over TCP through "127.0.0.1:<port>".
  explicit bench_server(const std::string& srv_text = "", const std::string& host = "127.0.0.1");
  ~bench_server();
  bench_server(const bench_server&) = delete;
  bench_server& operator=(const bench_server&) = delete;

  // The server answered "server is up" in time.
  bool up() const { return up_; }
  const std::string& address() const { return address_; }
  uint16_t port() const { return port_; }
  // The database configuration file the client library opens.
  std::string config_file() const { return dir_.path() + "/db.cfg"; }
  // Writes a database configuration file `name` naming this server as <host>:<port> and
  // returns its path.
  std::string client_config(const std::string& name, const std::string& host) const;
  const std::string& folder() const { return dir_.path(); }
  std::string output() const;
  // Sends `command` to the console and returns what the server printed up to and including
  // the first `until` (empty when it did not come in time).
  std::string console(const std::string& command, const std::string& until);
  // Sets an integer parameter on the console and waits until the server shows it.
  bool set_parameter(const std::string& name, uint32_t value);
  // shutdown on the console; true when the process ended by itself.
  bool stop();

 private:
  testutil::temp_dir dir_{"tarvo_bench"};
  std::string address_;
  uint16_t port_ = 0;
  std::unique_ptr<testing::tarvod_process> process_;
  bool up_ = false;
};

// A logged-in raw connection. Requests are written as whole messages and replies read into
// one reused buffer, so the loop costs no more than a client library must spend.
class raw_connection {
 public:
  raw_connection(const std::string& address, socket_kind kind, const std::string& login);
  bool ok() const { return ok_; }
  std::string error_text() { return socket_->error_text(); }

  // Writes one header and its body.
  bool send(const dbs_request& h, const void* body = nullptr, size_t length = 0);
  // Reads one reply header and the body it announces (cmd_object, cmd_class, cmd_opids);
  // the body is in body() until the next read.
  bool read_reply(dbs_request& h);
  const std::vector<uint8_t>& body() const { return body_; }

  // One cmd_load of opid with the load flags; the records are in body().
  bool load(uint32_t opid, uint16_t flags, dbs_request& reply);
  uint32_t alloc(uint16_t cpid, uint32_t size, uint32_t cluster_with = 0);
  uint16_t put_class(const dbs_class_descriptor& d);
  // cmd_transaction of a body of object records; the status (1 committed), -1 on failure.
  int commit(const std::vector<uint8_t>& records);
  void close();

 private:
  std::unique_ptr<socket_t> socket_;
  std::vector<uint8_t> out_;
  std::vector<uint8_t> body_;
  bool ok_ = false;
};

// A class of `refs` references followed by raw bytes.
dbs_class_descriptor node_class(const std::string& name, uint32_t refs);

// A complete tree with fan-out `fanout` and `levels` levels of `size`-byte nodes (at least
// 6 * fanout), each node's first references naming its children, committed in a few
// transactions. Children are allocated next to their parent.
struct node_tree {
  uint16_t cpid = 0;
  uint32_t root = 0;
  std::vector<uint32_t> nodes;  // every opid, root first
  uint32_t max_opid = 0;
};
bool build_tree(raw_connection& c, uint32_t fanout, uint32_t levels, uint32_t size,
                node_tree& out);

}  // namespace tarvo::bench
