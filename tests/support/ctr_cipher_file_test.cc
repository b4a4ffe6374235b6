// ctr_cipher_file: the keystream's layout against AES itself, what reaches the disk, reads
// through a fresh wrapper, records of concurrent writers, and the rule that no sequential
// write is reported written, or written at all, behind a failed one.
#include "support/ctr_cipher_file.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/forwarding_file.h"
#include "support/os_file.h"
#include "testutil/temp_dir.h"
#include "testutil/file_text.h"

namespace tarvo {
namespace {

using testutil::temp_dir;

constexpr uint8_t test_key[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                  17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

std::shared_ptr<const ctr_log_cipher> make_cipher() {
  return std::make_shared<ctr_log_cipher>(test_key);
}

using testutil::read_file;

// The keystream byte at `offset` as the format describes it: AES-256 of the counter block
// (seqno, 0, offset / 16), byte offset % 16.
uint8_t reference_keystream(uint32_t seqno, uint64_t offset) {
  uint8_t block[16] = {};
  for (int i = 0; i < 4; i++) block[i] = uint8_t(seqno >> (24 - 8 * i));
  for (int i = 0; i < 8; i++) block[8 + i] = uint8_t((offset / 16) >> (56 - 8 * i));
  uint8_t out[32];
  int n = 0;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EXPECT_EQ(EVP_EncryptInit_ex(ctx, EVP_aes_256_ecb(), nullptr, test_key, nullptr), 1);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EXPECT_EQ(EVP_EncryptUpdate(ctx, out, &n, block, 16), 1);
  EVP_CIPHER_CTX_free(ctx);
  return out[offset % 16];
}

std::vector<uint8_t> header(uint32_t seqno) {
  return {uint8_t(seqno >> 24), uint8_t(seqno >> 16), uint8_t(seqno >> 8), uint8_t(seqno), 0, 0, 0, 0};
}

TEST(ctr_log_cipher, keystream_follows_seqno_and_offset_and_spares_the_header) {
  const ctr_log_cipher cipher(test_key);
  struct range {
    uint32_t seqno;
    uint64_t offset;
    size_t size;
  };
  // Whole blocks, a start inside a block, a range over the header's end, a far offset.
  for (const range r : {range{1, 16, 64}, range{1, 27, 50}, range{7, 3, 40},
                        range{0xFFFFFFFF, (uint64_t(1) << 40) + 5, 33}}) {
    std::vector<uint8_t> data(r.size, 0);
    ASSERT_TRUE(cipher.apply(r.seqno, r.offset, data.data(), data.size()));
    for (size_t i = 0; i < r.size; i++) {
      const uint64_t at = r.offset + i;
      const uint8_t expected = at < ctr_log_cipher::clear_prefix ? 0 : reference_keystream(r.seqno, at);
      ASSERT_EQ(data[i], expected) << "seqno " << r.seqno << " offset " << at;
    }
  }
}

TEST(ctr_cipher_file, records_reach_the_disk_enciphered_and_read_back_through_a_fresh_wrapper) {
  temp_dir dir;
  const std::string name = dir.file("db.log");
  const std::string secret = "SECRET-RECORD-CONTENT-0123456789";
  {
    os_file raw(name.c_str());
    ctr_cipher_file log(&raw, make_cipher());
    ASSERT_EQ(log.open(file::fa_readwrite, file::fo_create | file::fo_sync), file::ok);
    const auto head = header(5);
    ASSERT_EQ(log.write(head.data(), head.size()), file::ok);
    for (int i = 0; i < 3; i++) ASSERT_EQ(log.write(secret.data(), secret.size()), file::ok);
    uint64_t position = 0;
    ASSERT_EQ(log.get_position(position), file::ok);
    EXPECT_EQ(position, 8 + 3 * secret.size());
    ASSERT_EQ(log.close(), file::ok);
  }
  const std::string stored = read_file(name);
  ASSERT_EQ(stored.size(), 8 + 3 * secret.size());
  EXPECT_EQ(stored.substr(0, 8), std::string("\0\0\0\5\0\0\0\0", 8));  // the header in the clear
  EXPECT_EQ(stored.find("SECRET"), std::string::npos);
  // The same text at two offsets is stored differently.
  EXPECT_NE(stored.substr(8, secret.size()), stored.substr(8 + secret.size(), secret.size()));

  // A clone that never saw the header reads it from the file at its first positioned read.
  os_file raw(name.c_str());
  ctr_cipher_file first(&raw, make_cipher());
  std::unique_ptr<file> log = first.clone();
  ASSERT_EQ(log->open(file::fa_read, 0), file::ok);
  std::string back(secret.size() - 3, '\0');
  ASSERT_EQ(log->read(8 + secret.size() + 3, back.data(), back.size()), file::ok);
  EXPECT_EQ(back, secret.substr(3));
  // Sequential reads: the header, then a record; a read past the end stops at the end.
  std::string all(8 + secret.size(), '\0');
  ASSERT_EQ(log->read(all.data(), all.size()), file::ok);
  EXPECT_EQ(all.substr(8), secret);
  std::string rest(4 * secret.size(), '\0');
  EXPECT_EQ(log->read(rest.data(), rest.size()), file::end_of_file);
  uint64_t position = 0;
  ASSERT_EQ(log->get_position(position), file::ok);
  EXPECT_EQ(position, stored.size());

  // Another seqno gives the same record another stored form.
  os_file raw2(dir.file("other.log").c_str());
  ctr_cipher_file other(&raw2, make_cipher());
  ASSERT_EQ(other.open(file::fa_readwrite, file::fo_create), file::ok);
  const auto head = header(6);
  ASSERT_EQ(other.write(head.data(), head.size()), file::ok);
  ASSERT_EQ(other.write(secret.data(), secret.size()), file::ok);
  ASSERT_EQ(other.close(), file::ok);
  EXPECT_NE(read_file(dir.file("other.log")).substr(8), stored.substr(8, secret.size()));
}

// A file whose first positioned write at one position waits for a go-ahead and then fails.
class failing_write_file final : public forwarding_file {
 public:
  failing_write_file(file* inner, uint64_t failing_at)
      : forwarding_file(inner), failing_at_(failing_at) {}
  std::promise<void> entered, go;

  int write(uint64_t p, const void* b, size_t n) override {
    if (p != failing_at_ || fired_.exchange(true)) return inner_->write(p, b, n);
    entered.set_value();
    go.get_future().wait();
    return ENOSPC;
  }
  std::unique_ptr<file> clone() const override { return nullptr; }
  void dump() override {}

 private:
  uint64_t failing_at_;
  std::atomic<bool> fired_{false};
};

TEST(ctr_cipher_file, a_write_behind_a_failed_one_fails_and_stays_out_of_the_file) {
  temp_dir dir;
  os_file raw(dir.file("db.log").c_str());
  const std::string record(40, 'r');
  failing_write_file faulty(&raw, 8);  // the first record fails
  ctr_cipher_file log(&faulty, make_cipher());
  ASSERT_EQ(log.open(file::fa_readwrite, file::fo_create), file::ok);
  const auto head = header(1);
  ASSERT_EQ(log.write(head.data(), head.size()), file::ok);

  auto first = std::async(std::launch::async, [&] { return log.write(record.data(), record.size()); });
  faulty.entered.get_future().wait();
  // The second record waits behind the first; it is not reported written meanwhile.
  auto second = std::async(std::launch::async, [&] { return log.write(record.data(), record.size()); });
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  faulty.go.set_value();
  EXPECT_EQ(first.get(), ENOSPC);
  EXPECT_EQ(second.get(), ENOSPC);
  uint64_t size = 0;
  ASSERT_EQ(raw.get_size(size), file::ok);
  EXPECT_EQ(size, 8u) << "a record behind the failed one reached the file";
  // So is every later one, until the log is positioned afresh.
  EXPECT_EQ(log.write(record.data(), record.size()), ENOSPC);
  ASSERT_EQ(log.set_position(0), file::ok);
  const auto next = header(2);
  EXPECT_EQ(log.write(next.data(), next.size()), file::ok);
  EXPECT_EQ(log.write(record.data(), record.size()), file::ok);
}

// Records written by many threads at once are gathered into shared writes, each enciphered
// at the offset it took: all read back whole.
TEST(ctr_cipher_file, concurrent_records_read_back_whole) {
  temp_dir dir;
  os_file raw(dir.file("db.log").c_str());
  ctr_cipher_file log(&raw, make_cipher());
  ASSERT_EQ(log.open(file::fa_readwrite, file::fo_create | file::fo_sync), file::ok);
  const auto head = header(3);
  ASSERT_EQ(log.write(head.data(), head.size()), file::ok);
  constexpr int threads = 8, per_thread = 50;
  constexpr size_t size = 37;  // records straddle the cipher's 16-byte blocks
  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  for (int t = 0; t < threads; t++) {
    writers.emplace_back([&, t] {
      const std::string record(size, char('a' + t));
      for (int k = 0; k < per_thread; k++) {
        if (log.write(record.data(), record.size()) != file::ok) failures++;
      }
    });
  }
  for (auto& w : writers) w.join();
  EXPECT_EQ(failures.load(), 0);
  std::unique_ptr<file> back = log.clone();
  ASSERT_EQ(back->open(file::fa_read, 0), file::ok);
  std::string all(8 + threads * per_thread * size, '\0');
  ASSERT_EQ(back->read(all.data(), all.size()), file::ok);
  std::vector<int> seen(threads, 0);
  for (size_t at = 8; at < all.size(); at += size) {
    const std::string r = all.substr(at, size);
    const int t = r[0] - 'a';
    ASSERT_TRUE(t >= 0 && t < threads && r == std::string(size, r[0])) << "record at " << at;
    seen[size_t(t)]++;
  }
  EXPECT_EQ(seen, std::vector<int>(threads, per_thread));
}

}  // namespace
}  // namespace tarvo
