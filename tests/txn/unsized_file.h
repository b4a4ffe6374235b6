// unsized_file: the file interface over a stored backup stream without its size, as a
// connection offers it, so a restore can check the stream only at its end. Reads only; one
// thread at a time, like the os_file underneath.
#pragma once

#include <memory>
#include <string>

#include "support/os_file.h"

namespace tarvo::testing {

class unsized_file final : public file {
 public:
  explicit unsized_file(const std::string& name) : f_(name.c_str()) {}
  char* get_error_text(int c, char* b, size_t n) const override { return f_.get_error_text(c, b, n); }
  int read(void* b, size_t n) override { return f_.read(b, n); }
  int read(uint64_t, void*, size_t) override { return not_opened; }
  int write(const void*, size_t) override { return not_opened; }
  int write(uint64_t, const void*, size_t) override { return not_opened; }
  int set_position(uint64_t) override { return not_opened; }
  int get_position(uint64_t&) override { return not_opened; }
  int flush() override { return ok; }
  int open(int, int) override { return f_.open(fa_read, 0); }
  int close() override { return f_.close(); }
  int remove() override { return not_opened; }
  const char* get_name() const override { return f_.get_name(); }
  int set_name(const char*) override { return not_opened; }
  int get_size(uint64_t&) override { return not_opened; }
  int set_size(uint64_t) override { return not_opened; }
  std::unique_ptr<file> clone() const override { return nullptr; }
  void dump() override {}

 private:
  os_file f_;
};

}  // namespace tarvo::testing
