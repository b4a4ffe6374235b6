// query_arena: the memory of one query: allocations carved from 64 KiB blocks and freed
// together, with a mark that lets the memory of one evaluation go while the compiled
// condition stays. One thread at a time.
#pragma once

#include <cstddef>

namespace tarvo {

class query_arena {
 public:
  static constexpr std::size_t block_size = 0x10000;
  // Blocks one query may hold at a time; beyond it an allocation raises
  // QueryLimitException ("memory").
  static constexpr std::size_t default_limit = std::size_t(64) << 20;

  explicit query_arena(std::size_t limit = default_limit) : limit_(limit) {}
  ~query_arena();
  query_arena(const query_arena&) = delete;
  query_arena& operator=(const query_arena&) = delete;

  // size bytes aligned to 8 (rounded up to a multiple of 8). Throws QueryLimitException
  // past the limit, std::bad_alloc when the system has no memory.
  void* allocate(std::size_t size);

  // Remembers the current block and offset; reset frees what was allocated after it.
  void set_mark();
  void reset();

  std::size_t bytes_held() const { return held_; }

 private:
  struct block {
    block* previous;
    std::size_t size;  // usable bytes after the header
  };
  static constexpr std::size_t header = (sizeof(block) + 7) & ~std::size_t(7);

  block* current_ = nullptr;
  std::size_t offset_ = 0;  // used bytes of current_
  block* mark_block_ = nullptr;
  std::size_t mark_offset_ = 0;
  std::size_t held_ = 0;  // bytes of every block held, headers included
  const std::size_t limit_;
};

}  // namespace tarvo
