// The end record that closes every backup stream, and the SHA-256 digest it carries. The
// record is shaped like a log record header of size 0 (so a log reader stops at it) followed
// by the stream's length and the digest of every byte before it. sha256 objects belong to
// one thread; the record functions are pure.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarvo {

inline constexpr size_t backup_end_record_size = 60;
inline constexpr size_t backup_end_header_size = 20;  // the log-record-header-shaped part
inline constexpr uint32_t backup_end_magic = 0x54564245;  // "TVBE"
inline constexpr uint32_t backup_end_version = 1;
inline constexpr size_t sha256_size = 32;

// Incremental SHA-256 (libcrypto underneath).
class sha256 {
 public:
  sha256();
  ~sha256();
  sha256(const sha256& other);
  sha256& operator=(const sha256& other);

  void update(const void* data, size_t size);
  // The digest of everything given so far; the object stays usable (final works on a copy).
  void digest(uint8_t out[sha256_size]) const;

 private:
  void* ctx_;  // EVP_MD_CTX
};

struct backup_end_record {
  uint64_t stream_length = 0;  // bytes before the record
  uint8_t digest[sha256_size] = {};

  void pack(uint8_t out[backup_end_record_size]) const;
  // False when the bytes are not an end record of a known version.
  [[nodiscard]] bool unpack(const uint8_t in[backup_end_record_size]);
};

// Whether the first 20 bytes of a log record are the head of an end record.
bool is_backup_end_header(const uint8_t head[backup_end_header_size]);

}  // namespace tarvo
