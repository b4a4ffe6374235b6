// backup_end_record: packing and checking the stream's end record; SHA-256 over libcrypto.
#include "support/backup_end_record.h"

#include <openssl/evp.h>

#include <cstring>
#include <new>

namespace tarvo {

namespace {

// Packs a backup stream's length and SHA-256 digest into its closing 60-byte record, and
// recognises that record on reading. The digest comes from a sha256 fed with the stream; comparing
// it and the length with the bytes read is left to the caller. Integers are stored big-endian,
// whatever the host.
void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = uint8_t(v >> (24 - 8 * i));
}
uint32_t get32(const uint8_t* p) {
  // Widened before shifting: a promoted byte of 0x80 or more would reach int's sign bit.
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

EVP_MD_CTX* new_context() {
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  if (c == nullptr) throw std::bad_alloc();
  return c;
}

}  // namespace

sha256::sha256() : ctx_(new_context()) {
  EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr);
}

sha256::~sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

sha256::sha256(const sha256& other) : ctx_(new_context()) {
  EVP_MD_CTX_copy_ex(static_cast<EVP_MD_CTX*>(ctx_), static_cast<EVP_MD_CTX*>(other.ctx_));
}

sha256& sha256::operator=(const sha256& other) {
  if (this != &other) {
    EVP_MD_CTX_copy_ex(static_cast<EVP_MD_CTX*>(ctx_), static_cast<EVP_MD_CTX*>(other.ctx_));
  }
  return *this;
}

void sha256::update(const void* data, size_t size) {
  if (size != 0) EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data, size);
}

void sha256::digest(uint8_t out[sha256_size]) const {
  // Finalising ends a context, so a copy is finalised and ctx_ can take further updates.
  sha256 copy(*this);
  unsigned int n = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(copy.ctx_), out, &n);
}

void backup_end_record::pack(uint8_t out[backup_end_record_size]) const {
  // Zeroes bytes 8 to 19, which is_backup_end_header requires to be 0.
  std::memset(out, 0, backup_end_record_size);
  put32(out, backup_end_magic);        // seqno slot of a log record header
  put32(out + 4, backup_end_version);  // tid slot
  // coordinator, size and crc slots stay 0: a record of size 0
  put32(out + 20, uint32_t(stream_length >> 32));
  // A length of 0x100000002 is stored as the words 1 and 2.
  put32(out + 24, uint32_t(stream_length));
  std::memcpy(out + 28, digest, sha256_size);
}

bool backup_end_record::unpack(const uint8_t in[backup_end_record_size]) {
  // Checked first, so a refused record leaves both fields unchanged.
  if (!is_backup_end_header(in)) return false;
  stream_length = uint64_t(get32(in + 20)) << 32 | get32(in + 24);
  std::memcpy(digest, in + 28, sha256_size);
  return true;
}

bool is_backup_end_header(const uint8_t head[backup_end_header_size]) {
  // Reads only bytes 0 to 19, so the remaining 40 need not be present yet.
  return get32(head) == backup_end_magic && get32(head + 4) == backup_end_version &&
         get32(head + 8) == 0 && get32(head + 12) == 0 && get32(head + 16) == 0;
}

}  // namespace tarvo
