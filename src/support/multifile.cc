// multifile: placeholder until the implementation lands.
#include "support/multifile.h"

namespace tarvo {

multifile::multifile(const char* descriptor_name)
    : descriptor_name_(descriptor_name ? descriptor_name : ""), has_descriptor_(true) {}
multifile::multifile(std::vector<segment> segments) : segments_(std::move(segments)) {}
multifile::~multifile() {}
char* multifile::get_error_text(int code, char* buffer, size_t buffer_size) const {
  return file_error_text(code, buffer, buffer_size);
}
int multifile::read(void*, size_t) { return not_opened; }
int multifile::read(uint64_t, void*, size_t) { return not_opened; }
int multifile::write(const void*, size_t) { return not_opened; }
int multifile::write(uint64_t, const void*, size_t) { return not_opened; }
int multifile::set_position(uint64_t) { return ok; }
int multifile::get_position(uint64_t&) { return ok; }
int multifile::flush() { return not_opened; }
int multifile::open(int, int) { return bad_descriptor; }
int multifile::close() { return ok; }
int multifile::remove() { return not_opened; }
const char* multifile::get_name() const { return nullptr; }
int multifile::set_name(const char*) { return ok; }
int multifile::get_size(uint64_t&) { return not_opened; }
int multifile::set_size(uint64_t) { return not_opened; }
std::unique_ptr<file> multifile::clone() const { return std::make_unique<multifile>(segments_); }
void multifile::dump() {}
int multifile::parse_descriptor(const std::string&, std::vector<segment>&) {
  return bad_descriptor;
}
int multifile::read_descriptor() { return bad_descriptor; }

}  // namespace tarvo
