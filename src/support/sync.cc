// pthread implementation of the synchronisation primitives and thread start. Thread-safe.
#include "support/sync.h"

#include <errno.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <climits>

#include "support/console.h"

namespace tarvo {

namespace {

// Absolute CLOCK_MONOTONIC deadline `ms` milliseconds from now.
timespec deadline_after(uint64_t ms) {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Saturate: a huge time-out is a wait without limit in practice.
  const uint64_t max_ms = uint64_t(INT32_MAX) * 1000;
  if (ms > max_ms) ms = max_ms;
  // The carry keeps tv_nsec below one second, as pthread_cond_timedwait demands. For 1500 ms at
  // tv_nsec 700000000, nsec becomes 1200000000, the seconds grow by 1 + 1 and tv_nsec ends at
  // 200000000.
  uint64_t nsec = uint64_t(ts.tv_nsec) + (ms % 1000) * 1000000ULL;
  ts.tv_sec += time_t(ms / 1000 + nsec / 1000000000ULL);
  ts.tv_nsec = long(nsec % 1000000000ULL);
  return ts;
}

// Condition variables measure time-outs by the realtime clock unless told otherwise, while
// deadline_after computes monotonic deadlines. Without this attribute the two would not match, and
// a change of the system time could stretch or cut a wait.
void init_monotonic_cond(pthread_cond_t* c) {
  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  pthread_cond_init(c, &attr);
  pthread_condattr_destroy(&attr);
}

// Saturates instead of wrapping, so that a huge number of seconds cannot turn into a short wait;
// deadline_after then caps the result.
uint64_t seconds_to_ms(uint64_t seconds) {
  return seconds > UINT64_MAX / 1000 ? UINT64_MAX : seconds * 1000;
}

thread_local int this_thread_priority = pri_normal;

}  // namespace

// ---- mutex

mutex::mutex() {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(&m_, &attr);
  pthread_mutexattr_destroy(&attr);
}

mutex::~mutex() { pthread_mutex_destroy(&m_); }
void mutex::lock() { pthread_mutex_lock(&m_); }
void mutex::unlock() { pthread_mutex_unlock(&m_); }
bool mutex::try_lock() { return pthread_mutex_trylock(&m_) == 0; }

// ---- event

event::event(bool signalled) : signalled_(signalled) {
  pthread_mutex_init(&m_, nullptr);
  init_monotonic_cond(&c_);
}

event::~event() {
  pthread_cond_destroy(&c_);
  pthread_mutex_destroy(&m_);
}

void event::signal() {
  pthread_mutex_lock(&m_);
  signalled_ = true;
  // One signal releases all waiters, hence the broadcast. Setting the flag under m_ keeps a thread
  // that has just tested it from going to sleep unnoticed.
  pthread_cond_broadcast(&c_);
  pthread_mutex_unlock(&m_);
}

void event::reset() {
  pthread_mutex_lock(&m_);
  signalled_ = false;
  pthread_mutex_unlock(&m_);
}

void event::wait() {
  pthread_mutex_lock(&m_);
  while (!signalled_) pthread_cond_wait(&c_, &m_);
  pthread_mutex_unlock(&m_);
}

bool event::wait_for(uint64_t seconds) { return wait_for_ms(seconds_to_ms(seconds)); }

bool event::wait_for_ms(uint64_t milliseconds) {
  timespec deadline = deadline_after(milliseconds);
  pthread_mutex_lock(&m_);
  // The loop absorbs spurious wake-ups, and the deadline is absolute, so they do not lengthen the
  // wait. The flag is read once more after a time-out, so a signal that arrives right at the
  // deadline still counts.
  while (!signalled_) {
    if (pthread_cond_timedwait(&c_, &m_, &deadline) == ETIMEDOUT) break;
  }
  bool result = signalled_;
  pthread_mutex_unlock(&m_);
  return result;
}

bool event::is_signalled() {
  pthread_mutex_lock(&m_);
  bool result = signalled_;
  pthread_mutex_unlock(&m_);
  return result;
}

// ---- semaphore

semaphore::semaphore(uint32_t initial_count) : count_(std::min(initial_count, max_count)) {
  pthread_mutex_init(&m_, nullptr);
  init_monotonic_cond(&c_);
}

semaphore::~semaphore() {
  pthread_cond_destroy(&c_);
  pthread_mutex_destroy(&m_);
}

void semaphore::signal() {
  pthread_mutex_lock(&m_);
  if (count_ < max_count) {
    count_ += 1;
    // One new unit can satisfy one waiter, so waking a single thread is enough, unlike the
    // broadcast of event.
    pthread_cond_signal(&c_);
  }
  pthread_mutex_unlock(&m_);
}

void semaphore::wait() {
  pthread_mutex_lock(&m_);
  while (count_ == 0) pthread_cond_wait(&c_, &m_);
  count_ -= 1;
  pthread_mutex_unlock(&m_);
}

bool semaphore::wait_for(uint64_t seconds) { return wait_for_ms(seconds_to_ms(seconds)); }

bool semaphore::wait_for_ms(uint64_t milliseconds) {
  timespec deadline = deadline_after(milliseconds);
  pthread_mutex_lock(&m_);
  while (count_ == 0) {
    if (pthread_cond_timedwait(&c_, &m_, &deadline) == ETIMEDOUT) break;
  }
  bool taken = count_ != 0;
  if (taken) count_ -= 1;
  pthread_mutex_unlock(&m_);
  return taken;
}

// ---- guarded_event

guarded_event::guarded_event(mutex& m, bool signalled)
    : e_(signalled), ack_(0), signalled_(signalled), m_(m) {}

void guarded_event::wait() {
  if (signalled_) return;
  // Counted while the bound mutex is still held, so a signal() that follows knows about this
  // waiter even if it has not reached e_.wait() yet.
  n_waiters_ += 1;
  m_.unlock();
  e_.wait();
  // The acknowledgement must come before the mutex is taken again: signal() keeps the mutex while
  // it collects acknowledgements, so the other order would deadlock.
  ack_.signal();
  m_.lock();
}

void guarded_event::signal() {
  e_.signal();
  signalled_ = true;
  // Collects one acknowledgement per counted waiter. The signaller does the decrement because the
  // woken threads do not hold the mutex at that point. Once the count is 0, a reset() cannot catch
  // a thread still waiting for this signal.
  while (n_waiters_ != 0) {
    ack_.wait();
    n_waiters_ -= 1;
  }
}

void guarded_event::reset() {
  signalled_ = false;
  e_.reset();
}

// ---- threads

namespace {

// Hand-over block on the stack of create_thread, which stays there until `started` is signalled.
// The new thread takes fn and priority from it and leaves its id in tid.
struct thread_start {
  std::function<void()> fn;
  int priority;
  semaphore started{0};
  thread_id tid = 0;
};

// Nice values for the levels lowest .. highest (level minus 2 on a scale of 5 nice steps).
int nice_for_level(int level) { return (2 - level) * 5; }

void* thread_trampoline(void* p) {
  auto* start = static_cast<thread_start*>(p);
  // Moved to this thread's own stack, since the callable must live for the whole run while the
  // block vanishes soon after the start signal.
  std::function<void()> fn = std::move(start->fn);
  int priority = start->priority;
  thread_id tid = static_cast<thread_id>(syscall(SYS_gettid));
  // Best effort: raising the priority needs privileges the process may lack.
  (void)setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice_for_level(priority));
  // Records the requested level even when the system refused the nice value, so
  // current_thread_priority() reports what was asked for.
  this_thread_priority = priority;
  start->tid = tid;
  start->started.signal();  // `start` belongs to the creator from here on
  fn();
  return nullptr;
}

}  // namespace

namespace {

thread_id create_thread(std::function<void()> fn, int priority, size_t stack_size, int& error) {
  if (priority < pri_lowest) priority = pri_lowest;
  if (priority > pri_highest) priority = pri_highest;
  thread_start start;
  start.fn = std::move(fn);
  start.priority = priority;

  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  size_t page = size_t(sysconf(_SC_PAGESIZE));
  // Raised to the minimum first, then rounded up to whole pages. With 4096-byte pages, the default
  // 65536 becomes 1048576 and a request of 1050000 becomes 1052672.
  size_t stack = std::max(stack_size, min_thread_stack);
  stack = (stack + page - 1) / page * page;
  pthread_attr_setstacksize(&attr, stack);
  pthread_t handle;
  int rc = pthread_create(&handle, &attr, thread_trampoline, &start);
  pthread_attr_destroy(&attr);
  error = rc;
  // No thread exists to signal `started` in this case, so waiting for it would never end.
  if (rc != 0) return 0;
  start.started.wait();
  return start.tid;
}

}  // namespace

thread_id start_thread(std::function<void()> fn, int priority, size_t stack_size) {
  int rc = 0;
  thread_id tid = create_thread(std::move(fn), priority, stack_size, rc);
  if (rc != 0) console_error("CreateThread failed with error code=%d\n", rc);
  return tid;
}

thread_id try_start_thread(thread_entry entry, void* arg, int priority, size_t stack_size,
                           int& error) {
  // Only the pointer `arg` is captured; what it points to must stay valid for as long as entry
  // uses it. A failure goes to the caller through `error` and is not printed.
  return create_thread(std::function<void()>([entry, arg] { entry(arg); }), priority,
                       stack_size, error);
}

thread_id start_thread(thread_entry entry, void* arg, int priority, size_t stack_size) {
  return start_thread(std::function<void()>([entry, arg] { entry(arg); }), priority, stack_size);
}

thread_id start_thread(thread_entry entry, void* arg) {
  return start_thread(entry, arg, pri_normal, default_thread_stack);
}

// The kernel id never changes for the life of a thread: one system call per thread.
thread_id current_thread_id() {
  thread_local const thread_id id = static_cast<thread_id>(syscall(SYS_gettid));
  return id;
}

int current_thread_priority() { return this_thread_priority; }

void exit_thread() { pthread_exit(nullptr); }

void sleep_seconds(uint64_t seconds) { sleep_ms(seconds_to_ms(seconds)); }

void sleep_ms(uint64_t milliseconds) {
  timespec ts;
  ts.tv_sec = time_t(std::min<uint64_t>(milliseconds / 1000, INT32_MAX));
  ts.tv_nsec = long((milliseconds % 1000) * 1000000);
  // nanosleep writes the unslept remainder back into ts, so a signal handler that interrupts the
  // sleep does not shorten or restart it.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

}  // namespace tarvo
