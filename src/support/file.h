// The abstract file through which every storage file is reached: positioned and sequential
// transfers, result codes turned into text on request. Implementations say which operations
// may run concurrently; positioned transfers on one open file normally may.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace tarvo {

class file {
 public:
  // Result codes. Any other value is the operating system's error number (errno).
  enum iop_status : int {
    ok = 0,
    not_opened = -1,   // "file not opened"
    end_of_file = -2,  // "operation not completly finished": fewer bytes moved than asked
  };

  // Access modes (argument of open). fa_read lets other openers read and write; a file opened
  // for writing lets others only read it (not enforced on this platform).
  enum access_mode : int { fa_read = 0, fa_write = 1, fa_readwrite = 2 };

  // Open flags (bit set, argument of open). Neither fo_truncate nor fo_create: open an
  // existing file; fo_truncate: open an existing file and empty it; fo_create: open, creating
  // it if missing; both: always a new empty file.
  enum open_flags : int {
    fo_truncate = 1,
    fo_create = 2,
    fo_sync = 4,       // write-through (O_DSYNC); also enables write combining
    fo_random = 8,     // random-access hint; without it the sequential hint is given
    fo_directio = 16,  // no system caching (O_DIRECT) where the file system allows it;
                       // callers then use page-aligned buffers of whole pages
    fo_largefile = 32, // no effect
  };

  file() = default;
  virtual ~file() = default;
  file(const file&) = delete;
  file& operator=(const file&) = delete;

  // Copies the text for `code` into buffer, cut to buffer_size (always terminated when
  // buffer_size > 0), and returns buffer.
  virtual char* get_error_text(int code, char* buffer, size_t buffer_size) const = 0;
  // Sequential read at the current position; fewer bytes than asked gives end_of_file.
  [[nodiscard]] virtual int read(void* buffer, size_t size) = 0;
  // Positioned read; fewer bytes than asked gives end_of_file.
  [[nodiscard]] virtual int read(uint64_t position, void* buffer, size_t size) = 0;
  // Sequential write at the current position.
  [[nodiscard]] virtual int write(const void* buffer, size_t size) = 0;
  // Positioned write.
  [[nodiscard]] virtual int write(uint64_t position, const void* buffer, size_t size) = 0;
  [[nodiscard]] virtual int set_position(uint64_t position) = 0;
  [[nodiscard]] virtual int get_position(uint64_t& position) = 0;
  // Forces written data to the device.
  [[nodiscard]] virtual int flush() = 0;
  // Gives the file disk blocks for its first `size` bytes, growing it when shorter, so that
  // later writes there cannot fail for want of space. Kinds without blocks of their own
  // succeed at once.
  [[nodiscard]] virtual int allocate(uint64_t size) {
    (void)size;
    return ok;
  }
  // Closes first if open, then opens by name with an access_mode and open_flags bits.
  [[nodiscard]] virtual int open(int access_mode, int open_flags) = 0;
  // Closing a file that is not open is ok.
  [[nodiscard]] virtual int close() = 0;
  // Closes, then deletes the file by name.
  [[nodiscard]] virtual int remove() = 0;
  // The name, or null when the file has none.
  virtual const char* get_name() const = 0;
  // Closes, then renames (moves the file on disk when it has a different name); null drops
  // the stored name.
  [[nodiscard]] virtual int set_name(const char* new_name) = 0;
  [[nodiscard]] virtual int get_size(uint64_t& size) = 0;
  // Sets the end of file at `size` (shortens or extends).
  [[nodiscard]] virtual int set_size(uint64_t size) = 0;
  // A new, unopened file of the same kind and name.
  virtual std::unique_ptr<file> clone() const = 0;
  // Prints statistics through the console (may print nothing).
  virtual void dump() = 0;

  // Convenience: the text for `code` as a string.
  std::string error_text(int code) const;
};

// Text of the os_file result codes: "Ok", "file not opened", "operation not completly
// finished", the system's message for an errno, or "unknown error code %u".
char* file_error_text(int code, char* buffer, size_t buffer_size);

// System page size in bytes.
size_t system_page_size();

}  // namespace tarvo
