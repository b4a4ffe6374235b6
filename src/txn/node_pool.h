// Fixed-size record pool: records are carved from blocks of `per_block` records and recycled
// through a free list; blocks are returned only when the pool is destroyed. Not thread-safe:
// the owner guards every call with its own lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>
#include <vector>

namespace tarvo {

template <class T>
class node_pool {
  static_assert(std::is_trivially_destructible_v<T>, "pool records are never destroyed");

 public:
  node_pool(size_t per_block, size_t alignment)
      : per_block_(per_block),
        alignment_(alignment),
        block_bytes_(per_block * stride + alignment + 3) {}
  ~node_pool() {
    for (void* b : blocks_) ::operator delete(b);
  }
  node_pool(const node_pool&) = delete;
  node_pool& operator=(const node_pool&) = delete;

  // A zero-initialised record.
  T* alloc() {
    if (free_ == nullptr) add_block();
    free_slot* s = free_;
    free_ = s->next;
    return new (static_cast<void*>(s)) T{};
  }

  void free(T* p) {
    free_slot* s = reinterpret_cast<free_slot*>(p);
    s->next = free_;
    free_ = s;
  }

  // Bytes of all blocks held.
  [[nodiscard]] size_t memory() const { return blocks_.size() * block_bytes_; }

 private:
  struct free_slot {
    free_slot* next;
  };
  static constexpr size_t align_of = alignof(T) > alignof(free_slot) ? alignof(T) : alignof(free_slot);
  static constexpr size_t raw_size = sizeof(T) > sizeof(free_slot) ? sizeof(T) : sizeof(free_slot);
  static constexpr size_t stride = (raw_size + align_of - 1) / align_of * align_of;

  void add_block() {
    void* block = ::operator new(block_bytes_);
    blocks_.push_back(block);
    uintptr_t base = reinterpret_cast<uintptr_t>(block);
    size_t a = alignment_ < align_of ? align_of : alignment_;
    base = (base + a - 1) / a * a;
    for (size_t i = per_block_; i-- > 0;) {
      free_slot* s = reinterpret_cast<free_slot*>(base + i * stride);
      s->next = free_;
      free_ = s;
    }
  }

  size_t per_block_;
  size_t alignment_;
  size_t block_bytes_;
  free_slot* free_ = nullptr;
  std::vector<void*> blocks_;
};

}  // namespace tarvo
