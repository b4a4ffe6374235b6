// The server's counters: latency buckets and percentiles, and the `show stats` line that
// programs parse.
#include "txn/server_stats.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>
#include <sstream>
#include <string>

namespace tarvo {
namespace {

// Feeds known latencies and events into the counters and checks what a reader gets back. Latencies
// are sorted into buckets, so a percentile comes out only as exact as its bucket is narrow, while
// counts and the maximum are exact. take copies the state into a snapshot, from which
// format_stats_line builds the text line.
TEST(ServerStats, BucketsCoverEveryLatencyWithinAnEighth) {
  for (uint64_t us : {0ull, 1ull, 7ull, 8ull, 9ull, 15ull, 16ull, 1000ull, 123456789ull,
                      (1ull << 62) + 5, ~0ull}) {
    SCOPED_TRACE(us);
    const size_t b = server_stats::bucket_of(us);
    ASSERT_LT(b, server_stats::n_buckets);
    const uint64_t upper = server_stats::bucket_upper_bound(b);
    EXPECT_GE(upper, us);
    // For 1000 the bound may be at most 1126, since 1000 / 8 + 1 is 126; the + 1 leaves room where
    // the division gives 0.
    EXPECT_LE(upper - us, us / 8 + 1);
    if (b > 0) {
      // The bucket below must end before the value, so bucket_of picks the lowest bucket that can
      // hold it.
      EXPECT_LT(server_stats::bucket_upper_bound(b - 1), us);
    }
  }
}

TEST(ServerStats, PercentilesOfTheCommitLatencies) {
  server_stats s;
  EXPECT_EQ(s.take().commit_p50_us, 0u);  // nothing committed yet
  // Of 100 sorted latencies, places 1 to 90 hold 100, places 91 to 99 hold 1000 and the last holds
  // 50000. So p90 is still 100, p99 is 1000, and the outlier shows only in the maximum.
  for (int i = 0; i < 90; i++) s.add_commit(100);
  for (int i = 0; i < 9; i++) s.add_commit(1000);
  s.add_commit(50000);
  const server_stats::snapshot snap = s.take();
  EXPECT_EQ(snap.commits, 100u);
  EXPECT_NEAR(double(snap.commit_p50_us), 100, 100 / 8.0);
  EXPECT_NEAR(double(snap.commit_p90_us), 100, 100 / 8.0);
  EXPECT_NEAR(double(snap.commit_p99_us), 1000, 1000 / 8.0);
  EXPECT_EQ(snap.commit_max_us, 50000u);
  s.reset();
  EXPECT_EQ(s.take().commits, 0u);
}

TEST(ServerStats, StatsLineNamesEveryCounterInItsOrder) {
  server_stats s;
  s.add_commit(10);
  s.add_abort();
  s.add_conflict();
  s.add_lock_wait();
  s.add_lock_timeout();
  s.add_invalidations(3);
  s.add_bytes_in(100);
  s.add_bytes_out(200);
  const std::string line = format_stats_line(s.take());
  ASSERT_EQ(line.back(), '\n');
  std::istringstream in(line);
  std::string word;
  in >> word;
  EXPECT_EQ(word, "stats");
  std::vector<std::string> names;
  std::map<std::string, std::string> values;
  while (in >> word) {
    const size_t eq = word.find('=');
    ASSERT_NE(eq, std::string::npos) << word;
    names.push_back(word.substr(0, eq));
    values[names.back()] = word.substr(eq + 1);
  }
  EXPECT_EQ(names, (std::vector<std::string>{
                       "uptime", "commits", "aborts", "conflicts", "lock_waits", "lock_timeouts",
                       "invalidations_sent", "bytes_in", "bytes_out", "commit_p50_us",
                       "commit_p90_us", "commit_p99_us", "commit_max_us"}));
  EXPECT_EQ(values["commits"], "1");
  EXPECT_EQ(values["invalidations_sent"], "3");
  EXPECT_EQ(values["bytes_out"], "200");
  EXPECT_EQ(values["commit_max_us"], "10");
}

}  // namespace
}  // namespace tarvo
