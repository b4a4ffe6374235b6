// os_file: result codes and texts, open modes, positioned and sequential transfers, rename,
// temporary files, direct I/O fallback, and the write combiner.
#include "support/os_file.h"

#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/console.h"
#include "testutil/console_capture.h"
#include "testutil/file_text.h"
#include "testutil/temp_dir.h"

namespace tarvo {
namespace {

using testutil::temp_dir;

using testutil::read_file;
using testutil::write_file;

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

TEST(FileErrorText, CodesAndCutting) {
  struct {
    int code;
    const char* text;
  } cases[] = {
      {file::ok, "Ok"},
      {file::not_opened, "file not opened"},
      {file::end_of_file, "operation not completly finished"},
      {ENOENT, "No such file or directory"},
      {99999, "unknown error code 99999"},
      {-7, "unknown error code 4294967289"},
  };
  os_file f("x");
  for (const auto& c : cases) {
    char buf[128];
    EXPECT_STREQ(f.get_error_text(c.code, buf, sizeof buf), c.text) << c.code;
  }
  char small[5];
  EXPECT_STREQ(f.get_error_text(file::not_opened, small, sizeof small), "file");
  EXPECT_EQ(f.error_text(file::ok), "Ok");
}

TEST(OsFile, ClosedFileRefusesTransfers) {
  temp_dir dir;
  os_file f(dir.file("never").c_str());
  char buf[4] = {};
  uint64_t v = 0;
  EXPECT_EQ(f.close(), file::ok);
  EXPECT_EQ(f.read(buf, 4), file::not_opened);
  EXPECT_EQ(f.read(0, buf, 4), file::not_opened);
  EXPECT_EQ(f.write(buf, 4), file::not_opened);
  EXPECT_EQ(f.write(0, buf, 4), file::not_opened);
  EXPECT_EQ(f.set_position(0), file::not_opened);
  EXPECT_EQ(f.get_position(v), file::not_opened);
  EXPECT_EQ(f.flush(), file::not_opened);
  EXPECT_EQ(f.get_size(v), file::not_opened);
  EXPECT_EQ(f.set_size(0), file::not_opened);
  EXPECT_EQ(f.close(), file::ok);
}

TEST(OsFileDeathTest, OpenWithoutNameIsAnInternalError) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  os_file f(nullptr);
  EXPECT_DEATH(
      {
        dup2(2, 1);  // the report goes to the console (standard output)
        (void)f.open(file::fa_readwrite, file::fo_create);
      },
      "os_file.cc.*name != NULL");
}

TEST(OsFile, OpenFlagCombinations) {
  struct {
    int flags;
    bool existing;
    int result;
    const char* content_after;  // null: no file afterwards
  } cases[] = {
      {0, true, file::ok, "abc"},
      {0, false, ENOENT, nullptr},
      {file::fo_truncate, true, file::ok, ""},
      {file::fo_truncate, false, ENOENT, nullptr},
      {file::fo_create, true, file::ok, "abc"},
      {file::fo_create, false, file::ok, ""},
      {file::fo_create | file::fo_truncate, true, file::ok, ""},
      {file::fo_create | file::fo_truncate, false, file::ok, ""},
  };
  temp_dir dir;
  int k = 0;
  for (const auto& c : cases) {
    std::string path = dir.file("f" + std::to_string(k++));
    if (c.existing) write_file(path, "abc");
    os_file f(path.c_str());
    EXPECT_EQ(f.open(file::fa_readwrite, c.flags), c.result) << "flags " << c.flags;
    EXPECT_EQ(f.is_opened(), c.result == file::ok);
    EXPECT_EQ(f.close(), file::ok);
    if (c.content_after == nullptr) {
      EXPECT_FALSE(exists(path));
    } else {
      EXPECT_EQ(read_file(path), c.content_after) << "flags " << c.flags;
    }
  }
}

TEST(OsFile, PositionedAndSequentialTransfers) {
  temp_dir dir;
  os_file f(dir.file("data").c_str());
  ASSERT_EQ(f.open(file::fa_readwrite, file::fo_create), file::ok);
  ASSERT_EQ(f.write("hello", 5), file::ok);
  ASSERT_EQ(f.write(" world", 6), file::ok);
  uint64_t pos = 0;
  ASSERT_EQ(f.get_position(pos), file::ok);
  EXPECT_EQ(pos, 11u);
  ASSERT_EQ(f.write(20, "Z", 1), file::ok);  // leaves a hole, position unchanged
  ASSERT_EQ(f.get_position(pos), file::ok);
  EXPECT_EQ(pos, 11u);

  char buf[32] = {};
  ASSERT_EQ(f.read(6, buf, 5), file::ok);
  EXPECT_EQ(std::string(buf, 5), "world");
  ASSERT_EQ(f.set_position(0), file::ok);
  ASSERT_EQ(f.read(buf, 5), file::ok);
  EXPECT_EQ(std::string(buf, 5), "hello");

  uint64_t size = 0;
  ASSERT_EQ(f.get_size(size), file::ok);
  EXPECT_EQ(size, 21u);
  // Past the end: fewer bytes than asked.
  EXPECT_EQ(f.read(18, buf, 10), file::end_of_file);
  EXPECT_EQ(f.read(100, buf, 1), file::end_of_file);
  ASSERT_EQ(f.set_position(19), file::ok);
  EXPECT_EQ(f.read(buf, 5), file::end_of_file);

  ASSERT_EQ(f.set_size(5), file::ok);
  ASSERT_EQ(f.get_size(size), file::ok);
  EXPECT_EQ(size, 5u);
  ASSERT_EQ(f.set_size(4096), file::ok);
  ASSERT_EQ(f.read(4000, buf, 8), file::ok);
  EXPECT_EQ(std::string(buf, 8), std::string(8, '\0'));
  ASSERT_EQ(f.flush(), file::ok);
  ASSERT_EQ(f.close(), file::ok);
  EXPECT_EQ(read_file(dir.file("data")).substr(0, 5), "hello");
}

TEST(OsFile, ParallelPositionedWritesDoNotInterfere) {
  temp_dir dir;
  os_file f(dir.file("par").c_str());
  ASSERT_EQ(f.open(file::fa_readwrite, file::fo_create | file::fo_random), file::ok);
  constexpr int threads = 8, blocks = 64, block = 512;
  semaphore finished;
  std::atomic<int> failures{0};
  for (int t = 0; t < threads; t++) {
    start_thread([&, t] {
      std::vector<char> data(block, char('a' + t));
      for (int b = 0; b < blocks; b++) {
        if (f.write(uint64_t(b * threads + t) * block, data.data(), block) != file::ok) failures++;
      }
      finished.signal();
    });
  }
  for (int t = 0; t < threads; t++) finished.wait();
  EXPECT_EQ(failures.load(), 0);
  std::vector<char> buf(block);
  for (int i = 0; i < threads * blocks; i++) {
    ASSERT_EQ(f.read(uint64_t(i) * block, buf.data(), block), file::ok);
    ASSERT_EQ(buf.front(), char('a' + i % threads));
    ASSERT_EQ(buf.back(), char('a' + i % threads));
  }
}

TEST(OsFile, RenameRemoveClone) {
  temp_dir dir;
  std::string a = dir.file("a"), b = dir.file("b");
  os_file f(a.c_str());
  ASSERT_EQ(f.open(file::fa_readwrite, file::fo_create), file::ok);
  ASSERT_EQ(f.write(0, "data", 4), file::ok);

  // The same name: closes, and does not touch the disk (a rename of the vanished file would
  // fail).
  ASSERT_EQ(unlink(a.c_str()), 0);
  EXPECT_EQ(f.set_name(a.c_str()), file::ok);
  EXPECT_FALSE(f.is_opened());
  EXPECT_STREQ(f.get_name(), a.c_str());
  EXPECT_FALSE(exists(a));

  write_file(a, "data");
  EXPECT_EQ(f.set_name(b.c_str()), file::ok);
  EXPECT_STREQ(f.get_name(), b.c_str());
  EXPECT_FALSE(exists(a));
  EXPECT_EQ(read_file(b), "data");

  // Moving a file that is gone reports the system's error and keeps the name.
  ASSERT_EQ(unlink(b.c_str()), 0);
  EXPECT_EQ(f.set_name(a.c_str()), ENOENT);
  EXPECT_STREQ(f.get_name(), b.c_str());

  write_file(b, "x");
  std::unique_ptr<file> copy = f.clone();
  EXPECT_STREQ(copy->get_name(), b.c_str());
  uint64_t size = 0;
  EXPECT_EQ(copy->get_size(size), file::not_opened);
  ASSERT_EQ(copy->open(file::fa_read, 0), file::ok);
  EXPECT_EQ(copy->remove(), file::ok);
  EXPECT_FALSE(exists(b));

  EXPECT_EQ(f.set_name(nullptr), file::ok);
  EXPECT_EQ(f.get_name(), nullptr);
}

TEST(OsFile, OpenTemporaryInTheTemporaryFolder) {
  temp_dir dir;
  const char* old = getenv("TMPDIR");
  std::string saved = old != nullptr ? old : "";
  setenv("TMPDIR", dir.path().c_str(), 1);
  os_file f(nullptr), g(nullptr);
  bool opened = f.open_temporary();
  bool opened_again = g.open_temporary();  // in the same folder, so the test leaves no file
  if (old != nullptr) {
    setenv("TMPDIR", saved.c_str(), 1);
  } else {
    unsetenv("TMPDIR");
  }
  ASSERT_TRUE(opened);
  std::string name = f.get_name();
  EXPECT_EQ(name.rfind(dir.path() + "/QMX_", 0), 0u) << name;
  EXPECT_EQ(name.size(), dir.path().size() + 11);
  EXPECT_EQ(f.get_access_mode(), file::fa_write);
  ASSERT_EQ(f.write("body", 4), file::ok);
  char c;
  EXPECT_NE(f.read(0, &c, 1), file::ok);  // opened for writing only
  ASSERT_EQ(f.close(), file::ok);
  EXPECT_EQ(read_file(name), "body");
  struct stat st;
  ASSERT_EQ(stat(name.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u);  // not readable by others

  ASSERT_TRUE(opened_again);
  EXPECT_STRNE(g.get_name(), name.c_str());
}

void check_direct_io(const std::string& folder) {
  os_file f((folder + "/direct").c_str());
  ASSERT_EQ(f.open(file::fa_readwrite, file::fo_create | file::fo_random | file::fo_directio |
                                           file::fo_largefile),
            file::ok);
  size_t page = system_page_size();
  void* mem = nullptr;
  ASSERT_EQ(posix_memalign(&mem, page, 2 * page), 0);
  std::unique_ptr<char, decltype(&free)> aligned(static_cast<char*>(mem), &free);
  memset(aligned.get(), 'p', 2 * page);
  EXPECT_EQ(f.write(page, aligned.get(), 2 * page), file::ok);
  // Unaligned transfers still work on a direct file.
  EXPECT_EQ(f.write(10, "unaligned", 9), file::ok);
  char small[9];
  EXPECT_EQ(f.read(10, small, 9), file::ok);
  EXPECT_EQ(std::string(small, 9), "unaligned");
  memset(aligned.get(), 0, 2 * page);
  EXPECT_EQ(f.read(0, aligned.get(), page), file::ok);
  EXPECT_EQ(std::string(aligned.get() + 10, 9), "unaligned");
  EXPECT_EQ(f.read(page, aligned.get(), page), file::ok);
  EXPECT_EQ(aligned.get()[page - 1], 'p');
  EXPECT_EQ(f.write("seq", 3), file::ok);  // sequential, unaligned, at 0
  EXPECT_EQ(f.read(0, small, 3), file::ok);
  EXPECT_EQ(std::string(small, 3), "seq");
}

TEST(OsFile, DirectIoOnDiskAndFallbackOnTmpfs) {
  temp_dir dir;
  check_direct_io(dir.path());
  // tmpfs refused O_DIRECT on older kernels; either way the file must work.
  if (access("/dev/shm", W_OK) == 0) {
    std::string shm = "/dev/shm/tarvo_direct_" + std::to_string(getpid());
    ASSERT_EQ(mkdir(shm.c_str(), 0700), 0);
    check_direct_io(shm);
    os_file probe((shm + "/direct").c_str());
    EXPECT_EQ(probe.remove(), file::ok);
    rmdir(shm.c_str());
  }
}

// ---- write combiner

using capture_console = testutil::console_capture;

// A log with the write combiner whose hook records every batch (its length and the thread
// that writes it) and holds the first `held` batches at their write until the test releases
// them. Writer k is a thread of its own writing rec[k]. The hook's other points go to `more`.
class combiner_log {
 public:
  static constexpr int most_writers = 8;
  static constexpr int most_held = 4;

  combiner_log(int writers, int held, size_t (*length)(int))
      : f_(dir_.file("log").c_str()), writers_(writers), held_(held) {
    for (int k = 0; k < writers; k++) rec[k] = std::string(length(k), char('A' + k));
    EXPECT_EQ(f_.open(file::fa_readwrite, file::fo_create | file::fo_sync), file::ok);
    f_.combiner().set_hook([this](write_combiner::hook_point point, size_t length) {
      switch (point) {
        case write_combiner::hook_point::before_write: {
          size_t k;
          {
            scoped_lock guard(lock_);
            k = batch_lengths_.size();
            batch_lengths_.push_back(length);
            batch_writers_.push_back(std::this_thread::get_id());
          }
          if (k < size_t(held_)) {
            writing[k].signal();
            release[k].wait();
          }
          break;
        }
        case write_combiner::hook_point::leader_waits:
          leading.signal();
          break;
        case write_combiner::hook_point::joined:
          joined.signal();
          break;
        case write_combiner::hook_point::joined_done:
        case write_combiner::hook_point::lingers:
          if (more) more(point, length);
          break;
      }
    });
  }

  os_file& log_file() { return f_; }
  write_combiner& combiner() { return f_.combiner(); }

  // Starts writer k and returns once its thread runs.
  void start(int k) {
    results[k] = -100;
    start_thread([this, k] {
      ids[k] = std::this_thread::get_id();
      started[k].signal();
      results[k] = f_.write(rec[k].data(), rec[k].size());
      finished[k].signal();
    });
    started[k].wait();
  }

  // Starts writer `leader`, which waits to lead the next batch, then writer `member`, which
  // joins that batch.
  void form_batch(int leader, int member) {
    start(leader);
    leading.wait();
    start(member);
    joined.wait();
  }

  // Once every writer has finished: the hook is gone, each write succeeded, and the closed
  // file holds the records in the order of the writers.
  void expect_written_in_order() {
    f_.combiner().set_hook(nullptr);
    for (int k = 0; k < writers_; k++) EXPECT_EQ(results[k], file::ok) << k;
    ASSERT_EQ(f_.close(), file::ok);
    std::string all;
    for (int k = 0; k < writers_; k++) all += rec[k];
    EXPECT_EQ(read_file(dir_.file("log")), all);
  }

  std::vector<size_t> batch_lengths() {
    scoped_lock guard(lock_);
    return batch_lengths_;
  }
  std::vector<std::thread::id> batch_writers() {
    scoped_lock guard(lock_);
    return batch_writers_;
  }

  std::string rec[most_writers];
  int results[most_writers] = {};
  std::thread::id ids[most_writers];
  event started[most_writers], finished[most_writers];
  event writing[most_held], release[most_held];
  semaphore leading, joined;
  std::function<void(write_combiner::hook_point, size_t)> more;  // set before the first start

 private:
  temp_dir dir_;
  os_file f_;
  int writers_, held_;
  mutex lock_;
  std::vector<size_t> batch_lengths_;           // guarded by lock_
  std::vector<std::thread::id> batch_writers_;  // guarded by lock_
};

size_t hundred_bytes(int) { return 100; }

TEST(WriteCombiner, LoneWriteThenThreeJoinedIntoOneBatch) {
  combiner_log log(4, 1, hundred_bytes);
  ASSERT_TRUE(log.combiner().enabled());

  log.start(0);
  log.writing[0].wait();  // A's write is on its way alone
  log.start(1);
  log.leading.wait();  // B leads the next batch and waits for A's buffer
  log.start(2);
  log.joined.wait();
  log.start(3);
  log.joined.wait();
  log.release[0].signal();
  for (int k = 0; k < 4; k++) log.finished[k].wait();

  EXPECT_EQ(log.batch_lengths(), (std::vector<size_t>{100, 300}));
  log.expect_written_in_order();
  write_combiner::statistics s = log.combiner().get_statistics();
  EXPECT_EQ(s.batches, 2u);
  EXPECT_EQ(s.joined_sum, 2u);
  EXPECT_EQ(s.max_joined, 2u);
  capture_console out;
  log.log_file().dump();
  EXPECT_EQ(out.text(),
            "Number of synchronous writes: 2\n"
            "Average number of parallel requests:  2.000\n"
            "Maximal number of parallel requests: 3\n");
}

// A batch's buffer is free as soon as the batch is on the file: a writer of it that has not
// returned yet holds up none of the batches after it, even the one that collects in the same
// buffer again.
TEST(WriteCombiner, UnreturnedWriterHoldsUpNoLaterBatch) {
  constexpr size_t held_length = 50;  // the writer kept from returning (C)
  combiner_log log(7, 3, [](int k) { return k == 2 ? held_length : size_t(100); });
  event held, release_held;
  log.more = [&](write_combiner::hook_point point, size_t length) {
    if (point == write_combiner::hook_point::joined_done && length == held_length) {
      held.signal();
      release_held.wait();
    }
  };

  // A alone; B leads and C joins batch 2; D leads and E joins batch 3, which collects while
  // batch 2 is written; F leads and G joins batch 4, in batch 2's buffer.
  log.start(0);
  log.writing[0].wait();
  log.form_batch(1, 2);
  log.release[0].signal();
  log.writing[1].wait();
  log.form_batch(3, 4);
  log.release[1].signal();
  ASSERT_TRUE(held.wait_for_ms(10000));  // C has its result and does not return
  log.writing[2].wait();
  log.form_batch(5, 6);
  log.release[2].signal();
  for (int k : {0, 1, 3, 4, 5, 6}) EXPECT_TRUE(log.finished[k].wait_for_ms(10000)) << k;
  EXPECT_FALSE(log.finished[2].is_signalled());
  release_held.signal();
  log.finished[2].wait();

  EXPECT_EQ(log.batch_lengths(), (std::vector<size_t>{100, 150, 200, 200}));
  log.expect_written_in_order();
  write_combiner::statistics s = log.combiner().get_statistics();
  EXPECT_EQ(s.batches, 4u);
  EXPECT_EQ(s.joined_sum, 3u);
}

// Writers of a shared batch come back at nearly the same time: the first of them to find the
// file idle waits for the others (until they are all back, or briefly) instead of writing
// alone ahead of them. After a lone write nobody waits.
TEST(WriteCombiner, WriterAfterSharedBatchWaitsForItsWritersOnlyOnce) {
  combiner_log log(7, 1, hundred_bytes);
  event lingering, let_go;
  std::atomic<int> lingers{0};
  log.more = [&](write_combiner::hook_point point, size_t) {
    if (point == write_combiner::hook_point::lingers && lingers++ == 0) {
      lingering.signal();
      let_go.wait();
    }
  };

  // A alone, then B and C in one batch.
  log.start(0);
  log.writing[0].wait();
  log.form_batch(1, 2);
  log.release[0].signal();
  for (int k : {0, 1, 2}) log.finished[k].wait();
  // D finds the file idle after a shared batch and waits; E joins it.
  log.start(3);
  lingering.wait();
  log.start(4);
  log.joined.wait();
  let_go.signal();
  for (int k : {3, 4}) log.finished[k].wait();
  // F waits once more, in vain, and writes alone; G, after F's lone write, does not wait.
  log.start(5);
  log.finished[5].wait();
  log.start(6);
  log.finished[6].wait();

  EXPECT_EQ(log.batch_lengths(), (std::vector<size_t>{100, 200, 200, 100, 100}));
  EXPECT_EQ(lingers.load(), 2);
  log.expect_written_in_order();
}

// The writer of a batch writes the batch that collected meanwhile as well (the file does not
// wait for that batch's leader to wake up), but only a few times in a row: then it hands the
// file over and returns.
TEST(WriteCombiner, WriterTakesTheNextBatchAlongAFewTimes) {
  constexpr int n = 7;
  combiner_log log(n, 4, hundred_bytes);

  // A alone; then, while each batch is written, the next one collects: a leader and a member.
  log.start(0);
  for (int b = 0; b < 3; b++) {
    log.writing[b].wait();
    log.form_batch(1 + 2 * b, 2 + 2 * b);
    log.release[b].signal();
  }
  log.writing[3].wait();
  log.release[3].signal();
  for (int k = 0; k < n; k++) log.finished[k].wait();

  // A wrote its own batch and the next two; the fourth went to its own leader, F.
  EXPECT_EQ(log.batch_writers(),
            (std::vector<std::thread::id>{log.ids[0], log.ids[0], log.ids[0], log.ids[5]}));
  log.expect_written_in_order();
}

TEST(WriteCombiner, ManyThreadsShareFewerPhysicalWrites) {
  temp_dir dir;
  os_file f(dir.file("log").c_str());
  ASSERT_EQ(f.open(file::fa_readwrite, file::fo_create | file::fo_truncate | file::fo_sync),
            file::ok);
  constexpr int threads = 16, per_thread = 60, rec_size = 128;
  std::atomic<int> failures{0};
  semaphore finished;
  for (int t = 0; t < threads; t++) {
    start_thread([&, t] {
      char rec[rec_size];
      for (int k = 0; k < per_thread; k++) {
        memset(rec, 'a' + t, sizeof rec);
        snprintf(rec, sizeof rec, "%02d:%04d|", t, k);
        if (f.write(rec, sizeof rec) != file::ok) failures++;
      }
      finished.signal();
    });
  }
  for (int t = 0; t < threads; t++) finished.wait();
  EXPECT_EQ(failures.load(), 0);
  write_combiner::statistics s = f.combiner().get_statistics();
  EXPECT_LT(s.batches, uint64_t(threads * per_thread));
  EXPECT_EQ(s.batches + s.joined_sum, uint64_t(threads * per_thread));
  ASSERT_EQ(f.close(), file::ok);

  // Every record is there exactly once, whole, and each thread's records in its own order.
  std::string content = read_file(dir.file("log"));
  ASSERT_EQ(content.size(), size_t(threads * per_thread * rec_size));
  std::map<int, int> next;
  for (size_t off = 0; off < content.size(); off += rec_size) {
    int t = -1, k = -1;
    ASSERT_EQ(sscanf(content.c_str() + off, "%d:%d|", &t, &k), 2) << off;
    ASSERT_GE(t, 0);
    ASSERT_LT(t, threads);
    EXPECT_EQ(k, next[t]) << "thread " << t;
    next[t] = k + 1;
    EXPECT_EQ(content[off + rec_size - 1], char('a' + t));
  }
  for (int t = 0; t < threads; t++) EXPECT_EQ(next[t], per_thread);
}

// A write too large for the combiner waits for the batch on its way: acknowledged while an
// earlier part of the file was still being written, it could be lost behind a torn record.
TEST(WriteCombiner, LargeWriteWaitsForTheBatchBeingWritten) {
  temp_dir dir;
  os_file f(dir.file("log").c_str());
  ASSERT_EQ(f.open(file::fa_readwrite, file::fo_create | file::fo_sync), file::ok);
  event small_writing, release_small;
  std::atomic<int> writes{0};
  f.combiner().set_hook([&](write_combiner::hook_point point, size_t) {
    if (point == write_combiner::hook_point::before_write && writes++ == 0) {
      small_writing.signal();
      release_small.wait();
    }
  });
  const std::string small(100, 's'), big(system_page_size() + 1, 'L');
  int small_rc = -100, big_rc = -100;
  event small_done, big_done;
  start_thread([&] {
    small_rc = f.write(small.data(), small.size());
    small_done.signal();
  });
  small_writing.wait();
  start_thread([&] {
    big_rc = f.write(big.data(), big.size());
    big_done.signal();
  });
  EXPECT_FALSE(big_done.wait_for_ms(200));
  release_small.signal();
  small_done.wait();
  big_done.wait();
  f.combiner().set_hook(nullptr);
  EXPECT_EQ(small_rc, file::ok);
  EXPECT_EQ(big_rc, file::ok);
  ASSERT_EQ(f.close(), file::ok);
  EXPECT_EQ(read_file(dir.file("log")), small + big);
}

TEST(WriteCombiner, LargeWriteGoesDirectlyAsOneBatch) {
  temp_dir dir;
  os_file f(dir.file("log").c_str());
  ASSERT_EQ(f.open(file::fa_readwrite, file::fo_create | file::fo_sync), file::ok);
  std::string big(system_page_size() + 1, 'L');
  ASSERT_EQ(f.write(big.data(), big.size()), file::ok);
  write_combiner::statistics s = f.combiner().get_statistics();
  EXPECT_EQ(s.batches, 1u);
  EXPECT_EQ(s.joined_sum, 0u);
  ASSERT_EQ(f.close(), file::ok);
  EXPECT_EQ(read_file(dir.file("log")), big);

  // Without fo_sync nothing is counted and dump prints nothing.
  os_file plain(dir.file("plain").c_str());
  ASSERT_EQ(plain.open(file::fa_readwrite, file::fo_create), file::ok);
  ASSERT_EQ(plain.write("abc", 3), file::ok);
  EXPECT_EQ(plain.combiner().get_statistics().batches, 0u);
  capture_console out;
  plain.dump();
  EXPECT_EQ(out.text(), "");
}

}  // namespace
}  // namespace tarvo
