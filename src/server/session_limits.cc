// session_limits: process-wide atomics behind the session bounds.
#include "server/session_limits.h"

namespace tarvo {

namespace {

// Keeps each bound in its own atomic, so one thread can change it while others read it without a
// lock. Relaxed order is enough for the bounds, since each value stands alone and publishes no
// other data. Body memory also has a running total, raised by take and lowered by give_back;
// changing the bound leaves reservations already made untouched and affects later calls to take.
std::atomic<uint32_t> connections_limit{session_limit_defaults::max_connections};
std::atomic<int64_t> send_timeout{int64_t(session_limit_defaults::send_timeout_seconds) * 1000};
std::atomic<uint64_t> object_size_limit{session_limit_defaults::max_object_size};
std::atomic<uint64_t> reserved_limit{session_limit_defaults::max_reserved_per_session};
std::atomic<uint64_t> body_memory_limit{session_limit_defaults::max_body_memory};
std::atomic<uint64_t> body_memory_used{0};

}  // namespace

uint32_t max_connections() { return connections_limit.load(std::memory_order_relaxed); }
void set_max_connections(uint32_t n) { connections_limit.store(n, std::memory_order_relaxed); }

int64_t send_timeout_ms() { return send_timeout.load(std::memory_order_relaxed); }
void set_send_timeout_seconds(uint64_t seconds) {
  // 0 would cut every write that has to wait at all: one second is the least.
  if (seconds == 0) seconds = 1;
  send_timeout.store(int64_t(seconds) * 1000, std::memory_order_relaxed);
}

uint64_t max_object_size() { return object_size_limit.load(std::memory_order_relaxed); }
void set_max_object_size(uint64_t bytes) {
  object_size_limit.store(bytes, std::memory_order_relaxed);
}

uint64_t max_reserved_per_session() { return reserved_limit.load(std::memory_order_relaxed); }
void set_max_reserved_per_session(uint64_t bytes) {
  reserved_limit.store(bytes, std::memory_order_relaxed);
}

uint64_t max_body_memory() { return body_memory_limit.load(std::memory_order_relaxed); }
void set_max_body_memory(uint64_t bytes) {
  body_memory_limit.store(bytes, std::memory_order_relaxed);
}

// Compare-and-swap loop: a failed exchange puts the current total into used and the bound is
// tested again, so two threads cannot both claim the last room. With a limit of 100 and 90 in use,
// take(10) succeeds and take(11) fails.
bool body_memory::take(uint64_t bytes) {
  const uint64_t limit = max_body_memory();
  uint64_t used = body_memory_used.load(std::memory_order_relaxed);
  do {
    if (used + bytes > limit) return false;
  } while (!body_memory_used.compare_exchange_weak(used, used + bytes));
  return true;
}

void body_memory::give_back(uint64_t bytes) { body_memory_used.fetch_sub(bytes); }

uint64_t body_memory::in_use() { return body_memory_used.load(); }

}  // namespace tarvo
