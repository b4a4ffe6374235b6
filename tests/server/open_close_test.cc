// Opening and closing the storage server: configuration file errors, gateways, waiting for
// sessions at close, reopening, the listing, logins checked by an authentication manager,
// and links between two servers of one database.
#include <gtest/gtest.h>

#include <map>

#include "server/authentication_manager.h"
#include "server/server_parameters.h"
#include "server/raw_client.h"
#include "server/server_fixture.h"

namespace tarvo::testing {
namespace {

// Server 0 on a port of its own and server 1 configured to link to it. Server 0's
// configuration lists `n0` servers: these two and `more` (lines "sid:address\n").
struct linked_pair {
  explicit linked_pair(int n0, const std::string& more = "")
      : address0("127.0.0.1:" + std::to_string(free_port())),
        s0(options0(address0, n0)),
        s1(options1(address0)) {
    s0.write_config(std::to_string(n0) + "\n0:" + address0 + "\n1:" + s1.address() + "\n" + more);
  }
  static server_options options0(const std::string& address, int n) {
    server_options o;
    o.address = address;
    o.n_servers = n;
    return o;
  }
  static server_options options1(const std::string& address0) {
    server_options o;
    o.id = 1;
    o.n_servers = 2;
    o.other_servers = {"0:" + address0};
    return o;
  }
  std::string address0;
  server_fixture s0;
  server_fixture s1;
};

// Waits up to five seconds for `fx` to count `n` servers online.
bool online_servers_reach(server_fixture& fx, int n) {
  for (int i = 0; i < 500 && fx.server().get_number_of_online_servers() != n; i++) sleep_ms(10);
  return fx.server().get_number_of_online_servers() == n;
}

TEST(open_close_test, configuration_file_errors_keep_the_server_closed) {
  struct config_case {
    uint16_t id;
    const char* text;  // null: no file
    std::string message;
  };
  const config_case cases[] = {
      {0, nullptr, "Failed to open database configuration file '"},
      {0, "many\n0:localhost:1\n", "Bad format of configuration file '"},
      {2, "2\n0:localhost:1\n1:localhost:2\n",
       "Can't open server 2 since configurationfile contains only 2 entries\n"},
      {1, "2\n0:localhost:1\n", "Local server 1 name is not defined in configuration file '"},
  };
  for (const config_case& c : cases) {
    server_options o;
    o.id = c.id;
    server_fixture fx(o);
    if (c.text == nullptr) {
      std::remove(fx.config_file().c_str());
    } else {
      fx.write_config(c.text);
    }
    EXPECT_FALSE(fx.open()) << c.message;
    EXPECT_TRUE(fx.out().contains(c.message)) << fx.out().text();
    EXPECT_FALSE(fx.server().is_opened());
    fx.server().show("servers");
    EXPECT_TRUE(fx.out().contains("Server not opened"));
  }
}

TEST(open_close_test, a_manager_that_cannot_open_leaves_the_server_closed) {
  server_options o;
  o.data_file = "/nonexistent-folder/for/sure/test.odb";
  server_fixture fx(o);
  EXPECT_FALSE(fx.open());
  EXPECT_FALSE(fx.server().is_opened());
  raw_client c(fx.address());
  EXPECT_FALSE(c.connected()) << "no gateway listens";
  fx.server().show("servers");
  EXPECT_TRUE(fx.out().contains("Server not opened"));
}

TEST(open_close_test, the_local_gateway_alone_is_enough) {
  server_options o;
  o.remote_connections = false;
  server_fixture fx(o);
  ASSERT_TRUE(fx.open()) << fx.out().text();
  raw_client local(fx.address(), sck_local);
  EXPECT_EQ(local.login("alice"), cmd_ok);
  raw_client tcp(fx.address(), sck_global);
  EXPECT_FALSE(tcp.connected());
}

TEST(open_close_test, open_fails_without_any_gateway) {
  server_options o;
  o.remote_connections = false;
  o.address = "!";  // no in-process channel can listen on an empty name
  server_fixture fx(o);
  EXPECT_FALSE(fx.open());
  EXPECT_TRUE(fx.out().contains("Failed to create gateways\n")) << fx.out().text();
  EXPECT_FALSE(fx.server().is_opened());
}

TEST(open_close_test, close_ends_every_session_and_the_server_opens_again) {
  server_fixture fx;
  ASSERT_TRUE(fx.open());
  raw_client a(fx.address()), b(fx.address());
  ASSERT_EQ(a.login("a:1"), cmd_ok);
  ASSERT_EQ(b.login("b:1"), cmd_ok);
  ASSERT_TRUE(fx.wait_for_clients(2));
  EXPECT_EQ(fx.server().get_last_client_id(), 2u);
  // A connection that never says who it is holds up nobody either.
  raw_client silent(fx.address());
  ASSERT_TRUE(silent.connected());
  fx.close();
  EXPECT_FALSE(silent.read().ok);
  EXPECT_EQ(fx.server().get_number_of_clients(), 0u);
  EXPECT_EQ(a.read().header.cmd, cmd_bye);
  EXPECT_EQ(b.read().header.cmd, cmd_bye);
  EXPECT_TRUE(fx.out().contains("Close managers...\n"));
  EXPECT_TRUE(fx.out().contains("Database shutdown completed...\n"));

  ASSERT_TRUE(fx.open()) << fx.out().text();
  raw_client c(fx.address());
  ASSERT_EQ(c.login("c:1"), cmd_ok);
  ASSERT_TRUE(fx.wait_for_clients(1));
  EXPECT_EQ(fx.server().get_last_client_id(), 1u) << "numbering restarts with each open";
}

TEST(open_close_test, show_lists_what_it_is_asked_for) {
  server_fixture fx;
  ASSERT_TRUE(fx.open());
  raw_client a(fx.address());
  ASSERT_EQ(a.login("alice:1"), cmd_ok);
  ASSERT_TRUE(fx.wait_for_clients(1));
  fx.out().clear();
  fx.server().show("servers clients memory transaction classes version");
  const std::string text = fx.out().text();
  EXPECT_NE(text.find("TARVO version 0.1\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Local server 0: '" + fx.address() + "'\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Attached clients:\n"), std::string::npos) << text;
  EXPECT_NE(text.find("alice"), std::string::npos) << text;
  EXPECT_NE(text.find("Number of classes in storage:"), std::string::npos) << text;
  fx.out().clear();
  fx.server().show("version");
  EXPECT_EQ(fx.out().text(), "TARVO version 0.1\n");
}

// Users and passwords kept in memory.
class table_authentication : public authentication_manager {
 public:
  bool authenticate(const char* user, const char* password) override {
    auto it = users.find(user);
    return it != users.end() && it->second == password;
  }
  void add_user(const char* user, const char* password, bool) override { users[user] = password; }
  bool del_user(const char* user) override { return users.erase(user) != 0; }
  void reload() override {}
  bool write_credentials(file*) override { return true; }
  bool read_credentials(file*) override { return true; }
  std::map<std::string, std::string> users{{"bob", "secret"}};
};

TEST(open_close_test, logins_are_checked_and_local_access_may_be_open_to_all) {
  server_options o;
  o.auth = new table_authentication;
  server_fixture fx(o);
  ASSERT_TRUE(fx.open());
  struct login_case {
    socket_kind kind;
    const char* text;
    int answer;
  };
  const login_case closed[] = {
      {sck_global, "bob:secret", cmd_ok},  {sck_global, "bob:wrong", cmd_refused},
      {sck_global, "bob", cmd_refused},    {sck_local, "bob", cmd_refused},
      {sck_global, "eve:secret", cmd_refused},
  };
  for (const login_case& c : closed) {
    raw_client r(fx.address(), c.kind);
    EXPECT_EQ(r.login(c.text), c.answer) << c.text;
  }
  EXPECT_TRUE(fx.out().contains("Authorization of client 'bob' failed\n"));
  EXPECT_FALSE(fx.out().contains("wrong")) << "no password reaches the console";

  fx.server().set_local_access_for_all(true);
  raw_client local(fx.address(), sck_local);
  EXPECT_EQ(local.login("bob"), cmd_ok);
  raw_client remote(fx.address(), sck_global);
  EXPECT_EQ(remote.login("bob"), cmd_refused);

  // Users added by a client whose password was checked can log in; a session let in by the
  // local bypass may not add any.
  dbs_request add;
  add.cmd = cmd_add_user;
  add.arg4 = 6;
  add.arg8 = 4;
  dbs_request size;
  size.cmd = cmd_get_size;
  local.send(add, "carol\0pw1\0", 10);
  local.send(size);
  EXPECT_TRUE(local.expect(cmd_location).ok);  // answered after the add was handled
  EXPECT_TRUE(fx.out().contains("User management request from client 'bob' ignored"));
  raw_client refused(fx.address(), sck_global);
  EXPECT_EQ(refused.login("carol:pw1"), cmd_refused);
  raw_client checked(fx.address(), sck_global);
  ASSERT_EQ(checked.login("bob:secret"), cmd_ok);
  checked.send(add, "carol\0pw1\0", 10);
  checked.send(size);
  EXPECT_TRUE(checked.expect(cmd_location).ok);
  raw_client carol(fx.address(), sck_global);
  EXPECT_EQ(carol.login("carol:pw1"), cmd_ok);
}

TEST(open_close_test, server_links_connect_upwards_and_refuse_impostors) {
  // s0 lists a server 2 too, on another loopback address, that never runs.
  linked_pair pair(3, "2:127.0.0.2:1\n");
  const std::string& address0 = pair.address0;
  server_fixture& s0 = pair.s0;
  server_fixture& s1 = pair.s1;
  ASSERT_TRUE(s0.open()) << s0.out().text();
  ASSERT_TRUE(s1.open()) << s1.out().text();
  shared_console& out = s1.out();  // the console made last is the active one
  EXPECT_TRUE(out.wait_for("Establish connection with server 1: \"" + s1.address() + "\"\n"))
      << out.text();
  EXPECT_TRUE(online_servers_reach(s0, 1));
  EXPECT_EQ(s1.server().get_number_of_online_servers(), 1);
  out.clear();
  s0.server().show("servers");
  EXPECT_TRUE(out.contains("Remote server 1: '" + s1.address() + "' - online\n")) << out.text();

  // Logins a link may not come from: each is refused and the connection closed.
  struct impostor_case {
    std::string server;  // where the impostor connects
    uint16_t sid;        // the identifier it claims
    std::string report;
  };
  const impostor_case impostors[] = {
      {address0, 0, "Attempt to start duplicated server 0\n"},
      {address0, 7, "Server 7 is not in configuration file\n"},
      {address0, 2,
       "Login of server 2 refused: connection from 127.0.0.1, not from its configured host\n"},
      {s1.address(), 0, "Login of server 0 refused: links are started by the higher server\n"},
      // Another database's server on this host: the right host, but not server 1's address.
      {address0, 1, "Login of server 1 refused: it names itself 'imp', not its configured address\n"},
  };
  for (const impostor_case& c : impostors) {
    raw_client impostor(c.server);
    dbs_request h;
    h.cmd = cmd_server_login;
    h.arg2 = c.sid;
    h.arg4 = 3;
    impostor.send(h, "imp", 3);
    EXPECT_EQ(impostor.read().header.cmd, cmd_refused) << c.report;
    EXPECT_FALSE(impostor.read().ok) << "the connection is closed after the answer";
    EXPECT_TRUE(out.wait_for(c.report)) << out.text();
  }
  EXPECT_EQ(s0.server().get_number_of_online_servers(), 1) << "the real link stays";
  EXPECT_EQ(s1.server().get_number_of_online_servers(), 1);

  // A new link from server 1 replaces the one in place (the old receiver ends first).
  {
    raw_client again(address0);
    dbs_request h;
    h.cmd = cmd_server_login;
    h.arg2 = 1;
    h.arg4 = uint32_t(s1.address().size());
    again.send(h, s1.address().data(), s1.address().size());
    EXPECT_EQ(again.read().header.cmd, cmd_ok);
    EXPECT_TRUE(out.wait_for("Establish connection with server 1: \"" + s1.address() + "\"\n"))
        << out.text();
    EXPECT_TRUE(out.wait_for("Server '" + s1.address() + "' is now offline\n")) << out.text();
    (void)online_servers_reach(s0, 1);
    dbs_request ping;
    ping.cmd = cmd_ping;
    // Until the new link is in place, messages to the higher server are dropped.
    for (int i = 0; i < 10; i++) {
      s0.server().send_to_server(1, ping, nullptr, 0);
      if (!again.silent_for(1)) break;
    }
    raw_message m = again.read();
    EXPECT_EQ(m.header.cmd, cmd_ping) << "messages go over the new link";
    EXPECT_EQ(s0.server().get_number_of_online_servers(), 1);
  }
  // The replacement went away; server 1 connects again with its next message.
  EXPECT_TRUE(online_servers_reach(s0, 0));
  {
    dbs_request ping;
    ping.cmd = cmd_ping;
    out.clear();
    s1.server().send_to_server(0, ping, nullptr, 0);
    EXPECT_TRUE(out.wait_for("ping acknowledged by '" + address0 + "'\n")) << out.text();
  }

  // A silent link is pinged after each read time-out, and the ping is answered.
  out.clear();
  set_connection_read_timeout(1);
  EXPECT_TRUE(out.wait_for("ping received from '")) << out.text();
  EXPECT_TRUE(out.wait_for("ping acknowledged by '")) << out.text();
  set_connection_read_timeout(0);

  // Closing the upper server ends the link; the lower one sees it offline.
  s1.close();
  EXPECT_TRUE(out.wait_for("is now offline\n"));
  EXPECT_TRUE(online_servers_reach(s0, 0));
}

TEST(open_close_test, a_lower_server_that_was_down_is_reached_by_the_next_message) {
  linked_pair pair(2);
  const std::string& address0 = pair.address0;
  server_fixture& s0 = pair.s0;
  server_fixture& s1 = pair.s1;
  shared_console& out = s1.out();
  ASSERT_TRUE(s1.open());
  EXPECT_TRUE(out.contains("Failed to connect server '" + address0 + "'")) << out.text();
  EXPECT_EQ(s1.server().get_number_of_online_servers(), 0);

  // A message to a higher server that is not connected is dropped without a word.
  ASSERT_TRUE(s0.open());
  out.clear();
  dbs_request ping;
  ping.cmd = cmd_ping;
  s0.server().send_to_server(1, ping, nullptr, 0);
  EXPECT_EQ(s0.server().get_number_of_online_servers(), 0);

  // The upper server connects again for its next message, which then arrives and is answered.
  s1.server().send_to_server(0, ping, nullptr, 0);
  EXPECT_TRUE(out.wait_for("Reestablish connection with server '" + address0 + "'\n")) << out.text();
  EXPECT_TRUE(out.wait_for("ping received from '" + s1.address() + "'\n")) << out.text();
  EXPECT_TRUE(out.wait_for("ping acknowledged by '" + address0 + "'\n")) << out.text();
  EXPECT_EQ(s1.server().get_number_of_online_servers(), 1);

  // Closing the lower server says goodbye on the link.
  s0.close();
  EXPECT_TRUE(out.wait_for("send logout request\n")) << out.text();
  EXPECT_TRUE(out.wait_for("Server '" + address0 + "' is now offline\n")) << out.text();
}

}  // namespace
}  // namespace tarvo::testing
