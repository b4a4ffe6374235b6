// forwarding_file: the base of the file wrappers, which hand every call to an inner file
// they do not own and override only the calls they change. Threads as the inner file
// allows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "support/file.h"

namespace tarvo {

class forwarding_file : public file {
 public:
  // `inner` outlives the wrapper.
  explicit forwarding_file(file* inner) : inner_(inner) {}

  file* inner() const { return inner_; }

  char* get_error_text(int code, char* buffer, size_t buffer_size) const override {
    return inner_->get_error_text(code, buffer, buffer_size);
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
  int allocate(uint64_t size) override { return inner_->allocate(size); }
  int open(int access_mode, int open_flags) override {
    return inner_->open(access_mode, open_flags);
  }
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

}  // namespace tarvo
