// server_fixture: managers, files and the storage server for session tests.
#include "server/server_fixture.h"
#include "testutil/class_builder.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

namespace tarvo::testing {

// Builds a complete storage server for a test and tears it down again. The constructor settles the
// address, writes it into a configuration file, then creates the files, the managers over those
// files and the server over the managers, in that order because each layer takes raw pointers to
// the one below. The server reads no configuration until open() hands it the file's name, so a
// test can first replace the text with write_config(). Clients connect from other threads, so
// wait_for_clients() polls the session count instead of expecting it at once.
dbs_class_descriptor node_class(const std::string& name, uint32_t refs) {
  return testutil::node_descriptor(name, refs);
}

server_fixture::server_fixture(const server_options& options)
    : dir_("serverlink"), options_(options) {
  static std::atomic<int> channel_number{0};
  const int port = free_port();
  // A fixed address wins over the process_channel flag; the free port is used only in the two
  // branches below.
  if (!options.address.empty()) {
    address_ = options.address;
  } else if (options.process_channel) {
    // The process id separates test programs running at the same time, and the counter separates
    // fixtures within one program.
    address_ = "!serverlink" + std::to_string(getpid()) + "_" +
               std::to_string(channel_number++) + ":" + std::to_string(port);
  } else {
    address_ = "127.0.0.1:" + std::to_string(port);
  }
  config_file_ = dir_.file("test.cfg");
  {
    std::ofstream cfg(config_file_);
    cfg << options.n_servers << "\n";
    for (const std::string& line : options.other_servers) cfg << line << "\n";
    cfg << options.id << ":" << address_ << "\n";
  }
  const std::string base = dir_.file("test");
  data_ = std::make_unique<os_file>(
      (options.data_file.empty() ? base + ".odb" : options.data_file).c_str());
  log_ = std::make_unique<os_file>((base + ".log").c_str());
  index_ = std::make_unique<mmap_file>((base + ".idx").c_str(), 65536 * 12 * 2);
  map_ = std::make_unique<mmap_file>((base + ".map").c_str(), 65536);
  om_ = std::make_unique<object_manager>(600);
  pool_ = std::make_unique<page_pool_manager>(data_.get(), 256);
  cm_ = std::make_unique<dbs_class_manager>();
  mm_ = std::make_unique<gc_memory_manager>(index_.get(), map_.get(), false, 0, 0xFFFFFFFFu, 0, 0,
                                            0);
  log_transaction_manager::parameters lp;
  lp.sync_log_writes = false;
  tm_ = std::make_unique<log_transaction_manager>(log_.get(), lp);
  server_ = std::make_unique<storage_server>(options.id, om_.get(), pool_.get(), cm_.get(),
                                             mm_.get(), tm_.get(), options.cluster_size,
                                             options.remote_connections, options.auth,
                                             (dir_.path() + "/").c_str());
  server_->set_connect_attempts(1);
}

server_fixture::~server_fixture() {
  // The server holds raw pointers to the managers, so it is closed and destroyed here while they
  // still exist.
  close();
  server_.reset();
}

void server_fixture::write_config(const std::string& text) {
  std::ofstream cfg(config_file_, std::ios::trunc);
  cfg << text;
}

bool server_fixture::open() { return server_->open(config_file_.c_str()); }

void server_fixture::close() { server_->close(); }

bool server_fixture::wait_for_clients(size_t n, int seconds) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (server_->get_number_of_clients() == n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last look catches a change during the final sleep, and gives a single check when `seconds`
  // is 0. The count must equal `n` exactly; a larger one does not pass.
  return server_->get_number_of_clients() == n;
}

}  // namespace tarvo::testing
