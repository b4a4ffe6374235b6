// mmap_file over a MAP_SHARED mapping of the whole file. The view is replaced at resize;
// callers serialise open, close and resize against every other use (see the header).
#include "support/mmap_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "support/console.h"

namespace tarvo {

namespace {

uint64_t round_to_page(uint64_t size) {
  uint64_t page = system_page_size();
  return (size + page - 1) / page * page;
}

}  // namespace

mmap_file::mmap_file(const char* name, uint64_t init_size) : os_file(name), init_size_(init_size) {}

mmap_file::~mmap_file() { (void)mmap_file::close(); }

void mmap_file::unmap() {
  if (base_ != nullptr) munmap(base_, size_t(max_size_));
  base_ = nullptr;
}

// Maps `size` bytes of the file. For writable files the file is first extended to `size`
// (new bytes read as zeros). A read-only file cannot be extended: the part beyond its end is
// an anonymous zero-filled tail of the view.
int mmap_file::map(uint64_t size) {
  if (size > uint64_t(SIZE_MAX)) return ENOMEM;
  if (size == 0) {
    base_ = nullptr;
    max_size_ = 0;
    return ok;
  }
  struct stat st;
  if (fstat(fd_, &st) != 0) return errno;
  uint64_t file_size = uint64_t(st.st_size);
  void* view = MAP_FAILED;
  if (access_mode_ == fa_read) {
    view = mmap(nullptr, size_t(size), PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (view == MAP_FAILED) return errno;
    uint64_t from_file = std::min(file_size, size);
    if (from_file != 0 &&
        mmap(view, size_t(from_file), PROT_READ, MAP_SHARED | MAP_FIXED, fd_, 0) == MAP_FAILED) {
      int err = errno;
      munmap(view, size_t(size));
      return err;
    }
  } else {
    // Every page of the view gets its disk blocks now: a store into a hole that the file
    // system cannot fill would kill the process with SIGBUS instead of failing here.
    int rc = posix_fallocate(fd_, 0, off_t(size));
    if (rc == EOPNOTSUPP || rc == EINVAL) {
      rc = file_size < size ? os_file::set_size(size) : ok;
    }
    if (rc != ok) {
      // Keep the file as it was: a failed extension leaves no half-grown tail behind.
      if (ftruncate(fd_, off_t(file_size)) != 0) {
        // The size stays as the allocation left it; reading the file still works.
      }
      return rc;
    }
    view = mmap(nullptr, size_t(size), PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
    if (view == MAP_FAILED) return errno;
  }
  base_ = static_cast<char*>(view);
  max_size_ = size;
  return ok;
}

int mmap_file::open(int access_mode, int open_flags) {
  int rc = close();
  if (rc != ok) return rc;
  // A shared writable mapping needs a descriptor open for reading too.
  rc = os_file::open(access_mode == fa_write ? int(fa_readwrite) : access_mode, open_flags);
  if (rc != ok) return rc;
  access_mode_ = access_mode;
  uint64_t file_size = 0;
  rc = os_file::get_size(file_size);
  if (rc == ok) rc = map(std::max(file_size, init_size_));
  if (rc != ok) {
    (void)os_file::close();
    return rc;
  }
  return ok;
}

int mmap_file::close() {
  unmap();
  max_size_ = 0;
  return os_file::close();
}

int mmap_file::flush() {
  if (!opened_) return not_opened;
  if (base_ != nullptr && access_mode_ != fa_read && msync(base_, size_t(max_size_), MS_SYNC) != 0) {
    return errno;
  }
  return os_file::flush();
}

int mmap_file::get_size(uint64_t& size) {
  if (!opened_) return not_opened;
  size = max_size_;
  return ok;
}

int mmap_file::set_size(uint64_t size) { return resize(size, size); }

std::unique_ptr<file> mmap_file::clone() const {
  return std::make_unique<mmap_file>(get_name(), init_size_);
}

int mmap_file::resize(uint64_t new_size, uint64_t new_max_size) {
  if (!opened_) return not_opened;
  if (new_size > new_max_size) new_max_size = new_size;
  if (new_size <= max_size_ && max_size_ <= new_max_size) return ok;

  const uint64_t old_size = max_size_;
  unmap();
  new_size = round_to_page(new_size);
  uint64_t wanted = round_to_page(new_max_size);
  if (wanted > old_size && wanted >= large_mapping) {
    wanted = std::min(wanted, new_size + large_step);
  }
  if (wanted < old_size) {
    int rc = os_file::set_size(wanted);
    if (rc != ok) {
      (void)os_file::close();
      max_size_ = 0;
      return rc;
    }
  }
  // When address space is short, settle for less than was wished, down to what is needed.
  for (;;) {
    int rc = map(wanted);
    if (rc == ok) return ok;
    if (wanted <= new_size) {
      // A growth the disk had no room for: the old view comes back and the file stays
      // usable at its old size.
      if (old_size != 0 && old_size < new_size && map(old_size) == ok) return rc;
      (void)os_file::close();
      max_size_ = 0;
      return rc;
    }
    uint64_t half = round_to_page((wanted + new_size) / 2);
    wanted = half < wanted ? half : new_size;
  }
}

}  // namespace tarvo
