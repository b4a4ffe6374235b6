// Client sessions end to end: a real storage server over real managers and files, driven by
// raw clients over TCP and over the same-host channel. The shared session scenarios
// (session_scenarios.h) run here against the in-process server; beside them the checks that
// need the server's insides.
#include <gtest/gtest.h>

#include "server/runtime_settings.h"
#include "server/server_parameters.h"
#include "server/raw_client.h"
#include "server/server_fixture.h"
#include "server/in_process_host.h"
#include "server/session_scenarios.h"
#include "server/transports.h"

namespace tarvo::testing {
namespace {

INSTANTIATE_TEST_SUITE_P(in_process, session_scenario, in_process_targets(), session_target_name);

class session_test : public ::testing::TestWithParam<transport> {
 protected:
  void SetUp() override { ASSERT_TRUE(fx_.open()) << fx_.out().text(); }
  void TearDown() override { set_connection_read_timeout(0); }

  server_fixture fx_;
};

// The storage server keeps a cluster size in 32 bits: a larger one is refused, not wrapped.
TEST_P(session_test, cluster_size_beyond_32_bits_is_refused) {
  EXPECT_TRUE(fx_.server().apply(runtime_setting::cluster_size, 1024));
  EXPECT_FALSE(fx_.server().apply(runtime_setting::cluster_size, uint64_t(1) << 32));
}

TEST_P(session_test, a_silent_client_is_pinged_and_the_session_goes_on) {
  set_connection_read_timeout(1);
  expect_pinged_and_served(fx_.address(), GetParam().kind,
                           [&](const std::string& text) { return fx_.out().wait_for(text); });
}

INSTANTIATE_TEST_SUITE_P(transports, session_test, both_transports(), transport_name);

}  // namespace
}  // namespace tarvo::testing
