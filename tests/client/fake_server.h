// Test double of a storage server for the client's metaobject and transaction tests: one
// fake_store per storage holds classes, objects with versions and exclusive locks; each
// client connection is a fake_connection (a dbs_storage) that loads, locks and commits
// against it in-process and delivers invalidations to the other connections. Thread-safe:
// every store operation runs under the store's mutex; callbacks run without it.
#pragma once

#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "protocol/byte_order.h"
#include "protocol/transaction_body.h"
#include "support/sync.h"
#include "tarvo/database.h"

namespace tarvo::test {

class fake_connection;

struct fake_store {
  struct stored {
    cpid_t cpid = 0;
    std::vector<std::uint8_t> data;
    std::uint32_t version = 1;
  };
  // tarvo::mutex rather than std::mutex: its destruction is visible to the thread
  // sanitizer, so a later mutex at the same address is not taken for this one.
  tarvo::mutex m;
  std::condition_variable_any unlocked;
  tarvo::mutex delivery;  // held while invalidations are delivered; close waits for it
  std::vector<std::vector<std::uint8_t>> classes;  // cpid - 2
  std::map<opid_t, stored> objects{{root_opid, stored{1, {}, 1}}};
  opid_t next_opid = root_opid + 1;
  std::set<fake_connection*> connections;
  std::map<opid_t, fake_connection*> xlocks;
  bool refuse_locks = false;
  // When set, commits are refused for this storage fault.
  const char* refuse_commits = nullptr;
  // When set, the outcome of a commit across storages never arrives (the connection ends
  // first); the part is applied all the same.
  bool silent_outcome = false;
  int commits = 0;
  std::vector<std::vector<sid_t>> participant_lists;  // one per commit request
};

class fake_connection : public dbs_storage {
 public:
  fake_connection(fake_store& s, dbs_application* app, sid_t sid) : dbs_storage(app, sid), s_(s) {
    std::lock_guard<tarvo::mutex> l(s_.m);
    s_.connections.insert(this);
  }
  ~fake_connection() override {
    std::lock_guard<tarvo::mutex> l(s_.m);
    s_.connections.erase(this);
    release_locks_locked();
  }

  opid_t allocate(cpid_t cpid, std::uint32_t, std::uint8_t, opid_t) override {
    std::lock_guard<tarvo::mutex> l(s_.m);
    opid_t opid = s_.next_opid++;
    s_.objects[opid] = fake_store::stored{cpid, {}, 0};
    return opid;
  }
  // Reported objects are the oldest reserved opids, in order; a commit may only name
  // reserved opids that were reported before it.
  bool bulk_allocate(const std::uint32_t*, const cpid_t* cpids, std::size_t n, opid_t* opids,
                     std::size_t n_wanted, const opid_t*) override {
    std::lock_guard<tarvo::mutex> l(s_.m);
    for (std::size_t i = 0; i < n && !reserved_.empty(); ++i) {
      opid_t opid = reserved_.front();
      reserved_.erase(reserved_.begin());
      if (cpids[i] != 0) s_.objects[opid] = fake_store::stored{cpids[i], {}, 0};
    }
    for (std::size_t i = 0; i < n_wanted; ++i) {
      opids[i] = s_.next_opid++;
      reserved_.push_back(opids[i]);
    }
    ++n_bulk_requests;
    return true;
  }
  void deallocate(opid_t opid) override {
    std::lock_guard<tarvo::mutex> l(s_.m);
    ++n_deallocated;
    s_.objects.erase(opid);
  }
  bool lock(opid_t opid, std::uint8_t type, std::uint16_t attributes) override {
    std::unique_lock<tarvo::mutex> l(s_.m);
    ++n_lock_requests;
    if (s_.refuse_locks) return false;
    if (type == lck_shared) return true;
    for (;;) {
      auto it = s_.xlocks.find(opid);
      if (it == s_.xlocks.end() || it->second == this) break;
      if ((attributes & lck_attr_no_wait) != 0) return false;
      ++n_lock_waits;
      s_.unlocked.wait(l);
    }
    s_.xlocks[opid] = this;
    return true;
  }
  void unlock(opid_t opid, std::uint8_t) override {
    std::lock_guard<tarvo::mutex> l(s_.m);
    ++n_unlocks;
    auto it = s_.xlocks.find(opid);
    if (it != s_.xlocks.end() && it->second == this) s_.xlocks.erase(it);
    s_.unlocked.notify_all();
  }
  bool get_class(cpid_t cpid, std::vector<std::uint8_t>& buf) override {
    std::lock_guard<tarvo::mutex> l(s_.m);
    buf.clear();
    if (cpid >= 2 && cpid - 2u < s_.classes.size()) buf = s_.classes[cpid - 2u];
    return true;
  }
  cpid_t put_class(const dbs_class_descriptor& desc) override {
    std::vector<std::uint8_t> bytes = desc.pack();
    std::lock_guard<tarvo::mutex> l(s_.m);
    for (std::size_t i = 0; i < s_.classes.size(); ++i)
      if (s_.classes[i] == bytes) return cpid_t(i + 2);
    s_.classes.push_back(bytes);
    return cpid_t(s_.classes.size() + 1);
  }
  void change_class(cpid_t, const dbs_class_descriptor&) override {}
  void send_message(std::uint32_t) override {}
  void push_message(std::uint32_t) override {}
  void send_messages() override {}
  bool load(opid_t opid, std::uint16_t flags, std::vector<std::uint8_t>& buf) override {
    return load(&opid, 1, flags, buf);
  }
  bool load(const opid_t* opids, std::size_t n, std::uint16_t,
            std::vector<std::uint8_t>& buf) override {
    std::lock_guard<tarvo::mutex> l(s_.m);
    buf.clear();
    for (std::size_t i = 0; i < n; ++i) {
      auto it = s_.objects.find(opids[i]);
      if (it == s_.objects.end()) continue;
      ++n_loads;
      object_record_header h;
      h.opid = opids[i];
      h.cpid = it->second.cpid;
      h.size = std::uint32_t(it->second.data.size());
      append_object_record(buf, h, it->second.data.data());
      seen_[opids[i]] = it->second.version;
    }
    if (during_load) {
      // The reply is built: what happens now crosses it on its way to the client.
      std::function<void()> hook;
      std::swap(hook, during_load);
      s_.m.unlock();
      hook();
      s_.m.lock();
    }
    return true;
  }

  // Runs once, inside the next load, after its reply was built (the store unlocked).
  std::function<void()> during_load;
  bool query(opid_t&, const char*, std::uint32_t, std::uint8_t, std::uint32_t,
             std::vector<std::uint8_t>&) override {
    return false;
  }
  void forget_object(opid_t opid) override {
    std::lock_guard<tarvo::mutex> l(s_.m);
    ++n_forgets;
    seen_.erase(opid);
  }
  void throw_object(opid_t) override {
    std::lock_guard<tarvo::mutex> l(s_.m);
    ++n_throws;
  }
  void begin_transaction_buffer(std::vector<std::uint8_t>& buf) override {
    buf.assign(dbs_request::wire_size, 0);
  }
  int commit_coordinator(int n_servers, const sid_t* sids, std::vector<std::uint8_t>& buf,
                         std::uint32_t& tid) override {
    tid = 77;
    refusal_ = s_.refuse_commits;
    if (refusal_ != nullptr) return 0;
    return apply(n_servers, sids, buf) ? 1 : 0;
  }
  const char* last_refusal() const override { return refusal_; }
  void send_subtransaction(sid_t, int n_servers, const sid_t* sids, std::vector<std::uint8_t>& buf,
                           std::uint32_t) override {
    outcome_ = apply(n_servers, sids, buf);
  }
  int wait_global_outcome() override {
    std::lock_guard<tarvo::mutex> l(s_.m);
    return s_.silent_outcome ? -1 : outcome_ ? 1 : 0;
  }
  bool open(const char*, const char*, const char*) override { return true; }
  // Like a connection whose receiver thread ends: no invalidation reaches it afterwards.
  void close() override {
    std::lock_guard<tarvo::mutex> d(s_.delivery);
    std::lock_guard<tarvo::mutex> l(s_.m);
    s_.connections.erase(this);
  }
  std::uint64_t get_used_size() override { return 0; }
  int start_gc() override { return 0; }
  void add_user(const char*, const char*) override {}
  void del_user(const char*) override {}

  int n_loads = 0, n_lock_requests = 0, n_lock_waits = 0, n_unlocks = 0, n_forgets = 0,
      n_throws = 0, n_deallocated = 0, n_records = 0, n_bulk_requests = 0;

 private:
  // Checks every record flagged trf_lock against the version this connection loaded, then
  // writes the modified ones and invalidates the other connections' copies.
  bool apply(int n_servers, const sid_t* sids, const std::vector<std::uint8_t>& buf) {
    std::vector<fake_connection*> to_invalidate;
    std::vector<opid_t> changed, unlock_after;
    {
      std::lock_guard<tarvo::mutex> l(s_.m);
      s_.participant_lists.emplace_back(sids, sids + n_servers);
      std::size_t end = buf.size() - (n_servers > 1 ? 2u * n_servers : 0u);
      struct rec {
        std::uint32_t flags;
        opid_t opid;
        cpid_t cpid;
        std::vector<std::uint8_t> data;
      };
      std::vector<rec> recs;
      for (std::size_t p = dbs_request::wire_size; p + 16 <= end;) {
        rec r{get_be32(&buf[p]), get_be32(&buf[p + 4]), get_be16(&buf[p + 8]), {}};
        std::uint32_t size = get_be32(&buf[p + 12]);
        r.data.assign(buf.begin() + long(p + 16), buf.begin() + long(p + 16 + size));
        p += 16 + size;
        recs.push_back(std::move(r));
      }
      for (const rec& r : recs) {
        auto it = s_.objects.find(r.opid);
        if (it == s_.objects.end()) return false;
        bool created = it->second.version == 0;
        if ((r.flags & trf_lock) != 0 && !created && seen_[r.opid] != it->second.version)
          return false;
        auto lk = s_.xlocks.find(r.opid);
        if ((r.flags & trf_modified) != 0 && lk != s_.xlocks.end() && lk->second != this)
          return false;
      }
      for (const rec& r : recs) {
        ++n_records;
        if ((r.flags & trf_modified) == 0) continue;
        fake_store::stored& o = s_.objects[r.opid];
        o.cpid = r.cpid;
        o.data = r.data;
        o.version += 1;
        seen_[r.opid] = o.version;
        changed.push_back(r.opid);
      }
      for (const rec& r : recs)
        if ((r.flags & trf_unlock) != 0) unlock_after.push_back(r.opid);
      ++s_.commits;
      for (fake_connection* c : s_.connections)
        if (c != this) to_invalidate.push_back(c);
    }
    // Delivered from another thread, as a connection's receiver thread would: the
    // committing thread holds its storage's mutex and must not take the global lock here.
    std::thread delivery([&] {
      std::lock_guard<tarvo::mutex> d(s_.delivery);
      for (fake_connection* c : to_invalidate) {
        {
          std::lock_guard<tarvo::mutex> l(s_.m);
          if (s_.connections.count(c) == 0) continue;  // closed meanwhile
        }
        for (opid_t opid : changed) c->invalidate_if_seen(opid);
      }
    });
    delivery.join();
    // Locks go only after the invalidations: the next holder must see its copy is stale.
    std::lock_guard<tarvo::mutex> l(s_.m);
    for (opid_t opid : unlock_after) {
      auto it = s_.xlocks.find(opid);
      if (it != s_.xlocks.end() && it->second == this) s_.xlocks.erase(it);
    }
    s_.unlocked.notify_all();
    return true;
  }

  void invalidate_if_seen(opid_t opid) {
    {
      std::lock_guard<tarvo::mutex> l(s_.m);
      if (seen_.erase(opid) == 0) return;
    }
    application->invalidate(sid, opid);
  }

  void release_locks_locked() {
    for (auto it = s_.xlocks.begin(); it != s_.xlocks.end();)
      it = it->second == this ? s_.xlocks.erase(it) : std::next(it);
    s_.unlocked.notify_all();
  }

  fake_store& s_;
  std::map<opid_t, std::uint32_t> seen_;
  std::vector<opid_t> reserved_;
  const char* refusal_ = nullptr;
  bool outcome_ = true;
};

// A database whose storages are fake stores (one per sid), opened through the ordinary
// configuration file path.
class fake_database : public database {
 public:
  explicit fake_database(std::vector<fake_store*> stores) : stores_(std::move(stores)) {}
  ~fake_database() override { close(); }

  std::unique_ptr<dbs_storage> create_client_storage(sid_t sid) override {
    auto c = std::make_unique<fake_connection>(*stores_[sid], storages[sid], sid);
    connections_[sid] = c.get();
    return c;
  }
  [[nodiscard]] bool open_fake() {
    char path[] = "/tmp/tarvo_mop_XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return false;
    std::string text = std::to_string(stores_.size()) + "\n";
    for (std::size_t i = 0; i < stores_.size(); ++i)
      text += std::to_string(i) + ":fake:" + std::to_string(1000 + i) + "\n";
    bool ok = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
    ::close(fd);
    ok = ok && open(path);
    ::unlink(path);
    return ok;
  }
  fake_connection& connection(sid_t sid) { return *connections_.at(sid); }

 private:
  std::vector<fake_store*> stores_;
  std::map<sid_t, fake_connection*> connections_;
};

}  // namespace tarvo::test
