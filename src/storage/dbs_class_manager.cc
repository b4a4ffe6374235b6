// dbs_class_manager: registration, lookup, renaming and removal of class descriptors, and
// loading them from the storage at open. Locking rules are in dbs_class_manager.h; the
// memory manager and the local commit are only called with the dictionary mutex released.
#include "storage/dbs_class_manager.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "protocol/object_record.h"
#include "protocol/transaction_body.h"
#include "storage/local_commit.h"
#include "storage/memory_manager.h"
#include "storage/object_index.h"
#include "storage/pool_manager.h"
#include "storage/storage_client.h"
#include "storage/storage_host.h"
#include "support/console.h"

namespace tarvo {

namespace {

// Keeps class descriptors in a table indexed by cpid, with name lookup through hash chains
// threaded through the same entries. A registration or change takes store_mutex_, updates table
// and chains under mutex_, releases mutex_ and then commits the packed descriptor as an object
// whose opid is the cpid; open reads those objects back. Fetching or registering a class raises
// its stamp to the client's number (0 for no client), and remove_class compares that stamp with
// the lowest connected client to decide whether the class may go.
std::uint32_t number_of(storage_client* client) {
  return client != nullptr ? client->client_number : 0;
}

}  // namespace

dbs_class_manager::dbs_class_manager() : table_(std::size_t{MAX_CPID} + 1) {}

dbs_class_manager::~dbs_class_manager() = default;

// The remainder picks one of the 1023 chains: a hash of 2050 goes to bucket 4. Names that differ
// can share a chain, so lookups still compare the name or the whole descriptor.
unsigned dbs_class_manager::bucket_of(const char* name) {
  return elf_hash(name) % hash_table_size;
}

// Puts the class at the head of its chain, so among classes of the same name the one linked last
// is found first. The bucket comes from the descriptor in the table, which must be in place
// already.
void dbs_class_manager::link(cpid_t cpid) {
  const unsigned b = bucket_of(table_[cpid].desc->name());
  table_[cpid].next = buckets_[b];
  buckets_[b] = cpid;
}

// Recomputes the bucket from the current descriptor, so it must run before that descriptor is
// replaced or reset; with a new name it would search the wrong chain.
void dbs_class_manager::unlink(cpid_t cpid) {
  const unsigned b = bucket_of(table_[cpid].desc->name());
  // p points at the link that leads to the class, either the bucket head or a predecessor's next,
  // so removing the first entry needs no special case.
  for (cpid_t* p = &buckets_[b]; *p != 0; p = &table_[*p].next) {
    if (*p == cpid) {
      *p = table_[cpid].next;
      table_[cpid].next = 0;
      return;
    }
  }
}

cpid_t dbs_class_manager::find_by_name(const char* name) {
  for (cpid_t c = buckets_[bucket_of(name)]; c != 0; c = table_[c].next) {
    if (std::strcmp(table_[c].desc->name(), name) == 0) return c;
  }
  return 0;
}

// Takes over the descriptor, links it and counts it. A caller replacing an existing class must
// first unlink it and take one off n_classes_, or the class would be chained and counted twice.
void dbs_class_manager::install(cpid_t cpid, std::unique_ptr<dbs_class_descriptor> desc) {
  table_[cpid].desc = std::move(desc);
  link(cpid);
  n_classes_ += 1;
  if (cpid > max_cpid_) max_cpid_ = cpid;
  if (std::strcmp(table_[cpid].desc->name(), external_blob_class_name) == 0) {
    ext_blob_cpid_ = cpid;
  }
}

void dbs_class_manager::reset() {
  for (auto& e : table_) {
    e.desc.reset();
    e.stamp = 0;
    e.next = 0;
  }
  std::memset(buckets_, 0, sizeof buckets_);
  n_classes_ = 0;
  max_cpid_ = 0;
}

// Must be called without mutex_, since the commit takes the transaction manager's locks. The
// caller holds store_mutex_, which keeps two changes of a class from being stored in the wrong
// order. Failures are reported on the console and not returned.
void dbs_class_manager::store(cpid_t cpid, const dbs_class_descriptor& desc,
                              storage_client* client) {
  local_commit* commit = server_ != nullptr ? server_->get_local_commit() : nullptr;
  if (commit == nullptr) {
    console_message(trace_class::error, "Class %u is not stored: no transaction manager\n", cpid);
    return;
  }
  object_record_header h;
  h.flags = trf_modified | trf_class;
  h.opid = cpid;
  h.cpid = cpid;
  h.size = static_cast<std::uint32_t>(desc.total_size());
  std::vector<std::uint8_t> body;
  // The commit body is one object record: the fixed-size header followed by the packed descriptor,
  // whose length h.size announces.
  body.reserve(object_record_header::wire_size + h.size);
  const std::vector<std::uint8_t> bytes = desc.pack();
  append_object_record(body, h, bytes.data());
  if (!commit->commit_local_transaction(body.data(), body.size(), client)) {
    console_message(trace_class::error, "Failed to store class '%s'\n", desc.name());
  }
}

// On success the mutex stays locked, so the pointer remains valid until the same thread calls
// release_class. On nullptr it is already unlocked, and release_class must not be called.
const dbs_class_descriptor* dbs_class_manager::get_class(cpid_t cpid, storage_client* client) {
  mutex_.lock();
  class_entry& e = table_[cpid];
  if (e.desc == nullptr) {
    mutex_.unlock();
    return nullptr;
  }
  if (number_of(client) > e.stamp) e.stamp = number_of(client);
  return e.desc.get();
}

void dbs_class_manager::release_class() { mutex_.unlock(); }

// Returns -1 for an unknown class, which differs from a known class without references (0). The
// collector's scan treats the negative value as nothing to follow.
long dbs_class_manager::get_number_of_references(cpid_t cpid, std::uint32_t size) {
  if (cpid == RAW_CPID) return 0;
  scoped_lock guard(mutex_);
  const class_entry& e = table_[cpid];
  if (e.desc == nullptr) return -1;
  return static_cast<long>(e.desc->number_of_references(size));
}

// Copies the name while the lock is held, because the descriptor may be replaced or removed once
// it is released. A name too long for the buffer is cut and still terminated; a size of 0 writes
// nothing.
char* dbs_class_manager::get_class_name(cpid_t cpid, char* buffer, std::size_t size) {
  if (size == 0) return buffer;
  scoped_lock guard(mutex_);
  const char* name = "???";
  if (cpid == RAW_CPID) {
    name = raw_class_name;
  } else if (table_[cpid].desc != nullptr) {
    name = table_[cpid].desc->name();
  }
  std::snprintf(buffer, size, "%s", name);
  return buffer;
}

// Registering a descriptor equal to a known one returns the existing cpid. The same name with a
// different layout gets a cpid of its own, so several versions of a class can share a chain.
// Returns 0 when the descriptor is invalid or no cpid is free.
cpid_t dbs_class_manager::put_class(const dbs_class_descriptor& desc, storage_client* client) {
  scoped_lock registering(store_mutex_);
  const descriptor_status s = desc.validate();
  if (s != descriptor_status::ok) {
    console_message(trace_class::error, "Refused class descriptor: %s\n",
                    descriptor_status_text(s));
    return 0;
  }
  cpid_t cpid = 0;
  {
    scoped_lock guard(mutex_);
    const unsigned b = bucket_of(desc.name());
    for (cpid_t c = buckets_[b]; c != 0; c = table_[c].next) {
      if (*table_[c].desc == desc) {
        if (number_of(client) > table_[c].stamp) table_[c].stamp = number_of(client);
        return c;
      }
    }
    // Takes the lowest free cpid. The counter is 32 bits wide because a 16-bit one would wrap from
    // 65535 to 0 and never pass MAX_CPID.
    for (std::uint32_t c = MIN_CPID; c <= MAX_CPID; c++) {
      if (table_[c].desc == nullptr) {
        cpid = static_cast<cpid_t>(c);
        break;
      }
    }
    if (cpid == 0) {
      console_message(trace_class::error, "No free class identifier for class '%s'\n",
                      desc.name());
      return 0;
    }
    table_[cpid].stamp = number_of(client);
    install(cpid, std::make_unique<dbs_class_descriptor>(desc));
  }
  store(cpid, desc, client);
  return cpid;
}

bool dbs_class_manager::modify_class(cpid_t cpid, const dbs_class_descriptor& desc,
                                     storage_client* client) {
  scoped_lock registering(store_mutex_);
  const descriptor_status s = desc.validate();
  if (s != descriptor_status::ok) {
    console_message(trace_class::error, "Refused class descriptor: %s\n",
                    descriptor_status_text(s));
    return false;
  }
  {
    scoped_lock guard(mutex_);
    class_entry& e = table_[cpid];
    if (cpid < MIN_CPID || e.desc == nullptr) return false;
    // The old name finds the chain here, so unlinking comes before the replacement. The count
    // drops by one because install adds it again, and the external BLOB cpid is cleared because
    // install sets it only if the new name still matches.
    unlink(cpid);
    if (ext_blob_cpid_ == cpid) ext_blob_cpid_ = 0;
    n_classes_ -= 1;
    if (number_of(client) > e.stamp) e.stamp = number_of(client);
    install(cpid, std::make_unique<dbs_class_descriptor>(desc));
  }
  store(cpid, desc, client);
  return true;
}

// The edit callback runs with mutex_ held, so it may use unlink and install but not the public
// methods that lock the same mutex. The copy outlives that lock and is what gets stored. When
// several classes share the name, the first in the chain is edited.
template <class Edit>
bool dbs_class_manager::edit_class(const char* class_name, Edit edit) {
  scoped_lock registering(store_mutex_);
  dbs_class_descriptor copy;
  cpid_t cpid;
  {
    scoped_lock guard(mutex_);
    cpid = find_by_name(class_name);
    if (cpid == 0) return false;
    copy = *table_[cpid].desc;
    if (!edit(cpid, copy)) return false;
  }
  store(cpid, copy, nullptr);
  return true;
}

bool dbs_class_manager::rename_class(const char* old_name, const char* new_name) {
  return edit_class(old_name, [&](cpid_t cpid, dbs_class_descriptor& copy) {
    const descriptor_status s = copy.rename_class(new_name);
    if (s != descriptor_status::ok) {
      console_message(trace_class::error, "Cannot rename class '%s': %s\n", old_name,
                      descriptor_status_text(s));
      return false;
    }
    // The table still holds the descriptor with the old name at this point, and unlink needs that
    // name to find the right chain.
    unlink(cpid);
    if (ext_blob_cpid_ == cpid) ext_blob_cpid_ = 0;
    n_classes_ -= 1;
    install(cpid, std::make_unique<dbs_class_descriptor>(copy));
    return true;
  });
}

bool dbs_class_manager::rename_component(const char* class_name, const char* component_path,
                                         const char* new_name) {
  return edit_class(class_name, [&](cpid_t cpid, dbs_class_descriptor& copy) {
    const long field = copy.find_component(component_path);
    if (field < 0) return false;
    const descriptor_status s = copy.rename_field(static_cast<std::size_t>(field), new_name);
    if (s != descriptor_status::ok) {
      console_message(trace_class::error, "Cannot rename '%s' in class '%s': %s\n",
                      component_path, class_name, descriptor_status_text(s));
      return false;
    }
    // The class name is unchanged: the hash chain stays as it is.
    *table_[cpid].desc = copy;
    return true;
  });
}

void dbs_class_manager::remove_class(cpid_t cpid) {
  if (cpid < MIN_CPID || server_ == nullptr) return;
  // Asked before mutex_ is taken, because the server's lock comes before the dictionary's.
  const std::uint32_t lowest = server_->get_min_client_number();
  {
    scoped_lock guard(mutex_);
    class_entry& e = table_[cpid];
    if (e.desc == nullptr) return;
    // A client connected since the class was last used may still hold it.
    if (lowest != 0 && lowest <= e.stamp) return;
    console_message(trace_class::important, "Remove class '%s'\n", e.desc->name());
    unlink(cpid);
    if (ext_blob_cpid_ == cpid) ext_blob_cpid_ = 0;
    e.desc.reset();
    e.stamp = 0;
    n_classes_ -= 1;
  }
  // Frees the stored descriptor object after mutex_ is released. Concurrent lookups already find
  // the entry empty by then.
  if (memory_allocation* mm = server_->get_memory_manager()) mm->free(cpid);
}

int dbs_class_manager::get_number_of_classes() { return locked_copy(mutex_, n_classes_); }

cpid_t dbs_class_manager::get_max_cpid() { return locked_copy(mutex_, max_cpid_); }

bool dbs_class_manager::is_external_blob(cpid_t cpid) {
  scoped_lock guard(mutex_);
  // 0 stands for "none" after open; it is no class.
  return cpid >= MIN_CPID && cpid == ext_blob_cpid_;
}

cpid_t dbs_class_manager::get_external_blob_cpid() { return locked_copy(mutex_, ext_blob_cpid_); }

std::uint32_t dbs_class_manager::get_stamp(cpid_t cpid) {
  scoped_lock guard(mutex_);
  return table_[cpid].stamp;
}

void dbs_class_manager::dump(std::string& out) {
  char line[64];
  std::snprintf(line, sizeof line, "Number of classes in storage: %d\n", get_number_of_classes());
  out += line;
}

bool dbs_class_manager::open(storage_host* server) {
  memory_entries* mm = server != nullptr ? server->get_memory_manager() : nullptr;
  pool_manager* pool = server != nullptr ? server->get_pool_manager() : nullptr;
  {
    scoped_lock guard(mutex_);
    server_ = server;
    reset();
    ext_blob_cpid_ = 0;
    opened_ = false;
  }
  if (mm == nullptr || pool == nullptr) {
    console_message(trace_class::error, "Class dictionary needs a memory manager and a pool\n");
    return false;
  }
  std::vector<std::uint8_t> bytes;
  for (std::uint32_t c = MIN_CPID; c <= MAX_CPID; c++) {
    const cpid_t cpid = static_cast<cpid_t>(c);
    index_entry e;
    // Index lookup and page read run without mutex_, which is taken further down only to publish
    // the result. A size of 0 means that no descriptor is stored under this cpid.
    mm->get_entry(cpid, e);
    if (e.get_size() == 0) continue;
    auto desc = std::make_unique<dbs_class_descriptor>();
    bytes.resize(e.get_size());
    descriptor_status s = descriptor_status::too_short;
    const bool read = pool->read(e.get_pos(), bytes.data(), bytes.size());
    if (read) s = dbs_class_descriptor::unpack(bytes.data(), bytes.size(), desc.get());
    scoped_lock guard(mutex_);
    // Raised before the damage check, so the highest cpid also covers a stored class that is left
    // out of the table.
    if (cpid > max_cpid_) max_cpid_ = cpid;
    if (s != descriptor_status::ok) {
      // Leave the class out rather than trust counts or offsets that point elsewhere.
      console_message(trace_class::error, "Class descriptor %u is damaged: %s\n", cpid,
                      read ? descriptor_status_text(s) : "cannot be read");
      continue;
    }
    install(cpid, std::move(desc));
  }
  scoped_lock guard(mutex_);
  opened_ = true;
  return true;
}

void dbs_class_manager::initialize() {}

void dbs_class_manager::shutdown() {}

void dbs_class_manager::close() {
  scoped_lock guard(mutex_);
  reset();
  opened_ = false;
}

}  // namespace tarvo
