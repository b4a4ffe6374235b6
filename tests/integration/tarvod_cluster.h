// A database of several tarvod processes for one test: one configuration file listing every
// node on a free port of 127.0.0.1, one folder per node (`tarvod db <sid>` runs in it), and
// per node start, kill, stop and resume, shutdown and waiting on its console. One test
// thread per object.
#pragma once

#include <signal.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "testutil/tarvod_process.h"
#include "testutil/temp_dir.h"

namespace tarvo::testing {

class tarvod_cluster {
 public:
  static constexpr int timeout_ms = 20000;

  // `extra_parameters`: further lines of every node's storage parameter file.
  explicit tarvod_cluster(int n_nodes, const std::string& extra_parameters = "")
      : extra_parameters_(extra_parameters) {
    for (int i = 0; i < n_nodes; i++) nodes_.push_back(std::make_unique<node>());
    choose_ports();
  }
  ~tarvod_cluster() {
    for (size_t i = 0; i < nodes_.size(); i++) {
      node& n = *nodes_[i];
      if (n.process != nullptr && n.process->running()) {
        (void)n.process->send_signal(SIGCONT);
        n.process->kill_now();
      }
      if (n.listened) remove_channel_objects(n.port);
    }
  }
  tarvod_cluster(const tarvod_cluster&) = delete;
  tarvod_cluster& operator=(const tarvod_cluster&) = delete;

  int size() const { return int(nodes_.size()); }
  std::string address(int i) const { return "127.0.0.1:" + std::to_string(nodes_[i]->port); }
  std::string folder(int i) const { return nodes_[i]->dir.path(); }
  // `<folder>/db<sid><suffix>` as tarvod names the storage's files (no number for node 0).
  std::string file(int i, const std::string& suffix) const {
    return folder(i) + "/" + storage_file(i, suffix);
  }
  std::string config_file() const { return folder(0) + "/db.cfg"; }

  // Starts node i (again, after a kill or a shutdown) and waits until it is up; false when
  // it did not come up, for example when it ended at once.
  bool start(int i, std::vector<std::string> options = {}) {
    node& n = *nodes_[i];
    options.push_back("db");
    options.push_back(std::to_string(i));
    n.process = std::make_unique<tarvod_process>(folder(i), options);
    for (int waited = 0; waited < timeout_ms; waited += 50) {
      if (n.process->wait_for("server is up...\n", 50) != std::string::npos) {
        n.listened = true;
        return true;
      }
      if (n.process->wait_exit(0) != -1) return false;
    }
    return false;
  }
  // Starts every node. A port chosen by free_port() may be taken by another process before
  // the node binds it; then every node is started again on fresh ports, on empty storages.
  bool start_all() {
    for (int attempt = 0;; attempt++) {
      int up = 0;
      while (up < size() && start(up)) up++;
      if (up == size()) return true;
      if (attempt == 2 || output(up).find("Address already in use") == std::string::npos) {
        return false;
      }
      for (int i = 0; i <= up; i++) {
        kill(i);
        clear_folder(i);
      }
      choose_ports();
    }
  }
  // SIGKILL; the node's same-host channel objects are removed as a crashed server's must be.
  void kill(int i) {
    if (nodes_[i]->process != nullptr) nodes_[i]->process->kill_now();
    if (nodes_[i]->listened) remove_channel_objects(nodes_[i]->port);
  }
  // SIGSTOP and SIGCONT: a node that hangs without losing its connections.
  bool stop(int i) { return nodes_[i]->process->send_signal(SIGSTOP); }
  bool resume(int i) { return nodes_[i]->process->send_signal(SIGCONT); }
  // `shutdown` on the node's console; true when it ended with exit code 0.
  bool shut_down(int i) {
    nodes_[i]->process->send("shutdown\n");
    return nodes_[i]->process->wait_exit(timeout_ms) == 0;
  }
  bool running(int i) const {
    return nodes_[i]->process != nullptr && nodes_[i]->process->running();
  }

  tarvod_process& process(int i) { return *nodes_[i]->process; }
  std::string output(int i) const { return nodes_[i]->process->output(); }
  // Waits for `text` in node i's console output at or after byte `from`.
  bool saw(int i, const std::string& text, int ms = timeout_ms, size_t from = 0) const {
    return nodes_[i]->process->wait_for(text, ms, from) != std::string::npos;
  }
  // Types `command` on node i's console and waits for `answer` after that point.
  bool ask(int i, const std::string& command, const std::string& answer, int ms = timeout_ms) {
    const size_t from = output(i).size();
    nodes_[i]->process->send(command + "\n");
    return saw(i, answer, ms, from);
  }

 private:
  struct node {
    testutil::temp_dir dir{"cluster"};
    uint16_t port = 0;
    // Once a server of this cluster was up on `port`: the port's channel objects are then
    // this cluster's to remove, not those of another test's server that holds the port.
    bool listened = false;
    std::unique_ptr<tarvod_process> process;
  };
  // Fresh ports for every node and the configuration and parameter files that name them.
  void choose_ports() {
    std::string cfg = std::to_string(size()) + "\n";
    for (int i = 0; i < size(); i++) {
      nodes_[i]->port = free_port();
      nodes_[i]->listened = false;
      cfg += std::to_string(i) + ":" + address(i) + "\n";
    }
    for (int i = 0; i < size(); i++) {
      const std::string dir = folder(i);
      write_file(dir, "db.cfg", cfg);
      write_file(dir, storage_file(i, ".srv"),
                 "memmgr.init_map_file_size = 64\n"
                 "memmgr.init_index_file_size = 64\n"
                 "poolmgr.page_pool_size = 64\n" +
                     extra_parameters_);
    }
  }
  // Removes every file a server made in node i's folder.
  void clear_folder(int i) {
    std::error_code ec;
    std::vector<std::filesystem::path> made;
    for (std::filesystem::directory_iterator e(folder(i), ec), end; !ec && e != end; e.increment(ec)) {
      made.push_back(e->path());
    }
    for (const auto& p : made) std::filesystem::remove_all(p, ec);
  }
  static std::string storage_file(int i, const std::string& suffix) {
    return "db" + (i == 0 ? std::string() : std::to_string(i)) + suffix;
  }

  std::string extra_parameters_;
  std::vector<std::unique_ptr<node>> nodes_;
};

}  // namespace tarvo::testing
