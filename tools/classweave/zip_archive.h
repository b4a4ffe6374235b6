// Reader of the entries of a ZIP or JAR archive held in memory, by its central directory.
// Only the end record at the very end of the file is found (no archive comment). Every
// offset is checked against the buffer. Stateless: safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

namespace tarvo::classweave {

struct zip_entry {
  std::string_view name;
  uint16_t method = 0;           // 0 stored, anything else compressed
  const uint8_t* data = nullptr;
  size_t size = 0;               // bytes as stored (the uncompressed size of a stored entry)
};

// Calls `visit` for every entry with a non-zero uncompressed size, in directory order.
// Returns false when the archive is malformed; the entries before the fault were visited.
[[nodiscard]] bool read_zip(const std::vector<uint8_t>& file,
                            const std::function<void(const zip_entry&)>& visit);

}  // namespace tarvo::classweave
