// The storage lock: one holder at a time (also within one process, since flock locks belong to
// the open file description), the holder's id in the file, and a lock that can be taken again
// once released.
#include "support/storage_lock.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "testutil/temp_dir.h"
#include "testutil/file_text.h"

namespace tarvo {
namespace {

using testutil::read_file;

TEST(StorageLock, OneHolderAtATimeNamedInTheFile) {
  testutil::temp_dir dir("storage_lock");
  const std::string path = dir.file("db.lock");
  storage_lock first;
  ASSERT_EQ(first.acquire(path), storage_lock::result::acquired);
  EXPECT_EQ(read_file(path), std::to_string(getpid()) + "\n");

  storage_lock second;
  EXPECT_EQ(second.acquire(path), storage_lock::result::held);
  EXPECT_EQ(second.holder(), getpid());
  EXPECT_FALSE(second.held_by_us());
  EXPECT_EQ(read_file(path), std::to_string(getpid()) + "\n") << "the refused one wrote";

  first.release();
  EXPECT_EQ(read_file(path), "");  // no stale id once nobody holds it
  EXPECT_EQ(second.acquire(path), storage_lock::result::acquired);
}

TEST(StorageLock, LockFileThatCannotBeCreatedFails) {
  testutil::temp_dir dir("storage_lock");
  storage_lock lock;
  EXPECT_EQ(lock.acquire(dir.file("no/such/folder/db.lock")), storage_lock::result::failed);
  EXPECT_NE(lock.error_text().find("No such file"), std::string::npos) << lock.error_text();
}

}  // namespace
}  // namespace tarvo
