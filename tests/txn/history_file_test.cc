// The history of global transactions: header layout, identifiers after clean and unclean
// closes, the in-memory window of bits and its slide, and durability of a committed bit.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "support/os_file.h"
#include "testutil/power_loss_file.h"
#include "testutil/temp_dir.h"
#include "txn/history_file.h"

namespace tarvo {
namespace {

std::vector<uint8_t> contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A history on a real file that can be closed cleanly or abandoned as a crash would.
struct history_on_disk {
  explicit history_on_disk(const std::string& path) : f(path.c_str()), h(&f) {}
  os_file f;
  history_file h;
};

TEST(HistoryFile, LayoutAndBitsSurviveCleanReopen) {
  testutil::temp_dir dir;
  const std::string path = dir.file("db0.his");
  {
    history_on_disk d(path);
    ASSERT_TRUE(d.h.open(false));
    for (uint32_t expect = 1; expect <= 10; expect++) EXPECT_EQ(d.h.new_tid(), expect);
    d.h.mark_committed(2);
    d.h.mark_committed(9);
    EXPECT_TRUE(d.h.is_committed(2));
    EXPECT_FALSE(d.h.is_committed(3));
    EXPECT_FALSE(d.h.is_committed(100000));  // far beyond the file: never committed
    d.h.close();
  }
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Last tid 10 big-endian, clean marker 1 little-endian, tid 2 -> byte 8 bit 2, tid 9 -> byte 9 bit 1.
  EXPECT_EQ(contents(path), (std::vector<uint8_t>{0, 0, 0, 10, 1, 0, 0, 0, 0x04, 0x02}));

  history_on_disk d(path);
  ASSERT_TRUE(d.h.open(false));
  EXPECT_EQ(d.h.last_tid(), 10u);
  EXPECT_EQ(contents(path)[4], 0) << "an open history is marked unclean";
  EXPECT_TRUE(d.h.is_committed(2));
  EXPECT_TRUE(d.h.is_committed(9));
  EXPECT_FALSE(d.h.is_committed(10));
  EXPECT_EQ(d.h.new_tid(), 11u);
  d.h.close();
}

TEST(HistoryFile, UncleanCloseRaisesTheIdentifierPastEveryOneHandedOut) {
  struct row {
    uint32_t handed_out;
    uint32_t last_after_reopen;
  };
  for (const row r : {row{0, 256}, row{10, 256}, row{255, 256}, row{256, 512}, row{300, 512}}) {
    SCOPED_TRACE(r.handed_out);
    testutil::temp_dir dir;
    const std::string path = dir.file("db1.his");
    {
      history_on_disk d(path);
      ASSERT_TRUE(d.h.open(true));
      for (uint32_t i = 0; i < r.handed_out; i++) d.h.new_tid();
      if (r.handed_out != 0) d.h.mark_committed(r.handed_out);
      // Abandoned without close: the clean marker stays 0.
    }
    history_on_disk d(path);
    ASSERT_TRUE(d.h.open(true));
    EXPECT_EQ(d.h.last_tid(), r.last_after_reopen);
    EXPECT_GT(d.h.new_tid(), r.handed_out);
    if (r.handed_out != 0) {
      EXPECT_TRUE(d.h.is_committed(r.handed_out));
    }
    d.h.close();
  }
}

TEST(HistoryFile, WindowSlidesAtFiveHundredTwelveAndKeepsEveryBit) {
  testutil::temp_dir dir;
  history_on_disk d(dir.file("db2.his"));
  ASSERT_TRUE(d.h.open(false));
  for (uint32_t tid = 1; tid <= 511; tid++) {
    ASSERT_EQ(d.h.new_tid(), tid);
    if (tid % 7 == 0) d.h.mark_committed(tid);
  }
  EXPECT_EQ(d.h.first_tid_in_cache(), 0u);
  EXPECT_EQ(d.h.new_tid(), 512u);  // identifiers 0-511 filled the window: it moves by 8
  EXPECT_EQ(d.h.first_tid_in_cache(), 8u);
  d.h.mark_committed(512);
  d.h.mark_committed(3);  // below the window now: read, set and written back through the file
  for (uint32_t i = 0; i < 8 * 10; i++) d.h.new_tid();
  EXPECT_EQ(d.h.first_tid_in_cache(), 88u);
  for (uint32_t tid = 1; tid <= 512; tid++) {
    EXPECT_EQ(d.h.is_committed(tid), tid % 7 == 0 || tid == 3 || tid == 512) << tid;
  }
  d.h.close();
}

TEST(HistoryFile, ReopenInsideAByteKeepsTheEarlierBitsOfThatByte) {
  // The last tid 13 shares its byte with 8-12 and with the next tids: marking 14 after the
  // reopen writes the whole byte back, so it must start from what the file holds.
  testutil::temp_dir dir;
  const std::string path = dir.file("db3.his");
  {
    history_on_disk d(path);
    ASSERT_TRUE(d.h.open(false));
    for (int i = 0; i < 13; i++) d.h.new_tid();
    d.h.mark_committed(9);
    d.h.mark_committed(13);
    d.h.close();
  }
  {
    history_on_disk d(path);
    ASSERT_TRUE(d.h.open(false));
    EXPECT_EQ(d.h.first_tid_in_cache(), 8u);
    d.h.mark_committed(d.h.new_tid());
    d.h.close();
  }
  history_on_disk d(path);
  ASSERT_TRUE(d.h.open(false));
  for (uint32_t tid = 8; tid <= 15; tid++) {
    EXPECT_EQ(d.h.is_committed(tid), tid == 9 || tid == 13 || tid == 14) << tid;
  }
  d.h.close();
}

TEST(HistoryFile, CommittedBitIsDurableWhenMarkReturns) {
  for (bool sync : {false, true}) {
    SCOPED_TRACE(sync);
    testing::power_loss_disk disk;
    uint32_t tid;
    {
      auto f = disk.make_file("db4.his");
      history_file h(f.get());
      ASSERT_TRUE(h.open(sync));
      tid = h.new_tid();
      h.mark_committed(tid);
    }
    disk.load(disk.crash_state(testing::power_loss_disk::crash_kind::drop_unsynced));
    auto f = disk.make_file("db4.his");
    history_file h(f.get());
    ASSERT_TRUE(h.open(sync));
    EXPECT_TRUE(h.is_committed(tid));
    EXPECT_GT(h.new_tid(), tid);
  }
}

TEST(HistoryFile, OpenFailsWhenTheFileCannotBeCreated) {
  testutil::temp_dir dir;
  history_on_disk d(dir.file("missing/db5.his"));
  EXPECT_FALSE(d.h.open(false));
  EXPECT_FALSE(d.h.is_opened());
}

}  // namespace
}  // namespace tarvo
