// gc_grey_set: the objects the collector has marked and not scanned yet, each with the
// data-file page it lives on. Up to a threshold they are kept by page and handed out mostly
// in ascending page order (an elevator over 1024 buckets); beyond it, and with a threshold of
// 0, they wait in a first-in first-out queue. Not thread-safe: one collector thread owns it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <vector>

#include "storage/object_index.h"

namespace tarvo {

class gc_grey_set {
 public:
  static constexpr std::size_t n_buckets = 1024;
  static constexpr std::uint64_t window_pages = 1024;

  explicit gc_grey_set(std::uint32_t threshold = 1024) : threshold_(threshold) {}

  // Empties the set; `threshold` is the most entries kept by page from now on.
  void reset(std::uint32_t threshold);
  // Adds opid, found on data-file page `page`; `queued` puts it in the queue whatever the
  // threshold (the root after a reset).
  void put(opid_t opid, std::uint64_t page, bool queued = false);
  // Takes one opid: from the queue first, else the next page of the elevator. False when empty.
  [[nodiscard]] bool take(opid_t& opid);
  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }

 private:
  std::uint32_t threshold_;
  std::size_t size_ = 0;
  std::size_t hashed_ = 0;  // entries kept by page
  std::deque<opid_t> queue_;
  // Bucket b holds the pages p with p % n_buckets == b, in ascending order.
  std::vector<std::map<std::uint64_t, std::vector<opid_t>>> buckets_{n_buckets};
  std::size_t bucket_ = 0;
  std::uint64_t window_start_ = 0;
};

}  // namespace tarvo
