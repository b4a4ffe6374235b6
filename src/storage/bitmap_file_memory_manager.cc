// bitmap_file_memory_manager implementation (in progress). Thread-safety: see the header.
#include "storage/bitmap_file_memory_manager.h"

#include "support/mmap_file.h"

namespace tarvo {

uint8_t bitmap_file_memory_manager::low_free(uint8_t) { return 0; }
uint8_t bitmap_file_memory_manager::high_free(uint8_t) { return 0; }
uint8_t bitmap_file_memory_manager::max_run(uint8_t) { return 0; }
uint8_t bitmap_file_memory_manager::max_run_offset(uint8_t) { return 0; }

bitmap_file_memory_manager::bitmap_file_memory_manager(mmap_file* map_file,
                                                       uint64_t max_data_file_size,
                                                       uint64_t extension_quantum,
                                                       uint64_t blob_size, uint64_t blob_offset)
    : file_(map_file),
      max_data_file_size_(max_data_file_size),
      blob_size_(blob_size),
      blob_start_((blob_offset + 255) / 256),
      extension_quantum_(extension_quantum) {}
bitmap_file_memory_manager::~bitmap_file_memory_manager() = default;
bool bitmap_file_memory_manager::alloc(uint64_t, uint64_t&, int) { return false; }
bool bitmap_file_memory_manager::realloc(uint64_t, uint64_t&, uint64_t) { return false; }
bool bitmap_file_memory_manager::free(uint64_t, uint64_t) { return false; }
void bitmap_file_memory_manager::rewind_cursor() {}
bool bitmap_file_memory_manager::mark_allocated(uint64_t, uint64_t) { return false; }
void bitmap_file_memory_manager::clear() {}
bool bitmap_file_memory_manager::init(uint64_t) { return false; }
int bitmap_file_memory_manager::check_location(uint64_t, uint64_t) { return -1; }
void bitmap_file_memory_manager::flush() {}
void bitmap_file_memory_manager::dump(std::string&) {}
bool bitmap_file_memory_manager::backup(file*) { return false; }
void bitmap_file_memory_manager::stop_backup() {}
bool bitmap_file_memory_manager::restore(file*) { return false; }
uint64_t bitmap_file_memory_manager::get_used_extent() { return 1024; }
unsigned bitmap_file_memory_manager::get_allocation_quantum() { return allocation_quantum; }
void bitmap_file_memory_manager::set_max_data_file_size(uint64_t b) { max_data_file_size_ = b; }
void bitmap_file_memory_manager::set_extension_quantum(uint64_t b) { extension_quantum_ = b; }
void bitmap_file_memory_manager::set_blob_size(uint64_t b) { blob_size_ = b; }
void bitmap_file_memory_manager::set_blob_offset(uint64_t b) { blob_start_ = (b + 255) / 256; }
bool bitmap_file_memory_manager::open(dbs_server*, unsigned) { return false; }
void bitmap_file_memory_manager::close() {}

}  // namespace tarvo
