// forwarding_file: a file that hands every call to another one, the base of test files that
// change one or two calls (count them, hold them at a gate, make them fail). Thread-safety is
// the inner file's; a derived file guards what it adds.
#pragma once

#include <memory>

#include "support/file.h"

namespace tarvo::testutil {

class forwarding_file : public file {
 public:
  explicit forwarding_file(file* inner) : inner_(inner) {}

  char* get_error_text(int code, char* buffer, size_t size) const override {
    return inner_->get_error_text(code, buffer, size);
  }
  int read(void* buffer, size_t size) override { return inner_->read(buffer, size); }
  int read(uint64_t position, void* buffer, size_t size) override {
    return inner_->read(position, buffer, size);
  }
  int write(const void* buffer, size_t size) override { return inner_->write(buffer, size); }
  int write(uint64_t position, const void* buffer, size_t size) override {
    return inner_->write(position, buffer, size);
  }
  int set_position(uint64_t position) override { return inner_->set_position(position); }
  int get_position(uint64_t& position) override { return inner_->get_position(position); }
  int flush() override { return inner_->flush(); }
  int open(int access_mode, int open_flags) override { return inner_->open(access_mode, open_flags); }
  int close() override { return inner_->close(); }
  int remove() override { return inner_->remove(); }
  const char* get_name() const override { return inner_->get_name(); }
  int set_name(const char* new_name) override { return inner_->set_name(new_name); }
  int get_size(uint64_t& size) override { return inner_->get_size(size); }
  int set_size(uint64_t size) override { return inner_->set_size(size); }
  std::unique_ptr<file> clone() const override { return inner_->clone(); }
  void dump() override { inner_->dump(); }

 protected:
  file* inner_;
};

}  // namespace tarvo::testutil
