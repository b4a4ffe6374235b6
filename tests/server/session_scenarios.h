// The client-session and bad-input scenarios that every storage server under test must
// pass: the same lists run against the in-process server (serverlink_session_test,
// serverlink_bad_input_test) and against a tarvod process (integration_session_test,
// integration_bad_input_test), each of which supplies a session_host. One test thread per
// fixture.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "protocol/class_descriptor_format.h"
#include "server/raw_client.h"

namespace tarvo::testing {

// What a scenario needs of the server under test.
class session_host {
 public:
  virtual ~session_host() = default;
  // Whether the server is serving.
  virtual bool up() = 0;
  // Where raw clients connect ("127.0.0.1:port", ...).
  virtual std::string address() = 0;
  // Waits (some seconds) until the server has reported `text`.
  virtual bool reported(const std::string& text) = 0;
  // Everything the server reported so far, for failure messages.
  virtual std::string messages() = 0;
  // Sets the cluster size of sessions opened from now on, as the administrator does.
  virtual bool set_cluster_size(uint32_t bytes) = 0;
  // Ends the server at the end of a test; false when it does not end cleanly.
  virtual bool shut_down() { return true; }
  // Waits (some seconds) until the server holds `n` sessions; true at once where the host
  // cannot tell.
  virtual bool sessions_drop_to(size_t /*n*/) { return true; }
};

struct session_target {
  const char* name;  // "tcp", "same_host"
  socket_kind kind;
  std::function<std::unique_ptr<session_host>()> make;
};

// What both scenario lists share: the server under test, started for each test.
class scenario_base : public ::testing::TestWithParam<session_target> {
 protected:
  void SetUp() override;

  std::unique_ptr<raw_client> connect();
  std::unique_ptr<raw_client> client(const std::string& login = "mallory:x");

  std::unique_ptr<session_host> host_;
};

class session_scenario : public scenario_base {
 protected:
  void TearDown() override;

  // Three stored objects: a (300 bytes, referring to b and c), b and c (100 bytes each).
  struct three_objects {
    uint16_t cpid;
    uint32_t a, b, c;
  };
  three_objects store_three(raw_client& c);
};

// The bad-input scenarios (bad_input_scenarios.cc) over the same targets.
class bad_input_scenario : public scenario_base {
 protected:
  // A fresh client is served in full, and the server ends cleanly.
  void TearDown() override;
};

inline void scenario_base::SetUp() {
  host_ = GetParam().make();
  ASSERT_TRUE(host_->up()) << host_->messages();
}

inline std::unique_ptr<raw_client> scenario_base::connect() {
  auto c = std::make_unique<raw_client>(host_->address(), GetParam().kind);
  EXPECT_TRUE(c->connected());
  return c;
}

inline std::unique_ptr<raw_client> scenario_base::client(const std::string& login) {
  auto c = connect();
  EXPECT_EQ(c->login(login), cmd_ok);
  return c;
}

// A client of `address` that stays silent is pinged; it acknowledges, the server reports the
// acknowledgement (`reported` waits for a text), and the session goes on.
inline void expect_pinged_and_served(const std::string& address, socket_kind kind,
                                     const std::function<bool(const std::string&)>& reported) {
  raw_client alice(address, kind);
  ASSERT_EQ(alice.login("alice:pw"), cmd_ok);
  raw_message ping = alice.read();
  ASSERT_TRUE(ping.ok);
  EXPECT_EQ(ping.header.cmd, cmd_ping);
  dbs_request ack;
  ack.cmd = cmd_ping_ack;
  alice.send(ack);
  EXPECT_TRUE(reported("ping acknowledged by 'alice'\n"));
  EXPECT_TRUE(alice.answers());
}

// The test name suffix of a target.
inline std::string session_target_name(const ::testing::TestParamInfo<session_target>& info) {
  return info.param.name;
}

}  // namespace tarvo::testing
