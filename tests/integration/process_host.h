// A tarvod process (running_server) as the shared scenarios see it. One test thread per
// object.
#pragma once

#include <string>

#include "server/session_scenarios.h"
#include "tarvod_fixture.h"

namespace tarvo::testing {

// A tarvod process as the scenarios see it: its console output is what it reported, and the
// administrator's changes are typed on its console.
class process_host : public session_host {
 public:
  bool up() override { return server_.up(); }
  std::string address() override { return server_.address(); }
  bool reported(const std::string& text) override { return server_.saw(text); }
  std::string messages() override { return server_.output(); }
  bool set_cluster_size(uint32_t bytes) override {
    // The second command is answered once the first one is done.
    server_.process().send("set server.cluster_size = " + std::to_string(bytes) +
                           "\nset poolmgr.page_pool_size = 100\n");
    return server_.saw("This parameter should be set in configuration file\n");
  }
  bool shut_down() override { return server_.shut_down(); }

 private:
  running_server server_;
};

// Both gateways of a tarvod process, for INSTANTIATE_TEST_SUITE_P.
inline auto tarvod_targets() {
  return ::testing::Values(
      session_target{"tcp", sck_global, [] { return std::make_unique<process_host>(); }},
      session_target{"same_host", sck_local, [] { return std::make_unique<process_host>(); }});
}

}  // namespace tarvo::testing
