// Space map: byte tables, next-fit, aligned, clustered and BLOB placement, growth and its
// limit, free of partly used quanta, check_location, init, dump, backup of the map section,
// refusal of bad ranges, reopen, and external BLOB files.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "storage/bitmap_file_memory_manager.h"
#include "storage/external_blob.h"
#include "support/mmap_file.h"
#include "support/os_file.h"
#include "testutil/temp_dir.h"

namespace tarvo {
namespace {

using fmm_t = bitmap_file_memory_manager;
constexpr unsigned kPageBits = 12;  // 4096-byte pages: 16 map bytes per page

TEST(space_map_tables, byte_tables_follow_their_rules) {
  struct row {
    uint8_t b, low, high, run, at;
  };
  for (const row& r : std::vector<row>{
           {0x00, 8, 8, 8, 0},
           {0xFF, 0, 0, 0, 0},
           {0x01, 0, 7, 7, 1},
           {0x80, 7, 0, 7, 0},
           {0xE3, 0, 0, 3, 2},  // 1110 0011: free bits 2..4
           {0x24, 2, 2, 2, 0},  // 0010 0100: runs 0-1, 3-4, 6-7; the first wins
           {0x18, 3, 3, 3, 0},  // 0001 1000
           {0x5A, 1, 1, 1, 0},
       }) {
    EXPECT_EQ(fmm_t::low_free(r.b), r.low) << int(r.b);
    EXPECT_EQ(fmm_t::high_free(r.b), r.high) << int(r.b);
    EXPECT_EQ(fmm_t::max_run(r.b), r.run) << int(r.b);
    EXPECT_EQ(fmm_t::max_run_offset(r.b), r.at) << int(r.b);
  }
  // Exhaustive cross-check of max_run against a bit walk.
  for (int b = 0; b < 256; b++) {
    int best = 0;
    for (int i = 0; i < 8; i++)
      for (int len = 1; i + len <= 8; len++)
        if ((b & (((1 << len) - 1) << i)) == 0 && len > best) best = len;
    EXPECT_EQ(fmm_t::max_run(uint8_t(b)), best) << b;
  }
}

struct map_fixture : ::testing::Test {
  testutil::temp_dir dir{"map"};
  std::string name = dir.file("s.map");
  // 64 map bytes cover 16 KiB of data file until the map grows.
  mmap_file map{name.c_str(), 64};

  void open(fmm_t& fmm) { ASSERT_TRUE(fmm.open(kPageBits)); }
  void fill(fmm_t& fmm, uint8_t value) {
    std::memset(const_cast<uint8_t*>(fmm.get_bitmap()), value, fmm.get_map_size());
  }
  uint64_t alloc(fmm_t& fmm, uint64_t size, int flags = 0, uint64_t hint = 0) {
    uint64_t pos = hint;
    EXPECT_TRUE(fmm.alloc(size, pos, flags)) << size;
    return pos;
  }
};

TEST_F(map_fixture, first_objects_skip_the_page_kept_for_aligned_objects) {
  fmm_t fmm(&map);
  open(fmm);
  EXPECT_EQ(alloc(fmm, 100), 0u);
  EXPECT_EQ(alloc(fmm, 40), 4096u);
  EXPECT_EQ(alloc(fmm, 33), 4160u);
  EXPECT_EQ(fmm.check_location(0, 100), 1);
  EXPECT_EQ(fmm.check_location(4096, 40 + 33 + 31), 1);
  EXPECT_EQ(fmm.check_location(128, 4096 - 128), 0);
  fmm.close();
}

TEST_F(map_fixture, small_hole_is_found_and_a_larger_request_extends_the_map) {
  fmm_t fmm(&map);
  open(fmm);
  fill(fmm, 0xFF);
  const_cast<uint8_t*>(fmm.get_bitmap())[37] = 0xE3;  // quanta 2..4 of byte 37 free
  EXPECT_EQ(alloc(fmm, 3 * 32), (37 * 8 + 2) * 32u);
  EXPECT_EQ(fmm.get_bitmap()[37], 0xFF);
  uint64_t old = fmm.get_map_size();
  EXPECT_EQ(alloc(fmm, 4 * 32), old * 256);
  EXPECT_GE(fmm.get_map_size(), 2 * old);
  EXPECT_EQ(fmm.check_location(old * 256, 128), 1);
  fmm.close();
}

TEST_F(map_fixture, clustered_object_goes_into_its_partners_page_or_counts_a_fault) {
  fmm_t fmm(&map);
  open(fmm);
  uint64_t a = alloc(fmm, 100);
  EXPECT_EQ(alloc(fmm, 64, file_memory_manager::clustered, a), 128u);  // same page as a
  // Fill the rest of page 0; a further partner of a cannot fit there.
  ASSERT_TRUE(fmm.mark_allocated(4096 - 192, 192));
  uint64_t b = alloc(fmm, 64, file_memory_manager::clustered, a);
  EXPECT_GE(b, 4096u);
  space_map_statistics s = fmm.get_statistics();
  EXPECT_EQ(s.clustered_objects, 1u);
  EXPECT_EQ(s.cluster_faults, 1u);
  EXPECT_EQ(s.total_clustered, 64u);
  fmm.close();
}

TEST_F(map_fixture, aligned_objects_start_on_page_boundaries_only) {
  fmm_t fmm(&map);
  open(fmm);
  ASSERT_TRUE(fmm.mark_allocated(10, 0));  // page 0 is taken at its start
  uint64_t a = alloc(fmm, 5000, file_memory_manager::aligned);
  EXPECT_EQ(a, 4096u);
  EXPECT_EQ(alloc(fmm, 100, file_memory_manager::aligned), 3 * 4096u);
  // Every page's first quantum taken: the request extends the map.
  fmm_t full(&map);
  fmm.close();
  open(full);
  fill(full, 0);
  uint64_t pages = full.get_map_size() / 16;
  for (uint64_t pg = 0; pg < pages; pg++) ASSERT_TRUE(full.mark_allocated(32, pg * 4096));
  uint64_t old = full.get_map_size();
  EXPECT_EQ(alloc(full, 64, file_memory_manager::aligned), old * 256);
  EXPECT_EQ(full.get_statistics().total_aligned, 64u);
  EXPECT_EQ(full.get_statistics().total_aligned_pages, 4096u);
  full.close();
}

TEST_F(map_fixture, free_keeps_a_partly_used_first_quantum) {
  fmm_t fmm(&map);
  open(fmm);
  uint64_t pos = 1024;
  ASSERT_TRUE(fmm.mark_allocated(256, pos));  // quanta 32..39
  EXPECT_TRUE(fmm.free(pos + 10, 100));        // clears 3 quanta from pos + 32
  EXPECT_EQ(fmm.check_location(pos, 32), 1);
  EXPECT_EQ(fmm.check_location(pos + 32, 96), 0);
  EXPECT_EQ(fmm.check_location(pos + 128, 128), 1);
  EXPECT_EQ(fmm.get_low_watermark(), 0u);  // watermark was already lower
  EXPECT_TRUE(fmm.free(pos + 10, 20));      // inside the kept quantum: nothing
  EXPECT_EQ(fmm.check_location(pos, 32), 1);
  fmm.close();
}

TEST_F(map_fixture, check_location_tells_allocated_free_and_mixed) {
  fmm_t fmm(&map);
  open(fmm);
  ASSERT_TRUE(fmm.mark_allocated(64, 256));
  uint64_t end = fmm.get_map_size() * 256;
  struct row {
    uint64_t pos, size;
    int want;
  };
  for (const row& r : std::vector<row>{{256, 64, 1},
                                       {256, 128, -1},  // half allocated
                                       {224, 64, -1},
                                       {0, 256, 0},
                                       {end - 32, 32, 0},
                                       {end - 32, 64, -1},  // runs past the map
                                       {end, 1, -1},
                                       {~uint64_t(0) - 8, 64, -1}}) {
    EXPECT_EQ(fmm.check_location(r.pos, r.size), r.want) << r.pos << "+" << r.size;
  }
  fmm.close();
}

TEST_F(map_fixture, size_limit_makes_alloc_fail_when_the_map_is_full) {
  mmap_file big(dir.file("big.map").c_str(), 4096);  // covers exactly 1 MiB
  fmm_t fmm(&big, 1048576);
  ASSERT_TRUE(fmm.open(kPageBits));
  fill(fmm, 0xFF);
  uint64_t pos;
  EXPECT_FALSE(fmm.alloc(32, pos, 0));
  EXPECT_FALSE(fmm.alloc(32, pos, file_memory_manager::aligned));
  EXPECT_EQ(fmm.get_map_size(), 4096u);
  fmm.set_max_data_file_size(0);  // unlimited again: the map grows
  EXPECT_TRUE(fmm.alloc(32, pos, 0));
  EXPECT_EQ(pos, 1048576u);
  fmm.close();
}

TEST_F(map_fixture, blobs_go_into_their_area_one_after_another) {
  mmap_file big(dir.file("big.map").c_str(), 16384);  // covers 4 MiB
  fmm_t fmm(&big, 0, 0, 65536, 1048576);
  ASSERT_TRUE(fmm.open(kPageBits));
  uint64_t a = alloc(fmm, 65536);
  uint64_t b = alloc(fmm, 70000);
  EXPECT_EQ(a, 1048576u);
  EXPECT_EQ(b, a + 65536);
  EXPECT_EQ(alloc(fmm, 100), 0u);  // ordinary objects stay at the start
  // Freeing the first BLOB does not move the cursor back to it.
  ASSERT_TRUE(fmm.free(a, 65536));
  EXPECT_EQ(alloc(fmm, 65536), b + 70016);
  fmm.close();
}

TEST_F(map_fixture, extension_quantum_rewinds_the_cursors) {
  fmm_t fmm(&map, 0, 256);
  open(fmm);
  EXPECT_EQ(alloc(fmm, 128), 0u);
  EXPECT_EQ(alloc(fmm, 64), 4096u);
  EXPECT_EQ(alloc(fmm, 64), 4160u);  // 256 bytes reached: the cursors go back
  EXPECT_EQ(alloc(fmm, 32), 128u);
  fmm.close();
}

TEST_F(map_fixture, normal_search_wraps_to_holes_behind_the_cursor) {
  fmm_t fmm(&map, 16384);  // the map's 64 bytes are all it may use
  open(fmm);
  fill(fmm, 0xFF);
  const_cast<uint8_t*>(fmm.get_bitmap())[50] = 0;
  EXPECT_EQ(alloc(fmm, 256), 50 * 256u);
  EXPECT_EQ(fmm.get_normal_cursor(), 51u);
  ASSERT_TRUE(fmm.free(512, 64));
  // Nothing after the cursor: the search restarts at the watermark, advanced over full bytes.
  EXPECT_EQ(alloc(fmm, 64), 512u);
  EXPECT_EQ(fmm.get_low_watermark(), 512u);
  uint64_t pos;
  EXPECT_FALSE(fmm.alloc(32, pos, 0));
  fmm.close();
}

TEST_F(map_fixture, init_marks_the_used_part_and_grows_the_map) {
  fmm_t fmm(&map);
  open(fmm);
  ASSERT_TRUE(fmm.mark_allocated(32, 10000));
  ASSERT_TRUE(fmm.init(100000));  // beyond the 16 KiB the map covers now
  EXPECT_EQ(fmm.check_location(0, 100000), 1);
  EXPECT_EQ(fmm.check_location(100000 + 32, 1000), 0);
  EXPECT_EQ(fmm.get_normal_cursor(), (100000 / 32 + 7) / 8);
  EXPECT_FALSE(fmm.init(max_data_file_position + 1));
  fmm.close();
}

TEST_F(map_fixture, used_extent_is_in_whole_words) {
  fmm_t fmm(&map);
  open(fmm);
  EXPECT_EQ(fmm.get_used_extent(), 1024u);
  ASSERT_TRUE(fmm.mark_allocated(32, 0));
  EXPECT_EQ(fmm.get_used_extent(), 1024u);
  ASSERT_TRUE(fmm.mark_allocated(32, 4096));
  EXPECT_EQ(fmm.get_used_extent(), 5120u);
  fmm.close();
}

TEST_F(map_fixture, dump_reports_space_and_the_hole_histogram) {
  fmm_t fmm(&map);
  open(fmm);
  ASSERT_TRUE(fmm.mark_allocated(32, 0));      // quantum 0
  ASSERT_TRUE(fmm.mark_allocated(32, 64));     // quantum 2: hole of 1 before it
  ASSERT_TRUE(fmm.mark_allocated(32, 32 * 8)); // quantum 8: hole of 5 before it
  ASSERT_TRUE(fmm.mark_allocated(32, 32 * 40));// quantum 40: hole of 31 before it
  std::string out;
  fmm.dump(out);
  // Walked part: bytes 0..5 (1536 bytes); free quanta 1 + 5 + 31 + 7 (tail of byte 5) = 44.
  EXPECT_EQ(out,
            "Memory map size: 64, allocated memory 1536, used memory 128, max hole size 992, "
            "average hole size 352, number of holes 4\n"
            "Clustered objects: 0, cluster faults: 0, total clustered: 0, total aligned "
            "objects 0, total aligned pages 0\n"
            "Number of holes of size [32, 63] = 1\n"
            "Number of holes of size [128, 255] = 2\n"
            "Number of holes of size [512, 1023] = 1\n");
  fmm.close();
}

TEST_F(map_fixture, bad_ranges_are_refused_without_change) {
  fmm_t fmm(&map);
  open(fmm);
  uint64_t end = fmm.get_map_size() * 256;
  struct row {
    uint64_t pos, size;
  };
  for (const row& r : std::vector<row>{{end, 32},
                                       {end - 32, 64},
                                       {~uint64_t(0) - 100, 200},
                                       {max_data_file_position, 32}}) {
    EXPECT_FALSE(fmm.mark_allocated(r.size, r.pos)) << r.pos;
    EXPECT_FALSE(fmm.free(r.pos, r.size)) << r.pos;
  }
  for (uint64_t i = 0; i < fmm.get_map_size(); i++) ASSERT_EQ(fmm.get_bitmap()[i], 0);
  uint64_t pos;
  EXPECT_FALSE(fmm.alloc(max_data_file_position + 1, pos, 0));
  pos = ~uint64_t(0);  // a clustering hint beyond the map is a fault, not a crash
  EXPECT_TRUE(fmm.alloc(32, pos, file_memory_manager::clustered));
  EXPECT_LT(pos, end);
  EXPECT_EQ(fmm.get_statistics().cluster_faults, 1u);
  fmm.close();
  EXPECT_FALSE(fmm.alloc(32, pos, 0));  // closed
}

TEST_F(map_fixture, map_survives_close_and_reopen_and_backup) {
  std::vector<uint8_t> before;
  std::vector<std::pair<uint64_t, uint64_t>> objects;
  os_file bak(dir.file("map.bck").c_str());
  {
    fmm_t fmm(&map);
    open(fmm);
    for (uint64_t size : {100, 5000, 33, 70000, 64}) objects.emplace_back(alloc(fmm, size), size);
    fmm.flush();
    before.assign(fmm.get_bitmap(), fmm.get_bitmap() + fmm.get_map_size());
    ASSERT_EQ(bak.open(file::fa_write, file::fo_create | file::fo_truncate), file::ok);
    ASSERT_TRUE(fmm.backup(&bak));
    ASSERT_EQ(bak.close(), file::ok);
    fmm.close();
  }
  {
    fmm_t fmm(&map);
    open(fmm);
    EXPECT_EQ(std::vector<uint8_t>(fmm.get_bitmap(), fmm.get_bitmap() + fmm.get_map_size()),
              before);
    for (auto [pos, size] : objects) EXPECT_EQ(fmm.check_location(pos, size), 1);
    fmm.clear();
    fmm.close();
  }
  // Restore into a closed map and into an open one.
  for (bool open_first : {false, true}) {
    fmm_t fmm(&map);
    if (open_first) {
      open(fmm);
      fmm.clear();
    }
    ASSERT_EQ(bak.open(file::fa_read, 0), file::ok);
    ASSERT_TRUE(fmm.restore(&bak));
    ASSERT_EQ(bak.close(), file::ok);
    if (!open_first) open(fmm);
    EXPECT_EQ(std::vector<uint8_t>(fmm.get_bitmap(), fmm.get_bitmap() + fmm.get_map_size()),
              before);
    fmm.close();
  }
}

TEST(external_blob, file_name_write_read_and_delete) {
  EXPECT_EQ(external_blob_file_name("blobs/", 0x1A2B), "blobs/1a2b.blob");
  testutil::temp_dir dir{"blob"};
  std::string prefix = dir.path() + "/";
  std::vector<uint8_t> body(10000);
  for (size_t i = 0; i < body.size(); i++) body[i] = uint8_t(i * 13);
  ASSERT_TRUE(write_external_blob(prefix.c_str(), 0x10001, body.data(), body.size()));
  EXPECT_TRUE(std::filesystem::exists(dir.file("10001.blob")));
  std::vector<uint8_t> got(body.size());
  ASSERT_TRUE(read_external_blob(prefix.c_str(), 0x10001, got.data(), got.size()));
  EXPECT_EQ(got, body);
  // A body shorter than asked for is an error, not a half-filled buffer reported as good.
  std::vector<uint8_t> more(body.size() + 1);
  EXPECT_FALSE(read_external_blob(prefix.c_str(), 0x10001, more.data(), more.size()));
  EXPECT_TRUE(delete_external_blob(prefix.c_str(), 0x10001));
  EXPECT_FALSE(std::filesystem::exists(dir.file("10001.blob")));
  EXPECT_FALSE(read_external_blob(prefix.c_str(), 0x10001, got.data(), got.size()));
  EXPECT_FALSE(delete_external_blob(prefix.c_str(), 0x10001));
}

}  // namespace
}  // namespace tarvo
