// The two ways a client reaches a storage server (TCP and the same-host channel), for test
// suites that run each case over both. Plain values.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "support/socket.h"

namespace tarvo::testing {

struct transport {
  const char* name;  // the test name suffix
  socket_kind kind;
};

inline auto both_transports() {
  return ::testing::Values(transport{"tcp", sck_global}, transport{"same_host", sck_local});
}

inline std::string transport_name(const ::testing::TestParamInfo<transport>& info) {
  return info.param.name;
}

}  // namespace tarvo::testing
