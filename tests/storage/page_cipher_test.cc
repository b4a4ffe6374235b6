// Cipher mode 1 of the page pool: nothing stored reads as plaintext, equal pages are stored
// differently, data survives reopen, and a storage whose stamp disagrees with the key or the
// mode is refused with its message instead of being misread.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "storage/page_pool_manager.h"
#include "support/console.h"
#include "support/os_file.h"
#include "testutil/temp_dir.h"
#include "testutil/console_capture.h"

namespace tarvo {
namespace {

// Exercises a page_pool_manager over an os_file in a temporary directory, with the cipher mode and
// stamp name set before open. Each test opens a pool, usually writes through it, closes it, and
// then either looks at the raw files with ordinary stdio or opens a second pool on the same files.
// The refusal tests also capture the console, so a failed open is judged by its printed text as
// well as by its result. Pools made in one test share the fixture's os_file, so one is closed
// before the next is opened.
constexpr size_t kPage = 4096;

using capture_console = testutil::console_capture;

// A file that cannot be opened gives an empty vector, the same as a file of length zero; the mode
// 0 test relies on this when it looks for a stamp.
std::vector<uint8_t> read_all(const std::string& name) {
  std::vector<uint8_t> v;
  if (FILE* f = std::fopen(name.c_str(), "rb")) {
    int c;
    while ((c = std::fgetc(f)) != EOF) v.push_back(uint8_t(c));
    std::fclose(f);
  }
  return v;
}

bool contains(const std::vector<uint8_t>& hay, const std::string& needle) {
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

struct cipher_fixture : ::testing::Test {
  // Declaration order matters: each name is built from the members above it, and the directory,
  // declared first, is destroyed last, after the file object.
  testutil::temp_dir dir{"cipher"};
  std::string data_name = dir.file("s.odb");
  std::string stamp_name = data_name + ".key";
  os_file data{data_name.c_str()};

  // Returns the pool unopened, with the mode already set, because open is where key, mode and
  // stamp are checked. The pool gets a pointer to the fixture's file object, so it must not
  // outlive the fixture.
  std::unique_ptr<page_pool_manager> make(const char* key, unsigned mode, size_t frames = 8) {
    auto pool = std::make_unique<page_pool_manager>(&data, frames, kPage, key);
    pool->set_cipher_mode(mode, stamp_name);
    return pool;
  }
};

TEST_F(cipher_fixture, pages_hide_their_content_and_survive_reopen) {
  const std::string secret = "CUSTOMER-RECORD-4711-";
  std::string page;
  while (page.size() + secret.size() <= kPage) page += secret;
  // The secret has 21 characters, so 195 copies fill 4095 bytes and a single dot completes the
  // page.
  page.resize(kPage, '.');
  {
    // Two frames: pages are evicted and reread through the cipher while writing.
    auto pool = make("pass phrase", 1, 2);
    ASSERT_TRUE(pool->open());
    // Pages 3 and 4 are skipped on purpose, which leaves a gap inside the file for the zero check
    // after reopen.
    for (uint64_t n : {0, 1, 2, 5}) ASSERT_TRUE(pool->write(n * kPage, page.data(), kPage));
    pool->close();
  }
  std::vector<uint8_t> stored = read_all(data_name);
  // The highest page written is 5, so the file spans pages 0 to 5, gap included.
  ASSERT_EQ(stored.size(), 6 * kPage);
  EXPECT_FALSE(contains(stored, secret.substr(0, 12)));
  // Equal plaintext pages are stored unequal: comparing them shows nothing of the content.
  EXPECT_FALSE(std::equal(stored.begin(), stored.begin() + kPage, stored.begin() + kPage));
  struct stat st;
  ASSERT_EQ(::stat(stamp_name.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto pool = make("pass phrase", 1, 2);
  ASSERT_TRUE(pool->open());
  // The filler 'x' makes a read that leaves part of the buffer untouched show up as a mismatch,
  // also in the gap.
  std::string got(6 * kPage, 'x');
  ASSERT_TRUE(pool->read(0, got.data(), got.size()));
  for (uint64_t n : {0, 1, 2, 5}) EXPECT_EQ(got.substr(n * kPage, kPage), page) << n;
  // Pages between never written read as zeros, as in an unenciphered file.
  EXPECT_EQ(got.substr(3 * kPage, 2 * kPage), std::string(2 * kPage, '\0'));
  pool->close();
}

TEST_F(cipher_fixture, mode_zero_storage_still_opens_and_reads) {
  std::string text(kPage, 'q');
  {
    auto pool = make("old key", 0);
    ASSERT_TRUE(pool->open());
    ASSERT_TRUE(pool->write(0, text.data(), text.size()));
    pool->close();
  }
  EXPECT_TRUE(read_all(stamp_name).empty()) << "mode 0 writes no stamp";
  auto pool = make("old key", 0);
  ASSERT_TRUE(pool->open());
  std::string got(kPage, 'x');
  ASSERT_TRUE(pool->read(0, got.data(), got.size()));
  EXPECT_EQ(got, text);
  pool->close();
}

// One refusal: how the storage is made, how it is then opened, and a part of the text the failed
// open must print. The name becomes the test's suffix, so it has to be unique and use only
// letters, digits and underscores.
struct refusal_case {
  const char* name;
  const char* made_key;  // null: the data file is made unenciphered
  unsigned made_mode;
  const char* open_key;
  unsigned open_mode;
  const char* message;
};

class cipher_refusal : public cipher_fixture,
                       public ::testing::WithParamInterface<refusal_case> {};

TEST_P(cipher_refusal, open_is_refused_with_its_message) {
  const refusal_case& c = GetParam();
  const std::string text(100, 'z');
  {
    auto pool = make(c.made_key, c.made_mode);
    ASSERT_TRUE(pool->open());
    ASSERT_TRUE(pool->write(0, text.data(), text.size()));
    pool->close();
  }
  // Taken after the first pool has closed, so the later comparison shows that the refused open
  // left the data file unchanged.
  const std::vector<uint8_t> before = read_all(data_name);
  capture_console out;
  auto pool = make(c.open_key, c.open_mode);
  EXPECT_FALSE(pool->open());
  EXPECT_NE(out.text().find(c.message), std::string::npos) << out.text();
  EXPECT_EQ(read_all(data_name), before);
}

INSTANTIATE_TEST_SUITE_P(
    cases, cipher_refusal,
    ::testing::Values(
        refusal_case{"wrong_key", "right", 1, "wrong", 1, "Wrong cipher key"},
        refusal_case{"mode_one_opened_in_mode_zero", "k", 1, "k", 0,
                     "enciphered in cipher mode 1 and cannot be opened in cipher mode 0"},
        refusal_case{"mode_one_opened_without_key", "k", 1, nullptr, 0, "without a cipher key"},
        refusal_case{"mode_zero_opened_in_mode_one", "k", 0, "k", 1, "has no cipher stamp"},
        refusal_case{"plain_opened_in_mode_one", nullptr, 0, "k", 1, "has no cipher stamp"},
        refusal_case{"mode_one_without_key", "k", 1, "", 1, "needs a cipher key"},
        refusal_case{"unknown_mode", nullptr, 0, "k", 7, "Unknown cipher mode 7"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(cipher_fixture, damaged_stamp_is_refused) {
  {
    // Opening and closing without a write is enough to produce the stamp.
    auto pool = make("k", 1);
    ASSERT_TRUE(pool->open());
    pool->close();
  }
  std::vector<uint8_t> stamp = read_all(stamp_name);
  ASSERT_EQ(stamp.size(), 72u);
  // Damages the first byte, byte 8 and the last byte, 71, in turn.
  for (size_t at : {size_t(0), size_t(8), size_t(stamp.size() - 1)}) {
    SCOPED_TRACE(at);
    std::vector<uint8_t> bad = stamp;
    // Flips one bit in a fresh copy, so each round has exactly one damaged byte.
    bad[at] ^= 1;
    FILE* f = std::fopen(stamp_name.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(bad.data(), 1, bad.size(), f);
    // Closing flushes the damaged bytes to disk before the pool reads them.
    std::fclose(f);
    capture_console out;
    EXPECT_FALSE(make("k", 1)->open());
    EXPECT_FALSE(out.text().empty());
  }
}

}  // namespace
}  // namespace tarvo
