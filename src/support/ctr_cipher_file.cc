// ctr_cipher_file: the log record cipher and its file wrapper. Thread-safety: see the header.
#include "support/ctr_cipher_file.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace tarvo {

namespace {

// Turns log bytes into AES-256-CTR ciphertext and back, and slots that step between callers and an
// inner file. Positioned transfers go straight to the inner file, with the cipher applied after a
// read or to a copy before a write. Sequential transfers share a position, and their writes also
// pass through a gathered buffer that one thread at a time empties. The cipher needs the seqno
// from the file's first four bytes, so it is picked up from any transfer that covers them, or else
// read on demand. One mutex guards this state and is released during the transfers themselves.
constexpr size_t stack_buffer_size = 4096;

uint32_t get_be32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

}  // namespace

ctr_log_cipher::ctr_log_cipher(const uint8_t (&key)[key_size]) { std::memcpy(key_, key, key_size); }

// OPENSSL_cleanse is used because a plain memset of a dying object may be optimised away.
ctr_log_cipher::~ctr_log_cipher() { OPENSSL_cleanse(key_, sizeof key_); }

bool ctr_log_cipher::apply(uint32_t seqno, uint64_t offset, uint8_t* data, size_t size) const {
  if (offset + size <= clear_prefix) return true;
  // A range straddling the header is trimmed: offset 0 with size 20 becomes offset 8 with size 12.
  if (offset < clear_prefix) {
    const size_t skip = size_t(clear_prefix - offset);
    data += skip;
    size -= skip;
    offset = clear_prefix;
  }
  // For offset 40 the block is 2, and 40 % 16 = 8 keystream bytes are then spent on `lead` so that
  // the data starts mid-block.
  const uint64_t block = offset / 16;
  uint8_t iv[16] = {};
  for (int i = 0; i < 4; i++) iv[i] = uint8_t(seqno >> (24 - 8 * i));
  for (int i = 0; i < 8; i++) iv[8 + i] = uint8_t(block >> (56 - 8 * i));
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) return false;
  bool ok = EVP_EncryptInit_ex(ctx, EVP_aes_256_ctr(), nullptr, key_, iv) == 1;
  // The keystream of a byte in the middle of a block: the block's leading bytes are used up.
  uint8_t lead[16] = {};
  int n = 0;
  if (ok && offset % 16 != 0) ok = EVP_EncryptUpdate(ctx, lead, &n, lead, int(offset % 16)) == 1;
  while (ok && size != 0) {
    // EVP_EncryptUpdate takes an int length, so larger sizes go in pieces; the context carries the
    // counter from one to the next.
    const int piece = int(std::min<size_t>(size, 1 << 30));
    ok = EVP_EncryptUpdate(ctx, data, &n, data, piece) == 1 && n == piece;
    data += piece;
    size -= size_t(piece);
  }
  EVP_CIPHER_CTX_free(ctx);
  return ok;
}

ctr_cipher_file::ctr_cipher_file(file* inner, std::shared_ptr<const ctr_log_cipher> cipher)
    : forwarding_file(inner), cipher_(std::move(cipher)) {}

// The base is initialised before `owned_`, so `inner.get()` is read before the pointer is moved
// away.
ctr_cipher_file::ctr_cipher_file(std::unique_ptr<file> inner,
                                 std::shared_ptr<const ctr_log_cipher> cipher)
    : forwarding_file(inner.get()), owned_(std::move(inner)), cipher_(std::move(cipher)) {}

ctr_cipher_file::~ctr_cipher_file() = default;

std::unique_ptr<file> ctr_cipher_file::clone() const {
  std::unique_ptr<file> inner = inner_->clone();
  if (inner == nullptr) return nullptr;
  return std::make_unique<ctr_cipher_file>(std::move(inner), cipher_);
}

int ctr_cipher_file::open(int access_mode, int open_flags) {
  const int rc = inner_->open(access_mode, open_flags);
  std::lock_guard<std::mutex> lock(mutex_);
  // The reopened file may carry another header, so the seqno must be learned again.
  seqno_known_ = false;
  position_ = written_end_ = 0;
  gathered_.clear();
  failed_at_ = ~uint64_t(0);
  failure_ = ok;
  return rc;
}

void ctr_cipher_file::learn_seqno(uint64_t position, const void* data, size_t size) {
  if (position != 0 || size < 4) return;
  std::lock_guard<std::mutex> lock(mutex_);
  seqno_ = get_be32(static_cast<const uint8_t*>(data));
  seqno_known_ = true;
}

uint32_t ctr_cipher_file::seqno_for_records() {
  std::lock_guard<std::mutex> lock(mutex_);
  return seqno_locked();
}

// When the header cannot be read, `seqno_known_` stays false and the next call tries again.
uint32_t ctr_cipher_file::seqno_locked() {
  if (!seqno_known_) {
    // A file that has no header yet holds no records either.
    uint8_t head[4];
    if (inner_->read(0, head, sizeof head) == ok) {
      seqno_ = get_be32(head);
      seqno_known_ = true;
    }
  }
  return seqno_;
}

int ctr_cipher_file::read(uint64_t position, void* buffer, size_t size) {
  const int rc = inner_->read(position, buffer, size);
  if (rc != ok && rc != end_of_file) return rc;
  // After a short read the header bytes may not have arrived, so only a full read teaches the
  // seqno.
  if (rc == ok) learn_seqno(position, buffer, size);
  if (position + size > ctr_log_cipher::clear_prefix &&
      !cipher_->apply(seqno_for_records(), position, static_cast<uint8_t*>(buffer), size)) {
    return EIO;
  }
  return rc;
}

int ctr_cipher_file::read(void* buffer, size_t size) {
  uint64_t at = 0;
  {
    // The lock is dropped before the positioned read, which takes the same non-recursive mutex
    // itself.
    std::lock_guard<std::mutex> lock(mutex_);
    at = position_;
  }
  const int rc = read(at, buffer, size);
  uint64_t end = at + size;
  if (rc == end_of_file) {
    uint64_t file_size = 0;
    // A short read advances only to the end of the file: from 100 with size 50 in a 120-byte file,
    // the position becomes 120.
    end = inner_->get_size(file_size) == ok ? std::clamp(file_size, at, end) : at;
  }
  if (rc == ok || rc == end_of_file) {
    std::lock_guard<std::mutex> lock(mutex_);
    position_ = end;
  }
  return rc;
}

int ctr_cipher_file::write(uint64_t position, const void* buffer, size_t size) {
  // Learning comes first so that a write holding both header and records is enciphered under its
  // own seqno.
  learn_seqno(position, buffer, size);
  if (position + size <= ctr_log_cipher::clear_prefix) return inner_->write(position, buffer, size);
  const uint32_t seqno = seqno_for_records();
  uint8_t local[stack_buffer_size];
  std::vector<uint8_t> heap;
  uint8_t* copy = local;
  if (size > sizeof local) {
    heap.resize(size);
    copy = heap.data();
  }
  std::memcpy(copy, buffer, size);
  int rc = cipher_->apply(seqno, position, copy, size) ? inner_->write(position, copy, size) : EIO;
  OPENSSL_cleanse(copy, size);
  return rc;
}

// Sequential writes are gathered: while one writer writes what was gathered, the others
// append theirs behind it, enciphered at the offsets they took, and the first of them to find
// no write in progress writes the whole run with one call. Runs reach the file in order, so a
// writer is done once the file holds everything up to its end.
int ctr_cipher_file::write(const void* buffer, size_t size) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (failed_at_ != ~uint64_t(0)) return failure_;
  const uint64_t at = position_;
  const uint64_t end = at + size;
  if (at == 0 && size >= 4) {
    seqno_ = get_be32(static_cast<const uint8_t*>(buffer));
    seqno_known_ = true;
  }
  const uint32_t seqno = seqno_locked();
  if (gathered_.empty()) gathered_start_ = at;
  const size_t from = gathered_.size();
  const auto* bytes = static_cast<const uint8_t*>(buffer);
  gathered_.insert(gathered_.end(), bytes, bytes + size);
  // Enciphering happens before `position_` moves, so a failure only has to drop the appended
  // bytes.
  if (!cipher_->apply(seqno, at, gathered_.data() + from, size)) {
    gathered_.resize(from);
    return EIO;
  }
  position_ = end;
  // Suppose A is writing up to 108 while B appends 108 to 158 and C 158 to 208. When A finishes,
  // whichever wakes first writes 108 to 208, and `written_end_` = 208 releases both.
  while (written_end_ < end) {
    if (failed_at_ < end) return failure_;
    if (writing_) {
      write_ended_.wait(lock);
      continue;
    }
    std::vector<uint8_t> run;
    run.swap(gathered_);
    const uint64_t run_start = gathered_start_;
    writing_ = true;
    // Unlocking here lets other writers append to the emptied `gathered_` during the transfer;
    // `writing_` keeps them from starting a second one.
    lock.unlock();
    const int rc = inner_->write(run_start, run.data(), run.size());
    OPENSSL_cleanse(run.data(), run.size());
    lock.lock();
    writing_ = false;
    if (rc == ok) {
      written_end_ = run_start + run.size();
    } else {
      // Nothing behind a failed run is written: its writers and every later one fail.
      failed_at_ = run_start;
      failure_ = rc;
      OPENSSL_cleanse(gathered_.data(), gathered_.size());
      gathered_.clear();
    }
    write_ended_.notify_all();
  }
  return ok;
}

int ctr_cipher_file::set_position(uint64_t position) {
  std::lock_guard<std::mutex> lock(mutex_);
  // `written_end_` must follow the position: left at 500 after a move back to 100, it would let a
  // write ending at 150 skip the loop and report ok unwritten.
  position_ = written_end_ = position;
  gathered_.clear();
  failed_at_ = ~uint64_t(0);
  failure_ = ok;
  return ok;
}

int ctr_cipher_file::get_position(uint64_t& position) {
  std::lock_guard<std::mutex> lock(mutex_);
  position = position_;
  return ok;
}

}  // namespace tarvo
