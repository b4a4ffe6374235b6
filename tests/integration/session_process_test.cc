// Client sessions of a real tarvod process, driven with the raw request protocol over TCP and
// over the same-host channel: the shared session scenarios (server/session_scenarios.h),
// sessions of both gateways on one server, logins against a password file and the ping of a
// silent client.
#include <gtest/gtest.h>

#include <utility>

#include "protocol/transaction_body.h"
#include "server/raw_client.h"
#include "server/session_scenarios.h"
#include "server/transports.h"
#include "process_host.h"
#include "tarvod_fixture.h"

namespace tarvo::testing {
namespace {

INSTANTIATE_TEST_SUITE_P(tarvod, session_scenario, tarvod_targets(), session_target_name);

// Sessions of both gateways share one server: a commit over TCP invalidates a copy held over
// the same-host channel, and the other way round.
TEST(mixed_transports_test, invalidations_cross_from_one_gateway_to_the_other) {
  running_server server;
  ASSERT_TRUE(server.up()) << server.output();
  {
    raw_client tcp(server.address(), sck_global), local(server.address(), sck_local);
    ASSERT_EQ(tcp.login("tcp:x"), cmd_ok);
    ASSERT_EQ(local.login("local:x"), cmd_ok);
    const uint16_t cpid = tcp.put_class(node_descriptor("Plain", 0).pack());
    const uint32_t opid = tcp.alloc(cpid, 8);
    std::vector<uint8_t> body;
    add_record(body, trf_modified, opid, cpid, std::vector<uint8_t>(8, 1));
    ASSERT_EQ(tcp.commit(body).arg1, 1);
    for (auto [writer, reader] : {std::pair{&tcp, &local}, std::pair{&local, &tcp}}) {
      raw_message reply;
      ASSERT_EQ(reader->load(opid, 0, reply).size(), 1u);
      EXPECT_EQ(writer->commit(body).arg1, 1);
      raw_message inv = reader->read();
      EXPECT_EQ(inv.header.cmd, cmd_invalidate);
      EXPECT_EQ(inv.header.arg4, opid);
    }
  }
  EXPECT_TRUE(server.shut_down()) << server.output();
}

// Logins checked against a password file, over both gateways, with and without local access
// for all.
TEST(login_process_test, logins_are_checked_against_the_password_file) {
  struct login_case {
    const char* text;
    socket_kind kind;
    bool local_access_for_all;
    int answer;
  };
  const login_case cases[] = {
      {"alice:secret", sck_global, false, cmd_ok},
      {"alice:secret", sck_local, false, cmd_ok},
      {"alice:Secret", sck_global, false, cmd_refused},  // passwords are case-sensitive
      {"alice:wrong", sck_local, false, cmd_refused},
      {"Alice:secret", sck_global, false, cmd_refused},  // and so are names
      {"eve:secret", sck_global, false, cmd_refused},
      {"alice", sck_global, false, cmd_refused},  // no password at all
      {"alice:", sck_global, false, cmd_refused},
      {"bob:pw2", sck_global, false, cmd_ok},
      // Local access for all lets same-host clients in without credentials, not TCP ones.
      {"anyone", sck_local, true, cmd_ok},
      {"eve:wrong", sck_local, true, cmd_ok},
      {"anyone", sck_global, true, cmd_refused},
      {"eve:wrong", sck_global, true, cmd_refused},
      {"alice:secret", sck_global, true, cmd_ok},
  };
  for (bool local_for_all : {false, true}) {
    running_server server(std::string("server.local_access_for_all = ") +
                              (local_for_all ? "1" : "0") + "\n",
                          "127.0.0.1", {{"passwd", "alice secret\nbob pw2\n"}}, {"-p", "passwd"});
    ASSERT_TRUE(server.up()) << server.output();
    for (const login_case& c : cases) {
      if (c.local_access_for_all != local_for_all) continue;
      SCOPED_TRACE(std::string(c.text) + (c.kind == sck_local ? " same-host" : " tcp"));
      raw_client client(server.address(), c.kind);
      ASSERT_TRUE(client.connected());
      EXPECT_EQ(client.login(c.text), c.answer);
    }
    EXPECT_TRUE(server.saw("Authorization of client 'eve' failed\n")) << server.output();
    EXPECT_TRUE(server.shut_down()) << server.output();
  }
}

// The ping interval from the storage parameter file.
class ping_process_test : public ::testing::TestWithParam<transport> {};

TEST_P(ping_process_test, a_silent_client_is_pinged_and_the_session_goes_on) {
  running_server server("server.ping_interval = 1\n");
  ASSERT_TRUE(server.up()) << server.output();
  {
    expect_pinged_and_served(server.address(), GetParam().kind,
                             [&](const std::string& text) { return server.saw(text); });
  }
  EXPECT_TRUE(server.shut_down()) << server.output();
}

INSTANTIATE_TEST_SUITE_P(transports, ping_process_test, both_transports(), transport_name);

}  // namespace
}  // namespace tarvo::testing
