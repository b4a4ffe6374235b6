// database_validator: one data file opened read-only for the post-extract check, with its
// size and a reusable read buffer; it compares byte ranges with another validator and prints
// what does not match. An object belongs to one thread.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "support/os_file.h"

namespace tarvo {

class database_validator {
 public:
  // Ranges are compared in pieces of this many bytes.
  static constexpr uint64_t compare_piece = 1048576;

  // Findings and failures are printed to `out`.
  explicit database_validator(FILE* out);
  virtual ~database_validator();
  database_validator(const database_validator&) = delete;
  database_validator& operator=(const database_validator&) = delete;

  // Opens `name` read-only (random access, large file) and reads its size. On failure prints
  // "Failed opening file \"<name>\".\n" and returns false.
  [[nodiscard]] bool open(const char* name);

  // Reads [position, position + size) into the buffer (valid until the next read). A block
  // beyond the end of the file, or a failed read, prints its message and returns false.
  [[nodiscard]] bool read_block(uint64_t position, uint64_t size);

  // Compares [position, position + size) of this file with the same range of `other`, piece
  // by piece. Stops at the first failed read (already reported) or at the first difference,
  // which prints "Failed to validate block; pos: <position>, size; <size>.\n" for the whole
  // range. Returns true when the range matched.
  bool compare(database_validator& other, uint64_t position, uint64_t size);

  uint64_t size() const { return size_; }
  const std::string& name() const { return name_; }
  const char* data() const { return buffer_.data(); }
  void close();

 private:
  FILE* out_;
  std::string name_;
  std::unique_ptr<os_file> file_;
  uint64_t size_ = 0;
  std::vector<char> buffer_;
};

}  // namespace tarvo
