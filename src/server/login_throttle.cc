// Refusal counts per address, most recent first, bounded in number.
#include "server/login_throttle.h"

#include <algorithm>

namespace tarvo {

uint32_t login_throttle::refused(const std::string& address) {
  scoped_lock guard(lock_);
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [&](const entry& e) { return e.address == address; });
  uint32_t failures = 1;
  if (it != entries_.end()) {
    // The count stops at 3000 / 100 = 30, so the product below cannot overflow.
    failures = std::min<uint32_t>(it->failures + 1, max_delay_ms / step_ms);
    // Erasing here and pushing to the front keeps the list in order of last refusal, so pop_back
    // drops the oldest.
    entries_.erase(it);
  } else if (entries_.size() >= max_addresses) {
    entries_.pop_back();
  }
  entries_.push_front(entry{address, failures});
  return std::min(failures * step_ms, max_delay_ms);
}

void login_throttle::admitted(const std::string& address) {
  scoped_lock guard(lock_);
  entries_.remove_if([&](const entry& e) { return e.address == address; });
}

void login_throttle::delay_refusal(const std::string& address) {
  // refused has released `lock_` by the time the sleep begins.
  sleep_ms(refused(address));
}

}  // namespace tarvo
