// Sleeping on and waking a 32-bit word of this process (a private futex). A sleep ends when
// the word no longer holds the value seen, on a wake-up, at its time limit, on a signal or
// for no reason: callers check what they wait for in a loop. Any thread.
#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdint>

namespace tarvo {

// Sleeps while `word` holds `seen`, at most `timeout_us` microseconds (0 or less: no limit).
inline void futex_sleep(std::atomic<uint32_t>& word, uint32_t seen, int64_t timeout_us = 0) {
  timespec limit{};
  if (timeout_us > 0) {
    limit.tv_sec = time_t(timeout_us / 1000000);
    limit.tv_nsec = long(timeout_us % 1000000) * 1000;
  }
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, seen,
          timeout_us > 0 ? &limit : nullptr, nullptr, 0);
}

// Wakes every thread sleeping on `word`.
inline void futex_wake_all(std::atomic<uint32_t>& word) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr,
          nullptr, 0);
}

}  // namespace tarvo
