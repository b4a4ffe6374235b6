// pool_manager: the abstract page pool, the only path between the server and its data file;
// pool_io is its byte transfer alone.
// Implementations are safe to call from any number of threads at once; open and close must
// not race with each other (the storage server serializes them).
#pragma once

#include <cstddef>
#include <cstdint>

#include "storage/data_file_position.h"

namespace tarvo {

class file;

// Reads and writes of data-file bytes: all the object manager does through the pool.
class pool_io {
 public:
  // Copies `size` bytes at data-file position `pos` into `buffer`.
  // Returns false, and copies nothing, when the range is refused: `buffer` is null with a
  // non-zero size, or pos + size overflows or lies beyond max_data_file_position, or the pool
  // is not open. Bytes beyond the end of the data file read as zero; callers rely only on
  // bytes they wrote (under a cipher, never-written space inside the file is not zero).
  [[nodiscard]] virtual bool read(uint64_t pos, void* buffer, size_t size) = 0;

  // Copies `buffer` into the data-file image at `pos`; the pages become dirty and reach the
  // file when evicted or flushed. Refuses the same ranges as `read`, writing nothing.
  [[nodiscard]] virtual bool write(uint64_t pos, const void* buffer, size_t size) = 0;

  virtual ~pool_io() = default;
};

class pool_manager : public pool_io {
 public:
  // Base-two logarithm of the page size.
  virtual unsigned get_page_bits() = 0;

  // Makes sure the data file has disk blocks up to position `end`, so that pages written
  // there later cannot fail for want of space. False, with the system's code in `error`,
  // when the disk has no room.
  [[nodiscard]] virtual bool reserve_space(uint64_t end, int& error) {
    (void)end;
    error = 0;
    return true;
  }

  // Key of the transaction log's record cipher. True with `enciphered` set and `key` filled
  // for a storage whose log is enciphered (cipher mode 1), true with `enciphered` clear when
  // its log is kept in the clear. A closed pool derives the key from the cipher stamp; false,
  // with the reason reported, when that fails.
  [[nodiscard]] virtual bool log_cipher_key(uint8_t (&key)[32], bool& enciphered) {
    (void)key;
    enciphered = false;
    return true;
  }

  // Turns one page read from a copy of this data file (its stored form, `valid` bytes of it
  // present, the rest zero) into the plain bytes a read through the pool gives. `page_pos`
  // is the page's position. Without a cipher there is nothing to do.
  virtual void decipher_copy(uint64_t page_pos, uint8_t* page, size_t valid) {
    (void)page_pos;
    (void)page;
    (void)valid;
  }

  // Writes every dirty page back in ascending position order, then flushes the data file.
  // I/O failures are fatal.
  virtual void flush() = 0;

  // Sets the data file's size to `size` rounded up to a whole page and empties the
  // incremental map (when there is one).
  virtual void truncate(uint64_t size) = 0;

  // Whether the page that holds `pos` is resident.
  virtual bool page_in_pool(uint64_t pos) = 0;

  // Prints the pool's statistics on the console.
  virtual void dump() = 0;

  // Copies the data file's pages to `f` as the page section of a backup. With `since` = 0
  // every page is copied; otherwise only pages stamped after generation `since` (needs an
  // incremental map). Returns true on success; failures are reported on the console.
  [[nodiscard]] virtual bool backup(file* f, uint64_t since) = 0;

  // Cancels a running backup at its next page.
  virtual void stop_backup() = 0;

  // Reads a page section written by `backup` from `f` back into the data file.
  // REQUIRES: the pool is closed. Returns true on success.
  [[nodiscard]] virtual bool restore(file* f) = 0;

  // Called after every manager of the server opened; no action.
  virtual void initialize() = 0;

  // Called first when the server closes; no action.
  virtual void shutdown() = 0;

  // Opens (creating when missing) the data file and prepares the pool. `server` is kept for
  // message output and may be null. Returns false, with a message, when the file cannot be
  // opened.
  [[nodiscard]] virtual bool open() = 0;

  // Flushes the pool and closes the data file; waits for a running backup. A closed pool
  // may be opened again.
  virtual void close() = 0;

  // The page stamp counter: the generation reached by the incremental map.
  virtual uint64_t get_current_stamp() = 0;

  ~pool_manager() override = default;
};

}  // namespace tarvo
