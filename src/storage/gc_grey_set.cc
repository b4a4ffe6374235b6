// gc_grey_set: the elevator over pages and the overflow queue.
#include "storage/gc_grey_set.h"

namespace tarvo {

void gc_grey_set::reset(std::uint32_t threshold) {
  threshold_ = threshold;
  size_ = 0;
  hashed_ = 0;
  queue_.clear();
  for (auto& b : buckets_) b.clear();
  bucket_ = 0;
  window_start_ = 0;
}

void gc_grey_set::put(opid_t opid, std::uint64_t page, bool queued) {
  size_ += 1;
  if (queued || hashed_ >= threshold_) {
    queue_.push_back(opid);
    return;
  }
  hashed_ += 1;
  buckets_[page % n_buckets][page].push_back(opid);
}

bool gc_grey_set::take(opid_t& opid) {
  if (size_ == 0) return false;
  size_ -= 1;
  if (!queue_.empty()) {
    opid = queue_.front();
    queue_.pop_front();
    return true;
  }
  // Within a window of n_buckets pages aligned to n_buckets, bucket b can hold only page
  // window_start_ + b. A full round without a hit moves the window to the smallest page seen
  // beyond it (or back to 0), so the loop ends within two rounds.
  std::uint64_t next_window = UINT64_MAX;
  for (;;) {
    auto& bucket = buckets_[bucket_];
    if (!bucket.empty()) {
      auto it = bucket.find(window_start_ + bucket_);
      if (it != bucket.end()) {
        opid = it->second.back();
        it->second.pop_back();
        if (it->second.empty()) bucket.erase(it);
        hashed_ -= 1;
        return true;
      }
      auto beyond = bucket.lower_bound(window_start_ + window_pages);
      if (beyond != bucket.end() && beyond->first < next_window) next_window = beyond->first;
    }
    if (++bucket_ == n_buckets) {
      bucket_ = 0;
      window_start_ = next_window == UINT64_MAX ? 0 : next_window / window_pages * window_pages;
      next_window = UINT64_MAX;
    }
  }
}

}  // namespace tarvo
