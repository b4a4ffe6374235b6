// mmap_file: an os_file whose whole content is also mapped into memory (MAP_SHARED), grown
// with disk blocks allocated up front (a full disk is an error return, never SIGBUS) and a
// new mapping. Transfers follow os_file; open, close, resize and
// set_size must not race with any use of the file or its view (callers hold their own locks).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "support/os_file.h"

namespace tarvo {

class mmap_file : public os_file {
 public:
  // Sizes at resize beyond which growth is limited to 64 MiB steps.
  static constexpr uint64_t large_mapping = 1073741824ULL;
  static constexpr uint64_t large_step = 67108864ULL;

  // init_size: the smallest size to map; the file is seen as at least that long.
  mmap_file(const char* name, uint64_t init_size);
  ~mmap_file() override;

  // Writes the whole mapped view back to the file.
  [[nodiscard]] int flush() override;
  // Opens as os_file, then maps max(file size, init_size) bytes (the file is extended on
  // disk) and zeroes the bytes beyond the old end of file.
  [[nodiscard]] int open(int access_mode, int open_flags) override;
  // Unmaps, then closes the file.
  [[nodiscard]] int close() override;
  // The mapped size.
  [[nodiscard]] int get_size(uint64_t& size) override;
  // resize(size, size).
  [[nodiscard]] int set_size(uint64_t size) override;
  std::unique_ptr<file> clone() const override;

  // new_size: what the caller needs; new_max_size: what it would like. Nothing happens when
  // new_size <= mapped size <= new_max_size. Otherwise the view is remapped at the wanted size
  // (rounded up to pages; beyond 1 GiB growth is cut to new_size + 64 MiB), falling back
  // towards new_size when address space is short; a shrink shortens the file. New bytes read
  // as zeros; content below the new size is kept. The view may move: fetch get_base() again.
  // On failure the error is returned: a failed growth (a full disk) keeps the old view when
  // it can be had again, else the file is closed.
  [[nodiscard]] int resize(uint64_t new_size, uint64_t new_max_size);

  char* get_base() const { return base_; }
  uint64_t get_mapped_size() const { return max_size_; }
  uint64_t get_init_size() const { return init_size_; }

 private:
  int map(uint64_t size);
  void unmap();

  uint64_t init_size_;
  uint64_t max_size_ = 0;
  char* base_ = nullptr;
};

}  // namespace tarvo
