// unsized_file: a stored stream read through the file interface the way a connection offers
// it, without a size or positions, so that a restore can check it only at its end. One
// thread at a time.
#pragma once

#include <cstddef>
#include <string>

#include "support/os_file.h"
#include "support/sequential_file.h"

namespace tarvo::testutil {

class unsized_file final : public sequential_file {
 public:
  explicit unsized_file(const std::string& name) : f_(name.c_str()) {}
  char* get_error_text(int c, char* b, size_t n) const override { return f_.get_error_text(c, b, n); }
  int read(void* b, size_t n) override { return f_.read(b, n); }
  int open(int, int) override { return f_.open(fa_read, 0); }
  int close() override { return f_.close(); }
  const char* get_name() const override { return f_.get_name(); }

 private:
  os_file f_;
};

}  // namespace tarvo::testutil
