// The files a real tarvod creates for its storage, its backups and its password file are
// owner-only, unless server.file_mode widens them.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>

#include "protocol/transaction_body.h"
#include "server/raw_client.h"
#include "tarvod_fixture.h"

namespace tarvo::testing {
namespace {

// Mode bits of every file in the folder but those the test wrote itself.
std::map<std::string, unsigned> created_files(const std::string& folder) {
  std::map<std::string, unsigned> modes;
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    const std::string name = e.path().filename().string();
    if (name == "db.cfg" || name == "db.srv" || name == ".tarvod.out") continue;
    struct stat st {};
    // The mask drops the file type bits, so a regular file's 0100640 is kept as 0640; an entry
    // that stat fails on is left out.
    if (::stat(e.path().c_str(), &st) == 0) modes[name] = st.st_mode & 0777;
  }
  return modes;
}

TEST(file_mode_test, storage_backup_and_password_files) {
  struct row {
    const char* parameters;
    unsigned storage_mode;
  };
  for (const row& r : {row{"", 0600}, row{"server.file_mode = 0640\n", 0640}}) {
    SCOPED_TRACE(r.parameters);
    // A umask of 022 leaves 0640 whole (0640 & ~022 = 0640), where an inherited 077 would cut it
    // to 0600 and fail the second row. It is process-wide, so the old one is put back before any
    // assertion can return.
    const mode_t old_umask = ::umask(022);
    running_server server(r.parameters, "127.0.0.1", {{"passwd", "alice secret\n"}},
                          {"-p", "passwd"});
    ::umask(old_umask);
    ASSERT_TRUE(server.up()) << server.output();
    {
      raw_client c(server.address());
      ASSERT_EQ(c.login("alice:secret"), cmd_ok);
      const uint16_t cpid = c.put_class(node_descriptor("Kept", 0).pack());
      const uint32_t opid = c.alloc(cpid, 32);
      std::vector<uint8_t> body;
      add_record(body, trf_modified, opid, cpid, std::vector<uint8_t>(32, 7));
      ASSERT_EQ(c.commit(body).arg1, 1);
    }
    server.process().send("add_user bob pw2\n");
    server.process().send("backup db.bak\n");
    // The two commands above are sent without waiting for a reply, so the folder is listed only
    // after the shutdown succeeds.
    ASSERT_TRUE(server.shut_down()) << server.output();
    const auto modes = created_files(server.folder().path());
    // The mode loop below sees only files that exist; without this check a missing one would pass
    // unnoticed.
    for (const char* expected : {"db.odb", "db.log", "db.idx", "db.map", "passwd"}) {
      EXPECT_TRUE(modes.count(expected)) << expected;
    }
    for (const auto& [name, mode] : modes) {
      // The password and lock files are expected at 0600 even in the 0640 row.
      const unsigned wanted = name == "passwd" || name == "db.lock" ? 0600 : r.storage_mode;
      EXPECT_EQ(mode, wanted) << name;
    }
  }
}

}  // namespace
}  // namespace tarvo::testing
