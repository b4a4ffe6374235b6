// The recovery extent index: which earlier extents a replayed extent revokes.
#include <gtest/gtest.h>

#include <vector>

#include "txn/extent_index.h"

namespace tarvo {
namespace {

using extent = extent_index::extent;

struct revocation {
  uint32_t old_opid, new_opid;
  bool operator==(const revocation&) const = default;
};

std::vector<revocation> enter(extent_index& idx, const extent& e) {
  std::vector<revocation> out;
  idx.enter(e, [&](const extent& o, const extent& n) { out.push_back({o.opid, n.opid}); });
  return out;
}

TEST(ExtentIndex, OverlapsAreRevokedIdenticalAndAdjacentAreNot) {
  struct step {
    extent e;
    std::vector<revocation> revoked;
    size_t live_after;
  };
  const std::vector<step> steps = {
      {{0x10001, 0, 64}, {}, 1},
      {{0x10002, 64, 64}, {}, 2},                  // adjacent: no overlap
      {{0x10001, 0, 64}, {}, 2},                   // identical: kept, not revoked
      {{0x10003, 32, 64}, {{0x10001, 0x10003}, {0x10002, 0x10003}}, 1},  // spans both
      {{0x10004, 95, 1}, {{0x10003, 0x10004}}, 1},  // inside the last byte
      {{0x10005, 0, 0}, {}, 1},                     // empty objects occupy nothing
      {{0x10006, 1ull << 47, 32}, {}, 2},           // far away, 48-bit positions
  };
  extent_index idx;
  for (size_t i = 0; i < steps.size(); i++) {
    EXPECT_EQ(enter(idx, steps[i].e), steps[i].revoked) << "step " << i;
    EXPECT_EQ(idx.size(), steps[i].live_after) << "step " << i;
  }
}

TEST(ExtentIndex, RevokedExtentIsDeadForLaterEntries) {
  extent_index idx;
  enter(idx, {1, 0, 100});
  EXPECT_EQ(enter(idx, {2, 50, 100}).size(), 1u);
  // The first extent is dead: a third extent over its old place revokes only the second.
  EXPECT_EQ(enter(idx, {3, 0, 60}), (std::vector<revocation>{{2, 3}}));
}

}  // namespace
}  // namespace tarvo
