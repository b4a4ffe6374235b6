// In-memory stand-ins for the storage managers and the storage server, just enough for the
// object manager (the object_host, object_memory, pool_io and class_layout roles): index
// entries, reference counts per class, a byte-array data file, and a record of the collector
// calls. Each fake guards its state with its own mutex.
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
#include "txn/object_host.h"

namespace tarvo::testing {

// Lets object manager code run against plain maps and vectors. A test seeds index entries with put
// and bytes with write, hands over the fake_server, and the code under test reaches the same
// memory, classes and pool members through the getters, which return pointers to them. Afterwards
// the test reads back copies of the recorded marks, the write count and the blobs. Lookups of data
// that was never stored give zeros or empty results instead of an error.
class fake_memory : public object_memory {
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
  // Returns a copy in call order, duplicates kept, so a test can walk it while other threads go on
  // marking.
  std::vector<std::pair<std::uint16_t, opid_t>> marked() {
    std::lock_guard<std::mutex> g(m_);
    return marked_;
  }
  std::vector<opid_t> marked_new() {
    std::lock_guard<std::mutex> g(m_);
    return marked_new_;
  }

  // The whole entry is cleared first, so an opid that was never put yields all zero bytes. Note
  // that set takes the position before the size, the reverse of put.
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

  std::uint64_t get_pos(opid_t opid) override { return field(opid).pos; }
  std::uint32_t get_size(opid_t opid) override { return field(opid).size; }
  cpid_t get_cpid(opid_t opid) override { return field(opid).cpid; }

 private:
  std::mutex m_;
  std::map<opid_t, entry> entries_;
  std::vector<std::pair<std::uint16_t, opid_t>> marked_;
  std::vector<opid_t> marked_new_;

  // Takes m_ itself, so it must not be called with the lock held. Each getter locks separately:
  // three calls around a concurrent put can mix old and new values.
  entry field(opid_t opid) {
    std::lock_guard<std::mutex> g(m_);
    auto it = entries_.find(opid);
    return it == entries_.end() ? entry{0, 0, 0} : it->second;
  }
};

// Classes used by the tests: refs_class objects are nothing but references, plain_class
// objects hold none, unknown_class is not registered, blob_class is an external BLOB class.
inline constexpr cpid_t refs_class = 7;
inline constexpr cpid_t plain_class = 9;
inline constexpr cpid_t unknown_class = 99;
inline constexpr cpid_t blob_class = 50;

class fake_classes : public class_layout {
 public:
  long get_number_of_references(cpid_t cpid, std::uint32_t size) override {
    // Integer division drops a partial reference: size 20 gives 3.
    if (cpid == refs_class) return long(size / 6);
    if (cpid == plain_class || cpid == blob_class) return 0;
    return -1;
  }
  bool is_external_blob(cpid_t cpid) override { return cpid == blob_class; }
};

class fake_pool : public pool_io {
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
    // Counts calls, not bytes; a write of size 0 stores nothing and still adds one.
    writes_ += 1;
    return true;
  }
  int writes() {
    std::lock_guard<std::mutex> g(m_);
    return writes_;
  }

 private:
  std::mutex m_;
  std::map<uint64_t, uint8_t> bytes_;
  int writes_ = 0;
};

class fake_server : public object_host {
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
    // Indexing inserts an empty string for an unknown opid, so a missing blob and an empty one
    // look alike.
    return blobs_[opid];
  }

  std::uint16_t get_storage_id() override { return sid; }
  pool_io* get_pool_manager() override { return &pool; }
  object_memory* get_memory_manager() override { return &memory; }
  class_layout* get_class_manager() override { return &classes; }

 private:
  // Guards blobs_ only. sid has no lock, so set it before other threads use the server.
  std::mutex m_;
  std::map<uint32_t, std::string> blobs_;
};

}  // namespace tarvo::testing
