// Where the administrator telnet port listens: an empty host part means loopback only, and
// every address that other hosts can reach is told apart from the loopback ones.
#include <gtest/gtest.h>

#include "server/telnet_admin.h"

namespace tarvo {
namespace {

TEST(TelnetAddress, AnEmptyHostListensOnLoopbackOnly) {
  struct row {
    const char* configured;
    const char* listened;
    bool loopback;
  };
  const row rows[] = {
      {":6200", "127.0.0.1:6200", true},
      {"localhost:6200", "localhost:6200", true},
      {"LocalHost:6200", "LocalHost:6200", true},
      {"127.0.0.2:6200", "127.0.0.2:6200", true},
      {"0.0.0.0:6200", "0.0.0.0:6200", false},
      {"10.1.2.3:6200", "10.1.2.3:6200", false},
      {"db.example:6200", "db.example:6200", false},
      {"no-port", "no-port", false},
  };
  for (const row& r : rows) {
    EXPECT_EQ(telnet_listen_address(r.configured), r.listened) << r.configured;
    EXPECT_EQ(is_loopback_address(telnet_listen_address(r.configured)), r.loopback)
        << r.configured;
  }
}

}  // namespace
}  // namespace tarvo
