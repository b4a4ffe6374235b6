// os_file: placeholder until the implementation lands.
#include "support/os_file.h"

#include <errno.h>

namespace tarvo {

write_combiner::write_combiner() : buf_size_(2 * system_page_size()), buf_{nullptr, nullptr} {}
write_combiner::~write_combiner() {}
void write_combiner::reset(bool enabled) { enabled_ = enabled; }
write_combiner::statistics write_combiner::get_statistics() { return stats_; }
void write_combiner::set_hook(hook h) { hook_ = std::move(h); }

os_file::os_file(const char* name) : combiner_(std::make_unique<write_combiner>()) {
  (void)name;
}
os_file::~os_file() {}
char* os_file::get_error_text(int code, char* buffer, size_t buffer_size) const {
  return file_error_text(code, buffer, buffer_size);
}
int os_file::read(void*, size_t) { return not_opened; }
int os_file::read(uint64_t, void*, size_t) { return not_opened; }
int os_file::write(const void*, size_t) { return not_opened; }
int os_file::write(uint64_t, const void*, size_t) { return not_opened; }
int os_file::set_position(uint64_t) { return not_opened; }
int os_file::get_position(uint64_t&) { return not_opened; }
int os_file::flush() { return not_opened; }
int os_file::open(int, int) { return ENOSYS; }
int os_file::close() { return ok; }
int os_file::remove() { return ENOSYS; }
const char* os_file::get_name() const { return nullptr; }
int os_file::set_name(const char*) { return ENOSYS; }
int os_file::get_size(uint64_t&) { return not_opened; }
int os_file::set_size(uint64_t) { return not_opened; }
std::unique_ptr<file> os_file::clone() const { return std::make_unique<os_file>(get_name()); }
void os_file::dump() {}
bool os_file::open_temporary() { return false; }
int os_file::write_direct(const void*, size_t) { return not_opened; }
int os_file::write_combined(const void*, size_t) { return not_opened; }
int os_file::pwrite_all(uint64_t, const void*, size_t) { return not_opened; }
int os_file::pread_all(uint64_t, void*, size_t) { return not_opened; }

}  // namespace tarvo
