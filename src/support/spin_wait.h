// What the waits that spin briefly before they sleep share: the steady clock they time
// themselves by, the processor's spin hint, whether spinning can pay on this computer, and
// the rule that stops a waiter from spinning once its spins keep finding nothing. Stateless
// (the miss count belongs to the caller); any thread.
#pragma once

#include <time.h>
#include <unistd.h>

#include <cstdint>

namespace tarvo {

inline std::int64_t steady_us() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

inline std::int64_t steady_ms() { return steady_us() / 1000; }

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Only with more than one processor can the awaited thread run while this one spins.
inline bool spinning_pays() {
  static const bool multi = sysconf(_SC_NPROCESSORS_ONLN) > 1;
  return multi;
}

// A peer that answers slowly (a commit waiting for the disk, an idle client) costs no
// processor time that threads doing work could use: after spin_miss_limit spins in a row
// that found nothing a waiter sleeps at once, and spins again only every spin_retry_period
// waits to see whether the peer got faster.
constexpr std::uint32_t spin_miss_limit = 4;
constexpr std::uint32_t spin_retry_period = 32;

inline bool spin_worth_trying(std::uint32_t misses) {
  return spinning_pays() && (misses < spin_miss_limit || misses % spin_retry_period == 0);
}

}  // namespace tarvo
