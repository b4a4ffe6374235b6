// Password forms: scramble codec, PBKDF2-HMAC-SHA256 fields (libcrypto), constant-time
// comparison.
#include "server/password_field.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cstring>

namespace tarvo::password_field {

namespace {

// The two runs of letters of the scramble: high half-byte, then low half-byte.
constexpr char high_letters[] = "QWERTYUIOPASDFGH";
// A letter's position in its run is the half-byte it stands for. The 16 letters of each run are
// distinct, so decoding is unambiguous; reordering them would make stored fields unreadable.
constexpr char low_letters[] = "zxcvbnmlkjhgfdsa";

// Keystream of the scramble: a linear congruential generator restarted for every password.
struct keystream {
  static constexpr uint64_t seed = 20120917;
  static constexpr uint64_t multiplier = 48271;
  static constexpr uint64_t increment = 11;
  static constexpr uint64_t modulus = 2147483647;
  uint64_t value = seed;
  // Each value depends on the one before, so both directions must call this once per byte, in
  // order. The product stays below 2^47 and fits in 64 bits.
  uint8_t next() {
    value = (value * multiplier + increment) % modulus;
    return uint8_t(value & 0xFF);
  }
};

constexpr size_t salt_bytes = 16;
constexpr size_t key_bytes = 32;

int letter_index(const char* run, char c) {
  // strchr also finds the terminating zero, so '\0' would otherwise get index 16, which is no
  // half-byte.
  const char* p = c != '\0' ? std::strchr(run, c) : nullptr;
  return p == nullptr ? -1 : int(p - run);
}

std::string to_hex(const unsigned char* bytes, size_t n) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (size_t i = 0; i < n; i++) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 0xF];
  }
  return out;
}

bool from_hex(std::string_view text, unsigned char* out, size_t n) {
  // The exact length is required, so success means that all `n` bytes of `out` were written. After
  // a false result `out` may be partly filled.
  if (text.size() != 2 * n) return false;
  auto value = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    // Lower case only, as to_hex writes it.
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  for (size_t i = 0; i < n; i++) {
    int hi = value(text[2 * i]), lo = value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<unsigned char>(hi << 4 | lo);
  }
  return true;
}

struct hashed_field {
  uint32_t iterations = 0;
  unsigned char salt[salt_bytes];
  unsigned char key[key_bytes];
};

bool parse_hashed(std::string_view field, hashed_field& out) {
  if (field.substr(0, hash_prefix.size()) != hash_prefix) return false;
  field.remove_prefix(hash_prefix.size());
  size_t dollar = field.find('$');
  // Eight digits are enough for max_iterations and keep the sum below from overflowing.
  if (dollar == std::string_view::npos || dollar == 0 || dollar > 8) return false;
  uint64_t iterations = 0;
  for (char c : field.substr(0, dollar)) {
    if (c < '0' || c > '9') return false;
    iterations = iterations * 10 + uint64_t(c - '0');
  }
  // This bound also makes the count fit the int that derive passes to libcrypto.
  if (iterations == 0 || iterations > max_iterations) return false;
  out.iterations = uint32_t(iterations);
  field.remove_prefix(dollar + 1);
  dollar = field.find('$');
  if (dollar == std::string_view::npos) return false;
  // A further '$' lands in the key part, where from_hex refuses it.
  return from_hex(field.substr(0, dollar), out.salt, salt_bytes) &&
         from_hex(field.substr(dollar + 1), out.key, key_bytes);
}

bool derive(std::string_view password, const unsigned char* salt, uint32_t iterations,
            unsigned char* key) {
  return PKCS5_PBKDF2_HMAC(password.data(), int(password.size()), salt, int(salt_bytes),
                           int(iterations), EVP_sha256(), int(key_bytes), key) == 1;
}

}  // namespace

bool acceptable_text(std::string_view text) {
  if (text.empty() || text.size() >= max_text) return false;
  for (char ch : text) {
    const unsigned char c = static_cast<unsigned char>(ch);
    // The unsigned copy matters: where char is signed, bytes from 0x80 up, as in UTF-8 text, would
    // be negative and fail this test.
    if (c <= 0x20 || c == 0x7F) return false;
  }
  return true;
}

std::string scramble(std::string_view password) {
  std::string out = "***";
  keystream ks;
  // Rounds up to a multiple of eight: 5 characters give 12 / 8 * 8 = 8 pairs, 8 give 8, and an
  // empty password gives none, just "***".
  size_t pairs = (password.size() + 7) / 8 * 8;
  for (size_t k = 0; k < pairs; k++) {
    uint8_t byte = ks.next();
    // The first keystream byte is 0x4A, so a leading 'A' (0x41) becomes 0x0B, written "Qg". Past
    // the end of the password the bare keystream byte is written, which decodes to zero.
    if (k < password.size()) byte ^= static_cast<uint8_t>(password[k]);
    out += high_letters[byte >> 4];
    out += low_letters[byte & 0xF];
  }
  return out;
}

bool is_scrambled(std::string_view field) { return field.substr(0, 3) == "***"; }

bool unscramble(std::string_view field, std::string& password) {
  password.clear();
  if (!is_scrambled(field)) return false;
  field.remove_prefix(3);
  if (field.size() % 2 != 0) return false;
  keystream ks;
  for (size_t i = 0; i < field.size(); i += 2) {
    int hi = letter_index(high_letters, field[i]), lo = letter_index(low_letters, field[i + 1]);
    if (hi < 0 || lo < 0) {
      password.clear();
      return false;
    }
    const uint8_t byte = static_cast<uint8_t>(hi << 4 | lo) ^ ks.next();
    // A zero byte is padding and ends the password; the pairs after it are not examined. A
    // password that fills its last group of eight has no padding and ends with the field.
    if (byte == 0) break;
    password += static_cast<char>(byte);
  }
  return true;
}

std::string hash(std::string_view password, uint32_t iterations) {
  // The same bounds as in parse_hashed, so no field is produced that verify_hashed would refuse.
  // The result is also empty when the derivation fails, so callers must check for that before
  // storing it.
  if (iterations == 0 || iterations > max_iterations) return {};
  unsigned char salt[salt_bytes], key[key_bytes];
  if (RAND_bytes(salt, int(salt_bytes)) != 1) return {};
  if (!derive(password, salt, iterations, key)) return {};
  std::string out(hash_prefix);
  out += std::to_string(iterations);
  out += '$';
  out += to_hex(salt, salt_bytes);
  out += '$';
  out += to_hex(key, key_bytes);
  // A plain memset on a buffer about to go out of scope could be optimised away.
  OPENSSL_cleanse(key, sizeof key);
  return out;
}

bool is_hashed(std::string_view field) {
  hashed_field h;
  return parse_hashed(field, h);
}

bool verify_hashed(std::string_view field, std::string_view password) {
  hashed_field h;
  if (!parse_hashed(field, h)) return false;
  unsigned char key[key_bytes];
  if (!derive(password, h.salt, h.iterations, key)) return false;
  // CRYPTO_memcmp reads all bytes, so its time does not tell where the keys first differ.
  const bool same = CRYPTO_memcmp(key, h.key, key_bytes) == 0;
  OPENSSL_cleanse(key, sizeof key);
  return same;
}

bool equal_constant_time(std::string_view a, std::string_view b) {
  // Comparing digests makes the time independent of where, or whether, the lengths differ.
  unsigned char da[SHA256_DIGEST_LENGTH], db[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(a.data()), a.size(), da);
  SHA256(reinterpret_cast<const unsigned char*>(b.data()), b.size(), db);
  const bool same_digest = CRYPTO_memcmp(da, db, sizeof da) == 0;
  // Computed before the two results are combined, so a digest mismatch does not skip it.
  const bool same_length = a.size() == b.size();
  return same_digest && same_length;
}

bool matches(std::string_view stored, std::string_view given) {
  // The prefix alone decides: a malformed hashed field matches nothing and is not compared as a
  // plain password.
  if (stored.substr(0, hash_prefix.size()) == hash_prefix) return verify_hashed(stored, given);
  return equal_constant_time(stored, given);
}

}  // namespace tarvo::password_field
