// A small real storage for memory manager and class dictionary tests: data file (plain or
// multi-segment) behind a page pool, index and map files, the two managers, and a host that
// stands in for the storage server with an in-memory local commit. One test thread at a time,
// except where a test drives the managers from several threads itself.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "protocol/dbs_request.h"
#include "protocol/object_record.h"
#include "storage/collector_host.h"
#include "storage/dbs_class_manager.h"
#include "storage/gc_memory_manager.h"
#include "storage/local_commit.h"
#include "storage/page_pool_manager.h"
#include "storage/storage_client.h"
#include "storage/storage_host.h"
#include "support/console.h"
#include "support/mmap_file.h"
#include "support/multifile.h"
#include "support/os_file.h"
#include "testutil/temp_dir.h"
#include "testutil/console_capture.h"

namespace tarvo::memmgr_test {

using capture_console = testutil::console_capture;

struct storage_options {
  const char* cipher_key = nullptr;
  bool multi_segment = false;  // two segments of 1 MiB, the second growing
  uint64_t index_init_size = 0;
  uint64_t map_init_size = 65536;
  uint64_t max_data_file_size = 0;
  uint32_t max_objects = 0;
  size_t page_size = 4096;
};

class test_storage : public storage_host, public collector_host, public local_commit {
 public:
  explicit test_storage(storage_options o = {}) : opt(o) { make(); }
  ~test_storage() override { close_all(); }

  // Builds fresh manager objects over the same files (a restart of the server).
  void make() {
    close_all();
    classes.reset();
    mm.reset();
    pool.reset();
    map_file.reset();
    index_file.reset();
    data_file.reset();
    if (opt.multi_segment) {
      const std::string mfd = dir.file("db.mfd");
      FILE* f = fopen(mfd.c_str(), "w");
      fprintf(f, "2\n1 %s\n1 %s\n", dir.file("seg1").c_str(), dir.file("seg2").c_str());
      fclose(f);
      data_file = std::make_unique<multifile>(mfd.c_str());
    } else {
      data_file = std::make_unique<os_file>(dir.file("db.odb").c_str());
    }
    pool = std::make_unique<page_pool_manager>(data_file.get(), 256, opt.page_size,
                                               opt.cipher_key);
    index_file = std::make_unique<mmap_file>(dir.file("db.idx").c_str(), opt.index_init_size);
    map_file = std::make_unique<mmap_file>(dir.file("db.map").c_str(), opt.map_init_size);
    mm = std::make_unique<gc_memory_manager>(
        index_file.get(), map_file.get(), true, 60, 0, 0, 0, 0, 1024, opt.max_data_file_size,
        opt.max_objects);
    classes = std::make_unique<dbs_class_manager>();
  }

  // Opens the managers in the server's order and runs their start hooks.
  bool open_all() {
    if (!pool->open()) return false;
    if (!mm->open(this, this)) return false;
    if (!classes->open(this)) return false;
    mm->initialize();
    opened = true;
    return true;
  }
  void close_all() {
    if (!opened) return;
    opened = false;
    classes->close();
    mm->close();
    pool->close();
  }
  void restart() {
    close_all();
    make();
    open_or_throw();
  }
  void open_or_throw() {
    if (!open_all()) throw std::runtime_error("storage did not open");
  }

  // storage_host
  uint16_t get_storage_id() override { return storage_id; }
  int get_number_of_servers() override { return n_servers; }
  pool_manager* get_pool_manager() override { return pool.get(); }
  memory_manager* get_memory_manager() override { return mm.get(); }
  class_manager* get_class_manager() override { return classes.get(); }
  local_commit* get_local_commit() override { return commit_enabled ? this : nullptr; }
  uint32_t get_min_client_number() override { return min_client_number; }
  size_t get_object_node_count() override { return node_count; }
  bool has_replication_node() override { return replicating; }
  void new_object(storage_client* client, uint32_t opid) override {
    std::lock_guard<std::mutex> g(m);
    new_objects.emplace_back(client, opid);
  }
  void remove_external_blob(uint32_t opid) override {
    std::lock_guard<std::mutex> g(m);
    removed_blobs.push_back(opid);
  }
  // collector_host (pool, classes and BLOB removal are the storage_host ones above).
  // Mark start: the objects a client holds are live (the object manager's part).
  void gc_phase(int phase) override {
    if (on_gc_phase) on_gc_phase(phase);
    if (phase != 1) return;
    std::vector<uint32_t> live;
    {
      std::lock_guard<std::mutex> g(m);
      live = held;
      if (hold_new_objects) {
        for (const auto& n : new_objects) live.push_back(n.second);
      }
    }
    for (uint32_t o : live) mm->mark_reference(storage_id, o);
  }
  void scan_object(uint32_t opid) override {
    if (on_scan) on_scan(opid);
  }
  void mark_reserved_opids() override {
    std::vector<storage_client*> all;
    {
      std::lock_guard<std::mutex> g(m);
      all = clients;
    }
    for (storage_client* cl : all) mm->mark_reserved(cl);
  }
  // Messages to other servers are kept for the test to read.
  struct sent_message {
    uint16_t sid;
    dbs_request header;
    std::vector<uint8_t> body;
  };
  void send_to_server(uint16_t sid, const dbs_request& h, const void* body,
                      size_t length) override {
    std::lock_guard<std::mutex> g(m);
    const auto* b = static_cast<const uint8_t*>(body);
    sent.push_back(sent_message{sid, h, std::vector<uint8_t>(b, b + length)});
    sent_cv.notify_all();
  }
  // Waits until `n` messages were sent (at most 10 s); the messages sent so far.
  std::vector<sent_message> wait_sent(size_t n) {
    std::unique_lock<std::mutex> g(m);
    sent_cv.wait_for(g, std::chrono::seconds(10), [&] { return sent.size() >= n; });
    return sent;
  }

  // local_commit: applies each written record the way a commit does: room through realloc,
  // bytes through the pool, the entry through set_entry.
  bool commit_local_transaction(const uint8_t* body, size_t size,
                                storage_client* client) override {
    std::vector<object_record_view> records;
    if (decode_object_records(body, size, records) != ps_ok) return false;
    for (const auto& r : records) {
      index_entry old;
      mm->get_entry(r.header.opid, old);
      uint64_t pos = old.is_free() || old.get_size() == 0 ? 0 : old.get_pos();
      if (!mm->realloc(pos, old.is_free() ? 0 : old.get_size(), r.header.size, client)) {
        return false;
      }
      if (!pool->write(pos, r.data, r.header.size)) return false;
      if (!mm->set_entry(r.header.opid, r.header.cpid, r.header.size, pos)) return false;
      commits.push_back(r.header);
    }
    return true;
  }

  // Writes `size` bytes of a pattern derived from opid at the object's position.
  void write_body(opid_t opid) {
    std::vector<uint8_t> b = body_of(opid, mm->get_size(opid));
    check_io(pool->write(mm->get_pos(opid), b.data(), b.size()));
  }
  std::vector<uint8_t> read_body(opid_t opid) {
    std::vector<uint8_t> b(mm->get_size(opid));
    check_io(pool->read(mm->get_pos(opid), b.data(), b.size()));
    return b;
  }
  static std::vector<uint8_t> body_of(opid_t opid, size_t size) {
    std::vector<uint8_t> b(size);
    for (size_t i = 0; i < size; i++) b[i] = static_cast<uint8_t>(opid * 7 + i * 13);
    return b;
  }
  static void check_io(bool ok) {
    if (!ok) throw std::runtime_error("pool transfer failed");
  }

  // The raw index entry as it lies in the mapped file (for corrupting it in tests).
  index_entry* raw_entry(opid_t opid) {
    return reinterpret_cast<index_entry*>(index_file->get_base()) + opid;
  }

  storage_options opt;
  testutil::temp_dir dir{"memmgr"};
  std::unique_ptr<file> data_file;
  std::unique_ptr<page_pool_manager> pool;
  std::unique_ptr<mmap_file> index_file;
  std::unique_ptr<mmap_file> map_file;
  std::unique_ptr<gc_memory_manager> mm;
  std::unique_ptr<dbs_class_manager> classes;
  bool opened = false;
  bool commit_enabled = true;
  uint32_t min_client_number = 0;
  size_t node_count = 0;  // objects the object manager would know
  bool replicating = false;  // a standby takes the log
  std::mutex m;
  std::vector<std::pair<storage_client*, uint32_t>> new_objects;
  // Opids that clients hold, kept live by every collection (guarded by m).
  std::vector<uint32_t> held;
  bool hold_new_objects = false;
  std::vector<storage_client*> clients;  // the connected clients (guarded by m)
  std::vector<sent_message> sent;  // guarded by m
  std::condition_variable sent_cv;
  // Where this storage sits in its database (set before open).
  uint16_t storage_id = 0;
  int n_servers = 1;
  // Called from the collector thread at gc_phase and before each object is scanned.
  std::function<void(int)> on_gc_phase;
  std::function<void(uint32_t)> on_scan;
  std::vector<uint32_t> removed_blobs;
  std::vector<object_record_header> commits;
};

}  // namespace tarvo::memmgr_test
