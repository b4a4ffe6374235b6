// Two tarvod processes that serve one storage as a primary/standby pair on 127.0.0.1: each
// node has its own folder, its own free port and a database configuration naming itself, and
// names the other node in transmgr.replication_node. Start (without waiting: a standby stays
// inside its open), kill, stop and resume, shutdown and waiting on a node's console. One test
// thread per object.
#pragma once

#include <signal.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "testutil/tarvod_process.h"
#include "testutil/temp_dir.h"

namespace tarvo::testing {

class standby_pair {
 public:
  static constexpr int timeout_ms = 20000;

  // `extra_parameters`: further lines of both nodes' storage parameter files.
  explicit standby_pair(const std::string& extra_parameters = "") {
    for (int i = 0; i < 2; i++) nodes_[i].port = free_port();
    for (int i = 0; i < 2; i++) {
      write_file(folder(i), "db.cfg", "1\n0:" + address(i) + "\n");
      write_parameters(i, "transmgr.replication_node = \"" + address(1 - i) + "\"\n" + extra_parameters);
    }
  }
  ~standby_pair() {
    for (int i = 0; i < 2; i++) {
      node& n = nodes_[i];
      if (n.process != nullptr && n.process->running()) {
        (void)n.process->send_signal(SIGCONT);
        n.process->kill_now();
      }
      remove_channel_objects(n.port);
    }
  }
  standby_pair(const standby_pair&) = delete;
  standby_pair& operator=(const standby_pair&) = delete;

  std::string address(int i) const { return "127.0.0.1:" + std::to_string(nodes_[i].port); }
  std::string folder(int i) const { return nodes_[i].dir.path(); }
  std::string file(int i, const std::string& name) const { return folder(i) + "/" + name; }
  // The configuration a client reads to reach node i.
  std::string config_file(int i) const { return file(i, "db.cfg"); }
  // Replaces node i's storage parameters (small files plus `lines`).
  void write_parameters(int i, const std::string& lines) {
    write_file(folder(i), "db.srv",
               "memmgr.init_map_file_size = 64\n"
               "memmgr.init_index_file_size = 64\n"
               "poolmgr.page_pool_size = 64\n" +
                   lines);
  }

  // Starts node i (again) without waiting; `kill_point` arms a named kill point in it.
  void launch(int i, const std::string& kill_point = "") {
    if (!kill_point.empty()) setenv("TARVO_KILL_POINT", kill_point.c_str(), 1);
    nodes_[i].process = std::make_unique<tarvod_process>(folder(i), std::vector<std::string>{"db"});
    if (!kill_point.empty()) unsetenv("TARVO_KILL_POINT");
  }
  // Waits until node i serves ("server is up..."); false when it ended or did not come up.
  bool wait_up(int i, int ms = timeout_ms) {
    for (int waited = 0; waited < ms; waited += 50) {
      if (saw(i, "server is up...\n", 50)) return true;
      if (nodes_[i].process->wait_exit(0) != -1) return false;
    }
    return false;
  }
  bool start(int i) {
    launch(i);
    return wait_up(i);
  }
  // SIGKILL; the same-host channel objects are removed as a crashed server's must be.
  void kill(int i) {
    if (nodes_[i].process != nullptr) nodes_[i].process->kill_now();
    remove_channel_objects(nodes_[i].port);
  }
  bool stop(int i) { return nodes_[i].process->send_signal(SIGSTOP); }
  bool signal(int i, int signal) { return nodes_[i].process->send_signal(signal); }
  // Types `text` on node i's console (add the newlines yourself).
  void send(int i, const std::string& text) { nodes_[i].process->send(text); }
  // The node's exit code once it ended, -1 when it still runs after `ms`.
  int wait_exit(int i, int ms = timeout_ms) { return nodes_[i].process->wait_exit(ms); }
  bool resume(int i) { return nodes_[i].process->send_signal(SIGCONT); }
  // `shutdown` on the console; true when the node ended with exit code 0.
  bool shut_down(int i) {
    nodes_[i].process->send("shutdown\n");
    return nodes_[i].process->wait_exit(timeout_ms) == 0;
  }
  bool running(int i) const { return nodes_[i].process != nullptr && nodes_[i].process->running(); }

  std::string output(int i) const {
    return nodes_[i].process != nullptr ? nodes_[i].process->output() : std::string();
  }
  size_t output_size(int i) const { return output(i).size(); }
  // Waits for `text` in node i's console output at or after byte `from`.
  bool saw(int i, const std::string& text, int ms = timeout_ms, size_t from = 0) const {
    return nodes_[i].process->wait_for(text, ms, from) != std::string::npos;
  }
  // Types `command` on node i's console and waits for `answer` after that point.
  bool ask(int i, const std::string& command, const std::string& answer, int ms = timeout_ms) {
    const size_t from = output_size(i);
    nodes_[i].process->send(command + "\n");
    return saw(i, answer, ms, from);
  }

 private:
  struct node {
    testutil::temp_dir dir{"standby"};
    uint16_t port = 0;
    std::unique_ptr<tarvod_process> process;
  };
  node nodes_[2];
};

}  // namespace tarvo::testing
