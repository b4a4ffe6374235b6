// page_pool_manager: page cache over the data file with LRU replacement, the RC4 page
// cipher and the incremental map. Thread-safety: see the header. Page copies into and out of
// frames happen under the pool mutex, so a write-back never sees a half-copied page.
#include "storage/page_pool_manager.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "protocol/byte_order.h"
#include "support/console.h"
#include "support/mmap_file.h"
#include "support/rc4.h"
#include "support/xts_cipher.h"

namespace tarvo {

namespace {

// XOR undoes itself, so the same call both enciphers and deciphers; at least n bytes of key must
// be present.
void xor_bytes(uint8_t* dst, const uint8_t* key, size_t n) {
  for (size_t i = 0; i < n; i++) dst[i] ^= key[i];
}

// std::aligned_alloc wants a size that is a multiple of the alignment, hence the rounding up: 5000
// bytes at alignment 4096 become 8192. The block is released with std::free, not delete.
uint8_t* alloc_aligned(size_t alignment, size_t size) {
  size = (size + alignment - 1) / alignment * alignment;
  return static_cast<uint8_t*>(std::aligned_alloc(alignment, size));
}

// Splits [pos, pos + size) at page boundaries: `piece(offs, in, done, n)` for each page it
// touches, in order: the page at `offs`, `n` bytes from its byte `in`, the caller's bytes
// from `done` on.
template <class Piece>
void for_each_page_piece(uint64_t pos, size_t size, size_t page_size, Piece piece) {
  // With 4096-byte pages, pos 4000 and size 5000 give three pieces: 96 bytes from byte 4000 of
  // page 0, all 4096 bytes of the page at 4096, and 808 bytes of the page at 8192. Size 0 gives no
  // piece.
  for (size_t done = 0; done < size;) {
    // Masking finds the page start only because the page size is a power of two, which the
    // constructor asserts.
    const uint64_t offs = pos & ~uint64_t(page_size - 1);
    const size_t in = size_t(pos - offs);
    const size_t n = std::min(page_size - in, size - done);
    piece(offs, in, done, n);
    done += n;
    pos += n;
  }
}

}  // namespace

page_pool_manager::page_pool_manager(file* data_file, size_t pool_size, size_t page_size,
                                     const char* cipher_key,
                                     const char* incremental_map_file_name)
    : file_(data_file), pool_size_(pool_size < 1 ? 1 : pool_size) {
  if (page_size == 0) page_size = system_page_size();
  TARVO_ASSERT(((page_size - 1) & page_size) == 0);
  page_size_ = page_size;
  while ((size_t(1) << page_bits_) < page_size_) page_bits_++;

  // Frames suit direct transfers: aligned to the page and to the system page.
  size_t alignment = std::max(page_size_, system_page_size());
  // One contiguous block holds all frames, so open() can read a small file straight into it, with
  // page i landing in frame i.
  uint8_t* p_data = alloc_aligned(alignment, pool_size_ * page_size_);
  TARVO_ASSERT(p_data != NULL);
  frames_ = p_data;
  headers_.reset(new page_header[pool_size_]);
  for (size_t i = 0; i < pool_size_; i++) headers_[i].data = frames_ + i * page_size_;
  // The LRU list is circular around this sentinel: an empty list points to itself, next leads to
  // the most recently used frame and prev to the first victim.
  lru_.next = lru_.prev = &lru_;

  // A null or empty key leaves keystream_ unset, so without a cipher mode pages are stored as they
  // are.
  if (cipher_key != nullptr && *cipher_key != '\0') {
    cipher_key_ = cipher_key;
    keystream_ = new uint8_t[page_size_];
    rc4 gen(cipher_key, std::strlen(cipher_key));
    // The keystream is one page long and is applied from the first byte of each page, so it is
    // generated once here and does not depend on the page's offset.
    gen.keystream(keystream_, page_size_);
    // Frames hold plain bytes, so a page is enciphered in this copy on its way to the file. It is
    // aligned like the frames because it is handed to the file in their place.
    scratch_ = alloc_aligned(alignment, page_size_);
    TARVO_ASSERT(scratch_ != NULL);
  }
  if (incremental_map_file_name != nullptr && *incremental_map_file_name != '\0') {
    // The map object is only created here; open() opens it.
    incremental_map_ = std::make_unique<mmap_file>(incremental_map_file_name,
                                                   incremental_map_init_size);
  }
}

// Nothing is written back here. Dirty frames reach the file through replacement, flush() or
// close(), so close() has to come first if changes are to be kept.
page_pool_manager::~page_pool_manager() {
  if (!cipher_key_.empty()) OPENSSL_cleanse(cipher_key_.data(), cipher_key_.size());
  OPENSSL_cleanse(log_key_, sizeof log_key_);
  std::free(frames_);
  std::free(scratch_);
  delete[] keystream_;
}

// Takes effect at the next open(), where open_cipher() reads the mode and the stamp file name and
// builds the page cipher.
void page_pool_manager::set_cipher_mode(unsigned mode, std::string stamp_file_name) {
  std::lock_guard<std::mutex> lock(mutex_);
  cipher_mode_ = mode;
  stamp_file_name_ = std::move(stamp_file_name);
  // The page routines test keystream_ before xts_, so a keystream left in place would win over the
  // mode's own cipher. The key itself is kept, since the stamp is opened with it.
  if (mode != 0 && keystream_ != nullptr) {
    delete[] keystream_;
    keystream_ = nullptr;
  }
}

// Checks the configured mode and key against the stamp file and sets up xts_. open() calls it with
// the pool mutex held and after learning file_size_, which decides whether a missing stamp may be
// created. False means the storage must not be opened.
bool page_pool_manager::open_cipher() {
  xts_.reset();
  if (stamp_file_name_.empty()) return true;
  const char* name = stamp_file_name_.c_str();
  if (cipher_mode_ > 1) {
    console_message(trace_class::error, "Unknown cipher mode %u\n", cipher_mode_);
    return false;
  }
  if (cipher_mode_ == 1 && cipher_key_.empty()) {
    console_message(trace_class::error, "Cipher mode 1 needs a cipher key\n");
    return false;
  }
  storage_cipher_keys keys;
  uint32_t stamped = 0;
  switch (open_cipher_stamp(stamp_file_name_, cipher_key_, cipher_mode_, keys, stamped)) {
    case stamp_status::ok:
      break;
    case stamp_status::absent:
      // No stamp and mode 0 agree with each other: xts_ stays null and only keystream_, if there
      // is one, applies.
      if (cipher_mode_ == 0) return true;
      // A new stamp is made only for an empty file. Pages already present were written without
      // one, and deciphering them with new keys would turn them into garbage.
      if (file_size_ != 0) {
        console_message(trace_class::error,
                        "Data file has no cipher stamp %s: it was made in cipher mode 0 or "
                        "without a cipher and cannot be opened in cipher mode 1\n", name);
        return false;
      }
      if (int rc = create_cipher_stamp(stamp_file_name_, cipher_key_, cipher_mode_, keys);
          rc != 0) {
        console_message(trace_class::error, "Failed to create cipher stamp %s: %s\n", name,
                        std::strerror(rc));
        return false;
      }
      break;
    case stamp_status::unreadable:
      console_message(trace_class::error, "Failed to read cipher stamp %s\n", name);
      return false;
    case stamp_status::malformed:
      console_message(trace_class::error, "Cipher stamp %s is damaged or of an unknown version\n",
                      name);
      return false;
    case stamp_status::mode_mismatch:
      console_message(trace_class::error,
                      "Data file was enciphered in cipher mode %u and cannot be opened in "
                      "cipher mode %u%s\n", stamped, cipher_mode_,
                      cipher_key_.empty() ? " without a cipher key" : "");
      return false;
    case stamp_status::wrong_key:
      console_message(trace_class::error, "Wrong cipher key for the data file (stamp %s)\n",
                      name);
      return false;
  }
  // Reached with keys either from the existing stamp or from the one just created.
  xts_ = std::make_unique<xts_page_cipher>(keys.page_key);
  std::memcpy(log_key_, keys.log_key, sizeof log_key_);
  // The keys must not linger on the stack; a plain memset before return could be optimised away.
  OPENSSL_cleanse(&keys, sizeof keys);
  return true;
}

// There are three outcomes: true with enciphered set and key filled, true with enciphered clear
// and key untouched, and false when a stamp is needed but cannot be used.
bool page_pool_manager::log_cipher_key(uint8_t (&key)[32], bool& enciphered) {
  std::lock_guard<std::mutex> lock(mutex_);
  enciphered = false;
  if (opened_) {
    // While open, xts_ tells whether a stamp was accepted, so log_key_ is meaningful only when it
    // is set.
    if (xts_ == nullptr) return true;
    std::memcpy(key, log_key_, sizeof key);
    enciphered = true;
    return true;
  }
  // Closed (a restore): mode 1 takes the key from the stamp that enciphered the pages.
  if (cipher_mode_ != 1 || stamp_file_name_.empty() || cipher_key_.empty()) return true;
  const char* name = stamp_file_name_.c_str();
  storage_cipher_keys keys;
  uint32_t stamped = 0;
  switch (open_cipher_stamp(stamp_file_name_, cipher_key_, cipher_mode_, keys, stamped)) {
    case stamp_status::ok:
      std::memcpy(key, keys.log_key, sizeof key);
      OPENSSL_cleanse(&keys, sizeof keys);
      enciphered = true;
      return true;
    // Unlike open_cipher(), a missing stamp is an error here whatever the file's size: the log
    // already exists and its key can come only from the stamp.
    case stamp_status::absent:
      console_message(trace_class::error,
                      "Cipher stamp %s is missing: the storage's enciphered log cannot be read "
                      "without it\n", name);
      return false;
    case stamp_status::wrong_key:
      console_message(trace_class::error, "Wrong cipher key for the data file (stamp %s)\n",
                      name);
      return false;
    default:
      console_message(trace_class::error, "Cipher stamp %s cannot be used\n", name);
      return false;
  }
}

// Mode 1 stores no page as zeros, so a zero page on disk is one never written: it reads as
// zeros, not as the decipherment of zeros.
void page_pool_manager::decipher_page(uint64_t offs, uint8_t* data) {
  // Works in place. The keystream case ignores the page's position, while the XTS case passes the
  // page number, so a page deciphers correctly only under the offset it was enciphered for.
  if (keystream_ != nullptr) {
    xor_bytes(data, keystream_, page_size_);
  } else if (xts_ != nullptr) {
    bool zero = true;
    // The scan stops at the first nonzero byte, so it runs over the whole page only when the page
    // really is zero.
    for (size_t i = 0; i < page_size_ && zero; i++) zero = data[i] == 0;
    if (!zero && !xts_->decipher(offs >> page_bits_, data, data, page_size_)) {
      console_error("Failed to decipher page\n");
    }
  }
}

// Deciphers a caller's copy of a stored page, of which only the first `valid` bytes are present;
// `page` must have room for a full page. The mutex keeps the cipher state from changing meanwhile.
void page_pool_manager::decipher_copy(uint64_t page_pos, uint8_t* page, size_t valid) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (valid > page_size_) valid = page_size_;
  // As a page read from the file: the keystream covers the bytes present.
  if (keystream_ != nullptr) xor_bytes(page, keystream_, valid);
  // Zeroing comes after the XOR, which would otherwise turn the missing tail into keystream bytes,
  // and before XTS, which works on the whole page.
  if (valid < page_size_) std::memset(page + valid, 0, page_size_ - valid);
  // The test matters: with a keystream, decipher_page() would XOR a second time and undo the step
  // above.
  if (xts_ != nullptr) decipher_page(page_pos, page);
}

// Works in place, so callers pass a copy and never a frame. Without a cipher it leaves the data
// alone, which lets backup() call it unconditionally.
void page_pool_manager::encipher_page(uint64_t offs, uint8_t* data) {
  if (keystream_ != nullptr) {
    xor_bytes(data, keystream_, page_size_);
  } else if (xts_ != nullptr && !xts_->encipher(offs >> page_bits_, data, data, page_size_)) {
    console_error("Failed to encipher page\n");
  }
}

// Folds the high half of the offset in, since the page number is cut to 32 bits. With 12 page
// bits, offset 0x100003000 gives lo 0x100003 and hi 1, so 0x100002 is reduced modulo the table
// size.
unsigned page_pool_manager::hash(uint64_t offs) const {
  uint32_t lo = uint32_t(offs >> page_bits_);
  uint32_t hi = uint32_t(offs >> 32);
  return (lo ^ hi) % hash_table_size;
}

void page_pool_manager::lru_unlink(page_header* ph) {
  ph->prev->next = ph->next;
  ph->next->prev = ph->prev;
  // Null links mark a frame that is not on the LRU list; truncate() relies on this to tell such
  // frames apart.
  ph->next = ph->prev = nullptr;
}

void page_pool_manager::lru_insert_head(page_header* ph) {
  ph->next = lru_.next;
  ph->prev = &lru_;
  lru_.next->prev = ph;
  lru_.next = ph;
}

// Walking by the address of each link treats the bucket head and inner links alike. ph->offs must
// still be the offset the frame was inserted under, or the wrong chain is searched and the
// assertion fires.
void page_pool_manager::hash_unlink(page_header* ph) {
  page_header** php = &hash_table_[hash(ph->offs)];
  while (*php != ph) {
    TARVO_ASSERT(*php != 0);
    php = &(*php)->collision_chain;
  }
  *php = ph->collision_chain;
  ph->collision_chain = nullptr;
}

// Logs the file's error text and returns, so the caller decides how to go on; `format` must hold
// exactly one %s.
void page_pool_manager::report(uint32_t cls, const char* format, int code) {
  char text[256];
  file_->get_error_text(code, text, sizeof text);
  console_message(cls, format, text);
}

void page_pool_manager::fatal(const char* format, int code) {
  char text[256];
  file_->get_error_text(code, text, sizeof text);
  console_error(format, text);
}

// The caller must already have pinned the frame: the wait releases the mutex, and an unpinned
// frame could be given to another page meanwhile.
void page_pool_manager::wait_not_busy(page_header* ph, std::unique_lock<std::mutex>& lock) {
  // One condition variable serves all frames, so a wake-up may concern another one; the state is
  // tested again and the wait bit set anew before each sleep.
  while (ph->state & page_header::busy) {
    ph->state |= page_header::wait;
    if (!busy_reset_) busy_reset_ = true;
    busy_cv_.wait(lock);
  }
}

// Returns the frame for the page at `offs`, pinned, and the caller must pass it to release(). The
// mutex is held on entry and on return but may be released in between, so nothing learned about
// the pool before the call can be relied on after it.
page_pool_manager::page_header* page_pool_manager::fetch(uint64_t offs, fetch_mode mode,
                                                         std::unique_lock<std::mutex>& lock) {
  bool writing = mode != fetch_mode::read;
  if (writing) {
    stats_.write_fetches++;
  } else {
    stats_.read_fetches++;
  }
  unsigned h = hash(offs);
  for (;;) {
    page_header* ph = hash_table_[h];
    while (ph != nullptr && ph->offs != offs) ph = ph->collision_chain;
    if (ph != nullptr) {
      // The pin comes before the wait and takes the frame off the LRU list, so it cannot be chosen
      // as a victim while the mutex is released.
      if (ph->used++ == 0) lru_unlink(ph);
      wait_not_busy(ph, lock);
      if (writing) {
        ph->state |= page_header::dirty;
        stamp(offs);
      }
      return ph;
    }
    stats_.page_faults++;
    // Unused frames go first; a cached page is given up only when there are none.
    if (free_list_ != nullptr) {
      ph = free_list_;
      free_list_ = ph->next;
      ph->next = nullptr;
    } else {
      ph = lru_.prev;
      if (ph == &lru_) {
        // Every frame is pinned: wait until one is released, then look again, since the
        // page may have been loaded by another thread meanwhile.
        n_free_waiters_++;
        free_cv_.wait(lock);
        n_free_waiters_--;
        continue;
      }
      TARVO_ASSERT(ph->used == 0);
      lru_unlink(ph);
      if (ph->state & page_header::dirty) {
        // A dirty victim stays in the hash table, busy and pinned, while it is written. A thread
        // wanting that page then finds it and waits, instead of reading the old bytes from the
        // file.
        ph->state |= page_header::busy;
        ph->used = 1;
        write_back(ph, lock);
        ph->state &= ~page_header::busy;
        ph->used -= 1;
        if (ph->state & page_header::wait) {
          // Another thread found the victim while it was written and now holds a pin.
          TARVO_ASSERT(ph->used != 0);
          ph->state &= ~page_header::wait;
          busy_reset_ = false;
          busy_cv_.notify_all();
        } else {
          // Nobody asked for the victim, so it goes to the free list. The search starts over
          // rather than using it directly, because write_back() may have released the mutex and
          // another thread may have loaded the wanted page.
          TARVO_ASSERT(ph->used == 0);
          ph->state = 0;
          ph->next = free_list_;
          free_list_ = ph;
          hash_unlink(ph);
        }
        continue;
      }
      hash_unlink(ph);
    }
    // The mutex has been held without a break since the lookup that missed, so the same offset
    // cannot enter the table twice.
    ph->offs = offs;
    ph->collision_chain = hash_table_[h];
    hash_table_[h] = ph;
    // Busy must be set before load() releases the mutex, so that threads finding this entry wait
    // until its bytes are there.
    ph->state = page_header::busy | (writing ? uint32_t(page_header::dirty) : 0u);
    ph->used = 1;
    if (writing) stamp(offs);
    // With write_no_read the frame still holds its previous page here; the caller must overwrite
    // all of it before releasing it.
    if (mode != fetch_mode::write_no_read) load(ph, lock);
    // The page stays busy until the fetching thread releases it.
    return ph;
  }
}

// Reads the page's stored bytes into its frame (mutex released during the transfer).
// Bytes the file does not hold read as zeros, never as the frame's previous page.
void page_pool_manager::load(page_header* ph, std::unique_lock<std::mutex>& lock) {
  uint64_t offs = ph->offs;
  for (int attempt = 0;; attempt++) {
    // A page wholly beyond the end needs no read.
    if (offs >= file_size_) {
      std::memset(ph->data, 0, page_size_);
      return;
    }
    // The last page may be partial: with a 10000-byte file and 4096-byte pages, the page at 8192
    // has 1808 stored bytes.
    size_t size = size_t(std::min<uint64_t>(page_size_, file_size_ - offs));
    lock.unlock();
    int rc = file_->read(offs, ph->data, size);
    lock.lock();
    if (rc == file::end_of_file) {
      // The file is shorter than believed: learn its size and read what it has.
      uint64_t size_now;
      int src = file_->get_size(size_now);
      if (src != file::ok) fatal("Failed to read page beyond end of file: %s\n", src);
      file_size_ = size_now;
      // The second pass uses the size just learned, and so either reads the shorter page or finds
      // the page beyond the end. If the file still ends early, the page is taken as zeros.
      if (attempt == 0) continue;
      std::memset(ph->data, 0, page_size_);
      return;
    }
    if (rc != file::ok) fatal("Failed to read page from file: %s\n", rc);
    // Only the bytes read are deciphered with the keystream; the tail is zeroed afterwards so that
    // it stays zero. XTS comes last, on the full page.
    if (keystream_ != nullptr) xor_bytes(ph->data, keystream_, size);
    if (size < page_size_) std::memset(ph->data + size, 0, page_size_ - size);
    if (xts_ != nullptr) decipher_page(ph->offs, ph->data);
    return;
  }
}

// Ends one pin from fetch() or flush_locked(); the mutex must be held. Clearing busy lets waiters
// go on, each under a pin of its own.
void page_pool_manager::release(page_header* ph) {
  ph->state &= ~page_header::busy;
  if (ph->state & page_header::wait) {
    ph->state &= ~page_header::wait;
    busy_reset_ = false;
    busy_cv_.notify_all();
  }
  if (--ph->used == 0) {
    // The last pin puts the frame back at the head, so the page released longest ago is the first
    // to be replaced.
    lru_insert_head(ph);
    // Every waiter looks again; one that finds its page loaded meanwhile leaves the frame
    // to the others.
    if (n_free_waiters_ != 0) free_cv_.notify_all();
  }
}

// The caller must have pinned the frame and set busy, because the plain path releases the mutex
// during the transfer.
void page_pool_manager::write_back(page_header* ph, std::unique_lock<std::mutex>& lock) {
  int rc;
  if (enciphered()) {
    // The scratch page is shared, so enciphered write-backs stay under the mutex.
    std::memcpy(scratch_, ph->data, page_size_);
    encipher_page(ph->offs, scratch_);
    rc = file_->write(ph->offs, scratch_, page_size_);
  } else {
    lock.unlock();
    rc = file_->write(ph->offs, ph->data, page_size_);
    lock.lock();
  }
  // Clearing dirty after the transfer loses no change: while the frame is busy, writers wait in
  // wait_not_busy() and mark it dirty again afterwards.
  ph->state &= ~page_header::dirty;
  if (rc != file::ok) fatal("Failed to write page to file: %s\n", rc);
  // Whole pages are written, so writing the page at 8192 of a 10000-byte file raises the size to
  // 12288.
  if (ph->offs + page_size_ > file_size_) file_size_ = ph->offs + page_size_;
}

// Each page has an 8-byte entry, lowest byte first whatever the host's byte order: 0x0102 is
// stored as 02 01 and six zeros. The map must already cover page_no, and the map mutex must be
// held once the map is shared.
uint64_t page_pool_manager::map_entry(uint64_t page_no) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(incremental_map_->get_base()) + page_no * 8;
  uint64_t v = 0;
  for (int i = 7; i >= 0; i--) v = (v << 8) | p[i];
  return v;
}

void page_pool_manager::set_map_entry(uint64_t page_no, uint64_t v) {
  uint8_t* p = reinterpret_cast<uint8_t*>(incremental_map_->get_base()) + page_no * 8;
  for (int i = 0; i < 8; i++) {
    p[i] = uint8_t(v);
    v >>= 8;
  }
}

bool page_pool_manager::grow_map(uint64_t page_no) {
  // Page 1000 needs 8008 bytes. With 4096 mapped, the call is resize(8008, 8192), the second
  // argument being at least double the present size so that growth in small steps stays rare.
  uint64_t need = 8 * (page_no + 1);
  uint64_t have = incremental_map_->get_mapped_size();
  if (have >= need) return true;
  int rc = incremental_map_->resize(need, std::max(need, 2 * have));
  if (rc != file::ok) {
    map_opened_ = false;
    char text[256];
    incremental_map_->get_error_text(rc, text, sizeof text);
    console_error("Failed to extend incremental map: %s\n", text);
  }
  return true;
}

// Records the page's latest change as the next number of one rising counter, which backup()
// compares with its `since`. fetch() calls it with the pool mutex held, so the map mutex is always
// the inner of the two.
void page_pool_manager::stamp(uint64_t offs) {
  if (!incremental_map_) return;
  std::lock_guard<std::mutex> guard(map_mutex_);
  if (!map_opened_) return;
  uint64_t n = offs >> page_bits_;
  grow_map(n);
  set_map_entry(n, ++page_stamp_);
}

bool page_pool_manager::range_ok(uint64_t pos, const void* buffer, size_t size) const {
  if (size == 0) return true;
  if (buffer == nullptr) return false;
  // Comparing by subtraction avoids the overflow that pos + size could have; the first test keeps
  // the subtraction from going below zero.
  return pos < max_data_file_position && size <= max_data_file_position - pos;
}

// False means a bad range or a closed pool; bytes beyond the end of the file read as zeros.
// fetch() may release the mutex between pages, so a read across several pages is not one snapshot.
bool page_pool_manager::read(uint64_t pos, void* buffer, size_t size) {
  if (!range_ok(pos, buffer, size)) return false;
  uint8_t* dst = static_cast<uint8_t*>(buffer);
  std::unique_lock<std::mutex> lock(mutex_);
  if (!opened_) return false;
  for_each_page_piece(pos, size, page_size_, [&](uint64_t offs, size_t in, size_t done, size_t n) {
    page_header* ph = fetch(offs, fetch_mode::read, lock);
    std::memcpy(dst + done, ph->data + in, n);
    release(ph);
  });
  return true;
}

// Changes only the frames; the bytes reach the file at replacement, flush() or close(). As in
// read(), another thread may get in between two pages.
bool page_pool_manager::write(uint64_t pos, const void* buffer, size_t size) {
  if (!range_ok(pos, buffer, size)) return false;
  const uint8_t* src = static_cast<const uint8_t*>(buffer);
  std::unique_lock<std::mutex> lock(mutex_);
  if (!opened_) return false;
  for_each_page_piece(pos, size, page_size_, [&](uint64_t offs, size_t in, size_t done, size_t n) {
    page_header* ph =
        fetch(offs, n == page_size_ ? fetch_mode::write_no_read : fetch_mode::write_read, lock);
    std::memcpy(ph->data + in, src + done, n);
    TARVO_ASSERT(ph->state & page_header::dirty);
    release(ph);
  });
  return true;
}

unsigned page_pool_manager::get_page_bits() { return page_bits_; }

void page_pool_manager::flush_locked(std::unique_lock<std::mutex>& lock) {
  // A private copy of the order: write-backs release the mutex, and a second flush running
  // meanwhile must not reorder the list this one walks.
  std::vector<page_header*> order(pool_size_);
  for (size_t i = 0; i < pool_size_; i++) order[i] = &headers_[i];
  // Ascending offsets make the write-backs run forward through the file.
  std::sort(order.begin(), order.end(),
            [](const page_header* a, const page_header* b) { return a->offs < b->offs; });
  for (page_header* ph : order) {
    if (!(ph->state & page_header::dirty)) continue;
    // Pinned before waiting, as in fetch(), so the frame keeps its page while the mutex is
    // released.
    if (ph->used++ == 0) lru_unlink(ph);
    wait_not_busy(ph, lock);
    // Tested again because another thread may have written the page during the wait.
    if (ph->state & page_header::dirty) {
      ph->state |= page_header::busy;
      write_back(ph, lock);
    }
    release(ph);
  }
  // The file's flush can be slow, so other threads may use the pool meanwhile; the caller gets the
  // mutex back locked.
  lock.unlock();
  int rc = file_->flush();
  lock.lock();
  if (rc != file::ok) {
    console_error("Failed to flush page pool to disk\n");
  }
}

// Makes sure the file has space allocated up to `end`. It has its own mutex, so pool accesses go
// on during the allocation. On false, `error` holds the code of the last attempt.
bool page_pool_manager::reserve_space(uint64_t end, int& error) {
  error = 0;
  std::lock_guard<std::mutex> guard(reserve_mutex_);
  if (end <= reserved_end_) return true;
  const uint64_t page = page_size_ != 0 ? page_size_ : 4096;
  const uint64_t exact = (end + page - 1) / page * page;
  // Ahead by an eighth (at least 1 Mb), so that only a few commits call the file system;
  // on a nearly full disk the exact need may still fit.
  const uint64_t ahead = (exact + std::max<uint64_t>(exact / 8, 1u << 20) + page - 1) / page * page;
  for (uint64_t size : {ahead, exact}) {
    error = file_->allocate(size);
    if (error == file::ok) {
      reserved_end_ = size;
      return true;
    }
  }
  return false;
}

void page_pool_manager::flush() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!opened_) return;
  flush_locked(lock);
}

void page_pool_manager::truncate(uint64_t size) {
  {
    std::lock_guard<std::mutex> guard(reserve_mutex_);
    // Space beyond the new end is given up with the truncation, so a later reserve_space() must
    // ask for it again.
    reserved_end_ = std::min(reserved_end_, size);
  }
  std::unique_lock<std::mutex> lock(mutex_);
  if (size > max_data_file_position) size = max_data_file_position;
  // The page containing the new end is kept whole: 5000 rounds to 8192 with 4096-byte pages.
  uint64_t rounded = (size + page_size_ - 1) & ~uint64_t(page_size_ - 1);
  // Unpinned pages beyond the new end are dropped; written back later they would grow the
  // file again with content that no longer belongs to it.
  for (size_t i = 0; i < pool_size_; i++) {
    page_header* ph = &headers_[i];
    // Both links are set only on the LRU list. Free frames have no prev, and their leftover offs
    // must not lead to hash_unlink(), which would not find them.
    if (ph->used == 0 && ph->next != nullptr && ph->prev != nullptr && ph->offs >= rounded) {
      lru_unlink(ph);
      hash_unlink(ph);
      ph->state = 0;
      ph->next = free_list_;
      free_list_ = ph;
    }
  }
  int rc = file_->set_size(rounded);
  if (rc != file::ok) {
    report(trace_class::error, "Failed to truncate database file: %s\n", rc);
  } else {
    file_size_ = rounded;
  }
  if (incremental_map_) {
    std::lock_guard<std::mutex> guard(map_mutex_);
    (void)incremental_map_->close();
    map_opened_ = false;
    open_incremental_map(file::fa_readwrite, 11);
  }
}

// Also true for a page still being loaded. The page is not pinned, so the answer may be out of
// date as soon as the mutex is released.
bool page_pool_manager::page_in_pool(uint64_t pos) {
  uint64_t offs = pos & ~uint64_t(page_size_ - 1);
  std::lock_guard<std::mutex> guard(mutex_);
  for (page_header* ph = hash_table_[hash(offs)]; ph != nullptr; ph = ph->collision_chain) {
    if (ph->offs == offs) return true;
  }
  return false;
}

// get_statistics() takes the pool mutex, so the caller must not hold it. The pool size is printed
// in pages, not bytes.
std::string page_pool_manager::dump_text() {
  char line[256];
  std::string out;
  uint64_t size;
  if (file_->get_size(size) == file::ok && size != 0) {
    std::snprintf(line, sizeof line, "Storage file size: %llu\n", (unsigned long long)size);
    out += line;
  }
  page_pool_statistics s = get_statistics();
  std::snprintf(line, sizeof line, "Page pool size: %lu\n", (unsigned long)pool_size_);
  out += line;
  std::snprintf(line, sizeof line, "Page pool access: %u reads, %u writes, %u page faults\n",
                s.read_fetches, s.write_fetches, s.page_faults);
  out += line;
  return out;
}

void page_pool_manager::dump() { console_output("%s", dump_text().c_str()); }

// Opens the incremental map with `flags`; map mutex held.
void page_pool_manager::open_incremental_map(int access, int flags) {
  int rc = incremental_map_->open(access, flags);
  if (rc != file::ok) {
    char text[256];
    incremental_map_->get_error_text(rc, text, sizeof text);
    console_message(trace_class::error, "Failed to open incremental map file: %s\n", text);
    // Not fatal: stamp() then records nothing and backup() leaves out no page.
    map_opened_ = false;
    return;
  }
  map_opened_ = true;
}

// Takes the backup mutex before the pool mutex, as close() does. The order inside matters: the
// file size is needed by open_cipher(), and both by the warm read that fills the frames.
bool page_pool_manager::open() {
  std::lock_guard<std::mutex> backup_guard(backup_mutex_);
  std::unique_lock<std::mutex> lock(mutex_);
  opened_ = false;
  {
    std::lock_guard<std::mutex> guard(reserve_mutex_);
    reserved_end_ = 0;
  }
  int rc = file_->open(file::fa_readwrite, file::fo_random | file::fo_directio | file::fo_largefile);
  if (rc == file::ok) {
    // An unknown size is taken as the largest one, so reads go to the file and load() learns the
    // real size at the first end_of_file.
    if (file_->get_size(file_size_) != file::ok) file_size_ = ~uint64_t(0);
  } else {
    rc = file_->open(file::fa_readwrite,
                     file::fo_random | file::fo_directio | file::fo_largefile | file::fo_create);
    // Usually a new, empty file; but when the first open failed for another reason the
    // file may hold data, and believing it empty would hide that data from every read.
    if (rc == file::ok && file_->get_size(file_size_) != file::ok) file_size_ = 0;
  }
  if (rc != file::ok) {
    report(trace_class::error, "Failed to open database file: %s\n", rc);
    return false;
  }
  if (!open_cipher()) {
    (void)file_->close();
    return false;
  }
  std::fill(std::begin(hash_table_), std::end(hash_table_), nullptr);
  lru_.next = lru_.prev = &lru_;
  for (size_t i = 0; i < pool_size_; i++) {
    page_header& h = headers_[i];
    h.next = h.prev = h.collision_chain = nullptr;
    h.offs = 0;
    h.used = 0;
    h.state = 0;
  }

  size_t registered = 0;
  // A file that fits in the pool is read whole at opening: 1000 frames of 4096 bytes take up to
  // 4096000 bytes. Enciphered files are left out, since these reads go straight into the frames
  // with no deciphering step.
  if (file_size_ != 0 && file_size_ < (uint64_t(1) << 32) &&
      file_size_ <= uint64_t(pool_size_) * page_size_ && !enciphered()) {
    bool all_read = true;
    for (uint64_t pos = 0; pos < file_size_; pos += warm_read_chunk) {
      size_t len = size_t(std::min<uint64_t>(warm_read_chunk, file_size_ - pos));
      if (file_->read(pos, frames_ + pos, len) != file::ok) {
        all_read = false;
        break;
      }
    }
    if (all_read) {
      console_message(trace_class::notify, "Read the whole database size to page pool\n");
      // Rounds down, so a partial last page is not registered: a 10000-byte file registers two
      // 4096-byte pages, and the third is read by load(), which zeroes its tail.
      registered = size_t(file_size_ / page_size_);
      // Ascending insertion at the head leaves page 0 as the first replacement candidate.
      for (size_t i = 0; i < registered; i++) {
        page_header* ph = &headers_[i];
        ph->offs = uint64_t(i) << page_bits_;
        unsigned h = hash(ph->offs);
        ph->collision_chain = hash_table_[h];
        hash_table_[h] = ph;
        lru_insert_head(ph);
      }
    }
  }
  free_list_ = nullptr;
  // Runs downwards so that the lowest free frame is handed out first. After a failed warm read,
  // registered is 0 and all frames are free.
  for (size_t i = pool_size_; i > registered; i--) {
    headers_[i - 1].next = free_list_;
    free_list_ = &headers_[i - 1];
  }

  if (incremental_map_) {
    std::lock_guard<std::mutex> guard(map_mutex_);
    open_incremental_map(file::fa_readwrite, file::fo_create | file::fo_random);
    page_stamp_ = 1;
    if (map_opened_) {
      uint64_t entries = incremental_map_->get_mapped_size() / 8;
      // Numbering resumes from the highest stored stamp, so a change made from now on gets a
      // number above all earlier ones.
      for (uint64_t n = 0; n < entries; n++) page_stamp_ = std::max(page_stamp_, map_entry(n));
    }
  }
  opened_ = true;
  stats_ = page_pool_statistics{};
  backup_cancelled_ = false;
  return true;
}

void page_pool_manager::close() {
  // The backup mutex is taken before the pool mutex: a running backup holds it while it
  // fetches pages, which needs the pool mutex.
  std::lock_guard<std::mutex> backup_guard(backup_mutex_);
  std::unique_lock<std::mutex> lock(mutex_);
  if (!opened_) return;
  flush_locked(lock);
  int rc = file_->close();
  if (rc != file::ok) fatal("Failed to close page file: %s\n", rc);
  opened_ = false;
  if (incremental_map_) {
    std::lock_guard<std::mutex> guard(map_mutex_);
    if (map_opened_) (void)incremental_map_->close();
    map_opened_ = false;
  }
}

// A backup's `since` is measured against this value; one above it is refused.
uint64_t page_pool_manager::get_current_stamp() {
  std::lock_guard<std::mutex> guard(map_mutex_);
  return page_stamp_;
}

page_pool_statistics page_pool_manager::get_statistics() {
  std::lock_guard<std::mutex> guard(mutex_);
  return stats_;
}

// The size as the pool knows it, without asking the file; dirty pages beyond the end count only
// once written back.
uint64_t page_pool_manager::get_file_size() {
  std::lock_guard<std::mutex> guard(mutex_);
  return file_size_;
}

void page_pool_manager::initialize() {}
void page_pool_manager::shutdown() {}

// backup() looks at the flag before each page and then returns false. It clears the flag when it
// starts, so a stop requested earlier has no effect on it.
void page_pool_manager::stop_backup() {
  std::lock_guard<std::mutex> guard(mutex_);
  backup_cancelled_ = true;
}

// With since 0 or 1 a full backup is written, all pages in order without offsets. A higher value
// writes only pages stamped later or not at all, each after its offset. A false return can leave a
// partly written backup file.
bool page_pool_manager::backup(file* f, uint64_t since) {
  const uint32_t err = trace_class::error | trace_class::time_stamp;
  if (since > get_current_stamp()) {
    console_message(err, "Incremental backup sequence can not be continued after restore\n");
    return false;
  }
  if (since != 0 && !incremental_map_) {
    console_message(err, "Failed to perfrom incremental backup since incremental map file was "
                         "not specified\n");
    return false;
  }
  std::lock_guard<std::mutex> backup_guard(backup_mutex_);
  uint64_t data_size;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (!opened_) return false;
    backup_cancelled_ = false;
    if (file_->get_size(data_size) != file::ok || data_size == 0) data_size = file_size_;
    if (data_size > max_data_file_position) data_size = max_data_file_position;
  }
  data_size = (data_size + page_size_ - 1) & ~uint64_t(page_size_ - 1);
  bool incremental = since > 1;
  uint8_t header[8];
  // The top bit marks an incremental backup: for 1 MB of data the header is 0x0000000000100000, or
  // 0x8000000000100000 when incremental.
  put_be64(header, data_size | (incremental ? uint64_t(1) << 63 : 0));
  int rc = f->write(header, 8);
  if (rc != file::ok) {
    char text[256];
    console_message(err, "Failed to write backup file: %s\n", f->get_error_text(rc, text, 256));
    return false;
  }
  std::vector<uint8_t> page(page_size_);
  // Pages that are not in the pool are read from the file in runs rather than one by one
  // (each a direct read otherwise). A run may be older than a page a commit changes during
  // the backup; the backup's log section holds that change, as it holds every change made
  // while the pages are copied.
  constexpr size_t run_pages = 64;
  std::vector<uint8_t> run(run_pages << page_bits_);
  uint64_t run_start = 0, run_end = 0;
  for (uint64_t offs = 0; offs < data_size; offs += page_size_) {
    // Locked anew for each page, so other threads can use the pool during a long backup.
    std::unique_lock<std::mutex> lock(mutex_);
    if (backup_cancelled_) return false;
    if (since != 0) {
      std::lock_guard<std::mutex> guard(map_mutex_);
      if (map_opened_) {
        uint64_t n = offs >> page_bits_;
        grow_map(n);
        uint64_t old = map_entry(n);
        // A page without a stamp gets one and is copied, since its last change is unknown. With
        // since 40, a page stamped 35 is left out and one stamped 41 is copied.
        if (old == 0) set_map_entry(n, ++page_stamp_);
        if (old != 0 && old <= since) continue;
      }
    }
    bool resident = false;
    for (page_header* p = hash_table_[hash(offs)]; p != nullptr; p = p->collision_chain) {
      resident = resident || p->offs == offs;
    }
    // A page in the pool may be newer than the file's copy, so it is taken from its frame.
    if (resident) {
      page_header* ph = fetch(offs, fetch_mode::read, lock);
      std::memcpy(page.data(), ph->data, page_size_);
      release(ph);
      lock.unlock();
      // The backup holds pages in stored form, so the private copy is enciphered, after unlocking;
      // the frame stays plain.
      encipher_page(offs, page.data());
    } else {
      lock.unlock();
      // Pages found in the pool are passed over without dropping the run, so later pages within
      // its range still come from it.
      if (offs < run_start || offs >= run_end) {
        const size_t n = size_t(std::min<uint64_t>(run.size(), data_size - offs));
        rc = file_->read(offs, run.data(), n);
        if (rc != file::ok && rc != file::end_of_file) {
          char text[256];
          console_message(err, "Failed to read page for backup: %s\n",
                          file_->get_error_text(rc, text, sizeof text));
          return false;
        }
        // Beyond the end of the file (a short read) the pages read as zero, as in the pool.
        if (rc == file::end_of_file) {
          uint64_t size = 0;
          const uint64_t have = file_->get_size(size) == file::ok && size > offs ? size - offs : 0;
          if (have < n) std::memset(run.data() + have, 0, n - size_t(have));
        }
        run_start = offs;
        run_end = offs + n;
      }
      // The file holds pages in their stored (enciphered) form already.
      std::memcpy(page.data(), run.data() + (offs - run_start), page_size_);
    }
    if (incremental) {
      uint8_t at[8];
      put_be64(at, offs);
      rc = f->write(at, 8);
      if (rc != file::ok) {
        char text[256];
        console_message(err, "Failed to write backup file: %s\n", f->get_error_text(rc, text, 256));
        return false;
      }
    }
    rc = f->write(page.data(), page_size_);
    if (rc != file::ok) {
      char text[256];
      console_message(err, "Failed to write page to backup file: %s\n",
                      f->get_error_text(rc, text, 256));
      return false;
    }
  }
  if (incremental) {
    // The header, repeated where an offset would stand, ends the list. Its top bit is set, so it
    // cannot equal a page offset.
    rc = f->write(header, 8);
    if (rc != file::ok) {
      char text[256];
      console_message(err, "Failed to write backup file: %s\n", f->get_error_text(rc, text, 256));
      return false;
    }
  }
  return true;
}

// Writes the pages to the data file in their stored form, past the pool and its ciphers. It opens
// and closes the file itself, so the pool must be closed before the call and opened after it.
bool page_pool_manager::restore(file* f) {
  char text[256];
  uint8_t header[8];
  int rc = f->read(header, 8);
  if (rc != file::ok) {
    console_message(trace_class::error, "Failed to read from backup file: %s\n",
                    f->get_error_text(rc, text, sizeof text));
    return false;
  }
  uint64_t head = get_be64(header);
  bool incremental = (head >> 63) != 0;
  uint64_t data_size = head & ~(uint64_t(1) << 63);
  if (data_size > max_data_file_position) {
    console_message(trace_class::error, "Invalid page section size %llu in backup file\n",
                    (unsigned long long)data_size);
    return false;
  }
  // A full restore replaces the file, while an incremental one writes its pages over what an
  // earlier restore left.
  int flags = file::fo_create | file::fo_largefile | (incremental ? 0 : file::fo_truncate);
  rc = file_->open(file::fa_write, flags);
  if (rc != file::ok) {
    report(trace_class::error, "Failed to open storage data file: %s\n", rc);
    return false;
  }
  std::vector<uint8_t> page(page_size_);
  bool ok = true;
  if (incremental) {
    for (;;) {
      uint8_t at[8];
      rc = f->read(at, 8);
      if (rc != file::ok) break;
      uint64_t offs = get_be64(at);
      // The end marker is tested before the offset check, which would reject it for its top bit.
      if (std::memcmp(at, header, 8) == 0) break;
      if ((offs & (page_size_ - 1)) != 0 || offs >= data_size) {
        console_message(trace_class::error, "Invalid page offset %llu in backup file\n",
                        (unsigned long long)offs);
        ok = false;
        break;
      }
      rc = f->read(page.data(), page_size_);
      if (rc != file::ok) break;
      rc = file_->write(offs, page.data(), page_size_);
      if (rc != file::ok) {
        console_message(trace_class::error, "Failed to restore page from from backup file: %s\n",
                        file_->get_error_text(rc, text, sizeof text));
        ok = false;
        break;
      }
    }
    // Leaving the loop with a failed read means the backup ended before its marker; write and
    // offset errors have cleared `ok` and been reported already.
    if (ok && rc != file::ok) {
      console_message(trace_class::error, "Failed to read page from backup file: %s\n",
                      f->get_error_text(rc, text, sizeof text));
      ok = false;
    }
  } else {
    if (incremental_map_) {
      std::lock_guard<std::mutex> guard(map_mutex_);
      // Truncating the map drops the old stamps, which describe changes to the data being
      // replaced.
      if (incremental_map_->open(file::fa_readwrite,
                                 file::fo_truncate | file::fo_create | file::fo_random) ==
          file::ok) {
        (void)incremental_map_->close();
      }
      map_opened_ = false;
    }
    for (uint64_t offs = 0; offs < data_size && ok; offs += page_size_) {
      size_t n = size_t(std::min<uint64_t>(page_size_, data_size - offs));
      rc = f->read(page.data(), n);
      if (rc != file::ok) {
        console_message(trace_class::error, "Failed to read page from backup file: %s\n",
                        f->get_error_text(rc, text, sizeof text));
        ok = false;
        break;
      }
      // No offset is given: the file was just truncated and the pages come in order, so each write
      // follows the last.
      rc = file_->write(page.data(), n);
      if (rc != file::ok) {
        console_message(trace_class::error, "Failed to restore page from from backup file: %s\n",
                        file_->get_error_text(rc, text, sizeof text));
        ok = false;
      }
    }
  }
  // A failed close makes the restore fail too, since written data may not have reached the file.
  if (file_->close() != file::ok) ok = false;
  return ok;
}

}  // namespace tarvo
