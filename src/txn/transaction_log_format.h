// On-disk form of the redo log: the 8-byte log header, the 20-byte record header and the
// 16-byte object header of a record body. Every number is big-endian except the clean
// marker, which is 1 stored least significant byte first. Plain values: safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "protocol/byte_order.h"
#include "storage/external_blob.h"  // external_blob_position

namespace tarvo {

inline constexpr size_t log_header_size = 8;
inline constexpr size_t log_record_header_size = 20;
inline constexpr size_t log_object_header_size = 16;
// Records longer than this are taken for garbage when the log is replayed.
inline constexpr uint32_t max_replayed_record_size = 0x20000000;

struct log_header {
  uint32_t seqno = 0;         // checkpoint sequence number
  uint32_t clean_marker = 0;  // non-zero: the storage was closed cleanly

  void pack(uint8_t* p) const {
    put_be32(p, seqno);
    // The marker is written least significant byte first: a clean close leaves 01 00 00 00.
    p[4] = uint8_t(clean_marker);
    p[5] = uint8_t(clean_marker >> 8);
    p[6] = uint8_t(clean_marker >> 16);
    p[7] = uint8_t(clean_marker >> 24);
  }
  void unpack(const uint8_t* p) {
    seqno = get_be32(p);
    clean_marker = uint32_t(p[4]) | uint32_t(p[5]) << 8 | uint32_t(p[6]) << 16 | uint32_t(p[7]) << 24;
  }
};

struct log_record_header {
  uint32_t seqno = 0;        // the log's seqno when the record was written
  uint32_t tid = 0;          // global transaction identifier, 0 for a local one
  uint32_t coordinator = 0;  // storage identifier of the coordinating server
  uint32_t size = 0;         // body length in bytes
  uint32_t crc = 0;          // CRC-32 of the body

  void pack(uint8_t* p) const {
    put_be32(p, seqno);
    put_be32(p + 4, tid);
    put_be32(p + 8, coordinator);
    put_be32(p + 12, size);
    put_be32(p + 16, crc);
  }
  void unpack(const uint8_t* p) {
    seqno = get_be32(p);
    tid = get_be32(p + 4);
    coordinator = get_be32(p + 8);
    size = get_be32(p + 12);
    crc = get_be32(p + 16);
  }
};

// The first 12 bytes have the layout of an object index entry; bit 0 of the position is
// the index's restored flag and never part of a position.
struct log_object_header {
  uint16_t cpid = 0;
  uint64_t position = 0;  // 48 bits
  uint32_t size = 0;
  uint32_t opid = 0;

  void pack(uint8_t* p) const {
    put_be16(p, cpid);
    put_be16(p + 2, uint16_t(position >> 32));
    put_be32(p + 4, uint32_t(position));
    put_be32(p + 8, size);
    put_be32(p + 12, opid);
  }
  void unpack(const uint8_t* p) {
    cpid = get_be16(p);
    position = (uint64_t(get_be16(p + 2)) << 32 | get_be32(p + 4)) & ~uint64_t(1);
    size = get_be32(p + 8);
    opid = get_be32(p + 12);
  }
};

}  // namespace tarvo
