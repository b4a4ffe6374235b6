// query_arena: block chain allocation.
#include "query/query_arena.h"

#include <new>

#include "query/query_exception.h"

namespace tarvo {

// Hands out query memory by advancing an offset in the newest block of a backward-linked chain.
// Marking saves a block and offset; reset frees the newer blocks and rewinds to them.
query_arena::~query_arena() {
  while (current_ != nullptr) {
    block* b = current_;
    current_ = b->previous;
    ::operator delete(b);
  }
}

void* query_arena::allocate(std::size_t size) {
  size = (size + 7) & ~std::size_t(7);
  if (size == 0) size = 8;
  if (current_ == nullptr || current_->size - offset_ < size) {
    const std::size_t usable = size > block_size - header ? size : block_size - header;
    // Testing usable alone first keeps the sum from wrapping when the request is huge.
    if (usable > limit_ || held_ + header + usable > limit_) throw QueryLimitException("memory");
    block* b = static_cast<block*>(::operator new(header + usable));
    b->previous = current_;
    b->size = usable;
    current_ = b;
    offset_ = 0;
    held_ += header + usable;
  }
  void* p = reinterpret_cast<char*>(current_) + header + offset_;
  offset_ += size;
  return p;
}

void query_arena::set_mark() {
  mark_block_ = current_;
  mark_offset_ = offset_;
}

void query_arena::reset() {
  // Without a mark, mark_block_ is null and every block goes. The mark survives, so reset can be
  // repeated.
  while (current_ != mark_block_) {
    block* b = current_;
    current_ = b->previous;
    held_ -= header + b->size;
    ::operator delete(b);
  }
  offset_ = mark_offset_;
}

}  // namespace tarvo
