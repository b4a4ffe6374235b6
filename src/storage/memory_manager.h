// memory_manager: the abstract object index and allocator of a storage: hands out opids,
// places object bodies through the space map, keeps the storage-wide counters of the index
// header and hosts the collector and the maintenance tools. Its roles (entries, marks,
// allocation, backup sections, replay, tools, settings) are interfaces of their own, so that
// a caller or a test double deals only with the part it uses. Implementations are safe to
// call from any thread; operations that wait for space release their locks while waiting.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "protocol/class_descriptor_format.h"
#include "storage/object_index.h"

namespace tarvo {

class collector_host;
class file;
class storage_client;
class storage_host;
struct dbs_request;

// Reads of index entries (sessions, queries, the object manager).
class memory_entries {
 public:
  // Entry fields; an opid outside the index reads as a free entry (0).
  virtual std::uint64_t get_pos(opid_t opid) = 0;  // restored flag masked
  virtual std::uint32_t get_size(opid_t opid) = 0;
  virtual cpid_t get_cpid(opid_t opid) = 0;
  virtual void get_entry(opid_t opid, index_entry& entry) = 0;

  virtual ~memory_entries() = default;
};

// The collector's marks that the object manager sets for objects clients hold or create.
class collector_marks {
 public:
  virtual void mark_new(opid_t opid) = 0;
  virtual void mark_reference(std::uint16_t sid, opid_t opid) = 0;

  virtual ~collector_marks() = default;
};

// The part of the memory manager the object manager uses; its test doubles implement only
// this.
class object_memory : public memory_entries, public collector_marks {};

// Placement of objects: what sessions and commits ask of the allocator.
class memory_allocation {
 public:
  // Allocation flags (alloc, alloc_cluster and the space map).
  enum alloc_flags : int {
    aligned = 1,    // the object starts on a page boundary
    clustered = 2,  // place the object near `cluster_with`
  };
  // Top bit of an alloc_cluster size: that object starts on a page boundary.
  static constexpr std::uint32_t page_aligned_size_bit = 0x80000000u;

  // A new object of class `cpid` with `size` bytes, for `client` (may be null). With flag
  // `clustered` and a non-zero `cluster_with` the body goes near that object. Blocks while a
  // limit (max_objects, data file size) is reached, until a collection ends. Returns the new
  // opid, or 0 when the manager is closing or the request is refused (cpid below MIN_CPID,
  // cluster_with outside the index, size beyond what the data file can hold).
  [[nodiscard]] virtual opid_t alloc(cpid_t cpid, std::uint32_t size, int flags,
                                     opid_t cluster_with, storage_client* client) = 0;

  // Places n new objects on opids the client reserved earlier (used in list order), then
  // reserves n_reserve fresh opids for it, returned in reserved[0 .. n_reserve). Bit 31 of a
  // size asks for page alignment. `cluster_with` is null or holds n opids (0 = none).
  // Without flag `clustered` the n objects form one contiguous cluster (aligned ones first).
  // Returns false when closing or when the request is refused (more objects than reserved
  // opids, a cpid below MIN_CPID, a cluster opid outside the index); nothing is changed then.
  [[nodiscard]] virtual bool alloc_cluster(const std::uint32_t* sizes, const cpid_t* cpids,
                                           std::size_t n, opid_t* reserved,
                                           std::size_t n_reserve, const opid_t* cluster_with,
                                           int flags, storage_client* client) = 0;

  // Releases the object's space (or deletes its external BLOB file) and its entry; ordinary
  // opids go back on the free list. An opid outside the index is ignored.
  virtual void free(opid_t opid) = 0;

  // Makes room for an object growing from old_size to new_size at pos: pos stays when the
  // new size fits in the old quanta, else it is set to new space (the old space stays
  // allocated until set_entry or free_space releases it). Blocks while the data file is
  // full. Returns false when closing or when new_size cannot be placed.
  [[nodiscard]] virtual bool realloc(std::uint64_t& pos, std::uint32_t old_size,
                                     std::uint32_t new_size, storage_client* client) = 0;
  // Releases (pos, size) of a version the index no longer uses (opid 0: unconditionally).
  virtual void free_space(opid_t opid, std::uint32_t size, std::uint64_t pos) = 0;
  // Commits a new version of an entry, releasing the space the old version no longer uses.
  // Returns false, changing nothing, for an opid outside the index or an entry that may not
  // take this class (a free ordinary entry).
  [[nodiscard]] virtual bool set_entry(opid_t opid, cpid_t cpid, std::uint32_t size,
                                       std::uint64_t pos) = 0;

  // Whether an object named in a commit may be written with class `cpid`.
  [[nodiscard]] virtual bool check_object(opid_t opid, cpid_t cpid) = 0;
  // Whether `opid` may be stored as a reference: 0, or an ordinary opid up to max_opid whose
  // entry is in use.
  [[nodiscard]] virtual bool check_reference(opid_t opid) = 0;

  // End of the allocated part of the data file (space map).
  virtual std::uint64_t get_used_extent() = 0;
  virtual std::uint64_t get_used_space() = 0;
  virtual unsigned get_allocation_quantum() = 0;

  // Returns a departing client's reserved opids to the free list.
  virtual void release_reserved(storage_client* client) = 0;
  virtual void mark_reserved(storage_client* client) = 0;

  virtual ~memory_allocation() = default;
};

// The index and map sections of a backup.
class memory_backup {
 public:
  // Writes the index section and then the map section of a backup to `f` (each an 8-byte
  // big-endian length followed by the bytes). Returns true when both were written.
  [[nodiscard]] virtual bool backup(file* f) = 0;
  virtual void stop_backup() = 0;
  // Reads the two sections written by backup back into the index and map files.
  [[nodiscard]] virtual bool restore(file* f) = 0;

  virtual ~memory_backup() = default;
};

// What log replay (recovery and the standby) does to the index and the map.
class memory_replay {
 public:
  // Around log replay. Phase 0: clear the map and the counters. Phase 1: rebuild the map
  // and the free list from the index (entries written by restore_entry keep their marked
  // space; an older entry overlapping marked space is freed with a "Horror!" message).
  virtual void rebuild_map(int phase) = 0;
  // Writes the entry with the restored flag and marks its space (growing the index when
  // needed). Returns false, changing nothing, for a cpid below MIN_CPID, a position beyond
  // the data file's range or an opid the index cannot hold.
  [[nodiscard]] virtual bool restore_entry(opid_t opid, cpid_t cpid, std::uint32_t size,
                                           std::uint64_t pos) = 0;
  // An older version (opid, pos, size) overlaps a newer one; drops what of the older one is
  // still in place.
  virtual void revoke(opid_t opid, std::uint64_t pos, std::uint32_t size, opid_t new_opid,
                      std::uint64_t new_pos, std::uint32_t new_size) = 0;

  virtual ~memory_replay() = default;
};

// The console's maintenance and repair commands.
class memory_tools {
 public:
  virtual bool compactify() = 0;
  virtual void start_gc() = 0;
  virtual void start_scavenge_thread() = 0;
  virtual void scavenge() = 0;
  virtual void checkidx() = 0;
  virtual void close_extract_odb() = 0;
  virtual void set_extract_odb(const char* file_name) = 0;
  // Object arguments are console texts "sid:opid" in hexadecimal.
  virtual void extract(const char* object) = 0;
  virtual void zero(const char* object) = 0;
  virtual void offset(const char* object) = 0;
  // Consistency check of every used entry against the map and of the references it holds.
  // Returns true when consistent; every finding is reported in trace class error.
  virtual bool check() = 0;

  virtual ~memory_tools() = default;
};

// Run-time parameters (bytes and seconds).
class memory_settings {
 public:
  virtual void set_max_data_file_size(std::uint64_t bytes) = 0;  // 0 = unlimited
  virtual void set_max_objects(std::uint32_t n) = 0;             // 0 = unlimited
  virtual void set_extension_quantum(std::uint64_t bytes) = 0;
  virtual void set_blob_size(std::uint64_t bytes) = 0;
  virtual void set_blob_offset(std::uint64_t bytes) = 0;
  virtual void set_gc_grey_set_threshold(std::uint32_t n) = 0;
  virtual void set_gc_init_timeout(std::uint64_t seconds) = 0;
  virtual void set_gc_init_allocated(std::uint32_t bytes) = 0;
  virtual void set_gc_init_used(std::uint64_t bytes) = 0;
  virtual void set_gc_init_idle_period(std::uint64_t seconds) = 0;
  virtual void set_gc_init_min_allocated(std::uint32_t bytes) = 0;
  virtual void set_gc_response_timeout(std::uint64_t seconds) = 0;

  virtual ~memory_settings() = default;
};

// The whole memory manager: every role above, the collector's messages and the lifecycle.
// The storage server holds it; each caller takes the narrowest role it uses.
class memory_manager : public object_memory,
                       public memory_allocation,
                       public memory_backup,
                       public memory_replay,
                       public memory_tools,
                       public memory_settings {
 public:
  // A collection message (cmd_gc_sync) from server `sid` with the body the link read after
  // its header (`length` bytes; the link bounds it). Bad messages are reported and ignored.
  virtual void receive_gc_message(std::uint16_t sid, const dbs_request& request,
                                  const std::uint8_t* body, std::size_t length) = 0;
  virtual void abort_gc(bool wait) = 0;

  // Writes the header back and flushes index and map; failures are fatal.
  virtual void flush() = 0;
  // After every manager opened: guarantees the root object (opid 65536, class 1, size 0).
  virtual void initialize() = 0;
  // First step of closing: allocations that wait for space give up.
  virtual void shutdown() = 0;
  // Appends the statistics to `out`.
  virtual void dump(std::string& out) = 0;
  // Opens map and index. `collector` is where the collector scans, sends and reports; null
  // for a storage that never collects (no collection starts then). Returns false, with a
  // message, when either file cannot be opened.
  [[nodiscard]] virtual bool open(storage_host* server, collector_host* collector) = 0;
  virtual void close() = 0;

  ~memory_manager() override = default;
};

}  // namespace tarvo
