// Online backup and restore through the real managers of one storage: what a restore brings
// back, streams that are damaged or cut, incremental parts, the start thresholds, permanent
// mode, and a snapshot taken while sessions commit.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "protocol/byte_order.h"
#include "protocol/transaction_body.h"
#include "support/os_file.h"
#include "testutil/class_builder.h"
#include "testutil/temp_dir.h"
#include "testutil/unsized_file.h"
#include "txn/assembled_storage.h"
#include "testutil/file_text.h"

namespace tarvo::testing {
namespace {

using namespace std::chrono_literals;

// Backs up one storage, restores the stream into another and compares object bytes, file contents
// and log sizes. The storage helper creates and commits objects, and its restore closes the
// managers, restores and opens them again. That last open matters, because it replays the log
// section that came with the stream. Object data is one 32-bit number repeated, so a read shows
// both which commit it came from and whether the object is whole.
std::vector<uint8_t> filled(size_t size, uint32_t value) {
  std::vector<uint8_t> v(size);
  // A size that is no multiple of 4 would leave its last one to three bytes zero; the tests use
  // multiples of 4.
  for (size_t i = 0; i + 4 <= size; i += 4) put_be32(v.data() + i, value);
  return v;
}

uint64_t be64(const std::string& s, size_t at = 0) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data() + at);
  // The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
  return uint64_t(get_be32(p)) << 32 | get_be32(p + 4);
}

using testutil::read_file;
using testutil::write_file;

// Every file of a folder with its content.
std::map<std::string, std::string> contents(const std::string& folder) {
  std::map<std::string, std::string> m;
  for (const auto& e : std::filesystem::directory_iterator(folder)) m[e.path().string()] = read_file(e.path());
  return m;
}

// One storage in its own folder, with a registered class and a client.
struct storage {
  explicit storage(log_transaction_manager::parameters p = {}, bool stamps = false) {
    storage_files files{dir.path()};
    files.incremental_map = stamps;
    s = std::make_unique<assembled_storage>(files, p);
  }
  // Runs while client is still alive: client is declared after s and would otherwise be destroyed
  // before it. After an earlier close this does nothing.
  ~storage() { s->close_storage(); }

  void open() {
    ASSERT_TRUE(s->open_storage());
    // Each reopen adds the same client again. That is harmless, as flushing empties its queue and
    // a second flush delivers nothing.
    s->add_client(&client);
  }
  uint32_t create(uint32_t size) {
    // The class is registered on first use. Tests copy cpid from the source storage into the
    // target, so that later writes there name the class the backup brought along.
    if (cpid == 0) cpid = s->classes().put_class(testutil::named_class("Counter"), &client);
    return s->memory().alloc(cpid, size, 0, 0, &client);
  }
  bool write(uint32_t opid, const std::vector<uint8_t>& data) {
    std::vector<uint8_t> body;
    append_record(body, trf_modified, opid, cpid, data);
    return s->commit(body, &client);
  }
  std::vector<uint8_t> read(uint32_t opid) {
    std::vector<uint8_t> out;
    (void)s->read_object(opid, out);
    // A failed read is not reported here; a missing object comes back empty and fails the caller's
    // comparison.
    return out;
  }
  bool backup(const std::string& name, uint64_t& generation, uint64_t wait = 0,
              uint64_t threshold = 0) {
    // generation goes in and out: the caller passes the value of the last part and gets back that
    // of the new one.
    os_file f(name.c_str());
    return s->log().backup(&f, wait, threshold, generation);
  }
  bool backup(const std::string& name) {
    uint64_t g = 0;
    return backup(name, g);
  }
  // Closes the storage, restores `stream` into it and opens it again.
  bool restore(file& stream) {
    s->close_storage();
    // A refused restore leaves the storage closed, so the caller decides whether to open it.
    if (!s->log().restore(&stream)) return false;
    open();
    return true;
  }
  bool restore(const std::string& name) {
    os_file f(name.c_str());
    return restore(f);
  }

  testutil::temp_dir dir{"backup"};
  std::unique_ptr<assembled_storage> s;
  test_client client{"c", 1};
  uint16_t cpid = 0;
};

TEST(BackupRestore, RestoreBringsBackTheBackupAndReplaysItsLogPart) {
  storage a;
  a.open();
  std::vector<uint32_t> opids;
  for (uint32_t i = 0; i < 20; i++) {
    opids.push_back(a.create(100));
    ASSERT_TRUE(a.write(opids.back(), filled(100, i)));
  }
  const std::string name = a.dir.file("full.bck");
  ASSERT_TRUE(a.backup(name));
  // The stream holds the whole storage, so its file must be readable and writable by the owner
  // alone.
  EXPECT_EQ(std::filesystem::status(name).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  ASSERT_TRUE(a.write(opids[0], filled(100, 999)));  // after the backup: not restored

  storage b;
  b.open();
  b.cpid = a.cpid;
  ASSERT_TRUE(b.restore(name));
  // The log part was replayed by the open that followed the restore.
  EXPECT_GT(b.s->log().get_replayed_transactions(), 0u);
  for (uint32_t i = 0; i < opids.size(); i++) EXPECT_EQ(b.read(opids[i]), filled(100, i)) << i;
  // A storage that was never opened (its first open failed) is restored once it knows its
  // server.
  storage never;
  never.cpid = a.cpid;
  never.s->log().set_server(never.s.get());
  os_file again(name.c_str());
  ASSERT_TRUE(never.s->log().restore(&again));
  never.open();
  EXPECT_EQ(never.read(opids[5]), filled(100, 5));

  // The restored storage takes commits and keeps them across a clean reopen.
  ASSERT_TRUE(b.write(opids[1], filled(100, 77)));
  // No restore comes between this close and the open, so the value 77 must come from the storage's
  // own files.
  b.s->close_storage();
  b.open();
  EXPECT_EQ(b.read(opids[1]), filled(100, 77));
}

TEST(BackupRestore, DamagedOrCutStreamsAreRefusedAndTheStorageStaysAsItWas) {
  storage a;
  a.open();
  const uint32_t opid = a.create(4000);
  ASSERT_TRUE(a.write(opid, filled(4000, 5)));
  const std::string name = a.dir.file("good.bck");
  ASSERT_TRUE(a.backup(name));
  const std::string good = read_file(name);
  // Makes sure the stream is longer than the 60 bytes cut off below.
  ASSERT_GT(good.size(), 200u);

  storage target;
  target.open();
  const uint32_t mine = target.create(64);
  ASSERT_TRUE(target.write(mine, filled(64, 42)));
  // Closed before the folder is recorded, since running managers could change the files and hide
  // what a refused restore did.
  target.s->close_storage();
  const auto before = contents(target.dir.path());

  std::mt19937 random(14);
  struct damage {
    std::string what;
    std::string bytes;
  };
  std::vector<damage> cases;
  for (int i = 0; i < 4; i++) {
    // The remainder is below good.size(), so every cut loses at least one byte.
    const size_t at = random() % good.size();
    cases.push_back({"cut at " + std::to_string(at), good.substr(0, at)});
    std::string flipped = good;
    const size_t bit = random() % (good.size() * 8);
    // Bit 19, for example, is bit 3 of byte 2, so that byte is combined with 8.
    flipped[bit / 8] = char(flipped[bit / 8] ^ (1 << (bit % 8)));
    cases.push_back({"bit " + std::to_string(bit) + " flipped", flipped});
  }
  cases.push_back({"no end record", good.substr(0, good.size() - 60)});
  cases.push_back({"bytes after the end record", good + "x"});
  cases.push_back({"empty", ""});
  for (const damage& d : cases) {
    // Written to the source's folder, because an extra file in the target's folder would make the
    // comparison with `before` fail.
    const std::string bad = a.dir.file("bad.bck");
    write_file(bad, d.bytes);
    os_file f(bad.c_str());
    EXPECT_FALSE(target.s->log().restore(&f)) << d.what;
    // Compared inside EXPECT_TRUE, so that a failure does not print whole data files.
    EXPECT_TRUE(contents(target.dir.path()) == before) << d.what;
    std::filesystem::remove(bad);
  }
  target.open();
  target.cpid = a.cpid;
  EXPECT_EQ(target.read(mine), filled(64, 42));
}

TEST(BackupRestore, StreamWithoutSizeIsCheckedAtItsEndAndNotOpenedWhenBad) {
  storage a;
  a.open();
  const uint32_t opid = a.create(300);
  ASSERT_TRUE(a.write(opid, filled(300, 8)));
  const std::string name = a.dir.file("s.bck");
  ASSERT_TRUE(a.backup(name));
  const std::string good = read_file(name);

  storage b;
  b.open();
  b.cpid = a.cpid;
  // Damage inside the log section (just before the end record) is found only at the end.
  std::string bad = good;
  // The end record takes the last 60 bytes, so this is the last byte in front of it.
  bad[bad.size() - 61] = char(bad[bad.size() - 61] ^ 1);
  const std::string bad_name = a.dir.file("bad.bck");
  // The second stream has a sound log section but only half of its end record.
  for (const std::string& bytes : {bad, good.substr(0, good.size() - 30)}) {
    write_file(bad_name, bytes);
    testutil::unsized_file f(bad_name);
    // Closes on the first pass only; a refused restore does not reopen the storage, so the second
    // call returns at once.
    b.s->close_storage();
    EXPECT_FALSE(b.s->log().restore(&f));
    // Nothing of the damaged log section is left to be replayed.
    EXPECT_EQ(std::filesystem::file_size(b.dir.file("test.log")), 0u);
  }
  std::filesystem::remove(bad_name);
  testutil::unsized_file f(name);
  ASSERT_TRUE(b.s->log().restore(&f));
  b.open();
  EXPECT_EQ(b.read(opid), filled(300, 8));
}

TEST(BackupRestore, IncrementalPartHoldsOnlyThePagesWrittenSinceTheLastPart) {
  // The second argument turns on the page stamps that the pool keeps, here and in the target b.
  storage a({}, true);
  a.open();
  std::vector<uint32_t> opids;
  for (uint32_t i = 0; i < 200; i++) {
    opids.push_back(a.create(1000));
    ASSERT_TRUE(a.write(opids.back(), filled(1000, i)));
  }
  // Carried from the first backup into the second, which makes p-2 a continuation of p-1.
  uint64_t generation = 1;
  ASSERT_TRUE(a.backup(a.dir.file("p-1.bck"), generation));
  const uint64_t first = generation;
  ASSERT_TRUE(a.write(opids[3], filled(1000, 1003)));
  ASSERT_TRUE(a.backup(a.dir.file("p-2.bck"), generation));
  EXPECT_GT(generation, first);

  const std::string part1 = read_file(a.dir.file("p-1.bck")), part2 = read_file(a.dir.file("p-2.bck"));
  // The first 8 bytes carry the kind of section in the top bit. For a full section the other bits
  // give its length in bytes, from which all_pages is computed below.
  const uint64_t head1 = be64(part1);
  const uint64_t head2 = be64(part2);
  EXPECT_EQ(head1 >> 63, 0u);  // part 1: a full section
  ASSERT_EQ(head2 >> 63, 1u);  // part 2: incremental
  // Part 2's pages: offset and page, each, closed by the repeated header.
  const size_t page = size_t(1) << a.s->pool().get_page_bits();
  size_t pages = 0;
  // Starts behind the header and steps over an 8-byte offset and one page at a time: with 8 KiB
  // pages, at is 8, 8208, 16408. The repeated header ends the list; its top bit is set, so a page
  // offset is not mistaken for it.
  for (size_t at = 8;; at += 8 + page, pages++) {
    // Keeps the comparison inside the string if the closing header is absent.
    ASSERT_LE(at + 8, part2.size());
    if (std::memcmp(part2.data() + at, part2.data(), 8) == 0) break;
  }
  const size_t all_pages = (head1 & ~(uint64_t(1) << 63)) / page;
  EXPECT_GE(pages, 1u);
  // One 1000-byte object was rewritten, so a handful of pages is enough; a part holding every page
  // would exceed 40.
  EXPECT_LE(pages, 4u) << "of " << all_pages;
  EXPECT_GT(all_pages, 40u);

  storage b({}, true);
  b.open();
  b.cpid = a.cpid;
  ASSERT_TRUE(b.restore(a.dir.file("p-1.bck")));
  // Parts must be restored in order: this one holds few pages and relies on the rest from p-1.
  // Object 3 then shows the second part, object 150 the first.
  ASSERT_TRUE(b.restore(a.dir.file("p-2.bck")));
  EXPECT_EQ(b.read(opids[3]), filled(1000, 1003));
  EXPECT_EQ(b.read(opids[150]), filled(1000, 150));
}

TEST(BackupRestore, ThresholdsDecideWhenTheBackupStarts) {
  storage a;
  a.open();
  const uint32_t opid = a.create(1000);
  ASSERT_TRUE(a.write(opid, filled(1000, 1)));

  // Wait 0: at once, whatever the threshold.
  auto t0 = std::chrono::steady_clock::now();
  uint64_t g = 0;
  // The threshold of 2^40 bytes is out of reach, so a quick return shows that wait 0 ignores it.
  ASSERT_TRUE(a.backup(a.dir.file("now.bck"), g, 0, uint64_t(1) << 40));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);

  // Wait 60 with a 1 MiB threshold: as soon as the log reaches 1 MiB.
  std::atomic<bool> done{false}, result{false};
  t0 = std::chrono::steady_clock::now();
  std::thread waiter([&] {
    uint64_t gen = 0;
    result = a.backup(a.dir.file("threshold.bck"), gen, 60, 1 << 20);
    done = true;
  });
  // Gives the waiter time to start; the log is still far below 1 MiB, so the backup must not have
  // finished.
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(done);
  // Each commit adds a little over 1000 bytes, so about a thousand of them reach the threshold.
  // The 2 MiB limit ends the loop even if the backup never starts.
  for (uint32_t i = 0; !done && a.s->log().get_allocated_log_size() < (2u << 20); i++) {
    ASSERT_TRUE(a.write(opid, filled(1000, i)));
  }
  waiter.join();
  EXPECT_TRUE(result);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);

  // Stopped while it waits: it fails at once.
  done = false;
  std::thread stopped([&] {
    uint64_t gen = 0;
    // With this threshold neither log growth nor, within the 5 seconds allowed, the 60-second wait
    // can end the backup; only the stop can.
    result = a.backup(a.dir.file("stopped.bck"), gen, 60, uint64_t(1) << 40);
    done = true;
  });
  std::this_thread::sleep_for(200ms);
  t0 = std::chrono::steady_clock::now();
  // Cleared before stop_backup, so that the waiting backup already sees the flag as false when it
  // is told to stop.
  a.s->backup_flag = false;
  a.s->log().stop_backup();
  stopped.join();
  EXPECT_FALSE(result);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  a.s->backup_flag = true;
}

TEST(BackupRestore, PermanentModeCopiesEveryRecordAndThenTruncatesTheLog) {
  log_transaction_manager::parameters p;
  p.permanent_backup = true;
  storage a(p);
  a.open();
  const uint32_t opid = a.create(500);
  for (uint32_t i = 0; i < 50; i++) ASSERT_TRUE(a.write(opid, filled(500, i)));
  // The 50 commits overwrite one object, yet the log must keep the data of each: 50 * 500 = 25000
  // bytes.
  EXPECT_GT(a.s->log().get_allocated_log_size(), 50u * 500);
  ASSERT_TRUE(a.backup(a.dir.file("perm.bck")));
  // Less than the data of a single commit, so none of the 50 records can still be in the log.
  EXPECT_LT(a.s->log().get_allocated_log_size(), 100u);
  ASSERT_TRUE(a.write(opid, filled(500, 1000)));  // commits go on after the checkpoint

  storage b(p);
  b.open();
  b.cpid = a.cpid;
  ASSERT_TRUE(b.restore(a.dir.file("perm.bck")));
  // The last commit before the backup wrote 49; the 1000 written afterwards must not appear.
  EXPECT_EQ(b.read(opid), filled(500, 49));
}

// Sessions commit while a snapshot is taken: the restore holds every commit acknowledged
// before the backup began, and every object whole.
TEST(BackupRestore, SnapshotTakenWhileSessionsCommitIsConsistent) {
  constexpr int n_writers = 4;
  constexpr uint32_t size = 2000;
  storage a;
  a.open();
  std::vector<uint32_t> opids;
  for (int i = 0; i < n_writers; i++) {
    opids.push_back(a.create(size));
    ASSERT_TRUE(a.write(opids.back(), filled(size, 0)));
  }
  std::vector<std::atomic<uint32_t>> acknowledged(n_writers);
  std::atomic<bool> stop{false};
  std::vector<std::unique_ptr<test_client>> clients;
  std::vector<std::thread> writers;
  // All clients exist and are registered before the first writer starts, so the vector no longer
  // grows while threads read it.
  for (int i = 0; i < n_writers; i++) {
    clients.push_back(std::make_unique<test_client>("w" + std::to_string(i), uint32_t(i + 2)));
    a.s->add_client(clients.back().get());
  }
  for (int i = 0; i < n_writers; i++) {
    // i is copied because the loop changes it while the thread runs; the rest is shared by
    // reference.
    writers.emplace_back([&, i] {
      for (uint32_t n = 1; !stop; n++) {
        std::vector<uint8_t> body;
        append_record(body, trf_modified, opids[i], a.cpid, filled(size, n));
        if (!a.s->commit(body, clients[i].get())) return;
        // Stored only after the commit returned true, so the number never runs ahead of what was
        // acknowledged.
        acknowledged[i] = n;
      }
    });
  }
  std::this_thread::sleep_for(100ms);
  std::vector<uint32_t> before(n_writers);
  // Read before the backup is asked for, which makes each value a lower bound for the snapshot.
  for (int i = 0; i < n_writers; i++) before[i] = acknowledged[i];
  const bool ok = a.backup(a.dir.file("live.bck"));
  std::this_thread::sleep_for(50ms);
  stop = true;
  for (std::thread& t : writers) t.join();
  // Checked only after the joins: leaving the test with joinable threads would terminate the
  // process.
  ASSERT_TRUE(ok);

  storage b;
  b.open();
  b.cpid = a.cpid;
  ASSERT_TRUE(b.restore(a.dir.file("live.bck")));
  for (int i = 0; i < n_writers; i++) {
    const std::vector<uint8_t> got = b.read(opids[i]);
    ASSERT_EQ(got.size(), size);
    const uint32_t value = get_be32(got.data());
    // The first four bytes name the commit and the rest must agree. If before[i] is 40, a restored
    // 43 is fine, since commits went on, but 39 would be a lost commit.
    EXPECT_EQ(got, filled(size, value)) << "object " << i << " is half applied";
    EXPECT_GE(value, before[i]) << "object " << i;
  }
}

}  // namespace
}  // namespace tarvo::testing
