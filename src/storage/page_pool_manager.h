// page_pool_manager: the page pool over the data file. A fixed set of page frames is looked up
// through a 10007-bucket hash table and replaced in strict LRU order over unpinned pages;
// dirty pages reach the file when evicted or flushed, optionally enciphered (cipher mode 0: one
// RC4 keystream for every page; mode 1: AES-256-XTS per page, see set_cipher_mode), and every page written is stamped in the incremental map for backups.
// Thread-safe: one pool mutex guards the bookkeeping; unenciphered transfers run outside it,
// protected by the page's pin and busy bit. The map mutex is taken inside the pool mutex.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "storage/pool_manager.h"

namespace tarvo {

class mmap_file;
class xts_page_cipher;

// Counters of the pool since the last open.
struct page_pool_statistics {
  uint32_t read_fetches = 0;   // pages fetched for reading
  uint32_t write_fetches = 0;  // pages fetched for writing
  uint32_t page_faults = 0;    // lookups that missed the hash table (once per attempt)
};

class page_pool_manager : public pool_manager {
 public:
  static constexpr unsigned hash_table_size = 10007;
  // Transfer size of the whole-file read at open.
  static constexpr size_t warm_read_chunk = 1048576;
  // Initial mapping size of the incremental map.
  static constexpr uint32_t incremental_map_init_size = 1048576;

  // `data_file`: the data file (plain or multi-segment), not owned, unopened.
  // `pool_size`: frames in the pool (a value below 1 is taken as 1).
  // `page_size`: bytes per page, a power of two, or 0 for the system's memory page size.
  // `cipher_key`: null or empty for none; otherwise every page is stored enciphered.
  // `incremental_map_file_name`: null or empty for no incremental map.
  page_pool_manager(file* data_file, size_t pool_size, size_t page_size = 0,
                    const char* cipher_key = nullptr,
                    const char* incremental_map_file_name = nullptr);
  ~page_pool_manager() override;

  page_pool_manager(const page_pool_manager&) = delete;
  page_pool_manager& operator=(const page_pool_manager&) = delete;

  [[nodiscard]] bool read(uint64_t pos, void* buffer, size_t size) override;
  [[nodiscard]] bool write(uint64_t pos, const void* buffer, size_t size) override;
  unsigned get_page_bits() override;
  [[nodiscard]] bool reserve_space(uint64_t end, int& error) override;
  void flush() override;
  void truncate(uint64_t size) override;
  bool page_in_pool(uint64_t pos) override;
  void dump() override;
  [[nodiscard]] bool backup(file* f, uint64_t since) override;
  void stop_backup() override;
  [[nodiscard]] bool restore(file* f) override;
  void initialize() override;
  void shutdown() override;
  [[nodiscard]] bool open() override;
  void close() override;
  uint64_t get_current_stamp() override;
  [[nodiscard]] bool log_cipher_key(uint8_t (&key)[32], bool& enciphered) override;
  void decipher_copy(uint64_t page_pos, uint8_t* page, size_t valid) override;

  // The text that `dump` prints.
  std::string dump_text();

  page_pool_statistics get_statistics();
  size_t get_page_size() const { return page_size_; }
  size_t get_pool_size() const { return pool_size_; }
  // The pool's belief about the data file's length.
  uint64_t get_file_size();
  // Chooses the cipher of an enciphered pool before open: mode 0 is the RC4 page keystream,
  // mode 1 AES-256-XTS keyed through the stamp file `stamp_file_name` ("<data file>.key"),
  // which open creates for a new storage. Open refuses a storage whose stamp disagrees with
  // the mode or the key, and a stamped storage opened without a key.
  void set_cipher_mode(unsigned mode, std::string stamp_file_name);

  // The page keystream (page size bytes), or null without a cipher key.
  const uint8_t* get_keystream() const { return keystream_; }

 private:
  struct page_header {
    enum : uint32_t { dirty = 1, busy = 2, wait = 4 };
    page_header* next = nullptr;  // LRU list, or the free list through next alone
    page_header* prev = nullptr;
    page_header* collision_chain = nullptr;
    uint64_t offs = 0;
    uint8_t* data = nullptr;
    uint32_t used = 0;
    uint32_t state = 0;
  };
  enum class fetch_mode { read, write_read, write_no_read };

  page_header* fetch(uint64_t offs, fetch_mode mode, std::unique_lock<std::mutex>& lock);
  void release(page_header* ph);
  void write_back(page_header* ph, std::unique_lock<std::mutex>& lock);
  void stamp(uint64_t offs);
  void wait_not_busy(page_header* ph, std::unique_lock<std::mutex>& lock);
  void lru_unlink(page_header* ph);
  void lru_insert_head(page_header* ph);
  void hash_unlink(page_header* ph);
  unsigned hash(uint64_t offs) const;
  void flush_locked(std::unique_lock<std::mutex>& lock);
  void load(page_header* ph, std::unique_lock<std::mutex>& lock);
  void report(uint32_t cls, const char* format, int code);
  [[noreturn]] void fatal(const char* format, int code);
  bool open_cipher();                              // mutex_ held; cipher mode 1 and stamps
  bool enciphered() const { return keystream_ != nullptr || xts_ != nullptr; }
  void encipher_page(uint64_t offs, uint8_t* data);
  void decipher_page(uint64_t offs, uint8_t* data);
  void open_incremental_map(int access, int flags);  // map mutex held
  bool range_ok(uint64_t pos, const void* buffer, size_t size) const;
  uint64_t map_entry(uint64_t page_no);            // map mutex held
  void set_map_entry(uint64_t page_no, uint64_t v);  // map mutex held
  bool grow_map(uint64_t page_no);                 // map mutex held

  // Disk blocks of the data file are taken ahead of the pages written there; the reservation
  // has its own mutex so that the pool mutex is not held while the file system works.
  std::mutex reserve_mutex_;
  uint64_t reserved_end_ = 0;  // guarded by reserve_mutex_

  std::mutex mutex_;                  // the pool mutex: everything below unless said otherwise
  std::condition_variable free_cv_;   // free-page semaphore (waits release mutex_)
  uint32_t n_free_waiters_ = 0;
  file* file_;
  uint64_t file_size_ = 0;
  page_header* hash_table_[hash_table_size] = {};
  page_header lru_;                   // circular list head; released pages enter after it
  page_header* free_list_ = nullptr;
  uint8_t* frames_ = nullptr;         // pool_size × page_size bytes, page-aligned
  std::unique_ptr<page_header[]> headers_;
  size_t pool_size_;
  size_t page_size_;
  unsigned page_bits_ = 0;
  std::condition_variable busy_cv_;   // the broadcast busy event, bound to mutex_
  bool busy_reset_ = false;
  bool opened_ = false;
  std::mutex backup_mutex_;           // held by close and by a running backup
  bool backup_cancelled_ = false;     // guarded by mutex_
  std::mutex map_mutex_;              // guards the incremental map and the page stamp
  page_pool_statistics stats_;
  std::unique_ptr<mmap_file> incremental_map_;
  bool map_opened_ = false;           // guarded by map_mutex_
  uint64_t page_stamp_ = 0;
  uint8_t* keystream_ = nullptr;      // one page, or null without a cipher key
  uint8_t* scratch_ = nullptr;        // enciphering buffer for write-back, page-aligned
  std::string cipher_key_;            // kept for cipher mode 1, whose keys come at open
  unsigned cipher_mode_ = 0;
  std::string stamp_file_name_;
  std::unique_ptr<xts_page_cipher> xts_;  // cipher mode 1, set by open
  uint8_t log_key_[32] = {};              // cipher mode 1, set by open beside xts_
};

}  // namespace tarvo
