// The mapped object index file: opening with the minimum size, growing by doubling, shrinking
// (compactify), flushing.
// Not synchronised; see object_index.h for the locks callers hold.
#include "storage/object_index.h"

#include "support/file.h"
#include "support/mmap_file.h"

namespace tarvo {

int object_index::open(const char** what) {
  begin_ = nullptr;
  n_entries_ = 0;
  int rc = file_->open(file::fa_readwrite, file::fo_create | file::fo_random);
  if (rc != file::ok) {
    *what = "Failed to open index file: %s\n";
    return rc;
  }
  std::uint64_t size = 0;
  rc = file_->get_size(size);
  if (rc != file::ok) {
    *what = "Failed to get index size: %s\n";
    (void)file_->close();
    return rc;
  }
  if (size < min_index_size) {
    rc = file_->set_size(new_index_size);
    if (rc != file::ok) {
      *what = "Failed to extend index file: %s\n";
      (void)file_->close();
      return rc;
    }
  }
  refresh();
  return file::ok;
}

void object_index::refresh() {
  begin_ = reinterpret_cast<index_entry*>(file_->get_base());
  std::uint64_t n = file_->get_mapped_size() / entry_size;
  // opids are 32-bit: entries beyond 2^32 can never be named.
  const std::uint64_t max_entries = std::uint64_t{1} << 32;
  n_entries_ = n < max_entries ? n : max_entries;
}

int object_index::resize(std::uint64_t need, std::uint64_t want) {
  const int rc = file_->resize(need, want);
  // A failed resize keeps the old view when it can (a full disk); else the index is gone.
  if (rc == file::ok || file_->get_base() != nullptr) {
    refresh();
  } else {
    begin_ = nullptr;
    n_entries_ = 0;
  }
  return rc;
}

int object_index::grow(opid_t opid) {
  const std::uint64_t need = (std::uint64_t{opid} + 1) * entry_size;
  const std::uint64_t present = file_->get_mapped_size();
  return resize(need, present * 2 > need ? present * 2 : need);
}

int object_index::shrink(std::uint64_t n_entries) {
  const std::uint64_t want = n_entries * entry_size;
  return resize(want, want);
}

int object_index::flush() { return file_->flush(); }

int object_index::close() {
  begin_ = nullptr;
  n_entries_ = 0;
  return file_->close();
}

}  // namespace tarvo
