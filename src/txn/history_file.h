// history_file: the coordinator's durable record of which global transactions committed, with
// the last identifier handed out and a clean-close marker in its header, and a window of the
// bits of the 512 newest identifiers kept in memory. Every operation takes the history's own
// mutex, so any thread may call it; open and close must not race with the others.
#pragma once

#include <cstdint>

#include "support/sync.h"

namespace tarvo {

class file;

class history_file {
 public:
  // Bytes of identifier bits kept in memory (8 identifiers a byte).
  static constexpr uint32_t cache_size = 64;
  // Header: the last identifier (big-endian) and the clean marker (little-endian).
  static constexpr uint64_t header_size = 8;
  // The header is rewritten once per this many identifiers; an open after an unclean close
  // therefore raises the stored identifier by as much.
  static constexpr uint32_t header_interval = 256;

  // `f` lives as long as this object; it is opened by open().
  explicit history_file(file* f);
  history_file(const history_file&) = delete;
  history_file& operator=(const history_file&) = delete;

  // Opens (creating) the file, reads the header, marks it open (unclean). `sync`: write-through.
  // False, with the reason reported, when the file cannot be opened, read or written.
  [[nodiscard]] bool open(bool sync);
  // Writes the header with the clean marker and closes. A write failure ends the process.
  void close();
  bool is_opened() const { return opened_; }

  // The next global transaction identifier (never 0). Header write failures end the process.
  uint32_t new_tid();
  // True when `tid` was marked committed. Read failures (other than end of file) end the
  // process.
  bool is_committed(uint32_t tid);
  // Sets the bit of `tid` and writes its byte at once; when this returns the byte is on disk.
  // `tid` must have been handed out by new_tid. Write failures end the process.
  void mark_committed(uint32_t tid);

  uint32_t last_tid();
  uint32_t first_tid_in_cache();
  // "Last global transaction identifier: %u\n".
  void dump();

 private:
  // REQUIRES: mtx_ held.
  void write_header(uint8_t clean_marker, bool fatal);
  // The byte holding `tid`'s bit from the file; end of file gives 0. REQUIRES: mtx_ held.
  uint8_t read_byte(uint32_t tid);
  void write_byte(uint32_t tid, uint8_t value);

  file* f_;
  mutex mtx_;
  bool opened_ = false;
  bool sync_ = false;
  uint32_t last_tid_ = 0;          // guarded by mtx_
  uint32_t first_tid_in_cache_ = 0;  // a multiple of 8
  uint32_t since_header_ = 0;      // identifiers handed out since the header was written
  uint8_t cache_[cache_size] = {};
};

}  // namespace tarvo
