// Test double: a file that forwards to another one and counts positioned transfers, records
// the offsets written and can hold positioned reads at a gate until the test opens it.
// Safe from any thread; the gate and counters have their own lock.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "support/file.h"
#include "support/forwarding_file.h"

namespace tarvo::testutil {

class counting_file : public forwarding_file {
 public:
  explicit counting_file(file* inner) : forwarding_file(inner) {}

  // Reads block until open_gate() once close_gate() was called.
  void close_gate() {
    std::lock_guard<std::mutex> g(m_);
    gate_closed_ = true;
  }
  void open_gate() {
    {
      std::lock_guard<std::mutex> g(m_);
      gate_closed_ = false;
    }
    cv_.notify_all();
  }
  // Waits until `n` reads have arrived at the file (held at the gate or done).
  void wait_reads_started(int n) {
    std::unique_lock<std::mutex> g(m_);
    cv_.wait(g, [&] { return reads_started_ >= n; });
  }
  int reads() const { return reads_.load(); }
  int writes() const { return writes_.load(); }
  std::vector<uint64_t> written_offsets() {
    std::lock_guard<std::mutex> g(m_);
    return written_;
  }
  void reset_counts() {
    std::lock_guard<std::mutex> g(m_);
    reads_ = 0;
    writes_ = 0;
    reads_started_ = 0;
    written_.clear();
  }

  char* get_error_text(int code, char* buffer, size_t size) const override {
    return inner_->get_error_text(code, buffer, size);
  }
  int read(uint64_t position, void* buffer, size_t size) override {
    {
      std::unique_lock<std::mutex> g(m_);
      reads_started_++;
      cv_.notify_all();
      cv_.wait(g, [&] { return !gate_closed_; });
    }
    reads_++;
    return inner_->read(position, buffer, size);
  }
  int write(uint64_t position, const void* buffer, size_t size) override {
    {
      std::lock_guard<std::mutex> g(m_);
      written_.push_back(position);
    }
    writes_++;
    return inner_->write(position, buffer, size);
  }
  int open(int access_mode, int open_flags) override {
    if (fail_next_plain_open_ && !(open_flags & fo_create)) {
      fail_next_plain_open_ = false;
      return 24;  // EMFILE: the file exists but cannot be opened just now
    }
    return inner_->open(access_mode, open_flags);
  }
  // The next open without fo_create fails as if the process were out of descriptors.
  void fail_next_plain_open() { fail_next_plain_open_ = true; }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool gate_closed_ = false;
  bool fail_next_plain_open_ = false;
  int reads_started_ = 0;
  std::atomic<int> reads_{0};
  std::atomic<int> writes_{0};
  std::vector<uint64_t> written_;
};

}  // namespace tarvo::testutil
