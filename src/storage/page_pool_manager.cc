// page_pool_manager implementation (in progress). Thread-safety: see the header.
#include "storage/page_pool_manager.h"

#include "support/mmap_file.h"

namespace tarvo {

page_pool_manager::page_pool_manager(file* data_file, size_t pool_size, size_t page_size,
                                     const char*, const char*)
    : file_(data_file), pool_size_(pool_size < 1 ? 1 : pool_size), page_size_(page_size) {}
page_pool_manager::~page_pool_manager() = default;
bool page_pool_manager::read(uint64_t, void*, size_t) { return false; }
bool page_pool_manager::write(uint64_t, const void*, size_t) { return false; }
unsigned page_pool_manager::get_page_bits() { return page_bits_; }
void page_pool_manager::flush() {}
void page_pool_manager::truncate(uint64_t) {}
bool page_pool_manager::page_in_pool(uint64_t) { return false; }
void page_pool_manager::dump() {}
std::string page_pool_manager::dump_text() { return {}; }
bool page_pool_manager::backup(file*, uint64_t) { return false; }
void page_pool_manager::stop_backup() {}
bool page_pool_manager::restore(file*) { return false; }
void page_pool_manager::initialize() {}
void page_pool_manager::shutdown() {}
bool page_pool_manager::open(dbs_server*) { return false; }
void page_pool_manager::close() {}
uint64_t page_pool_manager::get_current_stamp() { return page_stamp_; }
page_pool_statistics page_pool_manager::get_statistics() { return stats_; }
uint64_t page_pool_manager::get_file_size() { return file_size_; }

}  // namespace tarvo
