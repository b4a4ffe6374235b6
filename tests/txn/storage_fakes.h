// In-memory stand-ins for the storage managers and the storage server, just enough for the
// object manager: index entries, reference counts per class, a byte-array data file, and a
// record of the collector calls. Each fake guards its state with its own mutex.
#pragma once

#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "storage/class_manager.h"
#include "storage/memory_manager.h"
#include "storage/pool_manager.h"
#include "txn/dbs_server.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-parameter"

namespace tarvo::testing {

class fake_memory : public memory_manager {
 public:
  struct entry {
    cpid_t cpid;
    std::uint32_t size;
    std::uint64_t pos;
  };
  void put(opid_t opid, cpid_t cpid, std::uint32_t size, std::uint64_t pos) {
    std::lock_guard<std::mutex> g(m_);
    entries_[opid] = entry{cpid, size, pos};
  }
  std::vector<std::pair<std::uint16_t, opid_t>> marked() {
    std::lock_guard<std::mutex> g(m_);
    return marked_;
  }
  std::vector<opid_t> marked_new() {
    std::lock_guard<std::mutex> g(m_);
    return marked_new_;
  }

  void get_entry(opid_t opid, index_entry& e) override {
    std::lock_guard<std::mutex> g(m_);
    std::memset(&e, 0, sizeof e);
    auto it = entries_.find(opid);
    if (it != entries_.end()) e.set(it->second.cpid, it->second.pos, it->second.size);
  }
  void mark_new(opid_t opid) override {
    std::lock_guard<std::mutex> g(m_);
    marked_new_.push_back(opid);
  }
  void mark_reference(std::uint16_t sid, opid_t opid) override {
    std::lock_guard<std::mutex> g(m_);
    marked_.emplace_back(sid, opid);
  }

  opid_t alloc(cpid_t cpid, std::uint32_t size, int flags, opid_t cluster_with, storage_client* client) override { return 0; }
  bool alloc_cluster(const std::uint32_t* sizes, const cpid_t* cpids, std::size_t n, opid_t* reserved, std::size_t n_reserve, const opid_t* cluster_with, int flags, storage_client* client) override { return false; }
  void free(opid_t opid) override {}
  std::uint64_t get_pos(opid_t opid) override { return 0; }
  std::uint32_t get_size(opid_t opid) override { return 0; }
  cpid_t get_cpid(opid_t opid) override { return 0; }
  std::uint64_t get_used_extent() override { return 0; }
  std::uint64_t get_used_space() override { return 0; }
  unsigned get_allocation_quantum() override { return 32; }
  bool backup(file* f) override { return false; }
  void stop_backup() override {}
  bool restore(file* f) override { return false; }
  void rebuild_map(int phase) override {}
  bool compactify() override { return false; }
  void start_gc() override {}
  void start_scavenge_thread() override {}
  void scavenge() override {}
  void checkidx() override {}
  void close_extract_odb() override {}
  void set_extract_odb(const char* file_name) override {}
  void extract(const char* object) override {}
  void zero(const char* object) override {}
  void offset(const char* object) override {}
  bool realloc(std::uint64_t& pos, std::uint32_t old_size, std::uint32_t new_size, storage_client* client) override { return false; }
  void free_space(opid_t opid, std::uint32_t size, std::uint64_t pos) override {}
  bool set_entry(opid_t opid, cpid_t cpid, std::uint32_t size, std::uint64_t pos) override { return false; }
  bool restore_entry(opid_t opid, cpid_t cpid, std::uint32_t size, std::uint64_t pos) override { return false; }
  void revoke(opid_t opid, std::uint64_t pos, std::uint32_t size, opid_t new_opid, std::uint64_t new_pos, std::uint32_t new_size) override {}
  bool check() override { return true; }
  void receive_gc_message(std::uint16_t, const dbs_request&, const std::uint8_t*,
                          std::size_t) override {}
  void abort_gc(bool wait) override {}
  void flush() override {}
  void initialize() override {}
  void shutdown() override {}
  void release_reserved(storage_client* client) override {}
  void mark_reserved(storage_client* client) override {}
  void set_max_data_file_size(std::uint64_t bytes) override {}
  void set_max_objects(std::uint32_t n) override {}
  void set_extension_quantum(std::uint64_t bytes) override {}
  void set_blob_size(std::uint64_t bytes) override {}
  void set_blob_offset(std::uint64_t bytes) override {}
  void set_gc_grey_set_threshold(std::uint32_t n) override {}
  void set_gc_init_timeout(std::uint64_t seconds) override {}
  void set_gc_init_allocated(std::uint32_t bytes) override {}
  void set_gc_init_used(std::uint64_t bytes) override {}
  void set_gc_init_idle_period(std::uint64_t seconds) override {}
  void set_gc_init_min_allocated(std::uint32_t bytes) override {}
  void set_gc_response_timeout(std::uint64_t seconds) override {}
  bool check_object(opid_t opid, cpid_t cpid) override { return true; }
  bool check_reference(opid_t opid) override { return true; }
  void dump(std::string& out) override {}
  bool open(storage_host* server) override { return true; }
  void close() override {}

 private:
  std::mutex m_;
  std::map<opid_t, entry> entries_;
  std::vector<std::pair<std::uint16_t, opid_t>> marked_;
  std::vector<opid_t> marked_new_;
};

// Classes used by the tests: refs_class objects are nothing but references, plain_class
// objects hold none, unknown_class is not registered, blob_class is an external BLOB class.
inline constexpr cpid_t refs_class = 7;
inline constexpr cpid_t plain_class = 9;
inline constexpr cpid_t unknown_class = 99;
inline constexpr cpid_t blob_class = 50;

class fake_classes : public class_manager {
 public:
  long get_number_of_references(cpid_t cpid, std::uint32_t size) override {
    if (cpid == refs_class) return long(size / 6);
    if (cpid == plain_class || cpid == blob_class) return 0;
    return -1;
  }
  bool is_external_blob(cpid_t cpid) override { return cpid == blob_class; }

  const dbs_class_descriptor* get_class(cpid_t cpid, storage_client* client) override { return nullptr; }
  void release_class() override {}
  char* get_class_name(cpid_t cpid, char* buffer, std::size_t size) override { return buffer; }
  cpid_t put_class(const dbs_class_descriptor& desc, storage_client* client) override { return 0; }
  bool modify_class(cpid_t cpid, const dbs_class_descriptor& desc, storage_client* client) override { return false; }
  bool rename_class(const char* old_name, const char* new_name) override { return false; }
  bool rename_component(const char* class_name, const char* component_path, const char* new_name) override { return false; }
  void remove_class(cpid_t cpid) override {}
  int get_number_of_classes() override { return 0; }
  cpid_t get_max_cpid() override { return 0; }
  void dump(std::string& out) override {}
  bool open(storage_host* server) override { return true; }
  void initialize() override {}
  void shutdown() override {}
  void close() override {}
};

class fake_pool : public pool_manager {
 public:
  bool read(uint64_t pos, void* buffer, size_t size) override {
    std::lock_guard<std::mutex> g(m_);
    for (size_t i = 0; i < size; i++) {
      auto it = bytes_.find(pos + i);
      static_cast<uint8_t*>(buffer)[i] = it == bytes_.end() ? 0 : it->second;
    }
    return true;
  }
  bool write(uint64_t pos, const void* buffer, size_t size) override {
    std::lock_guard<std::mutex> g(m_);
    for (size_t i = 0; i < size; i++) bytes_[pos + i] = static_cast<const uint8_t*>(buffer)[i];
    writes_ += 1;
    return true;
  }
  int writes() {
    std::lock_guard<std::mutex> g(m_);
    return writes_;
  }

  unsigned get_page_bits() override { return 12; }
  void flush() override {}
  void truncate(uint64_t size) override {}
  bool page_in_pool(uint64_t pos) override { return true; }
  void dump() override {}
  bool backup(file* f, uint64_t since) override { return false; }
  void stop_backup() override {}
  bool restore(file* f) override { return false; }
  void initialize() override {}
  void shutdown() override {}
  bool open() override { return true; }
  void close() override {}
  uint64_t get_current_stamp() override { return 0; }

 private:
  std::mutex m_;
  std::map<uint64_t, uint8_t> bytes_;
  int writes_ = 0;
};

class fake_server : public dbs_server {
 public:
  fake_memory memory;
  fake_classes classes;
  fake_pool pool;
  std::uint16_t sid = 3;

  bool write_external_blob(uint32_t opid, const void* data, size_t size) override {
    std::lock_guard<std::mutex> g(m_);
    blobs_[opid].assign(static_cast<const char*>(data), size);
    return true;
  }
  std::string blob(uint32_t opid) {
    std::lock_guard<std::mutex> g(m_);
    return blobs_[opid];
  }

  std::uint16_t get_storage_id() override { return sid; }
  int get_number_of_servers() override { return 4; }
  pool_manager* get_pool_manager() override { return &pool; }
  memory_manager* get_memory_manager() override { return &memory; }
  class_manager* get_class_manager() override { return &classes; }
  local_commit* get_local_commit() override { return nullptr; }
  std::uint32_t get_min_client_number() override { return 0; }
  void new_object(storage_client* client, std::uint32_t opid) override {}
  void remove_external_blob(std::uint32_t opid) override {}
  void gc_phase(int phase) override {}
  void set_gc_active(bool on) override {}
  void scan_object(std::uint32_t opid) override {}
  void release_object(std::uint32_t opid) override {}
  void send_to_server(std::uint16_t sid, const dbs_request& header, const void* body, std::size_t body_length) override {}

  // The rest of the server's interface is not used by the object manager.
  uint32_t get_last_client_id() override { return 0; }
  void set_cluster_size(uint32_t bytes) override {}
  const char* get_address() override { return "localhost:0"; }
  void set_local_access_for_all(bool on) override {}
  void set_include_credentials_in_backup(bool on) override {}
  void remote_server_online(uint16_t sid) override {}
  client_process* create_client_agent() override { return nullptr; }
  void remove_client(client_process* client) override {}
  void for_each_client(client_fn fn, void* arg) override {}
  bool read_from_server(uint16_t sid, void* buffer, size_t length) override { return false; }
  void show(const char* categories) override {}
  bool start_backup(file* f, uint64_t wait_seconds, uint64_t log_threshold, backup_callback done) override { return false; }
  void stop_backup() override {}
  void compactify() override {}
  bool restore(file* f, const char* database_config) override { return false; }
  void flush_all_invalidations() override {}
  void broadcast_message(client_process* sender, const dbs_request& header, const void* body, size_t length) override {}
  bool authorize(const dbs_request& login, const char* text, bool remote) override { return true; }
  bool open(const char* database_config) override { return true; }
  void close() override {}
  bool restore_credentials(file* backup) override { return true; }
  bool backup_credentials(file* backup) override { return true; }
  void update_credentials() override {}
  void add_user(const char* login, const char* password, bool scrambled) override {}
  bool del_user(const char* login) override { return false; }
  bool read_external_blob(uint32_t opid, void* buffer, size_t size) override { return false; }
  void notify_idle() override {}
  object_access_manager* get_object_manager() override { return nullptr; }
  server_transaction_manager* get_transaction_manager() override { return nullptr; }

 private:
  std::mutex m_;
  std::map<uint32_t, std::string> blobs_;
};

}  // namespace tarvo::testing

#pragma GCC diagnostic pop
