// Tests of the post-extract check: a data file, its copy from before the extraction and a
// backup are built for each case, and the findings printed by the walk are compared.
#include "tools/rollcheck/rollcheck.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "testutil/temp_dir.h"
#include "testutil/file_text.h"

namespace tarvo {
namespace {

using testutil::read_file;
using testutil::write_file;

using bytes = std::vector<char>;

std::string read_stream(FILE* f) {
  std::rewind(f);
  std::string s;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  return s;
}

// Three files as an extraction leaves them: `copy` is the data file before, `backup` differs
// from it inside the objects, and `data` took the objects' bytes from the backup.
class rollcheck_files {
 public:
  explicit rollcheck_files(size_t size) : copy(size), backup(size) {
    std::mt19937 rng(7);
    for (char& c : copy) c = static_cast<char>(rng());
    for (size_t i = 0; i < size; ++i) backup[i] = static_cast<char>(copy[i] ^ 0x5A);
    data = copy;
  }
  // The extraction of one object: data takes the backup's bytes of the range.
  void extract(size_t offset, size_t size) {
    for (size_t i = offset; i < offset + size; ++i) data[i] = backup[i];
  }

  // Writes the files and runs the walk on `input`; returns stdout, sets `status` and `err`.
  std::string run(const std::string& input, int& status, std::string* err = nullptr) {
    write_file(dir.file("db.odb"), data);
    write_file(dir.file("copy.odb"), copy);
    write_file(dir.file("backup.odb"), backup);
    const std::string a1 = dir.file("db.odb"), a2 = dir.file("copy.odb"),
                      a3 = dir.file("backup.odb");
    const char* argv[] = {"rollcheck", a1.c_str(), a2.c_str(), a3.c_str()};
    FILE* in = std::tmpfile();
    FILE* out = std::tmpfile();
    FILE* er = std::tmpfile();
    std::fputs(input.c_str(), in);
    std::rewind(in);
    status = run_rollcheck(4, argv, in, out, er);
    std::string result = read_stream(out);
    if (err != nullptr) *err = read_stream(er);
    std::fclose(in);
    std::fclose(out);
    std::fclose(er);
    return result;
  }

  std::string path(const char* name) const { return dir.file(name); }

  testutil::temp_dir dir{"rollcheck"};
  bytes copy, backup, data;
};

constexpr size_t mib = 1048576;

TEST(Rollcheck, EmptyInputComparesTheWholeFileWithTheCopy) {
  rollcheck_files f(2 * mib + 100);
  int status = -1;
  EXPECT_EQ(f.run("", status), "");
  EXPECT_EQ(status, 0);

  // One changed byte in the last piece of the walk fails the whole range.
  f.data[2 * mib + 50] ^= 1;
  EXPECT_EQ(f.run("", status), "Failed to validate block; pos: 0, size; 2097252.\n");
  EXPECT_EQ(status, 1);  // a finding fails the check
}

TEST(Rollcheck, CorrectExtractionPrintsNothing) {
  rollcheck_files f(3 * mib);
  f.extract(64, 96);
  f.extract(mib - 32, mib + 64);  // an object spanning several pieces
  f.extract(3 * mib - 32, 32);    // the last object ends the file
  int status = -1;
  EXPECT_EQ(f.run("64 96\n1048544 1048640\r\n\n  3145696\t32\n", status), "");
  EXPECT_EQ(status, 0);
}

TEST(Rollcheck, FindingsAreReportedAndTheWalkGoesOn) {
  struct finding_case {
    const char* what;
    void (*damage)(rollcheck_files&);
    const char* input;
    const char* expected;
  };
  const finding_case cases[] = {
      {"difference inside an extracted object", [](rollcheck_files& f) { f.data[4200] ^= 1; },
       "4096 512\n8192 64\n", "Failed to validate block; pos: 4096, size; 512.\n"},
      {"difference in a gap between objects", [](rollcheck_files& f) { f.data[5000] ^= 1; },
       "4096 512\n8192 64\n", "Failed to validate block; pos: 4608, size; 3584.\n"},
      {"difference after the last object", [](rollcheck_files& f) { f.data[9000] ^= 1; },
       "4096 512\n8192 64\n", "Failed to validate block; pos: 8256, size; 7744.\n"},
      {"object not extracted at all",
       [](rollcheck_files& f) {
         for (size_t i = 8192; i < 8256; ++i) f.data[i] = f.copy[i];
       },
       "4096 512\n8192 64\n", "Failed to validate block; pos: 8192, size; 64.\n"},
  };
  for (const auto& c : cases) {
    rollcheck_files f(16000);
    f.extract(4096, 512);
    f.extract(8192, 64);
    c.damage(f);
    int status = -1;
    EXPECT_EQ(f.run(c.input, status), c.expected) << c.what;
    EXPECT_EQ(status, 1) << c.what;
  }
}

TEST(Rollcheck, RangeBeyondTheBackupIsReportedAndTheWalkGoesOn) {
  rollcheck_files f(20000);
  f.extract(1000, 100);
  f.extract(19000, 200);
  f.backup.resize(19100);  // the second object is cut off in the backup
  f.data.push_back('x');   // the data file grew after the copy was taken
  f.copy.push_back('x');
  f.data[19500] ^= 1;  // and differs after the last object
  int status = -1;
  const std::string out = f.run("1000 100\n19000 200\n", status);
  EXPECT_EQ(out, "Block at offset 19000, size 200 is outside bounds of file \"" +
                     f.path("backup.odb") +
                     "\".\n"
                     "Failed to validate block; pos: 19200, size; 801.\n");
  EXPECT_EQ(status, 1);
}

TEST(Rollcheck, HugeRangesDoNotWrapAround) {
  rollcheck_files f(4096);
  int status = -1;
  // The gap before the range is walked piece by piece; the range itself is out of bounds.
  EXPECT_EQ(f.run("18446744073709551615 2\n", status),
            "Block at offset 0, size 1048576 is outside bounds of file \"" + f.path("db.odb") +
                "\".\n"
                "Block at offset 18446744073709551615, size 2 is outside bounds of file \"" +
                f.path("db.odb") + "\".\n");
  EXPECT_EQ(status, 1);
}

TEST(Rollcheck, LineWithoutTwoNumbersEndsTheInput) {
  rollcheck_files f(10000);
  f.extract(100, 10);
  f.data[200] ^= 1;
  int status = -1;
  // Without the stop the walk would never end; after it the rest is compared with the copy.
  EXPECT_EQ(f.run("100 10\nabc 5\n300 10\n", status),
            "Input line \"abc 5\" does not hold an offset and a size; input ends here.\n"
            "Failed to validate block; pos: 110, size; 9890.\n");
  EXPECT_EQ(status, 1);
  EXPECT_NE(f.run("100\n", status).find("Input line \"100\" does not hold"), std::string::npos);
  EXPECT_NE(f.run("100 10 7\n", status).find("does not hold"), std::string::npos);
  EXPECT_NE(f.run("-100 10\n", status).find("does not hold"), std::string::npos);
}

TEST(Rollcheck, MissingFileEndsWithStatusOne) {
  rollcheck_files f(100);
  write_file(f.path("db.odb"), f.data);
  write_file(f.path("copy.odb"), f.copy);
  const std::string a1 = f.path("db.odb"), a2 = f.path("copy.odb"), a3 = f.path("nope.odb");
  const char* argv[] = {"rollcheck", a1.c_str(), a2.c_str(), a3.c_str()};
  FILE* out = std::tmpfile();
  EXPECT_EQ(run_rollcheck(4, argv, stdin, out, stderr), 1);
  EXPECT_EQ(read_stream(out), "Failed opening file \"" + a3 + "\".\n");
  std::fclose(out);
}

TEST(RollcheckProgram, WrongArgumentCountPrintsUsageWithStatusOne) {
  const char* build = std::getenv("TARVO_BUILD_DIR");
  ASSERT_NE(build, nullptr);
  testutil::temp_dir dir("rollcheck");
  const std::string cmd = std::string(build) + "/tools/rollcheck/rollcheck a b >" +
                          dir.file("out") + " 2>" + dir.file("err") + " </dev/null";
  const int rc = std::system(cmd.c_str());
  ASSERT_TRUE(WIFEXITED(rc));
  EXPECT_EQ(WEXITSTATUS(rc), 1);
  EXPECT_EQ(read_file(dir.file("out")), "");
  EXPECT_EQ(read_file(dir.file("err")), rollcheck_usage);
  EXPECT_TRUE(read_file(dir.file("err"))
                  .starts_with("TARVO post extract from backup database validator\n\nUsage: "
                               "rollcheck <database odb> "
                               "<databaseCopy odb> <backup odb>\n\n"));
}

}  // namespace
}  // namespace tarvo
