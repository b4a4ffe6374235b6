// mmap_file: placeholder until the implementation lands.
#include "support/mmap_file.h"

#include <errno.h>

namespace tarvo {

mmap_file::mmap_file(const char* name, uint64_t init_size) : os_file(name), init_size_(init_size) {}
mmap_file::~mmap_file() {}
int mmap_file::flush() { return not_opened; }
int mmap_file::open(int, int) { return ENOSYS; }
int mmap_file::close() { return ok; }
int mmap_file::get_size(uint64_t&) { return not_opened; }
int mmap_file::set_size(uint64_t) { return not_opened; }
std::unique_ptr<file> mmap_file::clone() const {
  return std::make_unique<mmap_file>(get_name(), init_size_);
}
int mmap_file::resize(uint64_t, uint64_t) { return not_opened; }
int mmap_file::map(uint64_t) { return ENOSYS; }
void mmap_file::unmap() {}

}  // namespace tarvo
