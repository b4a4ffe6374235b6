// A client session stand-in: records queued invalidations and sent messages, and aborts the
// way a real session does (flag, semaphore, then "disconnect"), signalling an event so that
// tests can wait for it. Thread-safe.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "protocol/dbs_request.h"
#include "support/sync.h"
#include "txn/client_process.h"

namespace tarvo::testing {

class test_client : public client_process {
 public:
  explicit test_client(std::string name) : name_(std::move(name)) {}

  void invalidate(uint32_t opid) override {
    std::lock_guard<std::mutex> g(m_);
    invalidations_.push_back(opid);
  }
  void flush_invalidations() override {}
  void abort() override {
    aborted.store(true);
    lock_wait_semaphore.signal();
    n_aborts.fetch_add(1);
    aborted_event.signal();
  }
  const char* get_name() override { return name_.c_str(); }
  void send(const dbs_request& header, const void*, size_t) override {
    std::lock_guard<std::mutex> g(m_);
    sent_.push_back(header.cmd);
  }

  std::vector<uint32_t> invalidations() {
    std::lock_guard<std::mutex> g(m_);
    return invalidations_;
  }
  std::vector<uint8_t> sent() {
    std::lock_guard<std::mutex> g(m_);
    return sent_;
  }

  std::atomic<int> n_aborts{0};
  event aborted_event;

 private:
  std::string name_;
  std::mutex m_;
  std::vector<uint32_t> invalidations_;
  std::vector<uint8_t> sent_;
};

}  // namespace tarvo::testing
