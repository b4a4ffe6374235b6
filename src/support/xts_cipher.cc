// xts_cipher: AES-256-XTS page cipher and the cipher stamp. Thread-safety: see the header.
#include "support/xts_cipher.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cerrno>
#include <cstring>

#include "support/atomic_file.h"

namespace tarvo {
namespace {

constexpr char stamp_magic[8] = {'T', 'A', 'R', 'V', 'O', 'C', 'K', '1'};
// Magic at 0, big-endian version, mode and iterations at 8, 12 and 16, four zero bytes at 20, salt
// at 24, 32-byte digest at 40: 40 + 32 = 72. The reader does not check the bytes at 20.
constexpr size_t stamp_size = 72;

// Fills from p[3] back to p[0], so 0x01020304 is stored as 1, 2, 3, 4 on any host.
void put_be32(uint8_t* p, uint32_t v) {
  for (int i = 3; i >= 0; i--, v >>= 8) p[i] = uint8_t(v);
}

uint32_t get_be32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

// PBKDF2 output: page key, log key, then the key check block whose digest the stamp holds.
bool derive(const std::string& key, const cipher_stamp& st, storage_cipher_keys& keys,
            uint8_t (&check)[32]) {
  // The order and sizes of the three parts are fixed by existing stamps: changing them yields
  // other keys from the same passphrase and salt.
  uint8_t out[sizeof keys.page_key + sizeof keys.log_key + 32];
  if (PKCS5_PBKDF2_HMAC(key.data(), int(key.size()), st.salt, int(sizeof st.salt),
                        int(st.iterations), EVP_sha256(), int(sizeof out), out) != 1) {
    return false;
  }
  std::memcpy(keys.page_key, out, sizeof keys.page_key);
  std::memcpy(keys.log_key, out + sizeof keys.page_key, sizeof keys.log_key);
  SHA256(out + sizeof keys.page_key + sizeof keys.log_key, 32, check);
  // A plain memset of a buffer about to go out of scope could be optimized away.
  OPENSSL_cleanse(out, sizeof out);
  return true;
}

}  // namespace

xts_page_cipher::xts_page_cipher(const uint8_t (&key)[key_size]) { std::memcpy(key_, key, key_size); }

xts_page_cipher::~xts_page_cipher() { OPENSSL_cleanse(key_, sizeof key_); }

bool xts_page_cipher::run(bool enc, uint64_t page_no, const uint8_t* in, uint8_t* out,
                          size_t size) const {
  // XTS needs at least one full 16-byte block; a longer size need not be a multiple of 16.
  if (size < 16) return false;
  uint8_t tweak[16] = {};
  // Little-endian page number, upper eight bytes zero: page 258 gives 2, 1, 0, and so on. A page
  // deciphers only under the number it was enciphered with.
  for (int i = 0; i < 8; i++) tweak[i] = uint8_t(page_no >> (8 * i));
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) return false;
  int n = 0;
  // XTS delivers everything in this single update, so no final call follows and n must equal size.
  bool ok = EVP_CipherInit_ex(ctx, EVP_aes_256_xts(), nullptr, key_, tweak, enc ? 1 : 0) == 1 &&
            EVP_CipherUpdate(ctx, out, &n, in, int(size)) == 1 && size_t(n) == size;
  EVP_CIPHER_CTX_free(ctx);
  return ok;
}

bool xts_page_cipher::encipher(uint64_t page_no, const uint8_t* in, uint8_t* out,
                               size_t size) const {
  return run(true, page_no, in, out, size);
}

bool xts_page_cipher::decipher(uint64_t page_no, const uint8_t* in, uint8_t* out,
                               size_t size) const {
  return run(false, page_no, in, out, size);
}

stamp_status open_cipher_stamp(const std::string& path, const std::string& key, uint32_t mode,
                               storage_cipher_keys& keys, uint32_t& stamped_mode) {
  std::string text;
  int rc = read_whole_file(path, 4096, text);
  if (rc == ENOENT) return stamp_status::absent;
  if (rc != 0) return stamp_status::unreadable;
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  if (text.size() != stamp_size || std::memcmp(p, stamp_magic, sizeof stamp_magic) != 0) {
    return stamp_status::malformed;
  }
  cipher_stamp st;
  st.version = get_be32(p + 8);
  st.mode = get_be32(p + 12);
  st.iterations = get_be32(p + 16);
  std::memcpy(st.salt, p + 24, sizeof st.salt);
  std::memcpy(st.check, p + 40, sizeof st.check);
  // The count comes from the file and sets the cost of derive(), so it is bounded before use.
  if (st.version != cipher_stamp::current_version || st.iterations == 0 ||
      st.iterations > 100u * cipher_stamp::default_iterations) {
    return stamp_status::malformed;
  }
  // Set before the comparison, so the caller learns the stamped mode on a mismatch too; keys are
  // still untouched then.
  stamped_mode = st.mode;
  if (st.mode != mode) return stamp_status::mode_mismatch;
  uint8_t check[32];
  if (!derive(key, st, keys, check)) return stamp_status::unreadable;
  // Derivation succeeds with any key, so only this digest exposes a wrong one; the useless keys
  // are wiped.
  if (CRYPTO_memcmp(check, st.check, sizeof check) != 0) {
    OPENSSL_cleanse(&keys, sizeof keys);
    return stamp_status::wrong_key;
  }
  return stamp_status::ok;
}

int create_cipher_stamp(const std::string& path, const std::string& key, uint32_t mode,
                        storage_cipher_keys& keys) {
  cipher_stamp st;
  st.mode = mode;
  if (RAND_bytes(st.salt, int(sizeof st.salt)) != 1) return EIO;
  // Needs the salt filled in first; the digest goes straight into the stamp.
  if (!derive(key, st, keys, st.check)) return EIO;
  uint8_t out[stamp_size] = {};
  std::memcpy(out, stamp_magic, sizeof stamp_magic);
  put_be32(out + 8, st.version);
  put_be32(out + 12, st.mode);
  put_be32(out + 16, st.iterations);
  std::memcpy(out + 24, st.salt, sizeof st.salt);
  std::memcpy(out + 40, st.check, sizeof st.check);
  // If this write fails, its error is returned but keys already holds the derived keys.
  return replace_file(path, std::string_view(reinterpret_cast<const char*>(out), sizeof out), 0600);
}

}  // namespace tarvo
