// Page cipher of enciphered storages in cipher mode 1: AES-256-XTS with the page number as the
// tweak, keyed from the storage's cipher key and a per-storage random salt (PBKDF2-HMAC-SHA256),
// and the small cipher stamp file that records mode, salt and a key check beside the data file.
// Thread-safe: a cipher's keys are fixed at construction and every call uses its own context.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tarvo {

class xts_page_cipher {
 public:
  static constexpr size_t key_size = 64;  // the XTS key pair
  explicit xts_page_cipher(const uint8_t (&key)[key_size]);
  ~xts_page_cipher();
  xts_page_cipher(const xts_page_cipher&) = delete;
  xts_page_cipher& operator=(const xts_page_cipher&) = delete;

  // Enciphers or deciphers `size` bytes (at least 16) of the page numbered `page_no` from `in`
  // to `out` (which may be `in`). False only when the crypto library fails.
  [[nodiscard]] bool encipher(uint64_t page_no, const uint8_t* in, uint8_t* out, size_t size) const;
  [[nodiscard]] bool decipher(uint64_t page_no, const uint8_t* in, uint8_t* out, size_t size) const;

 private:
  bool run(bool enc, uint64_t page_no, const uint8_t* in, uint8_t* out, size_t size) const;
  uint8_t key_[key_size];
};

// The keys of an enciphered storage, derived from its cipher key and the salt of its stamp.
struct storage_cipher_keys {
  uint8_t page_key[xts_page_cipher::key_size];  // AES-256-XTS key pair for the data file
  uint8_t log_key[32];                          // reserved for the transaction log
};

// Cipher stamp: "<data file>.key", 72 bytes, created owner-only. Layout (integers big-endian):
// magic "TARVOCK1", version, cipher mode, PBKDF2 iterations, zero, 16 bytes salt, 32 bytes
// SHA-256 of the key check block derived beside the keys.
struct cipher_stamp {
  static constexpr uint32_t current_version = 1;
  static constexpr uint32_t default_iterations = 100000;
  uint32_t version = current_version;
  uint32_t mode = 1;
  uint32_t iterations = default_iterations;
  uint8_t salt[16] = {};
  uint8_t check[32] = {};
};

// Outcome of opening a storage's cipher stamp.
enum class stamp_status { ok, absent, unreadable, malformed, mode_mismatch, wrong_key };

// Reads the stamp at `path`, checks that it was made for `mode` and that `key` matches its check,
// and derives the keys into `keys`. `absent` when there is no such file.
[[nodiscard]] stamp_status open_cipher_stamp(const std::string& path, const std::string& key,
                                             uint32_t mode, storage_cipher_keys& keys,
                                             uint32_t& stamped_mode);

// Creates a fresh stamp at `path` for `mode` with a random salt and derives the keys. Returns 0
// or the errno of the failed call (EIO when no random salt could be had).
[[nodiscard]] int create_cipher_stamp(const std::string& path, const std::string& key,
                                      uint32_t mode, storage_cipher_keys& keys);

}  // namespace tarvo
