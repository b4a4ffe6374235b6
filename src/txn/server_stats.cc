// The server's counters and the two forms they are shown in.
#include "txn/server_stats.h"

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>

namespace tarvo {

namespace {

// Steady-clock time does not jump when the wall clock is adjusted, but a value means something
// only as a difference from another now_ms().
int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Index of the highest set bit, so 1000 gives 9. v must not be 0, for which __builtin_clzll is
// undefined; bucket_of passes only values from 8 up.
int log2_floor(uint64_t v) { return 63 - __builtin_clzll(v); }

}  // namespace

server_stats::server_stats() { start_ms_.store(now_ms()); }

// Example: 1000 us has e = 9, 1000 >> 6 = 15 and sub = 7, which gives bucket 8 + 48 + 7 = 63. The
// largest uint64_t lands in bucket 495, the last one, so the result always indexes latency_
// safely. bucket_upper_bound inverts this layout, so the two must change together.
size_t server_stats::bucket_of(uint64_t us) {
  if (us < 8) return size_t(us);
  const int e = log2_floor(us);  // 3..63
  // The shift keeps the top four bits, 8 to 15; the mask drops the leading one and leaves the
  // eighth of the power of two.
  const size_t sub = size_t(us >> (e - 3)) & 7;
  return 8 + size_t(e - 3) * 8 + sub;
}

uint64_t server_stats::bucket_upper_bound(size_t bucket) {
  if (bucket < 8) return bucket;
  const size_t e = (bucket - 8) / 8 + 3;
  const uint64_t sub = (bucket - 8) % 8;
  // The bucket holds [(8 + sub) << (e - 3), (9 + sub) << (e - 3)).
  const uint64_t next = (9 + sub) << (e - 3);
  // For bucket 495 the shift is 16 << 60, which wraps to 0, so its bound is the largest value.
  // Bucket 63 gives 1024 - 1 = 1023.
  return next == 0 ? UINT64_MAX : next - 1;
}

void server_stats::add_commit(uint64_t latency_us) {
  commits_.fetch_add(1, std::memory_order_relaxed);
  latency_[bucket_of(latency_us)].fetch_add(1, std::memory_order_relaxed);
  uint64_t seen = max_us_.load(std::memory_order_relaxed);
  // A failed exchange reloads seen, so the loop ends once this latency is stored or another thread
  // has recorded one at least as large.
  while (latency_us > seen &&
         !max_us_.compare_exchange_weak(seen, latency_us, std::memory_order_relaxed)) {
  }
}

server_stats::snapshot server_stats::take() const {
  snapshot s;
  const int64_t up = now_ms() - start_ms_.load();
  // A reset between the two clock reads can make the difference negative, which the unsigned cast
  // would turn into a huge uptime.
  s.uptime_seconds = up > 0 ? uint64_t(up) / 1000 : 0;
  s.commits = commits_.load(std::memory_order_relaxed);
  s.aborts = aborts_.load(std::memory_order_relaxed);
  s.conflicts = conflicts_.load(std::memory_order_relaxed);
  s.lock_waits = lock_waits_.load(std::memory_order_relaxed);
  s.lock_timeouts = lock_timeouts_.load(std::memory_order_relaxed);
  s.invalidations_sent = invalidations_.load(std::memory_order_relaxed);
  s.bytes_in = bytes_in_.load(std::memory_order_relaxed);
  s.bytes_out = bytes_out_.load(std::memory_order_relaxed);
  s.commit_max_us = max_us_.load(std::memory_order_relaxed);

  // The percentiles work on one copy of the histogram, so that total and the running sums agree
  // while other threads keep adding commits. total may differ from s.commits, which was read
  // earlier.
  std::array<uint64_t, n_buckets> counts;
  uint64_t total = 0;
  for (size_t i = 0; i < n_buckets; i++) total += counts[i] = latency_[i].load(std::memory_order_relaxed);
  if (total == 0) return s;
  // The smallest bucket bound below which at least the given share of the commits lies.
  auto percentile = [&](uint64_t per_mille) {
    // Rounds up, so the rank is at least 1 and leading empty buckets never match: of 10 commits,
    // p50 is the 5th and p99 the 10th.
    const uint64_t rank = (total * per_mille + 999) / 1000;
    uint64_t seen = 0;
    for (size_t i = 0; i < n_buckets; i++) {
      seen += counts[i];
      // The cap keeps a percentile from exceeding the maximum: a single commit of 1000 us reports
      // 1000, not its bucket's bound 1023.
      if (seen >= rank) return std::min(bucket_upper_bound(i), s.commit_max_us);
    }
    return s.commit_max_us;
  };
  s.commit_p50_us = percentile(500);
  s.commit_p90_us = percentile(900);
  s.commit_p99_us = percentile(990);
  return s;
}

// The stores are separate, so counts added by other threads meanwhile may be cleared in one
// counter and survive in another.
void server_stats::reset() {
  for (auto* c : {&commits_, &aborts_, &conflicts_, &lock_waits_, &lock_timeouts_,
                  &invalidations_, &bytes_in_, &bytes_out_, &max_us_}) {
    c->store(0);
  }
  for (auto& b : latency_) b.store(0);
  start_ms_.store(now_ms());
}

// Created on the first call, which is also when the uptime starts; C++ makes this initialization
// thread-safe.
server_stats& process_stats() {
  static server_stats* stats = new server_stats();  // outlives every thread that counts
  return *stats;
}

std::string format_stats_line(const server_stats::snapshot& s) {
  // Thirteen values of up to 20 digits and about 170 characters of names fit; a longer line would
  // be cut and lose its newline.
  char line[512];
  std::snprintf(line, sizeof line,
                "stats uptime=%" PRIu64 " commits=%" PRIu64 " aborts=%" PRIu64
                " conflicts=%" PRIu64 " lock_waits=%" PRIu64 " lock_timeouts=%" PRIu64
                " invalidations_sent=%" PRIu64 " bytes_in=%" PRIu64 " bytes_out=%" PRIu64
                " commit_p50_us=%" PRIu64 " commit_p90_us=%" PRIu64 " commit_p99_us=%" PRIu64
                " commit_max_us=%" PRIu64 "\n",
                s.uptime_seconds, s.commits, s.aborts, s.conflicts, s.lock_waits,
                s.lock_timeouts, s.invalidations_sent, s.bytes_in, s.bytes_out, s.commit_p50_us,
                s.commit_p90_us, s.commit_p99_us, s.commit_max_us);
  return line;
}

std::string format_stats_text(const server_stats::snapshot& s) {
  char text[1024];
  std::snprintf(text, sizeof text,
                "Statistics:\n"
                "  Uptime: %" PRIu64 " seconds\n"
                "  Commits: %" PRIu64 ", refused: %" PRIu64 " (conflicts: %" PRIu64 ")\n"
                "  Lock waits: %" PRIu64 ", lock time-outs: %" PRIu64 "\n"
                "  Invalidations sent: %" PRIu64 "\n"
                "  Bytes received: %" PRIu64 ", sent: %" PRIu64 "\n"
                "  Commit latency: p50 %" PRIu64 " us, p90 %" PRIu64 " us, p99 %" PRIu64
                " us, max %" PRIu64 " us\n",
                s.uptime_seconds, s.commits, s.aborts, s.conflicts, s.lock_waits,
                s.lock_timeouts, s.invalidations_sent, s.bytes_in, s.bytes_out, s.commit_p50_us,
                s.commit_p90_us, s.commit_p99_us, s.commit_max_us);
  return text;
}

}  // namespace tarvo
