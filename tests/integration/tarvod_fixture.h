// A tarvod program started for one test on a free port of this host in a temporary folder,
// with the default trace classes, ended by `shutdown` on its console (or killed, with its
// same-host channel objects removed, when it is still running at the end). One test thread
// per object.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "protocol/class_descriptor_format.h"
#include "testutil/tarvod_process.h"
#include "testutil/temp_dir.h"
#include "testutil/class_builder.h"

namespace tarvo::testing {

class running_server {
 public:
  static constexpr int timeout_ms = 20000;

  // `extra_parameters`: further lines of the storage parameter file; `host`: the host part
  // of the server's address in the database configuration file (clients that read that file
  // take the same-host channel for "localhost", TCP for "127.0.0.1"); `files`: further
  // files (name, text) to write into the folder; `options`: tarvod's options before "db".
  explicit running_server(const std::string& extra_parameters = "",
                          const std::string& host = "127.0.0.1",
                          const std::vector<std::pair<std::string, std::string>>& files = {},
                          std::vector<std::string> options = {})
      : host_(host), port_(free_port()) {
    for (const auto& [name, text] : files) write_file(dir_.path(), name, text);
    options.push_back("db");
    write_small_database(dir_.path(), port_);
    if (host != "127.0.0.1") write_file(dir_.path(), "db.cfg", "1\n0:" + address() + "\n");
    if (!extra_parameters.empty()) {
      write_file(dir_.path(), "db.srv", read_file(dir_.file("db.srv")) + extra_parameters);
    }
    process_ = std::make_unique<tarvod_process>(dir_.path(), options);
    // Up once it says so; a tarvod that ended (a refused start) is not waited for.
    for (int waited = 0; waited < timeout_ms && !up_; waited += 50) {
      up_ = process_->wait_for("server is up...\n", 50) != std::string::npos;
      if (!up_ && process_->wait_exit(0) != -1) break;
    }
  }
  ~running_server() {
    if (process_ != nullptr && process_->running()) process_->kill_now();
    remove_channel_objects(port_);
    // Those of another host name (the helper knows only 127.0.0.1).
    const std::string mark = "tarvo." + address() + ".";
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/dev/shm", ec)) {
      if (e.path().filename().string().rfind(mark, 0) == 0) std::filesystem::remove(e.path(), ec);
    }
  }
  running_server(const running_server&) = delete;
  running_server& operator=(const running_server&) = delete;

  // True once tarvod reported that the server is up.
  bool up() const { return up_; }
  std::string address() const { return host_ + ":" + std::to_string(port_); }
  std::string config_file() const { return dir_.file("db.cfg"); }
  const testutil::temp_dir& folder() const { return dir_; }
  tarvod_process& process() { return *process_; }
  std::string output() const { return process_->output(); }
  // Waits for `text` in tarvod's output.
  bool saw(const std::string& text, int ms = timeout_ms) const {
    return process_->wait_for(text, ms) != std::string::npos;
  }
  // Types `shutdown` and waits for the end: true when tarvod closed the storage and ended
  // with exit code 0.
  bool shut_down() {
    process_->send("shutdown\n");
    const int code = process_->wait_exit(timeout_ms);
    return code == 0 && output().find("TARVO server is terminated\n") != std::string::npos;
  }

 private:
  testutil::temp_dir dir_{"integration"};
  std::string host_;
  uint16_t port_;
  std::unique_ptr<tarvod_process> process_;
  bool up_ = false;
};

// A class whose objects start with `refs` references and end with raw bytes.
using testutil::node_descriptor;

}  // namespace tarvo::testing
