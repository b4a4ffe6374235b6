// server_stats: the counters of one server process that `show`, `monitor` and `show stats`
// report: commits, refused commits and the conflicts among them, lock waits and time-outs,
// invalidations sent, bytes in and out, commit latency and uptime. Updated lock-free by any
// thread (relaxed atomics); a snapshot is consistent per counter, not across counters.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string>

namespace tarvo {

class server_stats {
 public:
  struct snapshot {
    uint64_t uptime_seconds = 0;
    uint64_t commits = 0;             // transactions committed
    uint64_t aborts = 0;              // transactions refused, for any reason
    uint64_t conflicts = 0;           // refused because another client held or changed an object
    uint64_t lock_waits = 0;          // lock requests that had to queue
    uint64_t lock_timeouts = 0;       // lockers aborted when a lock time-out expired
    uint64_t invalidations_sent = 0;  // invalidation signals written to clients
    uint64_t bytes_in = 0;            // read from clients and other servers
    uint64_t bytes_out = 0;           // written to them
    // Commit latency in microseconds (0 while nothing was committed); percentiles are the
    // upper bounds of the histogram buckets they fall in, within 1/8 of the value.
    uint64_t commit_p50_us = 0;
    uint64_t commit_p90_us = 0;
    uint64_t commit_p99_us = 0;
    uint64_t commit_max_us = 0;
  };

  server_stats();

  void add_commit(uint64_t latency_us);
  void add_abort() { aborts_.fetch_add(1, std::memory_order_relaxed); }
  void add_conflict() { conflicts_.fetch_add(1, std::memory_order_relaxed); }
  void add_lock_wait() { lock_waits_.fetch_add(1, std::memory_order_relaxed); }
  void add_lock_timeout() { lock_timeouts_.fetch_add(1, std::memory_order_relaxed); }
  void add_invalidations(uint64_t n) { invalidations_.fetch_add(n, std::memory_order_relaxed); }
  void add_bytes_in(uint64_t n) { bytes_in_.fetch_add(n, std::memory_order_relaxed); }
  void add_bytes_out(uint64_t n) { bytes_out_.fetch_add(n, std::memory_order_relaxed); }

  snapshot take() const;
  // Clears every counter and restarts the uptime (tests).
  void reset();

  // Latency histogram buckets: 0..7 us one each, then 8 buckets per power of two.
  static constexpr size_t n_buckets = 8 + 61 * 8;
  static size_t bucket_of(uint64_t us);
  static uint64_t bucket_upper_bound(size_t bucket);

 private:
  std::atomic<int64_t> start_ms_{0};  // steady clock
  std::atomic<uint64_t> commits_{0}, aborts_{0}, conflicts_{0}, lock_waits_{0},
      lock_timeouts_{0}, invalidations_{0}, bytes_in_{0}, bytes_out_{0}, max_us_{0};
  std::array<std::atomic<uint64_t>, n_buckets> latency_{};
};

// The counters of this process.
server_stats& process_stats();

// The machine-readable line of `show stats`: "stats" and then, separated by single spaces,
// name=value pairs in a fixed order (uptime commits aborts conflicts lock_waits
// lock_timeouts invalidations_sent bytes_in bytes_out commit_p50_us commit_p90_us
// commit_p99_us commit_max_us), values in decimal, ending in a newline. New names are only
// ever added at the end.
std::string format_stats_line(const server_stats::snapshot& s);

// The same counters for an operator, one per line under "Statistics:".
std::string format_stats_text(const server_stats::snapshot& s);

}  // namespace tarvo
