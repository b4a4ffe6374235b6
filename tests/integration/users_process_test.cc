// Users of a real tarvod started with a password file, through the client library over TCP
// and the same-host channel: logins with right and wrong passwords, users added and deleted
// by a password-checked client and on the console, and user management refused to a session
// that came in through the local-access bypass.
#include <gtest/gtest.h>

#include <string>

#include "tarvo/database.h"
#include "tarvod_fixture.h"

namespace tarvo::testing {
namespace {

// A database whose refused logins are counted instead of ending the process.
class checked_database : public database {
 public:
  void login_refused(sid_t) override { refusals++; }
  void disconnected(sid_t) override {}
  int refusals = 0;
};

struct transport {
  const char* name;
  const char* host;  // in the configuration file: "localhost" takes the same-host channel
};

class users_process_test : public ::testing::TestWithParam<transport> {
 protected:
  users_process_test()
      : server_("server.local_access_for_all = 0\n", GetParam().host,
                {{"passwd", "alice secret\n"}}, {"-p", "passwd"}) {}

  // Whether a new connection logs in as user/password (and closes it again).
  bool logs_in(const char* user, const char* password) {
    checked_database db;
    const bool ok = db.open(server_.config_file().c_str(), user, password);
    if (ok) db.close();
    EXPECT_EQ(db.refusals, ok ? 0 : 1);
    return ok;
  }
  // Types a console line and waits until the console has carried it out (the answer to a
  // del_user of a user that never exists follows it).
  void console(const std::string& line) {
    const size_t from = server_.output().size();
    server_.process().send(line + "\ndel_user never.a.user\n");
    EXPECT_NE(server_.process().wait_for("No such user\n", running_server::timeout_ms, from),
              std::string::npos)
        << server_.output();
  }

  running_server server_;
};

TEST_P(users_process_test, logins_and_users_managed_by_a_client_and_on_the_console) {
  ASSERT_TRUE(server_.up()) << server_.output();
  EXPECT_TRUE(logs_in("alice", "secret"));
  EXPECT_FALSE(logs_in("alice", "Secret"));
  EXPECT_FALSE(logs_in("carol", "pw3"));
  {
    checked_database alice;
    ASSERT_TRUE(alice.open(server_.config_file().c_str(), "alice", "secret"));
    alice.add_user("carol", "pw3");
    alice.add_user("eve", "x\nroot y");  // refused: it would forge a line
    (void)alice.get_used_size(0);        // answered after both requests were carried out
    EXPECT_TRUE(logs_in("carol", "pw3"));
    EXPECT_FALSE(logs_in("root", "y"));
    alice.del_user("carol");
    (void)alice.get_used_size(0);
    EXPECT_FALSE(logs_in("carol", "pw3"));
    alice.close();
  }
  console("add_user dave pw4");
  EXPECT_TRUE(logs_in("dave", "pw4"));
  console("del_user dave");
  EXPECT_FALSE(logs_in("dave", "pw4"));
  // Every password the server wrote is hashed.
  const std::string file = read_file(server_.folder().file("passwd"));
  EXPECT_EQ(file.rfind("alice pbkdf2-sha256$600000$", 0), 0u) << file;
  EXPECT_EQ(file.find('\n'), file.size() - 1) << file;
  EXPECT_TRUE(server_.saw("Authorization of client 'alice' failed\n"));
  EXPECT_EQ(server_.output().find("secret"), std::string::npos) << server_.output();
  EXPECT_TRUE(server_.shut_down()) << server_.output();
}

INSTANTIATE_TEST_SUITE_P(transports, users_process_test,
                         ::testing::Values(transport{"tcp", "127.0.0.1"},
                                           transport{"same_host", "localhost"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A same-host client let in without a password may not add users: else it could give itself
// a TCP login.
TEST(users_bypass_test, a_session_admitted_without_a_password_cannot_manage_users) {
  running_server server("server.local_access_for_all = 1\n", "localhost",
                        {{"passwd", "alice secret\n"}}, {"-p", "passwd"});
  ASSERT_TRUE(server.up()) << server.output();
  {
    checked_database local;
    ASSERT_TRUE(local.open(server.config_file().c_str(), "mallory", "anything"));
    local.add_user("mallory", "pw");
    local.del_user("alice");
    (void)local.get_used_size(0);
    local.close();
  }
  EXPECT_TRUE(server.saw("User management request from client 'mallory' ignored"));
  EXPECT_EQ(read_file(server.folder().file("passwd")), "alice secret\n");
  EXPECT_TRUE(server.shut_down()) << server.output();
}

}  // namespace
}  // namespace tarvo::testing
