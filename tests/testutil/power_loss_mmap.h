// power_loss_mmap: a mapped file that remembers what its last flush made durable, so that a
// test can build what a power loss leaves of it: each page either as flushed or as the
// mapping holds it now (the system may write back any dirty page at any time). Not
// synchronised beyond mmap_file's own rules; crash_image reads the mapping while the owner
// may be writing it, as the system's write-back would.
#pragma once

#include <cstdint>
#include <functional>
#include <random>
#include <vector>

#include "support/mmap_file.h"

namespace tarvo::testing {

class power_loss_mmap : public mmap_file {
 public:
  using flush_observer = std::function<void()>;

  power_loss_mmap(const char* name, uint64_t init_size) : mmap_file(name, init_size) {}

  int open(int access_mode, int open_flags) override {
    int rc = mmap_file::open(access_mode, open_flags);
    if (rc == ok) durable_ = snapshot();
    return rc;
  }
  int flush() override {
    int rc = mmap_file::flush();
    if (rc == ok) {
      durable_ = snapshot();
      if (on_flush_) on_flush_();
    }
    return rc;
  }
  void set_flush_observer(flush_observer obs) { on_flush_ = std::move(obs); }

  // Page by page, the flushed or the current content; `keep` 0 keeps nothing unflushed,
  // 1 keeps every page as it is now, anything else picks at random from `seed`.
  std::vector<uint8_t> crash_image(int keep, uint64_t seed) const {
    std::vector<uint8_t> now = snapshot();
    std::vector<uint8_t> out = durable_;
    out.resize(now.size(), 0);
    std::mt19937_64 rng(seed);
    constexpr size_t page = 4096;
    for (size_t p = 0; p < now.size(); p += page) {
      bool take_new = keep == 1 || (keep != 0 && (rng() & 1));
      if (!take_new) continue;
      size_t n = std::min(page, now.size() - p);
      std::copy(now.begin() + p, now.begin() + p + n, out.begin() + p);
    }
    return out;
  }

 private:
  std::vector<uint8_t> snapshot() const {
    const char* base = get_base();
    if (base == nullptr) return {};
    return std::vector<uint8_t>(base, base + get_mapped_size());
  }

  std::vector<uint8_t> durable_;
  flush_observer on_flush_;
};

}  // namespace tarvo::testing
