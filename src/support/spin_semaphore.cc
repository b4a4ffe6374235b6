// spin_semaphore over a futex on the count word.
#include "support/spin_semaphore.h"

#include "support/spin_wait.h"

#include <errno.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

namespace tarvo {

namespace {

// Long enough to cover a same-host round trip, short against a network one.
constexpr int64_t spin_us = 30;

}  // namespace

bool spin_semaphore::try_take() {
  int32_t c = count_.load(std::memory_order_relaxed);
  while (c > 0) {
    if (count_.compare_exchange_weak(c, c - 1, std::memory_order_acquire,
                                     std::memory_order_relaxed)) {
      return true;
    }
  }
  return false;
}

void spin_semaphore::signal() {
  count_.fetch_add(1, std::memory_order_release);
  // Sequentially consistent with the sleeper's increment and count check: either the
  // sleeper sees the new count or this thread sees the sleeper.
  if (sleepers_.load(std::memory_order_seq_cst) != 0) {
    syscall(SYS_futex, reinterpret_cast<int32_t*>(&count_), FUTEX_WAKE_PRIVATE, 1, nullptr,
            nullptr, 0);
  }
}

bool spin_semaphore::sleep_until(int64_t deadline_us) {
  sleepers_.fetch_add(1, std::memory_order_seq_cst);
  bool taken = false;
  for (;;) {
    if (try_take()) {
      taken = true;
      break;
    }
    timespec ts{};
    timespec* limit = nullptr;
    if (deadline_us >= 0) {
      const int64_t left = deadline_us - steady_us();
      if (left <= 0) break;
      ts.tv_sec = time_t(left / 1000000);
      ts.tv_nsec = long(left % 1000000) * 1000L;
      limit = &ts;
    }
    syscall(SYS_futex, reinterpret_cast<int32_t*>(&count_), FUTEX_WAIT_PRIVATE, 0, limit,
            nullptr, 0);
  }
  sleepers_.fetch_sub(1, std::memory_order_relaxed);
  return taken;
}

void spin_semaphore::wait() {
  if (try_take()) return;
  // A wait that spun in vain several times in a row (the other side is slow, a network
  // round trip away) sleeps at once, and only every so often tries spinning again: the
  // processor is better left to the threads that produce the signal.
  const uint32_t misses = spin_misses_.load(std::memory_order_relaxed);
  if (spin_worth_trying(misses)) {
    const int64_t until = steady_us() + spin_us;
    for (int i = 1;; i++) {
      cpu_relax();
      if (count_.load(std::memory_order_relaxed) > 0 && try_take()) {
        spin_misses_.store(0, std::memory_order_relaxed);
        return;
      }
      if ((i & 63) == 0 && steady_us() >= until) break;
    }
  }
  spin_misses_.store(misses + 1, std::memory_order_relaxed);
  (void)sleep_until(-1);
}

bool spin_semaphore::wait_for_ms(uint64_t milliseconds) {
  if (try_take()) return true;
  if (milliseconds == 0) return false;
  const uint64_t capped = std::min<uint64_t>(milliseconds, uint64_t(INT64_MAX / 2000));
  return sleep_until(steady_us() + int64_t(capped) * 1000);
}

}  // namespace tarvo
