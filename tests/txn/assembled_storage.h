// assembled_storage: the real managers of one storage (object manager, page pool, class
// dictionary, memory manager, redo log) over files of the caller's choosing, held together
// by the smallest server object that lets them reach each other. Sessions are test_client
// objects that record what the server tells them. Open, commit and close from test threads;
// the managers do their own locking.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "storage/dbs_class_manager.h"
#include "storage/gc_memory_manager.h"
#include "storage/page_pool_manager.h"
#include "support/file.h"
#include "support/mmap_file.h"
#include "txn/client_process.h"
#include "txn/log_transaction_manager.h"
#include "txn/object_manager.h"
#include "txn/transaction_host.h"

namespace tarvo::testing {

class test_client : public client_process {
 public:
  explicit test_client(std::string name, uint32_t number = 1)
      : client_process(number), name_(std::move(name)) {}

  void invalidate(uint32_t opid) override {
    std::lock_guard<std::mutex> g(m_);
    queued_.push_back(opid);
  }
  void flush_invalidations() override {
    std::lock_guard<std::mutex> g(m_);
    delivered_.insert(delivered_.end(), queued_.begin(), queued_.end());
    queued_.clear();
  }
  void abort() override {
    aborted = true;
    lock_wait_semaphore.signal();
  }
  const char* get_name() override { return name_.c_str(); }
  void send(const dbs_request&, const void*, size_t) override {}

  std::vector<uint32_t> delivered() {
    std::lock_guard<std::mutex> g(m_);
    return delivered_;
  }

 private:
  std::string name_;
  std::mutex m_;
  std::vector<uint32_t> queued_, delivered_;
};

// Where the storage keeps its files. Null members are made as plain files in `folder`.
struct storage_files {
  std::string folder;
  file* data = nullptr;
  file* log = nullptr;
  mmap_file* index = nullptr;
  mmap_file* map = nullptr;
  bool incremental_map = false;  // the pool keeps page stamps in "<folder>/test.inm"
};

class assembled_storage : public transaction_host {
 public:
  assembled_storage(const storage_files& files, const log_transaction_manager::parameters& log_params,
                    size_t pool_pages = 256);
  ~assembled_storage() override;

  // Opens the managers in the server's order and starts them; false when any refused.
  [[nodiscard]] bool open_storage();
  // Stops and closes them in the server's order.
  void close_storage();

  void add_client(test_client* c);

  object_manager& om() { return *om_; }
  page_pool_manager& pool() { return *pool_; }
  dbs_class_manager& classes() { return *cm_; }
  gc_memory_manager& memory() { return *mm_; }
  log_transaction_manager& log() { return *tm_; }
  file* log_file() { return files_.log; }

  // Commits records built by the caller (object records in wire form) for `client`.
  bool commit(const std::vector<uint8_t>& body, test_client* client);
  // Reads an object's bytes through the index and the page pool; false when it has none.
  bool read_object(uint32_t opid, std::vector<uint8_t>& out);

  // --- storage_host ---
  uint16_t get_storage_id() override { return 0; }
  int get_number_of_servers() override { return 1; }
  pool_manager* get_pool_manager() override { return pool_.get(); }
  memory_manager* get_memory_manager() override { return mm_.get(); }
  class_manager* get_class_manager() override { return cm_.get(); }
  local_commit* get_local_commit() override { return tm_.get(); }
  uint32_t get_min_client_number() override { return 0; }
  void new_object(storage_client* client, uint32_t opid) override;
  void remove_external_blob(uint32_t opid) override;

  // --- collector_host ---
  void gc_phase(int phase) override { om_->gc_phase(phase); }
  void set_gc_active(bool on) override { om_->set_gc_active(on); }
  void scan_object(uint32_t opid) override { om_->scan_object(opid); }
  void release_object(uint32_t opid) override { om_->release_object(opid); }
  void send_to_server(uint16_t, const dbs_request&, const void*, size_t) override {}

  // --- transaction_host ---
  // What the transaction manager sees as the server's backup_started; a test clears it to
  // stop a backup.
  std::atomic<bool> backup_flag{true};
  bool backup_started() override { return backup_flag; }
  void flush_all_invalidations() override;
  bool restore_credentials(file*) override { return true; }
  bool backup_credentials(file*) override { return true; }
  bool write_external_blob(uint32_t opid, const void* data, size_t size) override;
  object_access_manager* get_object_manager() override { return om_.get(); }
  server_transaction_manager* get_transaction_manager() override { return tm_.get(); }

 private:
  std::string blob_name(uint32_t opid) const;

  storage_files files_;
  bool opened_ = false;
  std::unique_ptr<file> own_data_, own_log_;
  std::unique_ptr<mmap_file> own_index_, own_map_;
  std::unique_ptr<object_manager> om_;
  std::unique_ptr<page_pool_manager> pool_;
  std::unique_ptr<dbs_class_manager> cm_;
  std::unique_ptr<gc_memory_manager> mm_;
  std::unique_ptr<log_transaction_manager> tm_;
  std::mutex clients_mutex_;
  std::vector<test_client*> clients_;
};

// Builds one object record of a commit body (flags, opid, cpid, data).
void append_record(std::vector<uint8_t>& body, uint32_t flags, uint32_t opid, uint16_t cpid,
                   const std::vector<uint8_t>& data = {});

}  // namespace tarvo::testing
