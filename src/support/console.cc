// Console output, trace filtering and time stamps. Output calls are serialised by each
// console's recursive lock; the active console pointer, clock and trace mask are atomics.
#include "support/console.h"

#include <poll.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace tarvo {

const trace_class_info trace_class_table[] = {
    {"error", trace_class::error, "messages about some non-fatal errors"},
    {"notify", trace_class::notify, "notification messages"},
    {"login", trace_class::login, "messages about clients login/logout"},
    {"warning", trace_class::warning, "messages about some incorrect operations"},
    {"important", trace_class::important, "messages about some important events"},
    {"object", trace_class::object, "messages about operation with object instances"},
    {"locking", trace_class::locking, "object lock related tracing"},
    {"request", trace_class::request, "trace requests received by server"},
    {"gc", trace_class::gc, "trace garbage collector activity"},
    {"all", trace_class::all, "output all messages"},
    {"none", trace_class::none, "ignore all messages"},
};
const size_t trace_class_table_size = sizeof(trace_class_table) / sizeof(trace_class_table[0]);

const char* const month_names[12] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                     "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};

namespace {

std::atomic<uint32_t> the_trace_mask{default_trace_mask};
std::atomic<console*> the_active_console{nullptr};
std::atomic<console_clock> the_clock{nullptr};
std::atomic<int> the_wake_fd{-1};
std::atomic<void (*)()> the_fatal_hook{nullptr};

// Waits until standard input or the wake descriptor is readable; false when the wake
// descriptor came first.
bool wait_for_input(int wake) {
  pollfd p[2] = {{0, POLLIN, 0}, {wake, POLLIN, 0}};
  for (;;) {
    const int rc = poll(p, 2, -1);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return true;  // let the read report the error
    if ((p[1].revents & POLLIN) != 0) return false;
    // Readable, at end, hung up or closed: the read tells which.
    if (p[0].revents != 0) return true;
  }
}

void system_clock(std::tm* out) {
  time_t now = time(nullptr);
  localtime_r(&now, out);
}

console* active() {
  console* c = the_active_console.load(std::memory_order_acquire);
  if (c == nullptr) c = &console::default_console();
  return c;
}

void call_output(console* c, int kind, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void call_output(console* c, int kind, const char* format, ...) {
  va_list args;
  va_start(args, format);
  c->output(kind, format, args);
  va_end(args);
}

}  // namespace

uint32_t get_trace_mask() { return the_trace_mask.load(std::memory_order_relaxed); }
void set_trace_mask(uint32_t mask) { the_trace_mask.store(mask, std::memory_order_relaxed); }

console& console::default_console() {
  // Never destroyed, so that output from static destructors and detached threads at exit
  // still has a console.
  static console* def = new console(default_tag{});
  return *def;
}

console::console(default_tag) {}

console::console() {
  console* cur = the_active_console.load(std::memory_order_acquire);
  if (cur == nullptr || cur == &default_console()) {
    the_active_console.store(this, std::memory_order_release);
  }
}

console::~console() {
  console* self = this;
  the_active_console.compare_exchange_strong(self, nullptr, std::memory_order_acq_rel);
}

void console::output(int /*kind*/, const char* format, va_list args) {
  scoped_lock guard(lock_);
  va_list copy;
  va_copy(copy, args);
  vfprintf(stdout, format, args);
  fflush(stdout);
  log(format, copy);
  va_end(copy);
}

bool console::input(char* buffer, size_t size, int64_t /*timeout*/) {
  if (buffer == nullptr || size == 0) return false;
  int n = size > size_t(INT32_MAX) ? INT32_MAX : int(size);
  const int wake = the_wake_fd.load(std::memory_order_relaxed);
  if (wake >= 0 && !wait_for_input(wake)) return false;
  return fgets(buffer, n, stdin) != nullptr;
}

bool console::read_line(char* buffer, size_t size) { return input(buffer, size, -1); }

void console::log(const char* format, va_list args) {
  scoped_lock guard(lock_);
  if (log_file_ != nullptr) {
    vfprintf(log_file_, format, args);
    fflush(log_file_);
  }
}

void console::set_log_file_handle(FILE* f) {
  scoped_lock guard(lock_);
  log_file_ = f;
}

console* get_active_console() { return active(); }

void set_active_console(console* c) { the_active_console.store(c, std::memory_order_release); }

void set_console_clock(console_clock clock) { the_clock.store(clock, std::memory_order_relaxed); }

void console_output(const char* format, ...) {
  va_list args;
  va_start(args, format);
  active()->output(co_plain, format, args);
  va_end(args);
}

void console_log(const char* format, ...) {
  va_list args;
  va_start(args, format);
  active()->log(format, args);
  va_end(args);
}

void console_message_v(uint32_t cls, const char* format, va_list args) {
  if ((cls & (get_trace_mask() | trace_class::always) & ~trace_class::time_stamp) == 0) return;
  console* c = active();
  if ((cls & trace_class::time_stamp) == 0) {
    c->output(co_trace, format, args);
    return;
  }
  std::tm t{};
  console_clock clock = the_clock.load(std::memory_order_relaxed);
  (clock != nullptr ? clock : system_clock)(&t);
  unsigned hour = unsigned(t.tm_hour), minute = unsigned(t.tm_min), second = unsigned(t.tm_sec);
  unsigned day = unsigned(t.tm_mday), year = unsigned(t.tm_year + 1900);
  const char* month = month_names[(t.tm_mon >= 0 && t.tm_mon < 12) ? t.tm_mon : 0];
  static constexpr const char stamp_format[] = "%02u:%02u.%02u %02u-%s-%u: ";
  if (strlen(format) + 21 > 256) {
    // Too long to splice into one format: stamp, then message, under one hold of the lock so
    // that no other output lands between them.
    scoped_lock guard(c->get_lock());
    call_output(c, co_trace, stamp_format, hour, minute, second, day, month, year);
    c->output(co_trace, format, args);
    return;
  }
  // The stamp is 22 characters: the buffer leaves room for it beside a 235-character format,
  // so the caller's format is never cut (a cut could split a conversion).
  char combined[256 + 32];
  snprintf(combined, sizeof combined, "%02u:%02u.%02u %02u-%s-%u: %s", hour, minute, second, day,
           month, year, format);
  c->output(co_trace, combined, args);
}

void console_message(uint32_t cls, const char* format, ...) {
  va_list args;
  va_start(args, format);
  console_message_v(cls, format, args);
  va_end(args);
}

void console_error_v(const char* format, va_list args) {
  active()->output(co_error, format, args);
  if (void (*hook)() = the_fatal_hook.exchange(nullptr)) hook();
  abort();
}

void console_error(const char* format, ...) {
  va_list args;
  va_start(args, format);
  console_error_v(format, args);
}

bool console_read_line(char* buffer, size_t size) { return active()->read_line(buffer, size); }

void set_console_input_wake_fd(int fd) {
  if (fd >= 0) setvbuf(stdin, nullptr, _IONBF, 0);
  the_wake_fd.store(fd, std::memory_order_relaxed);
}

int console_input_wake_fd() { return the_wake_fd.load(std::memory_order_relaxed); }

void set_fatal_error_hook(void (*hook)()) { the_fatal_hook.store(hook); }

void set_log_file(FILE* f, bool close_previous) {
  console* c = active()->log_owner();
  scoped_lock guard(c->get_lock());
  FILE* old = c->get_log_file();
  if (close_previous && old != nullptr && old != f) fclose(old);
  c->set_log_file_handle(f);
}

void assertion_failed(const char* source, int line, const char* expression) {
  // Only the file name: build folders differ between machines.
  const char* slash = strrchr(source, '/');
  if (slash != nullptr) source = slash + 1;
  console_error("Assertion failed in %s:%d: %s\n", source, line, expression);
}

}  // namespace tarvo
