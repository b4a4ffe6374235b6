// assembled_storage: manager construction and the server's open and close order.
#include "txn/assembled_storage.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>

#include "protocol/byte_order.h"
#include "support/os_file.h"

namespace tarvo::testing {

// Builds the five managers over the caller's files, or over files made in the folder, and gives
// tests short ways to commit and read objects. The object passes itself as host to the open of
// every manager but the page pool, and through it they reach each other. The order of calls is
// constructor, open_storage, commits and reads, close_storage. Commits go through the transaction
// manager, while read_object asks the index and the page pool directly.
assembled_storage::assembled_storage(const storage_files& files,
                                     const log_transaction_manager::parameters& log_params,
                                     size_t pool_pages)
    : files_(files) {
  const std::string base = files.folder + "/test";
  // A file passed in stays the caller's. One made here belongs to an own_ member, declared before
  // the managers and so destroyed after them.
  if (files_.data == nullptr) {
    own_data_ = std::make_unique<os_file>((base + ".odb").c_str());
    files_.data = own_data_.get();
  }
  if (files_.log == nullptr) {
    own_log_ = std::make_unique<os_file>((base + ".log").c_str());
    files_.log = own_log_.get();
  }
  if (files_.index == nullptr) {
    own_index_ = std::make_unique<mmap_file>((base + ".idx").c_str(), 65536 * 12 + 65536);
    files_.index = own_index_.get();
  }
  if (files_.map == nullptr) {
    own_map_ = std::make_unique<mmap_file>((base + ".map").c_str(), 65536);
    files_.map = own_map_.get();
  }
  om_ = std::make_unique<object_manager>(600);
  const std::string stamps = base + ".inm";
  pool_ = std::make_unique<page_pool_manager>(files_.data, pool_pages, 0, nullptr,
                                              files.incremental_map ? stamps.c_str() : nullptr);
  cm_ = std::make_unique<dbs_class_manager>();
  // No collector runs here: its thresholds stay out of reach.
  mm_ = std::make_unique<gc_memory_manager>(files_.index, files_.map, false, 0, 0xFFFFFFFFu,
                                            0, 0, 0);
  tm_ = std::make_unique<log_transaction_manager>(files_.log, log_params);
}

assembled_storage::~assembled_storage() = default;

bool assembled_storage::open_storage() {
  if (!pool_->open()) return false;
  if (!mm_->open(this, this)) return false;
  if (!om_->open(this)) return false;
  if (!tm_->open(this)) return false;
  if (!cm_->open(this)) return false;
  // Set only after all five opens succeeded, so close_storage does nothing after a refused open or
  // when called twice.
  opened_ = true;
  pool_->initialize();
  mm_->initialize();
  om_->start();
  tm_->start();
  cm_->initialize();
  return true;
}

void assembled_storage::close_storage() {
  if (!opened_) return;
  opened_ = false;
  pool_->shutdown();
  mm_->shutdown();
  om_->stop();
  tm_->stop();
  cm_->shutdown();
  om_->close();
  cm_->close();
  mm_->close();
  pool_->close();
  tm_->close();
}

void assembled_storage::add_client(test_client* c) {
  std::lock_guard<std::mutex> g(clients_mutex_);
  clients_.push_back(c);
}

void assembled_storage::new_object(storage_client* client, uint32_t opid) {
  om_->new_object(opid, dynamic_cast<client_process*>(client));
}

void assembled_storage::flush_all_invalidations() {
  // Held for the whole walk, because add_client may grow the vector from another thread.
  std::lock_guard<std::mutex> g(clients_mutex_);
  for (test_client* c : clients_) c->flush_invalidations();
}

std::string assembled_storage::blob_name(uint32_t opid) const {
  char name[32];
  std::snprintf(name, sizeof name, "/%x.blob", opid);
  return files_.folder + name;
}

bool assembled_storage::write_external_blob(uint32_t opid, const void* data, size_t size) {
  std::ofstream out(blob_name(opid), std::ios::binary | std::ios::trunc);
  out.write(static_cast<const char*>(data), std::streamsize(size));
  return bool(out);
}

void assembled_storage::remove_external_blob(uint32_t opid) { ::unlink(blob_name(opid).c_str()); }

bool assembled_storage::commit(const std::vector<uint8_t>& body, test_client* client) {
  // The body sits behind commit_headroom() spare bytes, but part.length counts the body alone:
  // with a headroom of 28, a 26-byte body needs a 54-byte buffer and has length 26.
  const size_t headroom = tm_->commit_headroom();
  std::vector<uint8_t> buffer(headroom + body.size());
  std::memcpy(buffer.data() + headroom, body.data(), body.size());
  transaction_part part;
  part.length = uint32_t(body.size());
  return tm_->commit_transaction(part, buffer.data(), client);
}

bool assembled_storage::read_object(uint32_t opid, std::vector<uint8_t>& out) {
  index_entry e;
  mm_->get_entry(opid, e);
  // A free entry gives false; an object of size zero gives true with an empty vector and no pool
  // read.
  if (e.is_free()) return false;
  out.resize(e.get_size());
  if (e.get_size() == 0) return true;
  return pool_->read(e.get_pos(), out.data(), out.size());
}

void append_record(std::vector<uint8_t>& body, uint32_t flags, uint32_t opid, uint16_t cpid,
                   const std::vector<uint8_t>& data) {
  // The header is big-endian: flags at 0, opid at 4, cpid at 8, two zero bytes, data size at 12.
  // Ten data bytes make a 26-byte record.
  uint8_t h[16] = {};
  put_be32(h, flags);
  put_be32(h + 4, opid);
  put_be16(h + 8, cpid);
  put_be32(h + 12, uint32_t(data.size()));
  body.insert(body.end(), h, h + 16);
  body.insert(body.end(), data.begin(), data.end());
}

}  // namespace tarvo::testing
