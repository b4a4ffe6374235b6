// Unit tests of the classweave parts that take outside input: the class reader (with the
// rewriter behind it) on corrupted real class files, the ZIP reader, the MOP classes list.
// Single-threaded tests.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "class_reader.h"
#include "class_weaver.h"
#include "mop_class_list.h"
#include "zip_archive.h"

namespace tarvo::classweave {
namespace {

// A file that cannot be opened yields an empty vector rather than an exception, so a wrong seed
// directory shows up only in the callers' checks.
std::vector<uint8_t> read_seed(const std::string& name) {
  std::ifstream in(std::string(CLASSWEAVE_SEED_DIR) + "/" + name, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

const char* const seeds[] = {"root_v49.class", "root_v50.class", "root_v61.class",
                             "modern_v61.class", "main_v61.class"};

// Loads one class into a fresh weaver and builds its rewritten form in memory.
bool weave_alone(std::vector<uint8_t> bytes, std::string& error) {
  // Static, so the thousands of calls made by the corruption test share one open stream instead of
  // opening a new one each time.
  static FILE* sink = fopen("/dev/null", "w");
  class_weaver w(sink);
  w.load("t.class", std::move(bytes), false);
  (void)w.prepare();
  // Starts true, so an input that leaves no class in the list counts as success and leaves the
  // error text untouched.
  bool ok = true;
  for (class_record* c : w.classes().in_list_order()) {
    std::vector<uint8_t> out;
    // The build call stands left of &&, so it still runs for later classes after one has failed.
    // Swapping the operands would skip them.
    ok = w.build(c, out, error) && ok;
  }
  return ok;
}

TEST(ClassReader, EveryTruncationOfARealClassIsRejected) {
  for (const char* s : seeds) {
    std::vector<uint8_t> whole = read_seed(s);
    ASSERT_GT(whole.size(), 100u) << s;
    // The uncut file must parse first; otherwise the rejections below could have a cause other
    // than the cut.
    ASSERT_EQ(read_class(whole, false).status, read_status::ok) << s;
    for (size_t n = 4; n < whole.size(); ++n) {
      // The prefix is copied into a vector of its own, so the buffer really ends at the cut and a
      // sanitizer can notice a read beyond it.
      read_result r = read_class(std::vector<uint8_t>(whole.begin(), whole.begin() + n), false);
      ASSERT_EQ(r.status, read_status::malformed) << s << " cut at " << n;
      ASSERT_FALSE(r.error.empty());
    }
  }
}

TEST(ClassReader, BadConstantPoolTagIsNamed) {
  std::vector<uint8_t> b = read_seed("root_v61.class");
  // Offset 10 follows 4 bytes of magic, 4 of version and 2 of pool count. Pool indexes start at 1,
  // hence the index in the expected message.
  b[10] = 2;  // the first entry's tag; 2 is not a tag of any format
  read_result r = read_class(b, false);
  EXPECT_EQ(r.status, read_status::malformed);
  EXPECT_EQ(r.error, "unsupported constant-pool tag 2 at index 1");
}

TEST(ClassReader, PublicOptionRewritesFieldFlagsInTheBytes) {
  read_result r = read_class(read_seed("root_v61.class"), true);
  ASSERT_EQ(r.status, read_status::ok);
  // Guards against an empty pass: the loop would also succeed on a class with no fields, so the
  // seed must contain the field "secret".
  bool saw_private = false;
  for (const field_record& f : r.record->fields) {
    EXPECT_EQ(f.access & (acc_private | acc_protected), 0) << f.name;
    EXPECT_NE(f.access & acc_public, 0) << f.name;
    saw_private |= f.name == "secret";
  }
  EXPECT_TRUE(saw_private);
  // Parsing the modified bytes again sees the same flags.
  read_result again = read_class(r.record->bytes, false);
  ASSERT_EQ(again.status, read_status::ok);
  for (const field_record& f : again.record->fields) EXPECT_NE(f.access & acc_public, 0);
}

// Every single-byte corruption of a real class is either refused with a reason or
// rewritten without touching memory outside the buffers (the sanitizer build checks that).
TEST(ClassRewriter, SurvivesEverySingleByteCorruption) {
  for (const char* s : {"root_v61.class", "root_v49.class", "modern_v61.class"}) {
    std::vector<uint8_t> whole = read_seed(s);
    std::string error;
    ASSERT_TRUE(weave_alone(whole, error)) << s << ": " << error;
    // Starts past the magic and version, which fill bytes 0 to 7.
    for (size_t i = 8; i < whole.size(); ++i) {
      // The sum wraps, so an original 0xFF becomes 0x00. One of the values may equal the original
      // byte, in which case the unchanged class is simply woven again.
      for (uint8_t v : {uint8_t(0x00), uint8_t(0xFF), uint8_t(whole[i] + 1)}) {
        std::vector<uint8_t> b = whole;
        b[i] = v;
        std::string e;
        // Success is accepted without looking at the output; only a refusal that gives no reason
        // fails the test.
        if (!weave_alone(std::move(b), e)) {
          EXPECT_FALSE(e.empty()) << s << " at " << i;
        }
      }
    }
  }
}

// --- ZIP archives -------------------------------------------------------------------

void le16(std::vector<uint8_t>& o, uint32_t v) { o.push_back(uint8_t(v)); o.push_back(uint8_t(v >> 8)); }
// Low half first, giving little-endian order: 0x04034b50 is written as 50 4b 03 04.
void le32(std::vector<uint8_t>& o, uint32_t v) { le16(o, v & 0xFFFF); le16(o, v >> 16); }

// A stored archive of the given entries, built as the format lays it out.
std::vector<uint8_t> make_zip(const std::vector<std::pair<std::string, std::string>>& entries) {
  // Entries go to z while their directory records collect in dir, which is appended once all
  // entries are written.
  std::vector<uint8_t> z, dir;
  for (const auto& [name, data] : entries) {
    // Must be taken before the header is written, because the directory record points to the
    // header's first byte.
    uint32_t local = uint32_t(z.size());
    // The fixed part of this header is 30 bytes. The checksum field stays zero, and the reading
    // test below expects such entries to be accepted.
    le32(z, 0x04034b50); le16(z, 10); le16(z, 0); le16(z, 0); le32(z, 0); le32(z, 0);
    le32(z, uint32_t(data.size())); le32(z, uint32_t(data.size()));
    le16(z, uint32_t(name.size())); le16(z, 0);
    z.insert(z.end(), name.begin(), name.end());
    z.insert(z.end(), data.begin(), data.end());
    le32(dir, 0x02014b50); le16(dir, 20); le16(dir, 10); le16(dir, 0); le16(dir, 0);
    le32(dir, 0); le32(dir, 0); le32(dir, uint32_t(data.size())); le32(dir, uint32_t(data.size()));
    le16(dir, uint32_t(name.size())); le16(dir, 0); le16(dir, 0); le16(dir, 0); le16(dir, 0);
    le32(dir, 0); le32(dir, local);
    dir.insert(dir.end(), name.begin(), name.end());
  }
  // Taken before the directory is appended, since the end record needs the offset where it begins.
  uint32_t dir_start = uint32_t(z.size());
  z.insert(z.end(), dir.begin(), dir.end());
  le32(z, 0x06054b50); le16(z, 0); le16(z, 0); le16(z, uint32_t(entries.size()));
  le16(z, uint32_t(entries.size())); le32(z, uint32_t(dir.size())); le32(z, dir_start); le16(z, 0);
  return z;
}

TEST(ZipArchive, VisitsNonEmptyEntriesWithTheirData) {
  std::vector<uint8_t> z = make_zip({{"a/", ""}, {"A.class", "hello"}, {"b.txt", "xy"}});
  std::vector<std::string> seen;
  ASSERT_TRUE(read_zip(z, [&](const zip_entry& e) {
    // Copies name and data into strings, so the later comparison does not depend on the entry's
    // pointers.
    seen.push_back(std::string(e.name) + "=" + std::string(reinterpret_cast<const char*>(e.data), e.size));
  }));
  EXPECT_EQ(seen, (std::vector<std::string>{"A.class=hello", "b.txt=xy"}));
}

TEST(ZipArchive, MalformedArchivesAreRefused) {
  const std::vector<uint8_t> good = make_zip({{"A.class", "hello"}, {"B.class", "world"}});
  const size_t end = good.size() - 22;  // the end record
  // Each directory record is 46 fixed bytes plus a 7-byte name. With two 42-byte local entries the
  // directory starts at 84, the end record at 190, and the archive is 212 bytes long.
  const size_t dir = end - 2 * (46 + 7);
  auto put32 = [](std::vector<uint8_t>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
  };
  struct row {
    const char* what;
    // The damage functions patch fixed offsets, so they fit only this two-entry archive; changing
    // its names or data count means checking the offsets again. For example, dir + 46 + 7 + 28 is
    // the name length in the second directory record.
    std::function<void(std::vector<uint8_t>&)> damage;
  } rows[] = {
      {"shorter than an end record", [](auto& b) { b.resize(21); }},
      {"directory larger than the file", [&](auto& b) { put32(b, end + 12, 0x7FFFFFFF); }},
      {"more entries than the directory holds", [&](auto& b) { b[end + 10] = 9; }},
      {"name running past the directory", [&](auto& b) { b[dir + 46 + 7 + 28] = 200; }},
      {"local header outside the file", [&](auto& b) { put32(b, dir + 42, 0xFFFFFFF0u); }},
      {"local header without its signature", [&](auto& b) { b[2] = 0; }},
      {"data running past the file", [&](auto& b) { put32(b, dir + 24, 0x10000000u); }},
      {"trailing archive comment", [](auto& b) { b.push_back('x'); }},
  };
  for (const row& r : rows) {
    // A fresh copy per row keeps each refusal tied to a single kind of damage.
    std::vector<uint8_t> b = good;
    r.damage(b);
    EXPECT_FALSE(read_zip(b, [](const zip_entry&) {})) << r.what;
  }
}

// --- MOP classes list ---------------------------------------------------------------

TEST(MopClassList, EntriesMatchClassNames) {
  // Together the rows fix the rules: dots and slashes are interchangeable, a final star also
  // covers nested packages, and the separator before the star must match, so app.model.* does not
  // take app/modelx/Item.
  struct row {
    const char* entry;
    const char* name;
    bool match;
  } rows[] = {
      {"app.model.Item", "app/model/Item", true},
      {"app.model.Item", "app/model/Items", false},
      {"app.model.Items", "app/model/Item", false},
      {"app.model.*", "app/model/Item", true},
      {"app.model.*", "app/model/sub/Part", true},
      {"app.model.*", "app/modelx/Item", false},
      {"app.model.*", "app/other/Item", false},
      {"Item", "Item", true},
      {"*", "anything/At/All", true},
      {"app/model/Item", "app/model/Item", true},
      {"app.model.Item", "app.model.Item", true},
  };
  for (const row& r : rows)
    EXPECT_EQ(mop_class_list::matches(r.entry, r.name), r.match) << r.entry << " vs " << r.name;
}

TEST(MopClassList, FileWordsAreEntries) {
  // Spaces, tabs, carriage returns and line feeds all separate words, and runs of them produce no
  // empty entries.
  mop_class_list l = mop_class_list::parse("  app.model.*\n\tapp.Root \r\n\n");
  // Entries keep their file order and dotted spelling; the lookup below still finds the slashed
  // form.
  EXPECT_EQ(l.entries(), (std::vector<std::string>{"app.model.*", "app.Root"}));
  EXPECT_TRUE(l.contains("app/Root"));
  EXPECT_FALSE(l.contains("app/Other"));
  EXPECT_TRUE(mop_class_list::parse("").entries().empty());
}

}  // namespace
}  // namespace tarvo::classweave
