// Object records (a 16-byte record header followed by the object's bytes) and the 6-byte
// stored reference. Used in commit bodies, load replies and query replies. Plain values and
// pure functions: safe from any thread; a reader is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "protocol/dbs_request.h"

namespace tarvo {

// Record flag of a query reply: the record is an extra object, not a set member.
constexpr uint32_t record_flag_extra = 0x10;

struct object_record_header {
  static constexpr size_t wire_size = 16;

  uint32_t flags = 0;  // commit: trf_* bits; query reply: 0 or record_flag_extra
  uint32_t opid = 0;
  uint16_t cpid = 0;
  uint32_t size = 0;  // bytes of object data that follow the header

  bool operator==(const object_record_header&) const = default;

  void pack(uint8_t* out) const noexcept;  // bytes 10-11 are written as 0
  [[nodiscard]] static object_record_header unpack(const uint8_t* in) noexcept;
};

// A decoded record; data points into the buffer that was decoded and lives as long as it.
struct object_record_view {
  object_record_header header;
  const uint8_t* data = nullptr;
};

// Appends header and its header.size bytes of data to out (data may be null when size is 0).
void append_object_record(std::vector<uint8_t>& out, const object_record_header& header,
                          const void* data);

// Walks the records of a buffer that came from a peer. Each next() checks that the header
// and the announced data lie inside the buffer.
class object_record_reader {
 public:
  object_record_reader(const uint8_t* data, size_t length) noexcept
      : pos_(data), end_(data + length) {}

  [[nodiscard]] bool at_end() const noexcept { return pos_ == end_; }
  // Bytes not yet consumed.
  [[nodiscard]] size_t remaining() const noexcept { return size_t(end_ - pos_); }

  // The next record. ps_truncated when the header or the data would run past the end; the
  // reader then stays where it was.
  [[nodiscard]] protocol_status next(object_record_view& record) noexcept;

 private:
  const uint8_t* pos_;
  const uint8_t* end_;
};

// Decodes a whole buffer of records; ps_truncated when the last one is cut short.
[[nodiscard]] protocol_status decode_object_records(const uint8_t* data, size_t length,
                                                    std::vector<object_record_view>& out);

// A reference as stored in object data: u16 storage identifier, u32 object identifier.
struct object_reference {
  static constexpr size_t wire_size = 6;

  uint16_t sid = 0;
  uint32_t opid = 0;

  bool operator==(const object_reference&) const = default;
  [[nodiscard]] bool is_null() const noexcept { return sid == 0 && opid == 0; }

  void pack(uint8_t* out) const noexcept;
  [[nodiscard]] static object_reference unpack(const uint8_t* in) noexcept;
};

}  // namespace tarvo
