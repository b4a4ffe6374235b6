// multifile: positioned transfers split at segment borders. Only the sequential position is
// guarded (by position_lock_); everything else follows the rules of the segment files.
#include "support/multifile.h"

#include <errno.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "support/console.h"

namespace tarvo {

namespace {

// Descriptor sizes are multiples of this unit. It equals 2^20, which the shift by 20 in the
// overflow check of parse_descriptor relies on.
constexpr uint64_t mib = 1048576;

// Reads one decimal number at the start of `s` (leading blanks allowed); advances `pos`.
bool parse_number(const std::string& s, size_t& pos, uint64_t& value) {
  while (pos < s.size() && (s[pos] == ' ' || s[pos] == '\t')) pos += 1;
  size_t start = pos;
  value = 0;
  while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
    uint64_t digit = uint64_t(s[pos] - '0');
    // Tests before multiplying, so value never wraps. With value 1844674407370955161, digit 5
    // gives exactly UINT64_MAX and passes, while digit 6 lowers the bound to 1844674407370955160
    // and is refused.
    if (value > (UINT64_MAX - digit) / 10) return false;
    value = value * 10 + digit;
    pos += 1;
  }
  return pos != start;
}

}  // namespace

// A null name is stored as an empty string, because constructing a std::string from a null pointer
// is undefined.
multifile::multifile(const char* descriptor_name)
    : descriptor_name_(descriptor_name != nullptr ? descriptor_name : ""), has_descriptor_(true) {}

// files_[i] is built from segments_[i], and the other methods index both vectors in step.
// has_descriptor_ stays false, so open and close keep this list.
multifile::multifile(std::vector<segment> segments) : segments_(std::move(segments)) {
  TARVO_ASSERT_TEXT(segments_.size() > 0, "n_segments > 0");
  for (const segment& s : segments_) {
    files_.push_back(std::make_unique<os_file>(s.name.c_str()));
    total_ += s.size;
  }
}

multifile::~multifile() = default;

char* multifile::get_error_text(int code, char* buffer, size_t buffer_size) const {
  if (code == bad_descriptor) {
    if (buffer_size != 0) {
      snprintf(buffer, buffer_size, "%s", "segment descriptor is missing or malformed");
    }
    return buffer;
  }
  if (files_.empty()) return file_error_text(code, buffer, buffer_size);
  return files_[0]->get_error_text(code, buffer, buffer_size);
}

// The first line holds the segment count, each following line a size in MiB and a name: "2", "1
// a", "3 b" yield a with 1048576 bytes and b with 3145728. Lines beyond the count are ignored.
// After a failure `out` may still hold the segments parsed so far.
int multifile::parse_descriptor(const std::string& text, std::vector<segment>& out) {
  out.clear();
  std::istringstream in(text);
  std::string line;
  if (!std::getline(in, line)) return bad_descriptor;
  size_t pos = 0;
  uint64_t count = 0;
  if (!parse_number(line, pos, count) || count < 1) return bad_descriptor;
  uint64_t total = 0;
  for (uint64_t k = 0; k < count; k++) {
    // Segments are added as their lines are read, so a huge count costs nothing until the
    // lines are really there.
    if (!std::getline(in, line)) return bad_descriptor;
    pos = 0;
    uint64_t size_mib = 0;
    if (!parse_number(line, pos, size_mib)) return bad_descriptor;
    // The first test keeps size_mib * mib from overflowing; the second detects a wrapped sum,
    // which in unsigned arithmetic comes out smaller than total.
    if (size_mib > (UINT64_MAX >> 20) || total + size_mib * mib < total) return bad_descriptor;
    total += size_mib * mib;
    while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) pos += 1;
    std::string name = line.substr(pos);
    // Removes the carriage return left by CRLF line ends, since the descriptor is read in binary
    // mode. Blanks inside a name are kept.
    while (!name.empty() && (name.back() == '\r' || name.back() == '\n' || name.back() == ' ')) {
      name.pop_back();
    }
    if (name.empty()) return bad_descriptor;
    out.push_back(segment{std::move(name), size_mib * mib});
  }
  return ok;
}

int multifile::read_descriptor() {
  std::ifstream in(descriptor_name_, std::ios::in | std::ios::binary);
  if (!in) return bad_descriptor;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return bad_descriptor;
  std::vector<segment> parsed;
  int rc = parse_descriptor(text.str(), parsed);
  if (rc != ok) return rc;
  segments_ = std::move(parsed);
  files_.clear();
  for (const segment& s : segments_) files_.push_back(std::make_unique<os_file>(s.name.c_str()));
  return ok;
}

int multifile::open(int access_mode, int open_flags) {
  if (has_descriptor_) {
    // Forget segments of an earlier open: the descriptor is read afresh each time.
    files_.clear();
    segments_.clear();
    int rc = read_descriptor();
    if (rc != ok) return rc;
  }
  for (size_t i = 0; i < files_.size(); i++) {
    int rc = files_[i]->open(access_mode, open_flags);
    if (rc != ok) {
      while (i-- > 0) (void)files_[i]->close();
      return rc;
    }
  }
  // An object built from a descriptor learns its sizes only here; get_size and set_size depend on
  // this sum.
  total_ = 0;
  for (const segment& s : segments_) total_ += s.size;
  {
    scoped_lock guard(position_lock_);
    position_ = 0;
  }
  access_mode_ = access_mode;
  return ok;
}

int multifile::close() {
  for (auto& f : files_) {
    int rc = f->close();
    if (rc != ok) return rc;
  }
  if (has_descriptor_) {
    files_.clear();
    segments_.clear();
  }
  return ok;
}

// Calls op(file, position in file, offset in buffer, length) once per segment touched. With a
// first segment of 1048576 bytes, 3000 bytes at position 1047576 become 1000 bytes at 1047576 of
// segment 0, then 2000 bytes at 0 of segment 1 with buffer offset 1000.
template <class Op>
int multifile::transfer(uint64_t position, size_t size, Op op) {
  if (files_.empty()) return not_opened;
  const size_t last = files_.size() - 1;
  size_t i = 0;
  uint64_t p = position;
  // A position exactly on a border belongs to the next segment. The last segment is never skipped,
  // so positions past the declared total land in it.
  while (i != last && p >= segments_[i].size) {
    p -= segments_[i].size;
    i += 1;
  }
  size_t done = 0;
  for (;;) {
    // The last segment takes all that is left, whatever its declared size, so the file can grow
    // there.
    if (i == last || p + (size - done) <= segments_[i].size) {
      return op(*files_[i], p, done, size - done);
    }
    size_t part = size_t(segments_[i].size - p);
    int rc = op(*files_[i], p, done, part);
    // Parts already transferred stay transferred; the caller learns only the error code.
    if (rc != ok) return rc;
    done += part;
    p = 0;
    i += 1;
  }
}

int multifile::read(uint64_t position, void* buffer, size_t size) {
  char* base = static_cast<char*>(buffer);
  return transfer(position, size, [base](os_file& f, uint64_t p, size_t off, size_t n) {
    return f.read(p, base + off, n);
  });
}

int multifile::write(uint64_t position, const void* buffer, size_t size) {
  const char* base = static_cast<const char*>(buffer);
  return transfer(position, size, [base](os_file& f, uint64_t p, size_t off, size_t n) {
    return f.write(p, base + off, n);
  });
}

int multifile::read(void* buffer, size_t size) {
  uint64_t pos;
  {
    // The range is claimed under the lock and transferred outside it, so two concurrent 100-byte
    // reads from position 0 get 0 and 100 without waiting for each other's I/O. The position moves
    // before the result is known.
    scoped_lock guard(position_lock_);
    pos = position_;
    position_ += size;
  }
  return read(pos, buffer, size);
}

int multifile::write(const void* buffer, size_t size) {
  uint64_t pos;
  {
    scoped_lock guard(position_lock_);
    pos = position_;
    position_ += size;
  }
  return write(pos, buffer, size);
}

int multifile::set_position(uint64_t position) {
  scoped_lock guard(position_lock_);
  position_ = position;
  return ok;
}

int multifile::get_position(uint64_t& position) {
  scoped_lock guard(position_lock_);
  position = position_;
  return ok;
}

int multifile::flush() {
  if (files_.empty()) return not_opened;
  for (auto& f : files_) {
    int rc = f->flush();
    if (rc != ok) return rc;
  }
  return ok;
}

int multifile::remove() {
  for (auto& f : files_) {
    int rc = f->remove();
    if (rc != ok) return rc;
  }
  return ok;
}

// Before open, an object built from a descriptor answers with the descriptor's name. The pointer
// refers to storage of this object or its first os_file, so it must not be kept across open or
// close.
const char* multifile::get_name() const {
  if (files_.empty()) return has_descriptor_ ? descriptor_name_.c_str() : nullptr;
  return files_[0]->get_name();
}

int multifile::set_name(const char* /*new_name*/) {
  int first = ok;
  for (size_t i = 0; i < files_.size(); i++) {
    int rc = files_[i]->set_name(segments_[i].name.c_str());
    if (rc != ok && first == ok) first = rc;
  }
  return first;
}

int multifile::get_size(uint64_t& size) {
  if (files_.empty()) return not_opened;
  uint64_t last_size = 0;
  int rc = files_.back()->get_size(last_size);
  if (rc != ok) return rc;
  // total_ counts the last segment at its declared size, which is swapped for the real one.
  // Declared 2 MiB and 1 MiB with 500 real bytes in the last give 500 + 3145728 - 1048576 =
  // 2097652.
  size = last_size + total_ - segments_.back().size;
  return ok;
}

int multifile::set_size(uint64_t size) {
  if (files_.empty()) return not_opened;
  uint64_t front = total_ - segments_.back().size;
  if (size <= front) return ok;
  return files_.back()->set_size(size - front);
}

// Once segments are known, the copy carries the list itself and its open does not read the
// descriptor again. Before that, it gets the descriptor's name.
std::unique_ptr<file> multifile::clone() const {
  if (segments_.empty()) return std::make_unique<multifile>(descriptor_name_.c_str());
  return std::make_unique<multifile>(segments_);
}

void multifile::dump() {}

}  // namespace tarvo
