// Helpers shared by the units of gc_memory_manager (allocation, replay, backup, tools and
// the collector). Pure functions and constants: safe from any thread.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "storage/data_file_position.h"
#include "storage/file_memory_manager.h"
#include "storage/object_index.h"

namespace tarvo::memmgr_detail {

inline constexpr std::uint64_t quantum = file_memory_manager::allocation_quantum;
// Largest opid ever handed out; keeps opid + 1 and the entry count inside 32 bits.
inline constexpr std::uint64_t max_usable_opid = 0xFFFFFFFEu;

inline std::uint64_t round_up(std::uint64_t v, std::uint64_t q) { return (v + q - 1) / q * q; }

// Whether an object of `size` bytes could ever be placed: below the largest data-file
// position and within the data-file size limit (0 = none). Waiting for the collector cannot
// help one that does not fit.
inline bool can_ever_fit(std::uint64_t size, std::uint64_t limit) {
  return size < max_data_file_position && (limit == 0 || size <= limit);
}

inline bool is_reserved_position(std::uint64_t pos) {
  return pos == external_blob_position || pos == empty_object_position;
}

inline void appendf(std::string& out, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
inline void appendf(std::string& out, const char* format, ...) {
  char buf[512];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(buf, sizeof buf, format, args);
  va_end(args);
  if (n > 0) out.append(buf, static_cast<std::size_t>(n) < sizeof buf ? n : sizeof buf - 1);
}

}  // namespace tarvo::memmgr_detail
