// extent_index: disjoint live extents in a map ordered by position.
#include "txn/extent_index.h"

#include <vector>

namespace tarvo {

void extent_index::enter(const extent& e, const revoke_fn& revoke) {
  if (e.size == 0) return;
  const uint64_t end = e.position + e.size;
  // The first candidate is the last extent starting at or before e; live extents are
  // disjoint, so no earlier one can reach into e.
  auto it = live_.upper_bound(e.position);
  if (it != live_.begin()) --it;
  std::vector<uint64_t> dead;
  bool identical = false;
  for (; it != live_.end() && it->first < end; ++it) {
    const extent& old = it->second;
    if (old.position + old.size <= e.position) continue;
    if (old.opid == e.opid && old.position == e.position && old.size == e.size) {
      identical = true;
      continue;
    }
    revoke(old, e);
    dead.push_back(it->first);
  }
  for (uint64_t pos : dead) live_.erase(pos);
  if (!identical) live_[e.position] = e;
}

}  // namespace tarvo
