// multifile: descriptor parsing, transfers across segment borders, sizes, open failures,
// rename refusal, reopen and clone.
#include "support/multifile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "testutil/temp_dir.h"
#include "testutil/file_text.h"

namespace tarvo {
namespace {

using testutil::temp_dir;

constexpr uint64_t mib = 1048576;

using testutil::read_file;
using testutil::write_file;

// Measures one segment file directly, past multifile's own size arithmetic; 0 also stands for a
// file that does not exist.
uint64_t disk_size(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? uint64_t(st.st_size) : 0;
}

TEST(MultifileDescriptor, Parsing) {
  struct {
    const char* text;
    int result;
    // Compared just for the rows that parse; the 0 in the failing rows is not checked, so the
    // contents of the list after an error are left open.
    size_t segments;
  } cases[] = {
      {"2\n1 a.seg\n1 b.seg\n", file::ok, 2},
      {"  2 segments follow\n1\ta.seg\n3 \t b.seg\n", file::ok, 2},
      {"1\r\n2048 data one.seg  \r\n", file::ok, 1},
      {"1\n5 last", file::ok, 1},  // no newline at the end
      {"", multifile::bad_descriptor, 0},
      {"0\n", multifile::bad_descriptor, 0},
      {"-1\n1 a\n", multifile::bad_descriptor, 0},
      {"x\n1 a\n", multifile::bad_descriptor, 0},
      {"2\n1 a.seg\n", multifile::bad_descriptor, 0},     // a segment line is missing
      {"1\nabc a.seg\n", multifile::bad_descriptor, 0},   // no number
      {"1\n7   \r\n", multifile::bad_descriptor, 0},      // no name
      {"1\n-5 a.seg\n", multifile::bad_descriptor, 0},
      {"2\n99999999999999999999 a\n1 b\n", multifile::bad_descriptor, 0},  // overflow
      {"1000000000\n1 a\n", multifile::bad_descriptor, 0},  // huge count, few lines
  };
  for (const auto& c : cases) {
    std::vector<multifile::segment> segs;
    EXPECT_EQ(multifile::parse_descriptor(c.text, segs), c.result) << c.text;
    if (c.result == file::ok) {
      EXPECT_EQ(segs.size(), c.segments) << c.text;
    }
  }
  // Text after the count on the first line is ignored, and blanks or tabs may separate size from
  // name. Sizes are in MiB, so 3 becomes 3145728 bytes.
  std::vector<multifile::segment> segs;
  ASSERT_EQ(multifile::parse_descriptor("  2 segments follow\n1\ta.seg\n3 \t b.seg\n", segs),
            file::ok);
  EXPECT_EQ(segs[0].name, "a.seg");
  EXPECT_EQ(segs[0].size, mib);
  EXPECT_EQ(segs[1].name, "b.seg");
  EXPECT_EQ(segs[1].size, 3 * mib);
  // segs still holds the two entries of the previous call. Finding the new one at index 0 shows
  // that parsing replaces the list instead of appending to it.
  ASSERT_EQ(multifile::parse_descriptor("1\r\n2048 data one.seg  \r\n", segs), file::ok);
  // The blank inside the name stays, while the trailing blanks and the carriage return are cut
  // off.
  EXPECT_EQ(segs[0].name, "data one.seg");
  EXPECT_EQ(segs[0].size, 2048 * mib);
}

// Three segments of 1, 1 and 1 MiB in a temporary folder, described by "db.mfd".
class MultifileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    seg[0] = dir.file("s0"), seg[1] = dir.file("s 1"), seg[2] = dir.file("s2");
    mfd = dir.file("db.mfd");
    // The second line uses a tab as separator and a name with a blank, so the tests that open this
    // descriptor depend on both being parsed correctly.
    write_file(mfd, "3\n1 " + seg[0] + "\n1\t" + seg[1] + "\n1 " + seg[2] + "\n");
  }
  temp_dir dir;
  std::string seg[3];
  std::string mfd;
  static constexpr int create = file::fo_create | file::fo_random;
};

TEST_F(MultifileTest, WriteAcrossBorderSplitsIntoSegments) {
  multifile f(mfd.c_str());
  ASSERT_EQ(f.open(file::fa_readwrite, create), file::ok);
  EXPECT_EQ(f.segment_count(), 3u);
  EXPECT_EQ(f.total_size(), 3 * mib);
  // The name reported is that of the first segment, not the path of the descriptor.
  EXPECT_STREQ(f.get_name(), seg[0].c_str());
  const std::string data = "0123456789abcdef";
  // Six bytes fit before the border at 1 MiB; the other ten go to the start of the second segment.
  ASSERT_EQ(f.write(mib - 6, data.data(), 16), file::ok);
  // A write that spans a whole middle segment.
  std::string span(mib + 20, 'S');
  // Starts at byte 100 of the second segment: mib - 100 bytes fill it to its end and the remaining
  // 120 open the third.
  ASSERT_EQ(f.write(mib + 100, span.data(), span.size()), file::ok);

  char back[16];
  ASSERT_EQ(f.read(mib - 6, back, 16), file::ok);
  EXPECT_EQ(std::string(back, 16), data);
  ASSERT_EQ(f.close(), file::ok);

  // The segments are read back by their own names, so a wrong split shows even if multifile's read
  // and write agreed on it.
  EXPECT_EQ(disk_size(seg[0]), mib);
  EXPECT_EQ(read_file(seg[0]).substr(mib - 6), "012345");
  std::string s1 = read_file(seg[1]);
  EXPECT_EQ(s1.substr(0, 10), "6789abcdef");
  EXPECT_EQ(s1.size(), mib);
  EXPECT_EQ(s1.substr(100), std::string(mib - 100, 'S'));
  EXPECT_EQ(read_file(seg[2]), std::string(120, 'S'));
}

TEST_F(MultifileTest, LastSegmentTakesEverythingBeyondTotal) {
  multifile f(mfd.c_str());
  ASSERT_EQ(f.open(file::fa_readwrite, create), file::ok);
  uint64_t size = 0;
  // The front segments count with their declared size although nothing has been written yet, and
  // the last one adds its real length: 1 + 1 + 0 MiB.
  ASSERT_EQ(f.get_size(size), file::ok);
  EXPECT_EQ(size, 2 * mib);  // fresh last segment of length 0

  // Offset 3 MiB + 4 less the 2 MiB in front is byte mib + 4 of the last segment, so its length
  // becomes mib + 5.
  ASSERT_EQ(f.write(3 * mib + 5 - 1, "x", 1), file::ok);  // last segment grows 5 beyond its size
  ASSERT_EQ(f.get_size(size), file::ok);
  EXPECT_EQ(size, 3 * mib + 5);
  EXPECT_EQ(disk_size(seg[2]), mib + 5);
  char c = 0;
  ASSERT_EQ(f.read(3 * mib + 4, &c, 1), file::ok);
  EXPECT_EQ(c, 'x');
  EXPECT_EQ(f.read(3 * mib + 5, &c, 1), file::end_of_file);

  // Within the front segments nothing changes; beyond, the last segment is sized.
  EXPECT_EQ(f.set_size(mib), file::ok);
  ASSERT_EQ(f.get_size(size), file::ok);
  EXPECT_EQ(size, 3 * mib + 5);
  // Taking off the 2 MiB of the front segments leaves 10 bytes for the last file, which is cut
  // down from mib + 5.
  EXPECT_EQ(f.set_size(2 * mib + 10), file::ok);
  EXPECT_EQ(disk_size(seg[2]), 10u);
  ASSERT_EQ(f.get_size(size), file::ok);
  EXPECT_EQ(size, 2 * mib + 10);
}

TEST_F(MultifileTest, SequentialTransfersAndConcurrentWritersGetDisjointRanges) {
  multifile f(mfd.c_str());
  ASSERT_EQ(f.open(file::fa_readwrite, create), file::ok);
  ASSERT_EQ(f.set_position(mib - 3), file::ok);
  ASSERT_EQ(f.write("abcdef", 6), file::ok);
  uint64_t pos = 0;
  ASSERT_EQ(f.get_position(pos), file::ok);
  // The sequential position belongs to the whole file, not to a segment: six bytes from mib - 3
  // carry it across the border.
  EXPECT_EQ(pos, mib + 3);
  ASSERT_EQ(f.set_position(mib - 3), file::ok);
  char buf[6];
  ASSERT_EQ(f.read(buf, 6), file::ok);
  EXPECT_EQ(std::string(buf, 6), "abcdef");

  ASSERT_EQ(f.set_position(0), file::ok);
  // 4 * 200 * 4000 is 3,200,000 bytes, a little more than 3 MiB. Since 4000 does not divide 1 MiB,
  // one record straddles each border: the first starts at 1048000 and ends at 1052000.
  constexpr int threads = 4, per_thread = 200, rec = 4000;  // records cross both borders
  semaphore finished;
  for (int t = 0; t < threads; t++) {
    // t is copied because the loop goes on changing it. f and finished are used by reference, so
    // the waits below must be over before this function may leave.
    start_thread([&, t] {
      std::string r(rec, char('a' + t));
      for (int k = 0; k < per_thread; k++) {
        // After a failed write the record is emptied, so the thread's further turns write nothing
        // and its records are missing from the checks below.
        if (f.write(r.data(), r.size()) != file::ok) r.clear();
      }
      finished.signal();
    });
  }
  for (int t = 0; t < threads; t++) finished.wait();
  ASSERT_EQ(f.get_position(pos), file::ok);
  // The final position must be the exact sum; two writers that took the same range would leave it
  // short.
  ASSERT_EQ(pos, uint64_t(threads * per_thread * rec));
  std::string r(rec, 0);
  int count[threads] = {};
  for (uint64_t off = 0; off < pos; off += rec) {
    ASSERT_EQ(f.read(off, r.data(), rec), file::ok);
    int t = r[0] - 'a';
    // t comes from file content and is used as an index into count, so it is checked first.
    ASSERT_TRUE(t >= 0 && t < threads);
    // A record must consist of one letter throughout; a mixture would mean that two writers
    // overlapped, possibly in just one of the two parts of a split record.
    ASSERT_EQ(r, std::string(rec, char('a' + t))) << off;
    count[t]++;
  }
  for (int t = 0; t < threads; t++) EXPECT_EQ(count[t], per_thread);
}

TEST_F(MultifileTest, FailedSegmentOpenClosesTheEarlierOnes) {
  write_file(seg[0], "a");
  write_file(seg[1], "b");
  multifile f(mfd.c_str());
  // s2 does not exist and is not created.
  EXPECT_EQ(f.open(file::fa_readwrite, 0), ENOENT);
  char c;
  // Offset 0 lies in the first segment, which did open, so not_opened shows that the failure was
  // undone for the whole file.
  EXPECT_EQ(f.read(0, &c, 1), file::not_opened);  // the first two were closed again
  write_file(seg[2], "c");
  ASSERT_EQ(f.open(file::fa_readwrite, 0), file::ok);
  // Offsets follow the declared sizes: 1 MiB is the first byte of the second segment although the
  // first file is one byte long.
  ASSERT_EQ(f.read(mib, &c, 1), file::ok);
  EXPECT_EQ(c, 'b');
}

TEST_F(MultifileTest, BadDescriptorAndErrorTexts) {
  write_file(mfd, "0\n");
  multifile f(mfd.c_str());
  EXPECT_EQ(f.open(file::fa_readwrite, create), multifile::bad_descriptor);
  char buf[128];
  EXPECT_STREQ(f.get_error_text(multifile::bad_descriptor, buf, sizeof buf),
               "segment descriptor is missing or malformed");
  // Codes that are not multifile's own still get the common file text.
  EXPECT_STREQ(f.get_error_text(file::not_opened, buf, sizeof buf), "file not opened");
  multifile missing(dir.file("none.mfd").c_str());
  // A descriptor that does not exist gives the same code as a malformed one, not ENOENT. The
  // create flag is set, so the absence of segment files also shows that the descriptor is judged
  // before any segment is created.
  EXPECT_EQ(missing.open(file::fa_readwrite, create), multifile::bad_descriptor);
  EXPECT_EQ(access(seg[0].c_str(), F_OK), -1);  // nothing was created
}

TEST_F(MultifileTest, SetNameKeepsSegmentNamesAndClosesThem) {
  multifile f(mfd.c_str());
  ASSERT_EQ(f.open(file::fa_readwrite, create), file::ok);
  // Reports ok without renaming anything: the segment keeps its name and its file, and the lasting
  // effect is that the file is now closed.
  EXPECT_EQ(f.set_name(dir.file("other").c_str()), file::ok);
  EXPECT_STREQ(f.get_name(), seg[0].c_str());
  char c;
  EXPECT_EQ(f.read(0, &c, 1), file::not_opened);
  EXPECT_EQ(access(dir.file("other").c_str(), F_OK), -1);
  EXPECT_EQ(access(seg[0].c_str(), F_OK), 0);
}

TEST_F(MultifileTest, ReopenReadsDescriptorAgainAndCloneKeepsSegments) {
  {
    multifile f(mfd.c_str());
    ASSERT_EQ(f.open(file::fa_readwrite, create), file::ok);
    // X is the last byte of the second segment and Y the first byte of the third.
    ASSERT_EQ(f.write(2 * mib - 1, "XY", 2), file::ok);
    ASSERT_EQ(f.flush(), file::ok);
    ASSERT_EQ(f.close(), file::ok);
    EXPECT_EQ(f.segment_count(), 0u);  // forgotten until the next open

    // A grown descriptor is seen on the next open.
    write_file(mfd, "4\n1 " + seg[0] + "\n1\t" + seg[1] + "\n1 " + seg[2] + "\n1 " +
                 dir.file("s3") + "\n");
    ASSERT_EQ(f.open(file::fa_readwrite, create), file::ok);
    EXPECT_EQ(f.segment_count(), 4u);
    char two[2];
    ASSERT_EQ(f.read(2 * mib - 1, two, 2), file::ok);
    EXPECT_EQ(std::string(two, 2), "XY");

    // The clone receives the segment list itself, not the descriptor path. It can therefore be
    // opened on its own and, unlike f, does not forget the list on close.
    std::unique_ptr<file> copy = f.clone();
    auto* mcopy = dynamic_cast<multifile*>(copy.get());
    ASSERT_NE(mcopy, nullptr);
    EXPECT_EQ(mcopy->segment_count(), 4u);
    ASSERT_EQ(copy->open(file::fa_read, 0), file::ok);
    ASSERT_EQ(copy->read(2 * mib - 1, two, 2), file::ok);
    EXPECT_EQ(std::string(two, 2), "XY");
    ASSERT_EQ(copy->close(), file::ok);
    EXPECT_EQ(mcopy->segment_count(), 4u);  // a segment-list file keeps its segments

    EXPECT_EQ(f.remove(), file::ok);
  }
  // remove() has to delete the segment files themselves; the loop covers the three of the fixture,
  // not the added s3.
  for (const auto& s : seg) EXPECT_EQ(access(s.c_str(), F_OK), -1) << s;
}

TEST(Multifile, OneSegmentBehavesLikeItsFile) {
  temp_dir dir;
  // Built from a list, without a descriptor. A single segment is also the last one, so it grows
  // past its declared 1 MiB to take all 2 MiB + 3 bytes.
  multifile f(std::vector<multifile::segment>{{dir.file("only"), mib}});
  ASSERT_EQ(f.open(file::fa_readwrite, file::fo_create), file::ok);
  std::string big(2 * mib + 3, 'q');
  ASSERT_EQ(f.write(0, big.data(), big.size()), file::ok);
  uint64_t size = 0;
  ASSERT_EQ(f.get_size(size), file::ok);
  EXPECT_EQ(size, big.size());
  EXPECT_EQ(read_file(dir.file("only")), big);
  char c;
  EXPECT_EQ(f.read(big.size(), &c, 1), file::end_of_file);
}

}  // namespace
}  // namespace tarvo
