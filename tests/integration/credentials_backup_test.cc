// The password file carried by a backup of a real tarvod: restored into another server that
// includes credentials; a backup without the section still restores into such a server, from
// a file and over the archiver port, and leaves its password file alone.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "server/raw_client.h"
#include "tarvod_fixture.h"

namespace tarvo::testing {
namespace {

// A server with a password file of its own, including credentials in backups or not.
struct user_server {
  user_server(const std::string& passwd, bool include)
      : archiver_port(free_port()),
        server(std::string("server.local_access_for_all = 0\n"
                           "server.include_credentials_in_backup = ") +
                   (include ? "1" : "0") + "\nserver.bakpipe_port = \":" +
                   std::to_string(archiver_port) + "\"\n",
               "127.0.0.1", {{"passwd", passwd}}, {"-p", "passwd"}) {}
  // Types `line` and waits for `answer` after what was written so far.
  bool command(const std::string& line, const std::string& answer) {
    const size_t from = server.output().size();
    server.process().send(line + "\n");
    return server.process().wait_for(answer, running_server::timeout_ms, from) != std::string::npos;
  }
  bool logs_in(const std::string& text) {
    raw_client c(server.address(), sck_global);
    return c.login(text) == cmd_ok;
  }
  std::string passwd() const { return read_file(server.folder().file("passwd")); }
  std::string file(const std::string& name) const { return server.folder().file(name); }
  uint16_t archiver_port;
  running_server server;
};

TEST(credentials_backup_test, the_password_file_travels_with_a_backup_that_includes_it) {
  user_server a("alice secret\n", true);
  ASSERT_TRUE(a.server.up()) << a.server.output();
  ASSERT_TRUE(a.command("add_user carol pw3\nbackup with.bck",
                        "Backup to file \"with.bck\" successfully finished\n"))
      << a.server.output();
  user_server plain("alice secret\n", false);
  ASSERT_TRUE(plain.server.up()) << plain.server.output();
  ASSERT_TRUE(plain.command("backup without.bck",
                            "Backup to file \"without.bck\" successfully finished\n"))
      << plain.server.output();

  // Restored into a server that includes credentials: its password file becomes A's.
  user_server b("bob pw2\n", true);
  ASSERT_TRUE(b.server.up()) << b.server.output();
  ASSERT_TRUE(b.command("restore " + a.file("with.bck") + "\nshow version", "TARVO version"))
      << b.server.output();
  EXPECT_EQ(b.passwd(), a.passwd());
  EXPECT_TRUE(b.logs_in("carol:pw3"));
  EXPECT_TRUE(b.logs_in("alice:secret"));
  EXPECT_FALSE(b.logs_in("bob:pw2"));

  // A backup without the section restores there too, and leaves the password file alone.
  ASSERT_TRUE(b.command("restore " + plain.file("without.bck") + "\nshow version",
                        "TARVO version"))
      << b.server.output();
  EXPECT_EQ(b.passwd(), a.passwd());
  EXPECT_TRUE(b.logs_in("carol:pw3"));
  EXPECT_EQ(b.server.output().find("restore from backup file"), std::string::npos)
      << b.server.output();
  // The same over the archiver port, where the absent section's bytes come from a connection.
  ASSERT_TRUE(b.command("close\nshow", "Server is not opened\n")) << b.server.output();
  const std::string restore = "(printf r; cat '" + plain.file("without.bck") +
                              "') | nc -N 127.0.0.1 " + std::to_string(b.archiver_port) +
                              " > /dev/null";
  ASSERT_EQ(std::system(restore.c_str()), 0);
  EXPECT_TRUE(b.server.saw("bakpipe restore initiated\n")) << b.server.output();
  // The restore opens the storage again.
  ASSERT_TRUE(b.command("show version", "TARVO version")) << b.server.output();
  EXPECT_EQ(b.server.output().find("bakpipe restore failed"), std::string::npos)
      << b.server.output();
  EXPECT_EQ(b.passwd(), a.passwd());
  EXPECT_TRUE(b.logs_in("carol:pw3"));
  for (user_server* s : {&a, &plain, &b}) EXPECT_TRUE(s->server.shut_down()) << s->server.output();
}

}  // namespace
}  // namespace tarvo::testing
