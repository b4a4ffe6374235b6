// gc_memory_manager: the memory manager over a mapped object index and a bitmap space map,
// hosting the mark-and-sweep collector (gc_collector). Thread-safe: the main mutex guards the
// index, the map and the counters; the remap mutex is also held while the index view moves
// (and by readers that do not hold the main mutex). Lock order: main mutex before the class
// dictionary's and the object manager's; the collector's mutex is innermost.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "storage/gc_collector.h"
#include "storage/memory_manager.h"
#include "storage/object_index.h"
#include "support/sync.h"

namespace tarvo {

class file_memory_manager;
class mmap_file;

class gc_memory_manager : public memory_manager {
 public:
  // `index_file`, `map_file`: the ".idx" and ".map" mapped files, not owned, unopened.
  // Sizes in bytes, times in seconds; 0 for a limit means none. The space map is created over
  // map_file with the map-related values.
  gc_memory_manager(mmap_file* index_file, mmap_file* map_file, bool gc_background = true,
                    std::uint64_t gc_init_timeout = 60, std::uint32_t gc_init_allocated = 1048576,
                    std::uint64_t gc_init_used = 0, std::uint64_t gc_init_idle_period = 0,
                    std::uint32_t gc_init_min_allocated = 0,
                    std::uint32_t gc_grey_set_threshold = 1024,
                    std::uint64_t max_data_file_size = 0, std::uint32_t max_objects = 0,
                    std::uint64_t gc_response_timeout = 86400,
                    std::uint64_t extension_quantum = 0, std::uint64_t blob_size = 0,
                    std::uint64_t blob_offset = 0);
  ~gc_memory_manager() override;
  gc_memory_manager(const gc_memory_manager&) = delete;
  gc_memory_manager& operator=(const gc_memory_manager&) = delete;

  [[nodiscard]] opid_t alloc(cpid_t cpid, std::uint32_t size, int flags, opid_t cluster_with,
                             storage_client* client) override;
  [[nodiscard]] bool alloc_cluster(const std::uint32_t* sizes, const cpid_t* cpids,
                                   std::size_t n, opid_t* reserved, std::size_t n_reserve,
                                   const opid_t* cluster_with, int flags,
                                   storage_client* client) override;
  void free(opid_t opid) override;
  std::uint64_t get_pos(opid_t opid) override;
  std::uint32_t get_size(opid_t opid) override;
  cpid_t get_cpid(opid_t opid) override;
  void get_entry(opid_t opid, index_entry& entry) override;
  std::uint64_t get_used_extent() override;
  std::uint64_t get_used_space() override;
  unsigned get_allocation_quantum() override;
  [[nodiscard]] bool backup(file* f) override;
  void stop_backup() override;
  [[nodiscard]] bool restore(file* f) override;
  void rebuild_map(int phase) override;
  bool compactify() override;
  void start_gc() override;
  void start_scavenge_thread() override;
  void scavenge() override;
  void checkidx() override;
  void close_extract_odb() override;
  void set_extract_odb(const char* file_name) override;
  void extract(const char* object) override;
  void zero(const char* object) override;
  void offset(const char* object) override;
  [[nodiscard]] bool realloc(std::uint64_t& pos, std::uint32_t old_size, std::uint32_t new_size,
                             storage_client* client) override;
  void free_space(opid_t opid, std::uint32_t size, std::uint64_t pos) override;
  [[nodiscard]] bool set_entry(opid_t opid, cpid_t cpid, std::uint32_t size,
                               std::uint64_t pos) override;
  [[nodiscard]] bool restore_entry(opid_t opid, cpid_t cpid, std::uint32_t size,
                                   std::uint64_t pos) override;
  void revoke(opid_t opid, std::uint64_t pos, std::uint32_t size, opid_t new_opid,
              std::uint64_t new_pos, std::uint32_t new_size) override;
  bool check() override;
  void receive_gc_message(std::uint16_t sid, const dbs_request& request,
                          const std::uint8_t* body, std::size_t length) override;
  void abort_gc(bool wait) override;
  void mark_new(opid_t opid) override;
  void mark_reference(std::uint16_t sid, opid_t opid) override;
  void flush() override;
  void initialize() override;
  void shutdown() override;
  void release_reserved(storage_client* client) override;
  void mark_reserved(storage_client* client) override;
  void set_max_data_file_size(std::uint64_t bytes) override;
  void set_max_objects(std::uint32_t n) override;
  void set_extension_quantum(std::uint64_t bytes) override;
  void set_blob_size(std::uint64_t bytes) override;
  void set_blob_offset(std::uint64_t bytes) override;
  void set_gc_grey_set_threshold(std::uint32_t n) override;
  void set_gc_init_timeout(std::uint64_t seconds) override;
  void set_gc_init_allocated(std::uint32_t bytes) override;
  void set_gc_init_used(std::uint64_t bytes) override;
  void set_gc_init_idle_period(std::uint64_t seconds) override;
  void set_gc_init_min_allocated(std::uint32_t bytes) override;
  void set_gc_response_timeout(std::uint64_t seconds) override;
  [[nodiscard]] bool check_object(opid_t opid, cpid_t cpid) override;
  [[nodiscard]] bool check_reference(opid_t opid) override;
  void dump(std::string& out) override;
  [[nodiscard]] bool open(storage_host* server, collector_host* collector) override;
  void close() override;

  // The collector's end of a collection: wakes every allocation that waits for space.
  void wake_blocked_allocations();
  // Open, initialized and not closing: may take part in a collection.
  bool is_ready_for_gc();

  // Inspection, for dump, the collector, the repair tools and tests.
  opid_t get_max_opid();
  cpid_t get_max_cpid();
  std::uint64_t get_last_opid();  // number of index entries
  opid_t get_free_list_head();
  bool is_allocation_list_broken();
  std::uint32_t get_blocked_allocations();
  std::uint32_t get_used_objects();
  std::uint32_t get_allocated_since_gc();
  std::uint64_t get_max_application_delay();
  std::uint32_t get_request_count() const { return request_counter_.load(); }
  file_memory_manager* get_file_memory_manager() { return fmm_.get(); }
  bool is_marked(opid_t opid);
  gc_collector& get_collector() { return *collector_; }

 private:
  friend class gc_collector;
  enum class limit_kind { data_file_size, objects };

  index_entry* entry_or_null(opid_t opid);  // REQUIRES: main mutex
  // Parses "sid:opid" for offset, zero and extract; null (with a message) when it names no
  // used entry of this storage. REQUIRES: main mutex.
  index_entry* object_argument(const char* object);
  opid_t take_opid(storage_client* client);
  void push_free(opid_t opid);
  // False, with the message `format` (one %s: the system's text), when the disk is full.
  [[nodiscard]] bool grow_index(opid_t opid, const char* format);
  // Reports an allocation the space map had no disk for; returns 0.
  opid_t refuse_out_of_disk(std::uint64_t size);
  bool wait_for_gc(limit_kind kind, storage_client* client);
  void check_gc_triggers();
  bool allocate_space(std::uint64_t size, std::uint64_t& pos, int flags,
                      storage_client* client);
  bool is_external_blob(cpid_t cpid);
  bool same_class_name(cpid_t a, cpid_t b);
  void write_header();
  // The move of compactify. REQUIRES: no lock held, commits held, no collection running.
  bool compact_now();
  // Writes repaired bytes of an object (zero, extract) as a local transaction when the
  // server has a transaction manager, else straight through the pool. REQUIRES: no lock held.
  bool write_repaired(opid_t opid, cpid_t cpid, std::uint64_t pos,
                      const std::vector<std::uint8_t>& bytes);

  mutex main_mutex_;
  mutex remap_mutex_;
  std::unique_ptr<file_memory_manager> fmm_;
  object_index index_;
  storage_host* server_ = nullptr;
  bool opened_ = false;
  bool initialized_ = false;
  unsigned page_bits_ = 12;

  // Loaded from the index header at open; written back at flush and close.
  opid_t max_opid_ = 0;
  cpid_t max_cpid_ = 0;
  std::uint64_t used_space_ = 0;
  std::uint32_t n_used_objects_ = 0;

  bool alloc_list_broken_ = false;  // freed opids are kept off the list until a rebuild
  bool closing_ = false;
  std::uint32_t n_blocked_ = 0;     // allocations waiting for space
  bool limit_reported_ = false;     // the reached limit was reported; cleared by an allocation
  guarded_event space_event_;       // bound to main_mutex_
  std::uint64_t max_app_delay_ = 0; // seconds
  std::atomic<std::uint32_t> request_counter_{0};
  std::uint32_t allocated_since_gc_ = 0;

  std::uint32_t max_objects_;
  std::uint64_t max_data_file_size_;

  // Collector parameters and state.
  bool gc_background_;
  std::uint64_t gc_init_timeout_;
  std::uint32_t gc_init_allocated_;
  std::uint64_t gc_init_used_;
  std::uint64_t gc_init_idle_period_;
  std::uint32_t gc_init_min_allocated_;
  std::uint32_t gc_grey_set_threshold_;
  std::uint64_t gc_response_timeout_;
  std::unique_ptr<gc_collector> collector_;

  // The copy of a data file that extract reads from (set_extract_odb); guarded by main_mutex_.
  std::unique_ptr<file> extract_source_;
  std::uint64_t extract_source_size_ = 0;
};

}  // namespace tarvo
