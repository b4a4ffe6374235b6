// extent_index: the extents (opid, position, size) written during one log replay. Space the
// collector freed is not logged, so a later record may reuse a place that an earlier record
// of the same replay wrote; entering the later extent finds every live earlier extent that
// overlaps it, so that the older object can be revoked. Live extents never overlap each
// other. Used by the single recovery thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <map>

namespace tarvo {

class extent_index {
 public:
  struct extent {
    uint32_t opid;
    uint64_t position;
    uint32_t size;
  };
  // Called for each live extent that overlaps the one being entered and is not identical to it.
  using revoke_fn = std::function<void(const extent& old_extent, const extent& new_extent)>;

  // Revokes (through `revoke`, in ascending position order) and drops every live extent
  // overlapping `e` that is not identical to it, then enters `e`. Extents of size 0 occupy
  // nothing and are not entered.
  void enter(const extent& e, const revoke_fn& revoke);

  void clear() { live_.clear(); }
  size_t size() const { return live_.size(); }

 private:
  std::map<uint64_t, extent> live_;  // keyed by position
};

}  // namespace tarvo
