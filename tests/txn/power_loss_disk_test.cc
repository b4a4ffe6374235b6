// The power-loss disk itself: what survives a crash of synced, unsynced and write-through data.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "testutil/power_loss_file.h"

namespace tarvo::testing {
namespace {

// Runs writes through files of an in-memory disk and then asks that disk which bytes a crash would
// leave under each crash kind. Writes gather as pending operations until a flush makes them
// durable, while a file opened with fo_sync leaves none pending. crash_state computes an image and
// current shows all that was written, so one sequence of writes can be judged under several kinds
// of crash.
bytes text(const char* s) { return bytes(s, s + std::strlen(s)); }

TEST(PowerLossDisk, UnsyncedWritesAreLostAndSyncedOnesKept) {
  power_loss_disk disk;
  auto f = disk.make_file("a");
  ASSERT_EQ(f->open(file::fa_readwrite, file::fo_create), file::ok);
  ASSERT_EQ(f->write(text("hello").data(), 5), file::ok);
  ASSERT_EQ(f->flush(), file::ok);
  ASSERT_EQ(f->write(text(" world").data(), 6), file::ok);
  ASSERT_EQ(f->close(), file::ok);  // closing is no sync

  // The flush settled "hello", so only the six bytes of " world" are pending, and close leaves
  // them so.
  EXPECT_EQ(disk.pending_operations(), 1u);
  EXPECT_EQ(disk.crash_state(power_loss_disk::crash_kind::drop_unsynced)["a"], text("hello"));
  EXPECT_EQ(disk.crash_state(power_loss_disk::crash_kind::keep_prefix, 0, 1)["a"], text("hello world"));
  // The file has its full length of 11, but the six unsynced bytes read as zeros.
  bytes zero_tail = disk.crash_state(power_loss_disk::crash_kind::zero_tail)["a"];
  EXPECT_EQ(zero_tail, (bytes{'h', 'e', 'l', 'l', 'o', 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(disk.current()["a"], text("hello world"));
}

TEST(PowerLossDisk, WriteThroughFilesAreDurableAtOnce) {
  power_loss_disk disk;
  auto f = disk.make_file("log");
  ASSERT_EQ(f->open(file::fa_readwrite, file::fo_create | file::fo_sync), file::ok);
  ASSERT_EQ(f->write(text("record").data(), 6), file::ok);
  EXPECT_EQ(disk.pending_operations(), 0u);
  EXPECT_EQ(disk.crash_state(power_loss_disk::crash_kind::drop_unsynced)["log"], text("record"));
}

TEST(PowerLossDisk, RandomSectorsKeepWholeSectorsOnly) {
  power_loss_disk disk;
  auto f = disk.make_file("d");
  ASSERT_EQ(f->open(file::fa_readwrite, file::fo_create), file::ok);
  bytes zeros(4096, 0), ones(4096, 1);
  ASSERT_EQ(f->write(0, zeros.data(), zeros.size()), file::ok);
  ASSERT_EQ(f->flush(), file::ok);
  ASSERT_EQ(f->write(0, ones.data(), ones.size()), file::ok);
  bool saw_mixed = false;
  for (uint64_t seed = 0; seed < 20; seed++) {
    bytes b = disk.crash_state(power_loss_disk::crash_kind::random_sectors, seed)["d"];
    ASSERT_EQ(b.size(), 4096u);
    int kept = 0;
    for (size_t s = 0; s < 4096; s += 512) {
      for (size_t i = s; i < s + 512; i++) ASSERT_EQ(b[i], b[s]) << "torn sector at " << s;
      // Each sector adds 0 (old) or 1 (new), so kept counts the new ones among the eight. One seed
      // may keep all or none, hence a mix is asked of the 20 seeds together.
      kept += b[s];
    }
    saw_mixed |= kept > 0 && kept < 8;
  }
  EXPECT_TRUE(saw_mixed);
}

TEST(PowerLossDisk, FailingWritesReportTheError) {
  power_loss_disk disk;
  auto f = disk.make_file("x");
  ASSERT_EQ(f->open(file::fa_readwrite, file::fo_create), file::ok);
  disk.fail_writes("x", EIO);
  EXPECT_EQ(f->write(text("a").data(), 1), EIO);
  EXPECT_EQ(f->flush(), EIO);
}

}  // namespace
}  // namespace tarvo::testing
