// Threads and synchronisation primitives over pthreads: recursive mutex, scoped lock,
// manual-reset event, counting semaphore, guarded event, thread start and sleep. Every
// object here may be used from any thread; none of them may be copied or moved.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <type_traits>

namespace tarvo {

// Recursive in-process lock: the holder may take it again and must release it as often.
class mutex {
 public:
  mutex();
  ~mutex();
  mutex(const mutex&) = delete;
  mutex& operator=(const mutex&) = delete;

  void lock();
  void unlock();
  // Lowercase std names so that std::lock_guard and std::unique_lock work too.
  bool try_lock();

 private:
  friend class guarded_event;
  pthread_mutex_t m_;
};

// Takes a mutex in its constructor and releases it in its destructor.
class scoped_lock {
 public:
  explicit scoped_lock(mutex& m) : m_(m) { m_.lock(); }
  ~scoped_lock() { m_.unlock(); }
  scoped_lock(const scoped_lock&) = delete;
  scoped_lock& operator=(const scoped_lock&) = delete;

 private:
  mutex& m_;
};

// A copy of `value` taken under `m`: the body of a getter of a field that `m` guards.
template <class T>
T locked_copy(mutex& m, const T& value) {
  scoped_lock guard(m);
  return value;
}

// Stores `value` into `field` under `m`: the body of a setter of a field that `m` guards.
template <class T>
void locked_store(mutex& m, T& field, std::type_identity_t<T> value) {
  scoped_lock guard(m);
  field = value;
}

// Manual-reset event: once signalled it stays signalled, releasing every present and future
// waiter, until reset.
class event {
 public:
  explicit event(bool signalled = false);
  ~event();
  event(const event&) = delete;
  event& operator=(const event&) = delete;

  void signal();
  void reset();
  void wait();
  // Waits at most `seconds` seconds; true when the event was signalled, false on time-out.
  // wait_for(0) only tests the state.
  bool wait_for(uint64_t seconds);
  // The same with a time-out in milliseconds.
  bool wait_for_ms(uint64_t milliseconds);
  // Current state, without waiting.
  bool is_signalled();

 private:
  pthread_mutex_t m_;
  pthread_cond_t c_;
  bool signalled_;  // guarded by m_
};

// Counting semaphore; the count never exceeds semaphore::max_count (a signal at the maximum
// is dropped, as the operating system's semaphores refuse it).
class semaphore {
 public:
  static constexpr uint32_t max_count = 1000000;

  explicit semaphore(uint32_t initial_count = 0);
  ~semaphore();
  semaphore(const semaphore&) = delete;
  semaphore& operator=(const semaphore&) = delete;

  // Adds 1 to the count.
  void signal();
  // Takes 1, waiting without time limit.
  void wait();
  // Takes 1, waiting at most `seconds` seconds; true when a unit was taken.
  bool wait_for(uint64_t seconds);
  bool wait_for_ms(uint64_t milliseconds);

 private:
  pthread_mutex_t m_;
  pthread_cond_t c_;
  uint32_t count_;  // guarded by m_
};

// An event bound to a mutex that the caller holds while using it.
// REQUIRES: every operation is called with the bound mutex held; wait() with it held exactly
// once (it releases it once while waiting).
class guarded_event {
 public:
  guarded_event(mutex& m, bool signalled = false);
  ~guarded_event() = default;
  guarded_event(const guarded_event&) = delete;
  guarded_event& operator=(const guarded_event&) = delete;

  // Returns at once when signalled; otherwise releases the mutex, waits for signal() and
  // takes the mutex again.
  void wait();
  // Sets the event and returns only after every thread that was waiting has woken up; the
  // woken threads then queue for the mutex, which the caller still holds.
  void signal();
  // Clears the event: later wait() calls block again.
  void reset();
  bool is_signalled() const { return signalled_; }

 private:
  event e_;
  semaphore ack_;
  uint32_t n_waiters_ = 0;  // guarded by the bound mutex
  bool signalled_;          // guarded by the bound mutex
  mutex& m_;
};

// Thread priority levels 0..4: lowest, below normal, normal, above normal, highest.
enum thread_priority : int {
  pri_lowest = 0,
  pri_below_normal = 1,
  pri_normal = 2,
  pri_above_normal = 3,
  pri_highest = 4,
};

// Identifier of a thread (the kernel thread id); what current_thread_id() returns inside it.
using thread_id = uint32_t;
using thread_entry = void (*)(void* arg);

// The stack size of the shorthand forms (64 KiB).
inline constexpr size_t default_thread_stack = 0x10000;

// Starts a detached thread running entry(arg) with the given priority level and stack size
// and returns its identifier once it runs. Threads are never joined: completion is signalled
// through the objects above. The stack size is a lower bound: the thread gets at least
// min_thread_stack bytes so that library and sanitizer frames fit. Priorities are applied
// best-effort (a refusal by the system is ignored). When the thread cannot be created,
// "CreateThread failed with error code=%d\n" is reported through console_error (fatal).
thread_id start_thread(thread_entry entry, void* arg, int priority, size_t stack_size);
// Shorthand: level 2 (normal), 64 KiB stack.
thread_id start_thread(thread_entry entry, void* arg);
// As start_thread, but a thread that cannot be created (the process or system limit) is
// no failure of the process: returns 0 and sets `error` to the system's code.
thread_id try_start_thread(thread_entry entry, void* arg, int priority, size_t stack_size,
                           int& error);
// The same for a callable (copied into the new thread).
thread_id start_thread(std::function<void()> fn, int priority = pri_normal,
                       size_t stack_size = default_thread_stack);

// Smallest stack actually given to a thread.
inline constexpr size_t min_thread_stack = 1024 * 1024;

thread_id current_thread_id();
// Priority level the calling thread was started with (pri_normal for threads not started
// through start_thread).
int current_thread_priority();
// Ends the calling thread (exit code 0). Only for threads started through start_thread.
[[noreturn]] void exit_thread();
// Suspends the calling thread.
void sleep_seconds(uint64_t seconds);
void sleep_ms(uint64_t milliseconds);

}  // namespace tarvo
