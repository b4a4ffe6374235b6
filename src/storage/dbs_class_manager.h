// dbs_class_manager: the class dictionary kept in memory as a 65536-entry table indexed by
// cpid with a 1023-bucket hash over class names; descriptors are stored as objects
// opid = cpid through the transaction manager's local commit. Thread-safe: one mutex guards
// table and hash; get_class returns with it held. Storing happens after it is released.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "storage/class_manager.h"
#include "support/sync.h"

namespace tarvo {

class dbs_class_manager : public class_manager {
 public:
  static constexpr unsigned hash_table_size = 1023;
  static constexpr const char* external_blob_class_name = "ExternalBlob";
  static constexpr const char* raw_class_name = "<RAW>";

  dbs_class_manager();
  ~dbs_class_manager() override;
  dbs_class_manager(const dbs_class_manager&) = delete;
  dbs_class_manager& operator=(const dbs_class_manager&) = delete;

  const dbs_class_descriptor* get_class(cpid_t cpid, storage_client* client) override;
  void release_class() override;
  long get_number_of_references(cpid_t cpid, std::uint32_t size) override;
  char* get_class_name(cpid_t cpid, char* buffer, std::size_t size) override;
  [[nodiscard]] cpid_t put_class(const dbs_class_descriptor& desc,
                                 storage_client* client) override;
  [[nodiscard]] bool modify_class(cpid_t cpid, const dbs_class_descriptor& desc,
                                  storage_client* client) override;
  [[nodiscard]] bool rename_class(const char* old_name, const char* new_name) override;
  [[nodiscard]] bool rename_component(const char* class_name, const char* component_path,
                                      const char* new_name) override;
  void remove_class(cpid_t cpid) override;
  int get_number_of_classes() override;
  cpid_t get_max_cpid() override;
  bool is_external_blob(cpid_t cpid) override;
  void dump(std::string& out) override;
  [[nodiscard]] bool open(storage_host* server) override;
  void initialize() override;
  void shutdown() override;
  void close() override;

  // The largest client number that fetched or registered the class (0 for none).
  std::uint32_t get_stamp(cpid_t cpid);
  cpid_t get_external_blob_cpid();

 private:
  struct class_entry {
    std::uint32_t stamp = 0;
    std::unique_ptr<dbs_class_descriptor> desc;
    cpid_t next = 0;  // next cpid in the same name bucket, 0 ends
  };

  static unsigned bucket_of(const char* name);
  void link(cpid_t cpid);    // REQUIRES: mutex_, table_[cpid].desc set
  void unlink(cpid_t cpid);  // REQUIRES: mutex_
  cpid_t find_by_name(const char* name);  // REQUIRES: mutex_; 0 when none
  // The renames: under the registration lock, `edit(cpid, copy)` changes a copy of the
  // descriptor of the class named `class_name` and puts it in the table (under mutex_), or
  // returns false to change nothing; the copy is then stored.
  template <class Edit>
  bool edit_class(const char* class_name, Edit edit);
  void install(cpid_t cpid, std::unique_ptr<dbs_class_descriptor> desc);  // REQUIRES: mutex_
  void store(cpid_t cpid, const dbs_class_descriptor& desc, storage_client* client);
  void reset();

  mutex mutex_;
  // Held from the lookup of a changed or new descriptor until it is stored, so that a
  // concurrent registrant of the same class gets its cpid only once the class is committed.
  // Taken before mutex_ and before the transaction manager's locks.
  mutex store_mutex_;
  std::vector<class_entry> table_;  // 65536 entries, indexed by cpid
  cpid_t buckets_[hash_table_size] = {};
  int n_classes_ = 0;
  cpid_t max_cpid_ = 0;
  cpid_t ext_blob_cpid_ = MAX_CPID;
  storage_host* server_ = nullptr;
  bool opened_ = false;
};

}  // namespace tarvo
