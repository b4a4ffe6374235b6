// CRC-32 of transaction bodies and log records: polynomial 0x04C11DB7, most significant bit
// first, initial value 0, no reflection and no final inversion ("123456789" gives 0x89A1897F).
// Pure functions over read-only tables: safe to call from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarvo {

// Checksum of len bytes at data. Passing the result of an earlier call as crc continues the
// checksum over a further piece, so crc32(ab) == crc32(b, crc32(a)). data may be null when
// len is 0. The checksum of no bytes is 0.
[[nodiscard]] uint32_t crc32(const void* data, size_t len, uint32_t crc = 0) noexcept;

// One byte at a time through the 256-entry table: the reference form that crc32 must match,
// kept for tests and for the benchmark baseline.
[[nodiscard]] uint32_t crc32_bytewise(const void* data, size_t len, uint32_t crc = 0) noexcept;

}  // namespace tarvo
