// Whole files as a test writes and reads them: every byte at once. Plain functions.
#pragma once

#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo::testutil {

// Every byte of the file at `path`; empty when it cannot be read.
inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Makes the file at `path` hold `text` and nothing else.
inline void write_file(const std::string& path, std::string_view text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(text.data(), std::streamsize(text.size()));
}

// The same for bytes of any one-byte type.
template <class Byte>
void write_file(const std::string& path, const std::vector<Byte>& bytes) {
  static_assert(sizeof(Byte) == 1);
  write_file(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Writes `<dir>/<name>` with `text`.
inline void write_file(const std::string& dir, const std::string& name, std::string_view text) {
  write_file(dir + "/" + name, text);
}

}  // namespace tarvo::testutil
