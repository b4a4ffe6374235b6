// server_fixture: a real storage server over the real managers and files in a temporary
// folder, opened on 127.0.0.1 and a free port (TCP and the same-host channel), with a
// console that keeps every message for the test to look at. The console is safe from every
// server thread; the fixture itself belongs to the test thread.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "protocol/class_descriptor_format.h"
#include "server/storage_server.h"
#include "storage/dbs_class_manager.h"
#include "storage/gc_memory_manager.h"
#include "storage/page_pool_manager.h"
#include "support/console.h"
#include "support/mmap_file.h"
#include "support/os_file.h"
#include "testutil/temp_dir.h"
#include "txn/log_transaction_manager.h"
#include "txn/object_manager.h"
#include "testutil/free_port.h"
#include "testutil/console_capture.h"

namespace tarvo::testing {

// Keeps console output in memory; safe from any thread.
using shared_console = testutil::console_capture;

struct server_options {
  uint16_t id = 0;
  uint32_t cluster_size = 512;
  bool remote_connections = true;
  // Extra database configuration lines (other servers); the own line is added.
  std::vector<std::string> other_servers;
  int n_servers = 1;
  // "!" for the in-process channel as the local gateway.
  bool process_channel = false;
  // Checks logins when set; the server owns it.
  authentication_manager* auth = nullptr;
  // A fixed address instead of a free port on 127.0.0.1.
  std::string address;
  // The data file's name instead of one in the temporary folder.
  std::string data_file;
};

class server_fixture {
 public:
  explicit server_fixture(const server_options& options = {});
  ~server_fixture();

  // Opens the server; false when open refused.
  bool open();
  void close();

  storage_server& server() { return *server_; }
  object_manager& objects() { return *om_; }
  gc_memory_manager& memory() { return *mm_; }
  // The address clients connect to ("127.0.0.1:port", or "!name:port").
  const std::string& address() const { return address_; }
  const std::string& config_file() const { return config_file_; }
  testutil::temp_dir& folder() { return dir_; }
  shared_console& out() { return console_; }

  // Replaces the database configuration file.
  void write_config(const std::string& text);

  // Waits until the server lists `n` sessions.
  bool wait_for_clients(size_t n, int seconds = 10);

 private:
  shared_console console_;
  testutil::temp_dir dir_;
  server_options options_;
  std::string address_, config_file_;
  std::unique_ptr<os_file> data_, log_;
  std::unique_ptr<mmap_file> index_, map_;
  std::unique_ptr<object_manager> om_;
  std::unique_ptr<page_pool_manager> pool_;
  std::unique_ptr<dbs_class_manager> cm_;
  std::unique_ptr<gc_memory_manager> mm_;
  std::unique_ptr<log_transaction_manager> tm_;
  std::unique_ptr<storage_server> server_;
};

using testutil::free_port;

// A descriptor of a class whose objects start with `refs` references and end with a
// varying part of raw bytes.
dbs_class_descriptor node_class(const std::string& name, uint32_t refs);

}  // namespace tarvo::testing
