// tarvod_folder: a one-server database in a temporary folder on a free port, for tests that
// start, kill and start tarvod again over the same files. One test thread per object.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "testutil/tarvod_process.h"
#include "testutil/temp_dir.h"

namespace tarvo::testing {

// The channel objects that a killed server leaves are removed at the end.
struct tarvod_folder {
  explicit tarvod_folder(const std::string& prefix)
      : dir(prefix), port(free_port()), address("127.0.0.1:" + std::to_string(port)) {
    write_small_database(dir.path(), port);
  }
  ~tarvod_folder() { remove_channel_objects(port); }

  // Starts tarvod with `args` in the folder and waits (a failure of the test when in vain)
  // until it says it is up.
  std::unique_ptr<tarvod_process> start(const std::vector<std::string>& args = {"db"},
                                        int timeout_ms = 20000) const {
    auto p = std::make_unique<tarvod_process>(dir.path(), args);
    EXPECT_NE(p->wait_for("server is up...\n", timeout_ms), std::string::npos) << p->output();
    return p;
  }

  testutil::temp_dir dir;
  uint16_t port;
  std::string address;
};

}  // namespace tarvo::testing
