// spin_semaphore: a counting semaphore for hand-offs between two threads that usually follow
// each other within microseconds (a reply passed from a receiver thread to the thread that
// asked for it). A waiter spins briefly before it sleeps on a futex (unless spinning kept
// failing), and a signal makes a system call only when somebody sleeps. Any thread may
// signal or wait; not copyable.
#pragma once

#include <atomic>
#include <cstdint>

namespace tarvo {

class spin_semaphore {
 public:
  explicit spin_semaphore(int32_t initial_count = 0) : count_(initial_count) {}
  spin_semaphore(const spin_semaphore&) = delete;
  spin_semaphore& operator=(const spin_semaphore&) = delete;

  void signal();
  void wait();
  // Waits at most `milliseconds`; true when a count was taken. 0 only tests.
  bool wait_for_ms(uint64_t milliseconds);

 private:
  bool try_take();
  // Sleeps while the count is 0, until `deadline_us` (steady clock; -1: no limit).
  bool sleep_until(int64_t deadline_us);

  std::atomic<int32_t> count_;
  std::atomic<int32_t> sleepers_{0};
  std::atomic<uint32_t> spin_misses_{0};  // waits in a row whose spin found no count
};

}  // namespace tarvo
