// database_validator: reads and compares byte ranges of one data file. One thread per object.
#include "tools/rollcheck/database_validator.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>

namespace tarvo {

database_validator::database_validator(FILE* out) : out_(out), buffer_(4096) {}

database_validator::~database_validator() { close(); }

bool database_validator::open(const char* name) {
  close();
  name_ = name;
  file_ = std::make_unique<os_file>(name);
  int rc = file_->open(file::fa_read, file::fo_random | file::fo_largefile);
  if (rc == file::ok) rc = file_->get_size(size_);
  if (rc != file::ok) {
    std::fprintf(out_, "Failed opening file \"%s\".\n", name);
    file_.reset();
    size_ = 0;
    return false;
  }
  return true;
}

bool database_validator::read_block(uint64_t position, uint64_t size) {
  // Written so that a huge position or size from the input cannot wrap around.
  if (file_ == nullptr || size > size_ || position > size_ - size) {
    std::fprintf(
        out_, "Block at offset %" PRIu64 ", size %" PRIu64 " is outside bounds of file \"%s\".\n",
        position, size, name_.c_str());
    return false;
  }
  if (buffer_.size() < size) buffer_.resize(size);
  if (file_->read(position, buffer_.data(), size) != file::ok) {
    std::fprintf(out_, "Error reading %" PRIu64 " bytes from file %s at offset %" PRIu64 ".\n",
                 size, name_.c_str(), position);
    return false;
  }
  return true;
}

bool database_validator::compare(database_validator& other, uint64_t position, uint64_t size) {
  uint64_t done = 0;
  while (done < size) {
    const uint64_t piece = std::min(compare_piece, size - done);
    // The walk stops at the first piece beyond the end, so `at` never wraps.
    const uint64_t at = position + done;
    if (!read_block(at, piece) || !other.read_block(at, piece)) return false;
    if (std::memcmp(data(), other.data(), piece) != 0) {
      std::fprintf(out_, "Failed to validate block; pos: %" PRIu64 ", size; %" PRIu64 ".\n",
                   position, size);
      return false;
    }
    done += piece;
  }
  return true;
}

void database_validator::close() {
  if (file_ != nullptr) {
    (void)file_->close();  // read-only: nothing to lose on close
    file_.reset();
  }
}

}  // namespace tarvo
