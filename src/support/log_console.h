// log_console: the console of a server administered over the network. Everything written to
// it goes only to the log file of the console it wraps, nothing to standard output; it reads
// nothing. Thread-safe as its base console is; it must outlive every thread that may write
// through it (installed once at start-up and never freed).
#pragma once

#include "support/console.h"

namespace tarvo {

class log_console final : public console {
 public:
  // REQUIRES: base != nullptr; the base console outlives this one (not owned).
  explicit log_console(console* base);

  // The base console's log only.
  void output(int kind, const char* format, va_list args) override;
  // A log console has no input: an invariant violation.
  bool input(char* buffer, size_t size, int64_t timeout) override;
  void log(const char* format, va_list args) override;
  console* log_owner() override { return base_->log_owner(); }

 private:
  console* const base_;
};

}  // namespace tarvo
