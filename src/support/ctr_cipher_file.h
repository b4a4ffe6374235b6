// The transaction log's record cipher (cipher mode 1): AES-256-CTR whose counter block is made
// of the log's seqno and the byte's offset in the file, and `ctr_cipher_file`, the file wrapper
// through which an enciphered storage's log is read and written. The 8-byte log header stays in
// the clear (it names the seqno); every byte behind it is enciphered.
// Thread-safety: a cipher is immutable. Transfers on one wrapper may come from many threads at
// once; open, close, resize and set_position must not race with them (as for os_file).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "support/file.h"
#include "support/forwarding_file.h"

namespace tarvo {

class ctr_log_cipher {
 public:
  static constexpr size_t key_size = 32;
  // Bytes at the start of a log that are never enciphered: the header with the seqno.
  static constexpr uint64_t clear_prefix = 8;

  explicit ctr_log_cipher(const uint8_t (&key)[key_size]);
  ~ctr_log_cipher();
  ctr_log_cipher(const ctr_log_cipher&) = delete;
  ctr_log_cipher& operator=(const ctr_log_cipher&) = delete;

  // XORs into `data` the keystream of the `size` log bytes that start at file offset `offset`
  // in the log of `seqno` (the same call enciphers and deciphers). Bytes below clear_prefix
  // are left alone. The counter block of the 16 bytes at offset 16b is seqno (4 bytes), four
  // zero bytes, b (8 bytes), all big-endian. False only when the crypto library fails.
  [[nodiscard]] bool apply(uint32_t seqno, uint64_t offset, uint8_t* data, size_t size) const;

 private:
  uint8_t key_[key_size];
};

// Enciphers what is written and deciphers what is read; the seqno comes from the clear header,
// as written or read through the wrapper, else read from the file when first needed.
// Sequential transfers use the wrapper's own position and become positioned transfers of the
// inner file; concurrent sequential writes are gathered into shared writes. A sequential write
// succeeds only when every sequential write that began before it succeeded as well: a record
// reported written has no failed one in front of it. A failed write keeps later ones failing
// until the next set_position.
class ctr_cipher_file final : public forwarding_file {
 public:
  // `inner` is not owned and outlives the wrapper.
  ctr_cipher_file(file* inner, std::shared_ptr<const ctr_log_cipher> cipher);
  // Owns `inner` (clone).
  ctr_cipher_file(std::unique_ptr<file> inner, std::shared_ptr<const ctr_log_cipher> cipher);
  ~ctr_cipher_file() override;

  int read(void* buffer, size_t size) override;
  int read(uint64_t position, void* buffer, size_t size) override;
  int write(const void* buffer, size_t size) override;
  int write(uint64_t position, const void* buffer, size_t size) override;
  int set_position(uint64_t position) override;
  int get_position(uint64_t& position) override;
  int open(int access_mode, int open_flags) override;
  // A wrapper with the same cipher around a clone of the inner file.
  std::unique_ptr<file> clone() const override;

 private:
  uint32_t seqno_for_records();
  uint32_t seqno_locked();  // REQUIRES: mutex_ held
  void learn_seqno(uint64_t position, const void* data, size_t size);

  std::unique_ptr<file> owned_;
  std::shared_ptr<const ctr_log_cipher> cipher_;

  std::mutex mutex_;  // guards everything below
  uint32_t seqno_ = 0;
  bool seqno_known_ = false;
  uint64_t position_ = 0;
  uint64_t written_end_ = 0;          // the file holds every sequential write below this
  std::vector<uint8_t> gathered_;     // enciphered writes waiting, from gathered_start_ on
  uint64_t gathered_start_ = 0;
  bool writing_ = false;              // a gathered run is being written
  std::condition_variable write_ended_;  // notified whenever a run's write ends
  uint64_t failed_at_ = ~uint64_t(0);
  int failure_ = ok;
};

}  // namespace tarvo
