// mmap_file: mapping on open, resize rules, content kept across resizes and reopen, and views
// beyond 4 GiB.
#include "support/mmap_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "testutil/temp_dir.h"

namespace tarvo {
namespace {

using testutil::temp_dir;

// The constants are uint64_t so that products such as 5 * gib are computed in 64 bits; in int they
// would overflow.
constexpr uint64_t kib = 1024, mib = 1024 * 1024, gib = 1024 * mib;

// Asks the file system by path, so the result does not depend on what mmap_file reports. A failed
// stat gives 0, which makes a missing file look like an empty one.
uint64_t disk_size(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? uint64_t(st.st_size) : 0;
}

bool all_zero(const char* p, uint64_t n) {
  for (uint64_t i = 0; i < n; i++) {
    if (p[i] != 0) return false;
  }
  return true;
}

// The file holds 10 bytes while the mapping asks for 8 KiB. The writable pass runs first and
// leaves 8 KiB on disk, so each pass has to start from a short file again.
TEST(MmapFile, ShortFileIsSeenAsInitSizeWithZerosBeyondItsEnd) {
  temp_dir dir;
  std::string path = dir.file("index");
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before it is mapped.
  std::ofstream(path, std::ios::binary) << "0123456789";
  for (int mode : {int(file::fa_readwrite), int(file::fa_read)}) {
    mmap_file f(path.c_str(), 8 * kib);
    ASSERT_EQ(f.open(mode, 0), file::ok) << mode;
    uint64_t size = 0;
    ASSERT_EQ(f.get_size(size), file::ok);
    EXPECT_EQ(size, 8 * kib);
    ASSERT_NE(f.get_base(), nullptr);
    EXPECT_EQ(std::string(f.get_base(), 10), "0123456789");
    // With 4 KiB pages the second page lies wholly past a 10-byte file, where a plain shared
    // mapping would raise SIGBUS. In the read-only pass this therefore also checks that those
    // bytes can be touched at all.
    EXPECT_TRUE(all_zero(f.get_base() + 10, 8 * kib - 10));
    ASSERT_EQ(f.close(), file::ok);
    // A writable mapping extends the file; a read-only one leaves it alone.
    EXPECT_EQ(disk_size(path), mode == file::fa_read ? 10u : 8 * kib);
    // Undoes the extension to 8 KiB; without it the read-only pass would meet a file that is
    // already full size and prove nothing.
    if (mode == file::fa_readwrite) {
      ASSERT_EQ(truncate(path.c_str(), 10), 0);
    }
  }
}

TEST(MmapFile, EmptyNewFileAndClosedFile) {
  temp_dir dir;
  mmap_file f(dir.file("map").c_str(), 4 * kib);
  uint64_t size = 0;
  EXPECT_EQ(f.get_size(size), file::not_opened);
  EXPECT_EQ(f.resize(1, 1), file::not_opened);
  ASSERT_EQ(f.open(file::fa_readwrite, file::fo_create | file::fo_random), file::ok);
  ASSERT_EQ(f.get_size(size), file::ok);
  EXPECT_EQ(size, 4 * kib);
  EXPECT_TRUE(all_zero(f.get_base(), 4 * kib));

  // A clone takes over the name and the initial size but not the open state, so it reports
  // not_opened although f is open.
  std::unique_ptr<file> copy = f.clone();
  auto* mcopy = dynamic_cast<mmap_file*>(copy.get());
  ASSERT_NE(mcopy, nullptr);
  EXPECT_EQ(mcopy->get_init_size(), 4 * kib);
  EXPECT_STREQ(mcopy->get_name(), f.get_name());
  EXPECT_EQ(mcopy->get_size(size), file::not_opened);
}

TEST(MmapFile, ResizeRules) {
  struct {
    uint64_t new_size, new_max_size;
    // Expected size after a start at 32 KiB. For 40 KiB + 1 that is 40961 bytes, which need eleven
    // 4 KiB pages, so 45056 bytes or 44 KiB.
    uint64_t mapped_after;
  } cases[] = {
      {16 * kib, 64 * kib, 32 * kib},   // new_size <= current <= new_max: nothing happens
      {32 * kib, 32 * kib, 32 * kib},   // the same, at the edge
      {4 * kib, 8 * kib, 8 * kib},      // new_max below current: shrinks
      {40 * kib, 100, 40 * kib},        // new_max raised to new_size
      {40 * kib + 1, 40 * kib + 1, 44 * kib},  // rounded up to whole pages
      {64 * kib, 128 * kib, 128 * kib},  // grows to what the caller would like
  };
  temp_dir dir;
  int k = 0;
  for (const auto& c : cases) {
    // A fresh name for each case keeps the length left by one case from becoming the starting size
    // of the next.
    std::string path = dir.file("m" + std::to_string(k++));
    mmap_file f(path.c_str(), 32 * kib);
    ASSERT_EQ(f.open(file::fa_readwrite, file::fo_create), file::ok);
    char* before = f.get_base();
    ASSERT_EQ(f.resize(c.new_size, c.new_max_size), file::ok);
    EXPECT_EQ(f.get_mapped_size(), c.mapped_after) << c.new_size << " " << c.new_max_size;
    uint64_t size = 0;
    ASSERT_EQ(f.get_size(size), file::ok);
    EXPECT_EQ(size, c.mapped_after);
    // Where the size stays the same, pointers into the view must stay valid too. A real resize may
    // move the view, so the address is not compared then.
    if (c.mapped_after == 32 * kib) {
      EXPECT_EQ(f.get_base(), before);
    }
    ASSERT_EQ(f.close(), file::ok);
    EXPECT_EQ(disk_size(path), c.mapped_after);
  }
}

TEST(MmapFile, ResizeKeepsContentAndNewBytesAreZero) {
  temp_dir dir;
  std::string path = dir.file("grow");
  mmap_file f(path.c_str(), 8 * kib);
  ASSERT_EQ(f.open(file::fa_readwrite, file::fo_create), file::ok);
  // The period of 26 does not divide the page size, so a page landing in the wrong place shows:
  // offset 4096 holds 'o' (4096 % 26 = 14), not 'a'.
  for (uint64_t i = 0; i < 8 * kib; i++) f.get_base()[i] = char('a' + i % 26);
  ASSERT_EQ(f.resize(64 * kib, 64 * kib), file::ok);
  char* base = f.get_base();  // the view may have moved
  for (uint64_t i = 0; i < 8 * kib; i++) ASSERT_EQ(base[i], char('a' + i % 26)) << i;
  EXPECT_TRUE(all_zero(base + 8 * kib, 56 * kib));
  // Shrink, then grow again: the cut-off part comes back as zeros.
  ASSERT_EQ(f.set_size(4 * kib), file::ok);
  ASSERT_EQ(f.resize(16 * kib, 16 * kib), file::ok);
  base = f.get_base();
  for (uint64_t i = 0; i < 4 * kib; i++) ASSERT_EQ(base[i], char('a' + i % 26)) << i;
  // The bytes from 4 to 8 KiB held letters before the shrink, so zeros here mean the old content
  // was really dropped.
  EXPECT_TRUE(all_zero(base + 4 * kib, 12 * kib));
  base[100] = '!';
  ASSERT_EQ(f.flush(), file::ok);
  ASSERT_EQ(f.close(), file::ok);

  // Positioned reads of the plain file see the mapped writes.
  mmap_file again(path.c_str(), 0);
  ASSERT_EQ(again.open(file::fa_readwrite, 0), file::ok);
  // The initial size given is 0, so the 16 KiB must come from the length of the file itself.
  EXPECT_EQ(again.get_mapped_size(), 16 * kib);
  char c = 0;
  ASSERT_EQ(again.read(100, &c, 1), file::ok);
  EXPECT_EQ(c, '!');
}

TEST(MmapFile, GrowthBeyondOneGibIsLimitedTo64MibSteps) {
  temp_dir dir;
  mmap_file f(dir.file("big").c_str(), 4 * kib);
  ASSERT_EQ(f.open(file::fa_readwrite, file::fo_create), file::ok);
  // The required 1 GiB is granted in full, but of the wished 4 GiB just 64 MiB on top of it, which
  // makes 1088 MiB.
  ASSERT_EQ(f.resize(1 * gib, 4 * gib), file::ok);
  EXPECT_EQ(f.get_mapped_size(), 1 * gib + 64 * mib);
  // Below 1 GiB the wish is granted as it is.
  mmap_file g(dir.file("mid").c_str(), 4 * kib);
  ASSERT_EQ(g.open(file::fa_readwrite, file::fo_create), file::ok);
  ASSERT_EQ(g.resize(100 * mib, 512 * mib), file::ok);
  EXPECT_EQ(g.get_mapped_size(), 512 * mib);
}

TEST(MmapFile, MapsBeyondFourGib) {
  temp_dir dir;
  std::string path = dir.file("huge");
  // Deliberately not a multiple of the page size, hence the >= checks on the mapped and on-disk
  // sizes. Cut to 32 bits it would be 1 GiB + 12345, and the writes past 4 GiB would fall outside
  // such a view.
  const uint64_t size = 5 * gib + 12345;
  {
    mmap_file f(path.c_str(), 4 * kib);
    ASSERT_EQ(f.open(file::fa_readwrite, file::fo_create | file::fo_random), file::ok);
    f.get_base()[7] = 'a';
    ASSERT_EQ(f.resize(size, size), file::ok);
    ASSERT_GE(f.get_mapped_size(), size);
    char* base = f.get_base();
    EXPECT_EQ(base[7], 'a');
    base[4 * gib + 1] = 'b';
    base[size - 1] = 'c';
    ASSERT_EQ(f.flush(), file::ok);
    ASSERT_EQ(f.close(), file::ok);
  }
  EXPECT_GE(disk_size(path), size);
  // A second object with a small initial size has to take the full length from the disk and find
  // the marks on both sides of the 4 GiB line.
  mmap_file f(path.c_str(), 4 * kib);
  ASSERT_EQ(f.open(file::fa_readwrite, 0), file::ok);
  uint64_t mapped = 0;
  ASSERT_EQ(f.get_size(mapped), file::ok);
  EXPECT_GE(mapped, size);
  EXPECT_EQ(f.get_base()[7], 'a');
  EXPECT_EQ(f.get_base()[4 * gib + 1], 'b');
  EXPECT_EQ(f.get_base()[size - 1], 'c');
  EXPECT_EQ(f.get_base()[4 * gib], 0);
}

}  // namespace
}  // namespace tarvo
