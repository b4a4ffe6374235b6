// sequential_file: the base of the file kinds that are only a stream (a connection, a backup
// stream being digested): positions, sizes, names and clones are refused, and opening,
// closing and flushing do nothing. Threads as the derived kind says.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "support/file.h"

namespace tarvo {

class sequential_file : public file {
 public:
  // Neither direction is offered until a derived kind offers it.
  int read(void*, size_t) override { return not_opened; }
  int write(const void*, size_t) override { return not_opened; }
  int read(uint64_t, void*, size_t) override { return not_opened; }
  int write(uint64_t, const void*, size_t) override { return not_opened; }
  int set_position(uint64_t) override { return not_opened; }
  int get_position(uint64_t&) override { return not_opened; }
  int flush() override { return ok; }
  int open(int, int) override { return ok; }
  int close() override { return ok; }
  int remove() override { return not_opened; }
  int set_name(const char*) override { return not_opened; }
  int get_size(uint64_t&) override { return not_opened; }
  int set_size(uint64_t) override { return not_opened; }
  std::unique_ptr<file> clone() const override { return nullptr; }
  void dump() override {}
};

}  // namespace tarvo
