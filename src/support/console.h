// The process-wide console: plain output, trace messages filtered by class and stamped with
// the local time, fatal error reports and operator input. Every output or log call is atomic
// with respect to other calls on the same console (its recursive lock is held while
// formatting and writing); the active console and the trace mask may be read from any thread.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>

#include "support/sync.h"

namespace tarvo {

// Trace class words for console_message. Bit 0 asks for a time stamp and is not a class;
// `always` marks a message written whatever the trace mask says.
namespace trace_class {
inline constexpr uint32_t time_stamp = 0x1;
inline constexpr uint32_t error = 0x2;
inline constexpr uint32_t notify = 0x4;
inline constexpr uint32_t login = 0x8;
inline constexpr uint32_t warning = 0x10;
inline constexpr uint32_t important = 0x20;
inline constexpr uint32_t object = 0x40;
inline constexpr uint32_t locking = 0x80;
inline constexpr uint32_t request = 0x100;
inline constexpr uint32_t gc = 0x200;
inline constexpr uint32_t always = 0x400;
inline constexpr uint32_t all = 0xFFFFFFFF;
inline constexpr uint32_t none = 0;
}  // namespace trace_class

// The trace mask in force when nothing has changed it: error, notify, login, important.
inline constexpr uint32_t default_trace_mask = 0x2E;

// One row of the trace class table, in the order the administrator's `trace` command lists
// them (error ... gc, then all and none).
struct trace_class_info {
  const char* name;
  uint32_t value;
  const char* description;
};
extern const trace_class_info trace_class_table[];
extern const size_t trace_class_table_size;

// Month names used in time stamps, "JAN" to "DEC".
extern const char* const month_names[12];

// The process-wide trace mask (relaxed atomic word; written by start-up and admin commands).
uint32_t get_trace_mask();
void set_trace_mask(uint32_t mask);

// Kinds of console output (argument `kind` of console::output).
enum console_output_kind : int { co_plain = 0, co_trace = 1, co_error = 2 };

// Base console: writes to standard output, reads standard input, copies all output to an
// optional log file. Subclasses redirect output (network connection, log file only).
class console {
 public:
  // Makes the new console active when no console is active or the active one is the default
  // console. The destructor of the active console makes the default console active again.
  console();
  virtual ~console();
  console(const console&) = delete;
  console& operator=(const console&) = delete;

  // Under the console lock: format to standard output, then call log with the same text.
  virtual void output(int kind, const char* format, va_list args);
  // Reads one line of at most size-1 characters (newline kept). False at end of input or on
  // error. The base console ignores the time-out (seconds; -1 means none).
  virtual bool input(char* buffer, size_t size, int64_t timeout);
  // input without time-out.
  virtual bool read_line(char* buffer, size_t size);
  // When a log file is set: under the console lock, format into it and flush it.
  virtual void log(const char* format, va_list args);

  // The console whose log file set_log_file replaces: itself, or for a console that
  // forwards its log to another one, that console's owner.
  virtual console* log_owner() { return this; }

  FILE* get_log_file() const { return log_file_; }
  // Replaces the log file (not closed here; see set_log_file for the closing form).
  void set_log_file_handle(FILE* f);
  mutex& get_lock() { return lock_; }

  // The default console object that lives for the whole process.
  static console& default_console();

 protected:
  // Constructor for the default console (does not touch the active console).
  struct default_tag {};
  explicit console(default_tag);

  FILE* log_file_ = nullptr;  // guarded by lock_
  mutex lock_;
};

// The console that receives all output. Never null after static initialisation.
console* get_active_console();
// Installs c as the active console (null restores the default console).
void set_active_console(console* c);

// Source of the local time used in time stamps; tests install a fixed clock. Null restores
// the system clock (localtime_r of the current time).
using console_clock = void (*)(std::tm* out);
void set_console_clock(console_clock clock);

// Plain output through the active console (kind co_plain).
void console_output(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Log file only.
void console_log(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Trace output: written when (cls & (trace mask | always) & ~time_stamp) is not zero; with the
// time_stamp bit the text is preceded by "hh:mm.ss dd-MON-yyyy: " on the same line.
void console_message(uint32_t cls, const char* format, ...) __attribute__((format(printf, 2, 3)));
void console_message_v(uint32_t cls, const char* format, va_list args);
// Reports a fatal error (kind co_error) and aborts the process at once.
[[noreturn]] void console_error(const char* format, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void console_error_v(const char* format, va_list args);
// input of the active console without time-out.
bool console_read_line(char* buffer, size_t size);
// While `fd` is not -1, the base console's input also waits for `fd` to become readable and
// then returns false without reading, so that a signal or stop request reaches a thread that
// waits for the operator. Standard input is then read unbuffered: a line that has arrived is
// never hidden in a stdio buffer while the wait watches the descriptor. Main thread, at start.
void set_console_input_wake_fd(int fd);
// That descriptor, or -1 (consoles that read from elsewhere wait for it too).
int console_input_wake_fd();
// Called by console_error before the process aborts, to remove what a dead process must not
// leave behind (shared-memory names). Set once at start-up; null for none.
void set_fatal_error_hook(void (*hook)());
// When close_previous is set and a log file is set, closes it; then f (or none) becomes the
// log file of the active console's log_owner.
void set_log_file(FILE* f, bool close_previous);

// Reports a broken internal invariant (source file and expression) and aborts.
[[noreturn]] void assertion_failed(const char* source, int line, const char* expression);

}  // namespace tarvo

// Internal invariant: names the source file and the failed expression, then aborts. Never
// use it for values that come from outside the process.
#define TARVO_ASSERT(expr) \
  ((expr) ? static_cast<void>(0) : ::tarvo::assertion_failed(__FILE__, __LINE__, #expr))
// The same with the expression text given explicitly (where a fixed text is reported).
#define TARVO_ASSERT_TEXT(expr, text) \
  ((expr) ? static_cast<void>(0) : ::tarvo::assertion_failed(__FILE__, __LINE__, text))
