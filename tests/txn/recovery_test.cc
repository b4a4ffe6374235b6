// Replay of damaged logs, fatal log I/O errors and the checkpoint thread, over the real
// managers of one storage. A "kill" here keeps every byte that reached the files (what the
// system keeps of a killed process) and drops what lived only in the server's memory.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <string>

#include "protocol/byte_order.h"
#include "protocol/transaction_body.h"
#include "support/console.h"
#include "support/crc32.h"
#include "support/forwarding_file.h"
#include "testutil/console_capture.h"
#include "testutil/file_text.h"
#include "testutil/power_loss_file.h"
#include "testutil/power_loss_mmap.h"
#include "testutil/class_builder.h"
#include "testutil/temp_dir.h"
#include "txn/assembled_storage.h"

namespace tarvo::testing {
namespace {

using testutil::write_file;

using capture_console = testutil::console_capture;

bytes version_bytes(int version, size_t size) {
  bytes b(size);
  for (size_t i = 0; i < size; i++) b[i] = uint8_t(version * 13 + i);
  return b;
}

// The files of a storage on a power-loss disk, as a test runs it until it is killed: data
// and log on the disk, index and map mapped in `folder`.
struct live_files {
  explicit live_files(const std::string& folder)
      : folder(folder),
        data(d.make_file("data")),
        log(d.make_file("log")),
        idx((folder + "/live.idx").c_str(), 65536 * 12 + 65536),
        mp((folder + "/live.map").c_str(), 65536) {}
  // The storage's files; `log` in place of the disk's log when given.
  storage_files files(file* log_file = nullptr) {
    return storage_files{folder, data.get(), log_file != nullptr ? log_file : log.get(), &idx, &mp};
  }
  std::string folder;
  power_loss_disk d;
  std::unique_ptr<file> data, log;
  power_loss_mmap idx, mp;
};

// What a kill leaves of live_files: every byte that reached the disk, and the index and map
// as far as they were flushed.
struct crash_image {
  crash_image() = default;
  explicit crash_image(const live_files& f)
      : disk(f.d.current()), index(f.idx.crash_image(1, 0)), map(f.mp.crash_image(1, 0)) {}
  disk_image disk;
  bytes index, map;
};

// A crash image laid out again in a folder of its own, for the storage that recovers it.
struct recovery_files {
  explicit recovery_files(const crash_image& image) {
    d.load(image.disk);
    write_file(check.path() + "/test.idx", image.index);
    write_file(check.path() + "/test.map", image.map);
    data = d.make_file("data");
    log = d.make_file("log");
  }
  storage_files files() const { return storage_files{check.path(), data.get(), log.get()}; }
  testutil::temp_dir check;
  power_loss_disk d;
  std::unique_ptr<file> data, log;
};

// A storage on a power-loss disk with one object written in versions 0 to 3, each by its
// own commit, then killed. Records the log offsets of the last record.
struct killed_storage {
  testutil::temp_dir dir;
  crash_image killed;
  uint32_t opid = 0;
  size_t last_record = 0;  // offset of the last record's header in the log
  static constexpr size_t object_size = 300;

  killed_storage() {
    live_files f(dir.path());
    {
      assembled_storage s(f.files(), {});
      EXPECT_TRUE(s.open_storage());
      test_client c("c");
      const dbs_class_descriptor desc = testutil::named_class("V");
      cpid_t cpid = s.classes().put_class(desc, &c);
      opid = s.memory().alloc(cpid, object_size, 0, 0, &c);
      for (int v = 0; v <= 3; v++) {
        if (v == 3) last_record = f.d.current()["log"].size();
        std::vector<uint8_t> body;
        append_record(body, trf_modified, opid, cpid, version_bytes(v, object_size));
        EXPECT_TRUE(s.commit(body, &c));
      }
      killed = crash_image(f);
      // The storage object is dropped without closing; what its destructors may still
      // write is not in the images taken above.
    }
  }

  // Recovers a copy whose log was changed by `damage`; returns the object's content and the
  // console text of the recovery.
  bool recover(const std::function<void(bytes&)>& damage, bytes& content, std::string& messages) {
    crash_image image = killed;
    damage(image.disk["log"]);
    recovery_files r(image);
    capture_console cap;
    assembled_storage s(r.files(), {});
    bool ok = s.open_storage() && s.read_object(opid, content) && s.memory().check();
    messages = cap.text();
    s.close_storage();
    return ok;
  }
};

TEST(Recovery, DamagedLogTailStopsAtTheLastGoodRecord) {
  killed_storage k;
  const size_t last = k.last_record;
  struct damage_case {
    const char* what;
    std::function<void(bytes&)> damage;
    int expected_version;
    const char* message;  // expected in the recovery's output, or null
  };
  const std::vector<damage_case> cases = {
      {"intact log", [](bytes&) {}, 3, "Recover "},
      {"torn record header", [&](bytes& log) { log.resize(last + 11); }, 2, nullptr},
      {"body cut short", [&](bytes& log) { log.resize(log.size() - 40); }, 2,
       "Transaction record was not completely written: ignoring rest of log file.\n"},
      {"wrong checksum", [&](bytes& log) { log[last + 20 + 16 + 5] ^= 0x40; }, 2,
       "Checksum error: ignoring rest of log file...\n"},
      {"older seqno (preallocated log)", [&](bytes& log) { log[last + 3] -= 1; }, 2,
       "Failed to recover transaction with seqno="},
      {"size 0", [&](bytes& log) { std::memset(&log[last + 12], 0, 4); }, 2,
       "Failed to recover transaction with seqno="},
      {"garbage after the last record", [&](bytes& log) { log.insert(log.end(), 64, 0xA5); }, 3,
       "Failed to recover transaction with seqno="},
      // The unwritten rest of a preallocated log is the normal end and says nothing.
      {"zeros after the last record", [&](bytes& log) { log.insert(log.end(), 64, 0); }, 3,
       nullptr},
      // A record whose checksum matches but whose object header lies about its size.
      {"malformed body with a good checksum",
       [&](bytes& log) {
         size_t body = last + 20;
         uint32_t size = get_be32(&log[last + 12]);
         put_be32(&log[body + 8], 0x7FFFFFFF);
         put_be32(&log[last + 16], crc32(&log[body], size));
       },
       2, "Malformed transaction record"},
  };
  for (const auto& c : cases) {
    bytes content;
    std::string messages;
    ASSERT_TRUE(k.recover(c.damage, content, messages)) << c.what << "\n" << messages;
    EXPECT_EQ(content, version_bytes(c.expected_version, killed_storage::object_size)) << c.what;
    if (c.message) {
      EXPECT_NE(messages.find(c.message), std::string::npos) << c.what << "\n" << messages;
    } else {
      EXPECT_EQ(messages.find("Failed to recover"), std::string::npos) << c.what << "\n" << messages;
      EXPECT_EQ(messages.find("ignoring rest"), std::string::npos) << c.what << "\n" << messages;
    }
    EXPECT_NE(messages.find("Perform recovery after crash\n"), std::string::npos) << c.what;
  }
}

TEST(Recovery, CleanLogReplaysNothing) {
  testutil::temp_dir dir;
  {
    assembled_storage s(storage_files{dir.path()}, {});
    ASSERT_TRUE(s.open_storage());
    s.close_storage();
  }
  capture_console cap;
  assembled_storage s(storage_files{dir.path()}, {});
  ASSERT_TRUE(s.open_storage());
  EXPECT_EQ(cap.text().find("Perform recovery"), std::string::npos);
  EXPECT_EQ(s.log().get_replayed_transactions(), 0u);
  s.close_storage();
}

// A preallocated log keeps its size from checkpoint to checkpoint, so records are written
// over zeros and over the records of earlier checkpoints. A kill after several checkpoints
// replays the current checkpoint's records and stops at the older ones behind them.
TEST(Recovery, PreallocatedLogKeepsItsSpaceAndReplaysOnlyTheCurrentCheckpoint) {
  constexpr uint64_t space = 64 * 1024;
  constexpr size_t object_size = 300;
  testutil::temp_dir dir;
  log_transaction_manager::parameters p;
  p.preallocated_log_size = space;
  p.max_log_size = 4 * 1024;  // a checkpoint every dozen commits
  crash_image killed;
  uint32_t opid = 0, seqno_at_kill = 0, seqno_at_open = 0;
  constexpr int last_version = 40;
  {
    live_files f(dir.path());
    assembled_storage s(f.files(), p);
    ASSERT_TRUE(s.open_storage());
    EXPECT_EQ(f.d.current()["log"].size(), space);
    seqno_at_open = s.log().get_seqno();
    test_client c("c");
    const dbs_class_descriptor desc = testutil::named_class("V");
    const cpid_t cpid = s.classes().put_class(desc, &c);
    opid = s.memory().alloc(cpid, object_size, 0, 0, &c);
    for (int v = 0; v <= last_version; v++) {
      std::vector<uint8_t> body;
      append_record(body, trf_modified, opid, cpid, version_bytes(v, object_size));
      ASSERT_TRUE(s.commit(body, &c));
      EXPECT_EQ(f.d.current()["log"].size(), space) << "version " << v;
    }
    seqno_at_kill = s.log().get_seqno();
    killed = crash_image(f);
  }
  ASSERT_GE(seqno_at_kill, seqno_at_open + 2) << "the commits crossed too few checkpoints";

  recovery_files r(killed);
  capture_console cap;
  assembled_storage s(r.files(), p);
  ASSERT_TRUE(s.open_storage());
  bytes content;
  ASSERT_TRUE(s.read_object(opid, content));
  EXPECT_EQ(content, version_bytes(last_version, object_size));
  EXPECT_GT(s.log().get_replayed_transactions(), 0u);
  EXPECT_LT(s.log().get_replayed_transactions(), uint32_t(last_version)) << cap.text();
  EXPECT_TRUE(s.memory().check());
  s.close_storage();
  EXPECT_EQ(r.d.current()["log"].size(), space);
}

// On a real file the space is written, not left as a hole.
TEST(Recovery, PreallocatedLogSpaceIsAllocatedOnDisk) {
  testutil::temp_dir dir;
  log_transaction_manager::parameters p;
  p.preallocated_log_size = 256 * 1024;
  assembled_storage s(storage_files{dir.path()}, p);
  ASSERT_TRUE(s.open_storage());
  struct stat st {};
  ASSERT_EQ(stat((dir.path() + "/test.log").c_str(), &st), 0);
  EXPECT_EQ(uint64_t(st.st_size), p.preallocated_log_size);
  EXPECT_GE(uint64_t(st.st_blocks) * 512, p.preallocated_log_size);
  s.close_storage();
}

// A log whose writes fail refuses the commit with the storage's reason and applies nothing;
// once the log can be written again, the next commit starts it afresh and is stored.
TEST(FailingLog, RefusesTheCommitAndResumesWhenWritesWorkAgain) {
  testutil::temp_dir dir;
  power_loss_disk d;
  auto data = d.make_file("data");
  auto log = d.make_file("log");
  assembled_storage s(storage_files{dir.path(), data.get(), log.get()}, {});
  ASSERT_TRUE(s.open_storage());
  test_client c("c");
  const dbs_class_descriptor desc = testutil::named_class("V");
  cpid_t cpid = s.classes().put_class(desc, &c);
  uint32_t opid = s.memory().alloc(cpid, 16, 0, 0, &c);
  std::vector<uint8_t> body;
  append_record(body, trf_modified, opid, cpid, version_bytes(1, 16));
  ASSERT_TRUE(s.commit(body, &c));

  d.fail_writes("log", EIO);
  for (int version : {2, 3}) {
    std::vector<uint8_t> change;
    append_record(change, trf_modified, opid, cpid, version_bytes(version, 16));
    EXPECT_FALSE(s.commit(change, &c)) << version;
    EXPECT_EQ(c.commit_refusal.exchange(0), commit_refused_io_error) << version;
    std::vector<uint8_t> content;
    ASSERT_TRUE(s.read_object(opid, content));
    EXPECT_EQ(content, version_bytes(1, 16)) << "a refused commit left a change behind";
  }

  d.fail_writes("log", 0);
  std::vector<uint8_t> change;
  append_record(change, trf_modified, opid, cpid, version_bytes(4, 16));
  EXPECT_TRUE(s.commit(change, &c));
  std::vector<uint8_t> content;
  ASSERT_TRUE(s.read_object(opid, content));
  EXPECT_EQ(content, version_bytes(4, 16));
}

// A log file whose first sequential write once armed fails with nothing written, while the
// second reaches the file whole where the first should have gone and returns only after the
// first has failed: a record that its commit must refuse, although recovery would reach it.
class racing_log final : public forwarding_file {
  std::promise<void> second_promise_;  // before the future made from it

 public:
  explicit racing_log(file* inner) : forwarding_file(inner) {}
  void arm() { armed_ = true; }
  std::promise<void> first_entered;
  std::shared_future<void> second_written = second_promise_.get_future().share();

  int write(const void* b, size_t n) override {
    const int call = armed_ ? ++calls_ : 0;
    if (call == 1) {
      first_entered.set_value();
      second_written.wait();
      return ENOSPC;
    }
    const int rc = inner_->write(b, n);
    if (call == 2) {
      second_promise_.set_value();
      // The first write fails meanwhile and its commit records the failure.
      sleep_ms(200);
    }
    return rc;
  }
  void dump() override {}

 private:
  std::atomic<bool> armed_{false};
  std::atomic<int> calls_{0};
};

TEST(FailingLog, ARefusedCommitIsNotReplayedAfterACrash) {
  testutil::temp_dir dir;
  live_files f(dir.path());
  racing_log log(f.log.get());
  uint32_t x = 0, y = 0;
  bool y_committed = true;
  crash_image killed;
  {
    assembled_storage s(f.files(&log), {});
    ASSERT_TRUE(s.open_storage());
    test_client a("a"), b("b");
    const dbs_class_descriptor desc = testutil::named_class("V");
    const cpid_t cpid = s.classes().put_class(desc, &a);
    x = s.memory().alloc(cpid, 16, 0, 0, &a);
    y = s.memory().alloc(cpid, 16, 0, 0, &b);
    std::vector<uint8_t> body;
    append_record(body, trf_modified, x, cpid, version_bytes(1, 16));
    append_record(body, trf_modified, y, cpid, version_bytes(1, 16));
    ASSERT_TRUE(s.commit(body, &a));

    log.arm();
    std::vector<uint8_t> change_x, change_y;
    append_record(change_x, trf_modified, x, cpid, version_bytes(2, 16));
    append_record(change_y, trf_modified, y, cpid, version_bytes(2, 16));
    auto first = std::async(std::launch::async, [&] { return s.commit(change_x, &a); });
    log.first_entered.get_future().wait();
    auto second = std::async(std::launch::async, [&] { return s.commit(change_y, &b); });
    log.second_written.wait();
    EXPECT_FALSE(first.get());
    y_committed = second.get();
    EXPECT_FALSE(y_committed) << "written while another record failed: refused";
    EXPECT_EQ(b.commit_refusal.load(), commit_refused_no_space);
    // Killed here: every byte that reached the files stays.
    killed = crash_image(f);
  }
  recovery_files r(killed);
  assembled_storage s(r.files(), {});
  ASSERT_TRUE(s.open_storage());
  bytes content;
  ASSERT_TRUE(s.read_object(x, content));
  EXPECT_EQ(content, version_bytes(1, 16));
  ASSERT_TRUE(s.read_object(y, content));
  EXPECT_EQ(content, version_bytes(y_committed ? 2 : 1, 16)) << "a refused commit was replayed";
  s.close_storage();
}

TEST(Checkpoints, PeriodicThreadCheckpointsAndStopsOnRequest) {
  testutil::temp_dir dir;
  log_transaction_manager::parameters p;
  p.checkpoint_period = 1;
  assembled_storage s(storage_files{dir.path()}, p);
  ASSERT_TRUE(s.open_storage());
  uint32_t seqno = s.log().get_seqno();
  // The wait ends at the first checkpoint; its limit only guards against a thread that never
  // runs, and is wide because a checkpoint's flushes can be slow on a busy machine.
  for (int i = 0; i < 300 && s.log().get_seqno() == seqno; i++) sleep_ms(100);
  EXPECT_GT(s.log().get_seqno(), seqno) << "no checkpoint within 30 s of a 1 s period";
  s.log().set_checkpoint_period(0);  // waits for the thread's end
  seqno = s.log().get_seqno();
  sleep_ms(1500);
  EXPECT_EQ(s.log().get_seqno(), seqno);
  s.log().set_checkpoint_period(0);  // no thread: one checkpoint at once
  EXPECT_EQ(s.log().get_seqno(), seqno + 1);
  s.close_storage();
}

}  // namespace
}  // namespace tarvo::testing
