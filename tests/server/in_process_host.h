// The in-process storage server (server_fixture) as the shared scenarios see it. One test
// thread per object.
#pragma once

#include <string>

#include "server/runtime_settings.h"
#include "server/server_fixture.h"
#include "server/session_scenarios.h"

namespace tarvo::testing {

// The in-process server as the scenarios see it; object traces are on, so that missing
// objects are reported.
class in_process_host : public session_host {
 public:
  in_process_host() { set_trace_mask(default_trace_mask | trace_class::object); }
  ~in_process_host() override { set_trace_mask(default_trace_mask); }

  bool up() override {
    if (!opened_) opened_ = fx_.open();
    return opened_;
  }
  std::string address() override { return fx_.address(); }
  bool reported(const std::string& text) override { return fx_.out().wait_for(text); }
  std::string messages() override { return fx_.out().text(); }
  bool sessions_drop_to(size_t n) override { return fx_.wait_for_clients(n); }
  bool set_cluster_size(uint32_t bytes) override {
    return fx_.server().apply(runtime_setting::cluster_size, bytes);
  }

 private:
  server_fixture fx_;
  bool opened_ = false;
};

// Both gateways of the in-process server, for INSTANTIATE_TEST_SUITE_P.
inline auto in_process_targets() {
  return ::testing::Values(
      session_target{"tcp", sck_global, [] { return std::make_unique<in_process_host>(); }},
      session_target{"same_host", sck_local, [] { return std::make_unique<in_process_host>(); }});
}

}  // namespace tarvo::testing
