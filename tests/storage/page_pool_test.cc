// Page pool: pinning and eviction, the busy/wait protocol, write-back order, the cipher, the
// incremental map, truncate, refusal of bad ranges, and data surviving a reopen.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "counting_file.h"
#include "storage/bitmap_file_memory_manager.h"
#include "storage/page_pool_manager.h"
#include "support/console.h"
#include "support/mmap_file.h"
#include "support/multifile.h"
#include "support/os_file.h"
#include "support/rc4.h"
#include "testutil/temp_dir.h"

namespace tarvo {
namespace {

// Runs page_pool_manager on a counting_file wrapped round an os_file, so tests can count reads and
// writes, list write offsets, fail an open or hold reads at a gate. Stored bytes are checked
// through a separate os_file, which sees just what has reached the file. The concurrency tests
// combine the gate with the pool's statistics to bring two threads to a known point without
// sleeping. The reopen tests write through one pool, close it and compare what a second pool
// returns, with pool sizes both above and below the number of pages used.
constexpr size_t kPage = 4096;

// Bytes repeat every 256 positions but for the i >> 8 term, which shifts each block by one. With
// seed 1, byte 0 is 1, byte 1 is 8 and byte 256 is 2; the first byte of the next page is 17, so a
// swapped page is noticed.
std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i++) v[i] = uint8_t(seed + i * 7 + (i >> 8));
  return v;
}

// Uses EXPECT because gtest's ASSERT macros need a function returning void. Going through its own
// os_file keeps these reads out of the counters of the fixture's file.
std::vector<uint8_t> file_bytes(const std::string& name) {
  os_file f(name.c_str());
  EXPECT_EQ(f.open(file::fa_read, 0), file::ok);
  uint64_t size = 0;
  EXPECT_EQ(f.get_size(size), file::ok);
  std::vector<uint8_t> v(size);
  if (size != 0) {
    EXPECT_EQ(f.read(uint64_t(0), v.data(), v.size()), file::ok);
  }
  EXPECT_EQ(f.close(), file::ok);
  return v;
}

// Each page has an eight-byte little-endian entry, so entry 5 is bytes 40 to 47, read from the
// highest down. If the map file is too short, at() throws and the test fails.
uint64_t map_entry(const std::string& name, uint64_t n) {
  std::vector<uint8_t> v = file_bytes(name);
  uint64_t x = 0;
  for (int i = 7; i >= 0; i--) x = (x << 8) | v.at(n * 8 + i);
  return x;
}

// The members depend on each other in declaration order: the directory gives the name, the name
// the os_file, and the os_file is what the counting wrapper points to.
struct pool_fixture : ::testing::Test {
  testutil::temp_dir dir{"pool"};
  std::string data_name = dir.file("s.odb");
  os_file os{data_name.c_str()};
  testutil::counting_file data{&os};

  // Stores `bytes` from position 0 through a pool of its own, closed again, so the test's
  // pool starts from a file that holds them.
  void store(const std::vector<uint8_t>& bytes) {
    // This goes through the same counting file, so tests that count afterwards call reset_counts
    // first.
    page_pool_manager pool(&data, 8, kPage);
    ASSERT_TRUE(pool.open());
    ASSERT_TRUE(pool.write(0, bytes.data(), bytes.size()));
    pool.close();
  }
};

// Pages [first, first + n) of `bytes`.
std::vector<uint8_t> pages_of(const std::vector<uint8_t>& bytes, size_t first, size_t n = 1) {
  // There is no range check; the caller must pass bytes that hold at least first + n pages.
  return std::vector<uint8_t>(bytes.begin() + first * kPage, bytes.begin() + (first + n) * kPage);
}

TEST_F(pool_fixture, missing_file_is_created_and_reads_as_zeros) {
  page_pool_manager pool(&data, 8, kPage);
  ASSERT_TRUE(pool.open());
  EXPECT_EQ(pool.get_file_size(), 0u);
  // 4096 is 2 to the power 12.
  EXPECT_EQ(pool.get_page_bits(), 12u);
  std::vector<uint8_t> buf(100, 0xAA);
  // Position 40965 lies far beyond the end of the empty file; the 0xAA filler proves that the
  // zeros were really delivered.
  ASSERT_TRUE(pool.read(10 * kPage + 5, buf.data(), buf.size()));
  EXPECT_EQ(buf, std::vector<uint8_t>(100, 0));
  // A page wholly past the end of the file is supplied as zeros without asking the file.
  EXPECT_EQ(data.reads(), 0);
  pool.close();
}

TEST_F(pool_fixture, open_that_falls_back_to_create_still_sees_existing_data) {
  auto p = pattern(2 * kPage, 11);
  store(p);
  // Makes the pool's first attempt to open fail, so it takes its creating path, which must not
  // truncate the two pages stored above.
  data.fail_next_plain_open();
  // With a single frame, both pages have to come from the file one after the other.
  page_pool_manager pool(&data, 1, kPage);
  ASSERT_TRUE(pool.open());
  EXPECT_EQ(pool.get_file_size(), 2 * kPage);
  std::vector<uint8_t> got(p.size());
  ASSERT_TRUE(pool.read(0, got.data(), got.size()));
  EXPECT_EQ(got, p);
  pool.close();
}

TEST_F(pool_fixture, whole_page_write_never_reads_partial_write_does) {
  auto want = pattern(4 * kPage, 1);
  store(want);
  page_pool_manager pool(&data, 2, kPage);  // too small for the warm read
  ASSERT_TRUE(pool.open());
  // Drops the counts left by store and open, so the checks below see just the two writes.
  data.reset_counts();
  auto full = pattern(kPage, 9);
  // The write replaces all 4096 bytes, so loading the old page first would be wasted work.
  ASSERT_TRUE(pool.write(1 * kPage, full.data(), kPage));
  EXPECT_EQ(data.reads(), 0);
  uint8_t one = 0x5A;
  // One byte at offset 17 leaves 4095 others to preserve, so the page must be loaded before it is
  // changed.
  ASSERT_TRUE(pool.write(2 * kPage + 17, &one, 1));
  EXPECT_EQ(data.reads(), 1);
  // The one-byte write kept the rest of the page.
  std::vector<uint8_t> got(kPage);
  ASSERT_TRUE(pool.read(2 * kPage, got.data(), kPage));
  std::vector<uint8_t> expect = pages_of(want, 2);
  expect[17] = 0x5A;
  EXPECT_EQ(got, expect);
  pool.close();
}

TEST_F(pool_fixture, lru_evicts_least_recent_unpinned_page_and_writes_dirty_victims) {
  page_pool_manager pool(&data, 3, kPage);
  ASSERT_TRUE(pool.open());
  auto p = pattern(kPage, 3);
  // Fills all three frames; from oldest to newest the order is now 0, 1, 2.
  for (uint64_t pg : {0, 1, 2}) ASSERT_TRUE(pool.write(pg * kPage, p.data(), kPage));
  uint8_t b;
  ASSERT_TRUE(pool.read(0, &b, 1));  // page 0 becomes the most recent
  // Writes stay in the frames until an eviction or a flush, so the file has seen none yet.
  EXPECT_EQ(data.writes(), 0);
  ASSERT_TRUE(pool.write(3 * kPage, p.data(), kPage));  // evicts page 1
  EXPECT_TRUE(pool.page_in_pool(0));
  EXPECT_FALSE(pool.page_in_pool(kPage));
  // The argument is a byte position, not a page number: 8292 falls inside page 2.
  EXPECT_TRUE(pool.page_in_pool(2 * kPage + 100));
  // Exactly one write, at page 1's offset: the other dirty pages stay unwritten while they remain
  // in the pool.
  EXPECT_EQ(data.written_offsets(), std::vector<uint64_t>{kPage});
  // The evicted page comes back from the file intact.
  std::vector<uint8_t> got(kPage);
  ASSERT_TRUE(pool.read(kPage, got.data(), kPage));
  EXPECT_EQ(got, p);
  pool.close();
}

TEST_F(pool_fixture, flush_writes_dirty_pages_in_ascending_order) {
  page_pool_manager pool(&data, 16, kPage);
  ASSERT_TRUE(pool.open());
  auto p = pattern(kPage, 4);
  // Dirtied out of order, so neither the order of writing nor its reverse could pass for ascending
  // offsets.
  for (uint64_t pg : {9, 2, 7, 0, 4}) ASSERT_TRUE(pool.write(pg * kPage, p.data(), kPage));
  pool.flush();
  EXPECT_EQ(data.written_offsets(),
            (std::vector<uint64_t>{0, 2 * kPage, 4 * kPage, 7 * kPage, 9 * kPage}));
  pool.flush();  // nothing dirty any more
  EXPECT_EQ(data.writes(), 5);
  // The highest page is 9, so the size is ten pages, holes included.
  EXPECT_EQ(pool.get_file_size(), 10 * kPage);
  pool.close();
}

TEST_F(pool_fixture, warm_read_at_open_registers_every_whole_page) {
  store(pattern(3 * kPage, 5));
  // Eight frames are enough for the three stored pages, which lets open load them all in advance.
  page_pool_manager pool(&data, 8, kPage);
  ASSERT_TRUE(pool.open());
  for (uint64_t pg = 0; pg < 3; pg++) EXPECT_TRUE(pool.page_in_pool(pg * kPage));
  std::vector<uint8_t> got(3 * kPage);
  ASSERT_TRUE(pool.read(0, got.data(), got.size()));
  EXPECT_EQ(got, pattern(3 * kPage, 5));
  EXPECT_EQ(pool.get_statistics().page_faults, 0u);
  // The single read call above touched three pages and counts as three reads; 12288 is 3 * 4096.
  EXPECT_EQ(pool.dump_text(),
            "Storage file size: 12288\nPage pool size: 8\n"
            "Page pool access: 3 reads, 0 writes, 0 page faults\n");
  pool.close();
}

TEST_F(pool_fixture, two_concurrent_fetches_of_one_page_make_one_read) {
  auto p = pattern(4 * kPage, 6);
  store(p);
  page_pool_manager pool(&data, 2, kPage);  // no warm read
  ASSERT_TRUE(pool.open());
  data.reset_counts();
  // From here a read that reaches the file blocks until open_gate, which keeps t1's page busy as
  // long as the test needs.
  data.close_gate();
  std::vector<uint8_t> a(kPage), b(kPage);
  std::thread t1([&] { ASSERT_TRUE(pool.read(kPage, a.data(), kPage)); });
  data.wait_reads_started(1);  // t1 loads the page, holding it busy
  std::thread t2([&] { ASSERT_TRUE(pool.read(kPage, b.data(), kPage)); });
  while (pool.get_statistics().read_fetches < 2) std::this_thread::yield();
  // Opened only after the statistics show both fetches; otherwise t2 might arrive once the page
  // was loaded and the wait would go untested.
  data.open_gate();
  t1.join();
  t2.join();
  // A second read here would mean t2 loaded the page itself instead of waiting for t1's load.
  EXPECT_EQ(data.reads(), 1);
  EXPECT_EQ(a, pages_of(p, 1));
  EXPECT_EQ(b, pages_of(p, 1));
  pool.close();
}

TEST_F(pool_fixture, fetch_waits_for_a_frame_when_every_page_is_pinned) {
  auto p = pattern(4 * kPage, 7);
  store(p);
  // One frame for four stored pages: no warm read, and whichever thread loads first holds the
  // whole pool.
  page_pool_manager pool(&data, 1, kPage);
  ASSERT_TRUE(pool.open());
  data.reset_counts();
  data.close_gate();
  std::vector<uint8_t> a(kPage), b(kPage);
  std::thread t1([&] { ASSERT_TRUE(pool.read(0, a.data(), kPage)); });
  data.wait_reads_started(1);  // the only frame is pinned by t1
  std::thread t2([&] { ASSERT_TRUE(pool.read(3 * kPage, b.data(), kPage)); });
  // t2 counts its fault, finds no frame and waits; its read has not reached the file.
  while (pool.get_statistics().page_faults < 2) std::this_thread::yield();
  // t1's read has started but is held at the gate and not yet counted, so zero shows that neither
  // read has completed.
  EXPECT_EQ(data.reads(), 0);
  data.open_gate();
  t1.join();
  t2.join();
  EXPECT_EQ(a, pages_of(p, 0));
  // t2 gets its page only after t1 has released the frame, and must not see page 0's bytes in it.
  EXPECT_EQ(b, pages_of(p, 3));
  pool.close();
}

TEST_F(pool_fixture, many_threads_writing_and_reading_keep_every_page_consistent) {
  page_pool_manager pool(&data, 4, kPage);
  ASSERT_TRUE(pool.open());
  // Each thread has three pages of its own. Four frames for eight threads force constant eviction
  // and can leave threads waiting for a frame.
  constexpr int kThreads = 8, kPages = 24, kRounds = 60;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      std::vector<uint8_t> buf(kPage);
      for (int r = 0; r < kRounds; r++) {
        // Each thread owns the pages t, t + kThreads, ...; a page always holds one byte value.
        uint64_t pg = t + kThreads * (r % (kPages / kThreads));
        // The value depends on page and round: thread 2 in round 4 writes page 10 with 10 * 31 +
        // 4, which is 58 as a byte.
        std::memset(buf.data(), uint8_t(pg * 31 + r), kPage);
        ASSERT_TRUE(pool.write(pg * kPage, buf.data(), kPage));
        // Flushing every third round makes write-back overlap with the other threads' writes and
        // evictions.
        if (r % 3 == 0) pool.flush();
        // In the same example this is page 15, which belongs to thread 7, so reads run against
        // another thread's writes.
        uint64_t other = (pg + 1 + r) % kPages;
        ASSERT_TRUE(pool.read(other * kPage, buf.data(), kPage));
        // A page mixed from two writes, or from two pages sharing a frame, would hold unequal
        // bytes. A page not yet written passes too, being all zeros.
        for (size_t i = 1; i < kPage; i++) ASSERT_EQ(buf[i], buf[0]);
      }
    });
  }
  for (auto& th : threads) th.join();
  pool.close();
}

TEST_F(pool_fixture, zero_pages_are_stored_as_the_rc4_keystream) {
  const char* key = "tarvo-key";
  page_pool_manager pool(&data, 4, kPage, key);
  ASSERT_TRUE(pool.open());
  // RC4 combines data and keystream by XOR, so zeros come out as the bare keystream.
  std::vector<uint8_t> zeros(2 * kPage, 0);
  ASSERT_TRUE(pool.write(0, zeros.data(), zeros.size()));
  pool.close();
  std::vector<uint8_t> stream(kPage);
  rc4(key, std::strlen(key)).keystream(stream.data(), kPage);
  std::vector<uint8_t> stored = file_bytes(data_name);
  ASSERT_EQ(stored.size(), 2 * kPage);
  EXPECT_TRUE(std::equal(stream.begin(), stream.end(), stored.begin()));
  // The second page equals the first because the keystream starts again at each page; that is what
  // lets a page be read without the ones before it.
  EXPECT_TRUE(std::equal(stream.begin(), stream.end(), stored.begin() + kPage));
}

TEST_F(pool_fixture, incremental_map_stamps_pages_and_continues_after_reopen) {
  std::string map_name = dir.file("s.inc.map");
  auto p = pattern(kPage, 8);
  {
    page_pool_manager pool(&data, 8, kPage, nullptr, map_name.c_str());
    ASSERT_TRUE(pool.open());
    EXPECT_EQ(pool.get_current_stamp(), 1u);
    // Each page write raises the stamp and records it: page 0 gets 2, page 5 gets 3, then page 0
    // is raised to 4. Entry 1 stays zero because that page is not written.
    for (uint64_t pg : {0, 5, 0}) ASSERT_TRUE(pool.write(pg * kPage, p.data(), kPage));
    EXPECT_EQ(pool.get_current_stamp(), 4u);
    pool.close();
  }
  EXPECT_EQ(map_entry(map_name, 0), 4u);
  EXPECT_EQ(map_entry(map_name, 5), 3u);
  EXPECT_EQ(map_entry(map_name, 1), 0u);
  page_pool_manager pool(&data, 8, kPage, nullptr, map_name.c_str());
  ASSERT_TRUE(pool.open());
  // Counting must go on from the old value; starting at 1 again would give new writes stamps lower
  // than those already in the map.
  EXPECT_EQ(pool.get_current_stamp(), 4u);
  // Reads leave stamps alone; a write far beyond the map's first mapping grows it.
  uint8_t b;
  ASSERT_TRUE(pool.read(0, &b, 1));
  EXPECT_EQ(pool.get_current_stamp(), 4u);
  // Entries take eight bytes, so the first mapping holds incremental_map_init_size / 8 of them and
  // this index lies past its end.
  uint64_t far_page = page_pool_manager::incremental_map_init_size / 8 + 3;
  ASSERT_TRUE(pool.write(far_page * kPage, &b, 1));
  pool.close();
  EXPECT_EQ(map_entry(map_name, far_page), 5u);
}

TEST_F(pool_fixture, truncate_rounds_to_a_page_and_empties_the_incremental_map) {
  std::string map_name = dir.file("s.inc.map");
  page_pool_manager pool(&data, 8, kPage, nullptr, map_name.c_str());
  ASSERT_TRUE(pool.open());
  auto p = pattern(3 * kPage, 9);
  ASSERT_TRUE(pool.write(0, p.data(), p.size()));
  pool.flush();
  // 100 bytes round up to one page, so page 0 stays and pages 1 and 2 go, from the pool as well as
  // from the file.
  pool.truncate(100);
  EXPECT_EQ(pool.get_file_size(), kPage);
  EXPECT_FALSE(pool.page_in_pool(2 * kPage));
  // The entry is cleared even for page 0, which itself survives the truncate.
  EXPECT_EQ(map_entry(map_name, 0), 0u);
  pool.close();
  EXPECT_EQ(file_bytes(data_name).size(), kPage);
}

TEST_F(pool_fixture, bad_ranges_are_refused) {
  page_pool_manager pool(&data, 4, kPage);
  uint8_t buf[16] = {};
  EXPECT_FALSE(pool.read(0, buf, sizeof buf));  // not open
  ASSERT_TRUE(pool.open());
  struct range {
    uint64_t pos;
    size_t size;
    bool null_buffer;
  };
  // In the first row the sum wraps round to 11, so comparing just the end with the limit would
  // accept it. The last row's range is valid, which leaves the null buffer as the sole reason to
  // refuse.
  for (const range& r : std::vector<range>{
           {~uint64_t(0) - 4, 16, false},             // pos + size overflows
           {max_data_file_position, 1, false},         // beyond 48-bit positions
           {max_data_file_position - 8, 16, false},    // runs past the largest position
           {0, 16, true},                              // no buffer
       }) {
    uint8_t* p = r.null_buffer ? nullptr : buf;
    EXPECT_FALSE(pool.read(r.pos, p, r.size)) << r.pos;
    EXPECT_FALSE(pool.write(r.pos, p, r.size)) << r.pos;
  }
  // Both counters at zero show that refusal comes before any page is fetched, so no part of a bad
  // range is carried out.
  EXPECT_EQ(pool.get_statistics().read_fetches + pool.get_statistics().write_fetches, 0u);
  pool.close();
}

// One storage layout: a key or null for none, one file or several segments, and the number of
// frames. The same cases drive both tests below.
struct survive_case {
  const char* name;
  const char* key;
  bool segmented;
  size_t pool_pages;
};

class pool_survives_reopen : public ::testing::TestWithParam<survive_case> {};

TEST_P(pool_survives_reopen, pages_read_back_identically) {
  const survive_case& c = GetParam();
  testutil::temp_dir dir{"pool"};
  std::unique_ptr<file> data;
  if (c.segmented) {
    // Segments of three pages and five pages, then the open-ended last one.
    data = std::make_unique<multifile>(std::vector<multifile::segment>{
        {dir.file("a.seg"), 3 * kPage}, {dir.file("b.seg"), 5 * kPage}, {dir.file("c.seg"), 0}});
  } else {
    data = std::make_unique<os_file>(dir.file("s.odb").c_str());
  }
  // Writes of odd sizes at odd places, overlapping and crossing segment borders.
  struct piece {
    uint64_t pos;
    size_t size;
    uint8_t seed;
  };
  // The second piece starts at 12238 and crosses the first segment border at 12288; the fourth
  // overwrites three bytes inside the first; the last fills page 8, where the third segment
  // begins.
  std::vector<piece> pieces = {{0, 10000, 1}, {3 * kPage - 50, 300, 2}, {20 * kPage + 7, 9000, 3},
                               {5000, 3, 4},  {8 * kPage, kPage, 5}};
  // What the storage should hold, built in memory in the same order as the writes, so a later
  // piece wins where two overlap.
  std::vector<uint8_t> image(24 * kPage, 0);
  std::vector<bool> written(image.size(), false);
  {
    page_pool_manager pool(data.get(), c.pool_pages, kPage, c.key);
    ASSERT_TRUE(pool.open());
    for (const piece& p : pieces) {
      auto bytes = pattern(p.size, p.seed);
      ASSERT_TRUE(pool.write(p.pos, bytes.data(), bytes.size()));
      std::copy(bytes.begin(), bytes.end(), image.begin() + p.pos);
      std::fill(written.begin() + p.pos, written.begin() + p.pos + p.size, true);
    }
    pool.close();
  }
  page_pool_manager pool(data.get(), c.pool_pages, kPage, c.key);
  ASSERT_TRUE(pool.open());
  std::vector<uint8_t> got(image.size());
  ASSERT_TRUE(pool.read(0, got.data(), got.size()));
  // Only written bytes count: under a cipher, space never written reads as keystream.
  for (size_t i = 0; i < got.size(); i++) {
    // Copying the expected byte over an unwritten one takes it out of the comparison below.
    if (!written[i]) got[i] = image[i];
  }
  EXPECT_EQ(got, image);
  pool.close();
}

TEST_P(pool_survives_reopen, objects_placed_by_the_space_map_read_back_identically) {
  const survive_case& c = GetParam();
  testutil::temp_dir dir{"pool"};
  std::unique_ptr<file> data;
  if (c.segmented) {
    data = std::make_unique<multifile>(std::vector<multifile::segment>{
        {dir.file("a.seg"), 2 * kPage}, {dir.file("b.seg"), 0}});
  } else {
    data = std::make_unique<os_file>(dir.file("s.odb").c_str());
  }
  // Starts with 64 map bytes, one bit per 32 bytes of data, so 16 KiB. The objects add up to 29340
  // bytes, which makes the map grow during the test.
  mmap_file map_file(dir.file("s.map").c_str(), 64);
  struct object {
    uint64_t size;
    int flags;
    uint64_t pos;
  };
  std::vector<object> objects = {{100, 0, 0},    {40, 0, 0},   {5000, 1, 0}, {33, 0, 0},
                                 {20000, 0, 0},  {64, 2, 0},   {4096, 1, 0}, {7, 0, 0}};
  {
    page_pool_manager pool(data.get(), c.pool_pages, kPage, c.key);
    bitmap_file_memory_manager fmm(&map_file);
    ASSERT_TRUE(pool.open());
    // The space map needs the page size for aligned and clustered placement, and takes it from the
    // pool so that the two cannot disagree.
    ASSERT_TRUE(fmm.open(pool.get_page_bits()));
    for (size_t i = 0; i < objects.size(); i++) {
      object& o = objects[i];
      o.pos = i > 0 ? objects[i - 1].pos : 0;  // clustering hint: the previous object
      // The position goes in as the hint and comes back as the place chosen, so it is kept in the
      // object for the second half.
      ASSERT_TRUE(fmm.alloc(o.size, o.pos, o.flags));
      auto body = pattern(o.size, uint8_t(i + 1));
      ASSERT_TRUE(pool.write(o.pos, body.data(), body.size()));
    }
    pool.flush();
    fmm.flush();
    fmm.close();
    pool.close();
  }
  page_pool_manager pool(data.get(), c.pool_pages, kPage, c.key);
  bitmap_file_memory_manager fmm(&map_file);
  ASSERT_TRUE(pool.open());
  ASSERT_TRUE(fmm.open(pool.get_page_bits()));
  for (size_t i = 0; i < objects.size(); i++) {
    const object& o = objects[i];
    // The result 1 means the whole range is marked allocated, which here can only come from the
    // map as it was saved.
    EXPECT_EQ(fmm.check_location(o.pos, o.size), 1) << i;
    if (o.flags & file_memory_manager::aligned) {
      EXPECT_EQ(o.pos % kPage, 0u) << i;
    }
    std::vector<uint8_t> got(o.size);
    ASSERT_TRUE(pool.read(o.pos, got.data(), got.size()));
    EXPECT_EQ(got, pattern(o.size, uint8_t(i + 1))) << i;
  }
  fmm.close();
  pool.close();
}

// 64 frames hold all the pages used, while two or three force pages out to the file and back
// within one run.
INSTANTIATE_TEST_SUITE_P(
    cases, pool_survives_reopen,
    ::testing::Values(survive_case{"plain", nullptr, false, 64},
                      survive_case{"plain_small_pool", nullptr, false, 2},
                      survive_case{"cipher", "secret", false, 64},
                      survive_case{"cipher_small_pool", "secret", false, 2},
                      survive_case{"segments", nullptr, true, 64},
                      survive_case{"segments_cipher_small_pool", "k", true, 3}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(pool_fixture, backup_and_restore_copy_the_stored_pages) {
  std::string map_name = dir.file("s.inc.map");
  auto p = pattern(6 * kPage, 10);
  os_file bak(dir.file("s.bck").c_str());
  // With 8 frames every page is in the pool; with 2 most are read from the file.
  for (size_t frames : {8, 2}) {
    SCOPED_TRACE(frames);
    {
      page_pool_manager pool(&data, frames, kPage, "key", map_name.c_str());
      ASSERT_TRUE(pool.open());
      ASSERT_TRUE(pool.write(0, p.data(), p.size()));
      pool.flush();
      // Truncating matters in the second pass, when the backup file of the first is still there.
      ASSERT_EQ(bak.open(file::fa_write, file::fo_create | file::fo_truncate), file::ok);
      ASSERT_TRUE(pool.backup(&bak, 0));
      ASSERT_EQ(bak.close(), file::ok);
      pool.close();
    }
    std::vector<uint8_t> stored = file_bytes(data_name);
    // Removing the data file makes sure that what is compared below was written by restore and not
    // left from before.
    ASSERT_EQ(os.remove(), file::ok);
    page_pool_manager pool(&data, frames, kPage, "key", map_name.c_str());
    ASSERT_EQ(bak.open(file::fa_read, 0), file::ok);
    // Restore works on a pool that has not been opened and has to create the data file again.
    ASSERT_TRUE(pool.restore(&bak));
    ASSERT_EQ(bak.close(), file::ok);
    // The stored bytes match before any open, so the backup holds pages in their enciphered form
    // and restore puts them back as they are.
    EXPECT_EQ(file_bytes(data_name), stored);
    ASSERT_TRUE(pool.open());
    std::vector<uint8_t> got(p.size());
    ASSERT_TRUE(pool.read(0, got.data(), got.size()));
    EXPECT_EQ(got, p);
    pool.close();
  }
}

}  // namespace
}  // namespace tarvo
