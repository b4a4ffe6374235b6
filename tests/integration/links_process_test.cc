// Links between real tarvod processes of one database: they form at start-up, a node that
// was killed is seen offline and links again when it comes back, a hung node keeps its
// link, and nobody else can take a node's place on a link.
#include <gtest/gtest.h>

#include "protocol/dbs_request.h"
#include "protocol/message_io.h"
#include "support/socket.h"
#include "tarvod_cluster.h"

namespace tarvo::testing {
namespace {

std::string remote_line(const tarvod_cluster& c, int i, const char* state) {
  return "Remote server " + std::to_string(i) + ": '" + c.address(i) + "' - " + state + "\n";
}

TEST(links_process_test, three_nodes_link_and_relink_after_a_crash) {
  tarvod_cluster c(3);
  ASSERT_TRUE(c.start_all()) << c.output(0) << c.output(1) << c.output(2);
  // Every higher node connects to every lower one.
  EXPECT_TRUE(c.saw(0, "Establish connection with server 1: ")) << c.output(0);
  EXPECT_TRUE(c.saw(0, "Establish connection with server 2: ")) << c.output(0);
  EXPECT_TRUE(c.saw(1, "Establish connection with server 2: ")) << c.output(1);
  EXPECT_TRUE(c.ask(0, "show servers", remote_line(c, 2, "online"))) << c.output(0);
  EXPECT_TRUE(c.ask(2, "show servers", remote_line(c, 1, "online"))) << c.output(2);

  // A killed node goes offline on the others; restarted, it links again from its side.
  c.kill(1);
  EXPECT_TRUE(c.saw(0, "is now offline\n")) << c.output(0);
  EXPECT_TRUE(c.ask(0, "show servers", remote_line(c, 1, "offline"))) << c.output(0);
  ASSERT_TRUE(c.start(1)) << c.output(1);
  EXPECT_TRUE(c.ask(0, "show servers", remote_line(c, 1, "online"), 5000)) << c.output(0);

  // A node that hangs keeps its links; it answers again once resumed.
  ASSERT_TRUE(c.stop(2));
  EXPECT_TRUE(c.ask(0, "show servers", remote_line(c, 2, "online"))) << c.output(0);
  ASSERT_TRUE(c.resume(2));
  EXPECT_TRUE(c.ask(2, "show servers", remote_line(c, 0, "online"))) << c.output(2);

  // Nobody can log in as node 0 at node 1 (links come from higher identifiers), and the
  // real link stays.
  {
    std::unique_ptr<socket_t> s = socket_t::connect(c.address(1), sck_global, 1);
    ASSERT_TRUE(s->is_ok());
    dbs_request h;
    h.cmd = cmd_server_login;
    h.arg2 = 0;
    h.arg4 = 3;
    ASSERT_TRUE(write_message(*s, h, "imp", 3));
    uint8_t raw[dbs_request::wire_size];
    ASSERT_TRUE(s->read(raw, sizeof raw));
    EXPECT_EQ(dbs_request::unpack(raw).cmd, cmd_refused);
  }
  EXPECT_TRUE(c.saw(1, "Login of server 0 refused: links are started by the higher server\n"))
      << c.output(1);
  EXPECT_TRUE(c.ask(1, "show servers", remote_line(c, 0, "online"))) << c.output(1);

  for (int i = 2; i >= 0; i--) EXPECT_TRUE(c.shut_down(i)) << c.output(i);
}

}  // namespace
}  // namespace tarvo::testing
