// The password file's users: plain, scrambled and hashed entries, rewrites in hashed form and
// bucket order, refused names and passwords, and the credentials section of backups over a
// file and over a connection.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "capture_console.h"
#include "server/password_field.h"
#include "server/simple_authentication_manager.h"
#include "support/os_file.h"
#include "support/socket.h"
#include "support/socket_file.h"
#include "testutil/temp_dir.h"
#include "testutil/file_text.h"

namespace tarvo {
namespace {

namespace pf = password_field;

using testutil::read_file;
using testutil::write_file;

// A manager over <dir>/passwd that makes quick hashes, with the console captured.
class Authentication : public ::testing::Test {
 protected:
  std::string path() const { return dir.file("passwd"); }
  void write(const std::string& text) { write_file(dir.path(), "passwd", text); }
  // Each call builds a new manager over the same path, so a second call sees what the file holds
  // by then, independent of an earlier manager's users in memory. The 2 is the iteration count for
  // hashes it writes, visible as "pbkdf2-sha256$2$" in the deletion test.
  std::unique_ptr<simple_authentication_manager> manager() {
    return std::make_unique<simple_authentication_manager>(path(), 2);
  }

  testing::capture_console out;
  testutil::temp_dir dir{"auth"};
};

// Splits at newlines and drops whatever follows the last one: "a\nb" gives only "a", and an empty
// text gives no lines. The line counts below therefore also require the last entry to end in a
// newline.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(text.substr(start, nl - start));
  }
  return lines;
}

TEST_F(Authentication, PlainAndScrambledEntriesAdmitAndARewriteHashesThemAll) {
  write("alice secret\nbob " + pf::scramble("pw2") + "\n");
  auto m = manager();
  EXPECT_TRUE(m->authenticate("alice", "secret"));
  EXPECT_TRUE(m->authenticate("bob", "pw2"));
  EXPECT_FALSE(m->authenticate("alice", "Secret"));
  EXPECT_FALSE(m->authenticate("Alice", "secret"));
  // The scrambled text stored in the file is not itself a password: it has to be unscrambled
  // before comparing.
  EXPECT_FALSE(m->authenticate("bob", pf::scramble("pw2").c_str()));
  EXPECT_FALSE(m->authenticate("carol", "pw3"));

  // Adding one user rewrites the whole file, so the entries of alice and bob, untouched by this
  // call, must come out hashed as well.
  m->add_user("carol", "pw3", false);
  const std::string text = read_file(path());
  const auto lines = lines_of(text);
  ASSERT_EQ(lines.size(), 3u) << text;
  size_t previous_bucket = 0;
  for (const std::string& line : lines) {
    const size_t space = line.find(' ');
    ASSERT_NE(space, std::string::npos) << line;
    const std::string name = line.substr(0, space), field = line.substr(space + 1);
    EXPECT_TRUE(pf::is_hashed(field)) << line;
    EXPECT_EQ(text.find("secret"), std::string::npos);
    const size_t bucket = simple_authentication_manager::bucket_of(name);
    // Equal buckets are allowed because two names may share one. The order of names within a
    // bucket is not checked.
    EXPECT_LE(previous_bucket, bucket) << text;
    previous_bucket = bucket;
  }
  struct stat st {};
  ASSERT_EQ(stat(path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Both the running manager and one that reads the new file admit all three.
  auto fresh = manager();
  // The first manager answers from the users it holds in memory, the second from the hashed fields
  // it has just read, so a fault in writing the file would show only in the second.
  for (auto* each : {m.get(), fresh.get()}) {
    EXPECT_TRUE(each->authenticate("alice", "secret"));
    EXPECT_TRUE(each->authenticate("bob", "pw2"));
    EXPECT_TRUE(each->authenticate("carol", "pw3"));
    EXPECT_FALSE(each->authenticate("carol", "pw2"));
  }
  // A changed password replaces the old one.
  m->add_user("bob", "new", true);
  EXPECT_FALSE(m->authenticate("bob", "pw2"));
  EXPECT_TRUE(manager()->authenticate("bob", "new"));
  // Still three lines: the changed entry took the place of bob's old one and was not appended as a
  // fourth.
  EXPECT_EQ(lines_of(read_file(path())).size(), 3u);
}

TEST(PasswordField, ScrambledLengthsAndRoundTrip) {
  struct row {
    std::string password;
    size_t letters;
  };
  // Each started block of 8 characters takes 16 letters: 8 characters fit one block, 9 need two
  // (32 letters) and 17 need three (48). The "***" prefix is not counted.
  const row rows[] = {{"a", 16}, {"12345678", 16}, {"123456789", 32}, {std::string(16, 'x'), 32},
                      {std::string(17, '~'), 48}};
  for (const row& r : rows) {
    const std::string field = pf::scramble(r.password);
    EXPECT_EQ(field.substr(0, 3), "***");
    EXPECT_EQ(field.size() - 3, r.letters) << r.password;
    std::string back;
    EXPECT_TRUE(pf::unscramble(field, back));
    EXPECT_EQ(back, r.password);
  }
  std::string back;
  EXPECT_FALSE(pf::unscramble("***Q", back));    // odd number of letters
  EXPECT_FALSE(pf::unscramble("***zQ", back));   // letters of the wrong runs
  EXPECT_FALSE(pf::unscramble("plain", back));
}

TEST(PasswordField, HashedFieldsCarryTheirIterationCount) {
  const std::string quick = pf::hash("pw", 1);
  EXPECT_EQ(quick.rfind("pbkdf2-sha256$1$", 0), 0u) << quick;
  EXPECT_TRUE(pf::verify_hashed(quick, "pw"));
  EXPECT_FALSE(pf::verify_hashed(quick, "pW"));
  // Two hashes of one password differ, so a field can be checked only by deriving again with its
  // own salt, not by comparing it with a new hash.
  EXPECT_NE(pf::hash("pw", 1), quick);  // salted
  // An entry is a name, a space and the field up to the newline, so white space inside the field
  // would break the line apart.
  for (char c : quick) EXPECT_FALSE(c == ' ' || c == '\n' || c == '\t');
  EXPECT_TRUE(pf::matches(quick, "pw"));
  EXPECT_TRUE(pf::matches("plain", "plain"));
  EXPECT_FALSE(pf::matches("plain", "Plain"));
  EXPECT_FALSE(pf::matches("plain", "plain2"));

  // The same derivation as any other PBKDF2-HMAC-SHA256 (this field was made elsewhere).
  EXPECT_TRUE(pf::matches(
      "pbkdf2-sha256$3$f61587f2d76896c4a5058da0edddb023$"
      "55651342a231cb1889a17ef0fb622ba6dda5b7178dd38940b8d031e5381db7ff",
      "pw"));

  // Everything after the count, starting at its "$", so that the first three bad fields differ
  // from a valid one in the count alone.
  const std::string tail = quick.substr(std::string("pbkdf2-sha256$1").size());
  // In order: a count of zero, a count too large, a count that is no number, a digest one digit
  // short, one digit too long, and a field with empty salt and digest.
  for (const std::string& bad :
       {"pbkdf2-sha256$0" + tail, "pbkdf2-sha256$10000001" + tail, "pbkdf2-sha256$x" + tail,
        quick.substr(0, quick.size() - 1), quick + "0", std::string("pbkdf2-sha256$1$$")}) {
    EXPECT_FALSE(pf::is_hashed(bad)) << bad;
    EXPECT_FALSE(pf::matches(bad, "pw")) << bad;
  }
}

TEST_F(Authentication, HashedEntriesWithFewIterationsAdmit) {
  // The counts 3 and 1 both differ from the manager's own 2, so these users are admitted only if
  // each check takes the count from the stored field.
  write("dave " + pf::hash("pw4", 3) + "\nerin " + pf::hash("pw5", 1) + "\n");
  auto m = manager();
  EXPECT_TRUE(m->authenticate("dave", "pw4"));
  EXPECT_TRUE(m->authenticate("erin", "pw5"));
  EXPECT_FALSE(m->authenticate("erin", "pw4"));
}

TEST_F(Authentication, LongNamesAndPasswordsAreRefusedEvenWhenListed) {
  const std::string n254(254, 'n'), n255(255, 'n'), p254(254, 'p'), p255(255, 'p');
  // All four entries are listed with the very password tried below, so the refusals at 255
  // characters come from the length limit and not from a mismatch. 254 is the longest accepted for
  // names and passwords alike.
  write(n254 + " pw\n" + n255 + " pw\nuser " + p254 + "\nother " + p255 + "\n");
  auto m = manager();
  EXPECT_TRUE(m->authenticate(n254.c_str(), "pw"));
  EXPECT_FALSE(m->authenticate(n255.c_str(), "pw"));
  EXPECT_TRUE(m->authenticate("user", p254.c_str()));
  EXPECT_FALSE(m->authenticate("other", p255.c_str()));
}

TEST_F(Authentication, TextsThatCouldForgeLinesAreNeverWritten) {
  const std::string original = "alice secret\n";
  write(original);
  auto m = manager();
  struct row {
    std::string user, password;
  };
  // Written as it stands, the first row would end eve's line after "x" and start a new one, "root
  // y", creating a second user. The other rows cover the separators, control characters, empty
  // texts and texts of 255 characters.
  const row rows[] = {
      {"eve", "x\nroot y"}, {"eve", "x root"},        {"eve root", "x"},
      {"", "x"},            {"eve", ""},              {"eve", "a\tb"},
      {"eve", "a\rb"},      {"e\x01ve", "x"},         {"eve", "x\x7f"},
      {std::string(255, 'e'), "x"}, {"eve", std::string(255, 'x')},
  };
  for (const row& r : rows) {
    m->add_user(r.user.c_str(), r.password.c_str(), true);
    // The comparison is byte for byte: even a rewrite that added nobody would be noticed, because
    // it would turn alice's plain password into a hash.
    EXPECT_EQ(read_file(path()), original) << r.user << " / " << r.password;
  }
  EXPECT_NE(out.text().find("User not added"), std::string::npos);
  EXPECT_EQ(out.text().find("x\nroot"), std::string::npos);  // never echoed
  EXPECT_FALSE(m->authenticate("root", "y"));
  EXPECT_FALSE(m->authenticate("eve", "x"));
  // The refused users must not linger in memory either, so alice remains the only one.
  EXPECT_EQ(m->user_count(), 1u);
}

TEST_F(Authentication, DeletingLeavesAnUnknownUsersFileAsItWas) {
  const std::string original = "alice secret\nbob pw2\n";
  write(original);
  auto m = manager();
  EXPECT_FALSE(m->del_user("carol"));
  EXPECT_FALSE(m->del_user("Alice"));
  // A failed deletion must not trigger a rewrite, which would have hashed both plain entries.
  // Names are case-sensitive, so "Alice" does not match alice.
  EXPECT_EQ(read_file(path()), original);
  EXPECT_TRUE(m->del_user("alice"));
  EXPECT_FALSE(m->authenticate("alice", "secret"));
  EXPECT_TRUE(m->authenticate("bob", "pw2"));
  const auto lines = lines_of(read_file(path()));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("bob pbkdf2-sha256$2$", 0), 0u) << lines[0];
}

TEST_F(Authentication, AnUnreadableFileRefusesEveryoneUntilAUserIsAdded) {
  auto m = manager();
  EXPECT_FALSE(m->loaded());
  EXPECT_NE(out.text().find("Failed to open login file " + path() + "\n"), std::string::npos);
  EXPECT_FALSE(m->authenticate("alice", "secret"));
  // Adding a user needs no existing file: it creates one and leaves the manager loaded.
  m->add_user("alice", "secret", false);
  EXPECT_TRUE(m->loaded());
  EXPECT_TRUE(m->authenticate("alice", "secret"));
  // An edit from outside counts after a reload.
  write("bob pw2\n");
  EXPECT_TRUE(m->authenticate("alice", "secret"));
  m->reload();
  // A reload replaces the users in memory instead of merging: alice is missing from the edited
  // file and is refused from here on.
  EXPECT_FALSE(m->authenticate("alice", "secret"));
  EXPECT_TRUE(m->authenticate("bob", "pw2"));
}

// Credentials sections written to and read from a file stream.
class Credentials : public Authentication {
 protected:
  // With flags of 0 an existing file is opened with its content kept, and reading begins at its
  // start.
  std::unique_ptr<os_file> stream(const char* name, int flags) {
    auto f = std::make_unique<os_file>(dir.file(name).c_str());
    EXPECT_EQ(f->open(file::fa_readwrite, flags), file::ok);
    return f;
  }
};

TEST_F(Credentials, ASectionCarriesThePasswordFileToAnotherServer) {
  write("alice secret\n");
  auto m = manager();
  auto f = stream("backup", file::fo_create | file::fo_truncate);
  ASSERT_TRUE(m->write_credentials(f.get()));
  const char tail[] = "LOG";
  ASSERT_EQ(f->write(tail, 3), file::ok);
  ASSERT_EQ(f->close(), file::ok);
  const std::string bytes = read_file(dir.file("backup"));
  // The section is an 8-byte marker, a 4-byte length and the password file's text, here 13 bytes.
  // The last 3 are the "LOG" written after it.
  ASSERT_EQ(bytes.size(), 12u + 13u + 3u);
  // The length is stored high byte first: 0x0D is 13. The explicit 12 is needed because the
  // literal contains zero bytes, at which a plain conversion to a string would stop.
  EXPECT_EQ(bytes.substr(0, 12), std::string("\xCA\xFE\xDE\xAD\xDE\xED\xFE\xED\0\0\0\x0D", 12));
  EXPECT_EQ(bytes.substr(12, 13), "alice secret\n");

  write_file(dir.path(), "other", "bob pw2\n");
  simple_authentication_manager restored(dir.file("other"), 2);
  auto in = stream("backup", 0);
  ASSERT_TRUE(restored.read_credentials(in.get()));
  // The text travels unchanged, so the plain entry stays plain and bob's old entry is gone. The
  // restored manager admits alice without a separate reload.
  EXPECT_EQ(read_file(dir.file("other")), "alice secret\n");
  EXPECT_TRUE(restored.authenticate("alice", "secret"));
  EXPECT_FALSE(restored.authenticate("bob", "pw2"));
  char next[3];
  // Reading must stop exactly at the end of the section, or the data behind it would lose its
  // first bytes.
  ASSERT_EQ(in->read(next, 3), file::ok);
  EXPECT_EQ(std::string(next, 3), "LOG");
}

TEST_F(Credentials, NoCredentialsAndNoSectionLeaveThePasswordFileAlone) {
  auto unloaded = manager();  // no password file: length -1
  auto f = stream("none", file::fo_create | file::fo_truncate);
  ASSERT_TRUE(unloaded->write_credentials(f.get()));
  ASSERT_EQ(f->close(), file::ok);
  // A length of -1 is four 0xFF bytes and no text follows. It differs from a length of 0, which
  // would describe an empty password file.
  EXPECT_EQ(read_file(dir.file("none")), std::string("\xCA\xFE\xDE\xAD\xDE\xED\xFE\xED\xFF\xFF\xFF\xFF", 12));

  write("bob pw2\n");
  auto m = manager();
  auto none = stream("none", 0);
  EXPECT_TRUE(m->read_credentials(none.get()));
  EXPECT_EQ(read_file(path()), "bob pw2\n");

  write_file(dir.path(), "log_only", "LOG-RECORDS-FOLLOW");
  auto log_only = stream("log_only", 0);
  EXPECT_TRUE(m->read_credentials(log_only.get()));
  // Starts at 99 so that the 0 expected below can only come from the call.
  uint64_t position = 99;
  ASSERT_EQ(log_only->get_position(position), file::ok);
  // Bytes read while looking for the marker are given back, so the next reader finds the log from
  // its first byte.
  EXPECT_EQ(position, 0u);
  EXPECT_EQ(read_file(path()), "bob pw2\n");

  write_file(dir.path(), "empty", "");
  auto empty = stream("empty", 0);
  // A stream that ends before any marker counts as having no section, which is a success.
  EXPECT_TRUE(m->read_credentials(empty.get()));
}

TEST_F(Credentials, OversizedOrCutSectionsAreRefusedBeforeTheFileIsTouched) {
  write("bob pw2\n");
  auto m = manager();
  const std::string marker("\xCA\xFE\xDE\xAD\xDE\xED\xFE\xED", 8);
  // Announces 0x7FFFFFFF bytes, about 2 GiB, with one byte behind it. The next file announces
  // 0x64, that is 100, and holds 6.
  write_file(dir.path(), "huge", marker + std::string("\x7F\xFF\xFF\xFF", 4) + "x");
  write_file(dir.path(), "cut", marker + std::string("\0\0\0\x64", 4) + "eve x\n");
  for (const char* name : {"huge", "cut"}) {
    auto f = stream(name, 0);
    // Unlike an absent section, a marker followed by an unusable length is a failure.
    EXPECT_FALSE(m->read_credentials(f.get())) << name;
    EXPECT_EQ(read_file(path()), "bob pw2\n") << name;
  }
  EXPECT_TRUE(m->authenticate("bob", "pw2"));
}

// Over a connection the bytes of an absent section are given back to the next reader.
TEST_F(Credentials, AConnectionWithoutASectionKeepsItsBytes) {
  write("bob pw2\n");
  auto m = manager();
  auto listener = socket_t::create_local("!auth_credentials:1");
  ASSERT_TRUE(listener->is_ok());
  std::unique_ptr<socket_t> server_side;
  std::thread accept([&] { server_side = listener->accept(); });
  auto client = socket_t::connect("!auth_credentials:1");
  // The join must come before server_side is read, since the other thread assigns it.
  accept.join();
  ASSERT_TRUE(client->is_ok());
  ASSERT_NE(server_side, nullptr);
  // These 12 bytes are exactly as many as a marker and length take. The client stays open and
  // sends no more, so a reader wanting further bytes would wait here.
  ASSERT_TRUE(client->write("LOG-RECORDS!", 12));
  socket_file in(std::move(server_side));
  EXPECT_TRUE(m->read_credentials(&in));
  char back[12];
  // A connection cannot be rewound like a file, so bytes already taken in the search for a marker
  // have to be kept and served again by this read.
  ASSERT_EQ(in.read(back, sizeof back), file::ok);
  EXPECT_EQ(std::string(back, sizeof back), "LOG-RECORDS!");
  EXPECT_EQ(read_file(path()), "bob pw2\n");
}

}  // namespace
}  // namespace tarvo
