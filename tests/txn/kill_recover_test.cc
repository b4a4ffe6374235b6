// Kill and recover: a worker process commits from several threads with a write-through log
// and is killed with SIGKILL at a random moment; the storage is then recovered here and every
// acknowledged transaction must be present with its exact bytes, none half applied, and the
// memory manager's check must pass. TARVO_CRASH_CYCLES sets the number of cycles.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <random>
#include <string>

#include "support/console.h"
#include "testutil/temp_dir.h"
#include "txn/assembled_storage.h"
#include "txn/crash_workload.h"

namespace tarvo::testing {
namespace {

std::string worker_path() {
  const char* build = std::getenv("TARVO_BUILD_DIR");
  return std::string(build ? build : ".") + "/tests/txn/log_crash_worker";
}

// Starts the worker and waits for its "ready" line; returns its pid, or -1.
pid_t start_worker(const std::string& folder) {
  int out[2];
  if (pipe(out) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    std::string path = worker_path();
    execl(path.c_str(), path.c_str(), folder.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  std::string line;
  char c;
  while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
  close(out[0]);
  if (line != "ready") {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
  }
  return pid;
}

// Recovers the storage and checks every thread's objects against its acknowledgements.
// Returns the number of acknowledged transactions seen, or -1 after reporting a failure.
int64_t check_storage(const std::string& folder, int cycle) {
  set_trace_mask(trace_class::error);
  assembled_storage s(storage_files{folder}, {});
  if (!s.open_storage()) {
    ADD_FAILURE() << "recovery failed after cycle " << cycle;
    return -1;
  }
  int64_t acknowledged = 0;
  bool ok = true;
  for (int t = 0; t < crash_workload::threads && ok; t++) {
    std::vector<uint32_t> opids = crash_workload::read_setup(folder, t);
    if (opids.empty()) continue;
    int64_t acked = crash_workload::last_ack(folder, t);
    acknowledged += acked + 1;
    int64_t seen = -1;
    for (uint32_t opid : opids) {
      std::vector<uint8_t> content;
      if (!s.read_object(opid, content)) {
        ADD_FAILURE() << "cycle " << cycle << ": object " << opid << " of thread " << t << " lost";
        ok = false;
        break;
      }
      int64_t version = crash_workload::version_of(content);
      if (content != crash_workload::version_bytes(opid, uint32_t(version))) {
        ADD_FAILURE() << "cycle " << cycle << ": object " << opid << " has damaged bytes";
        ok = false;
        break;
      }
      if (seen >= 0 && version != seen) {
        ADD_FAILURE() << "cycle " << cycle << ": thread " << t << " half applied: versions " << seen
                      << " and " << version;
        ok = false;
        break;
      }
      seen = version;
      // The setup file is written after version 0 committed, so it counts as acknowledged.
      if (version < std::max<int64_t>(acked, 0) || version > acked + 1) {
        ADD_FAILURE() << "cycle " << cycle << ": thread " << t << " acknowledged " << acked
                      << " but object " << opid << " holds version " << version;
        ok = false;
        break;
      }
    }
  }
  if (ok && !s.memory().check()) {
    ADD_FAILURE() << "cycle " << cycle << ": memory manager check failed";
    ok = false;
  }
  s.close_storage();
  set_trace_mask(default_trace_mask);
  return ok ? acknowledged : -1;
}

TEST(KillRecover, AcknowledgedCommitsSurviveSigkill) {
  const char* env = std::getenv("TARVO_CRASH_CYCLES");
  const int cycles = env ? std::atoi(env) : 50;
  testutil::temp_dir dir;
  std::mt19937 rng(12345);
  int64_t acknowledged = 0;
  for (int cycle = 1; cycle <= cycles; cycle++) {
    pid_t pid = start_worker(dir.path());
    ASSERT_GT(pid, 0) << "worker did not start in cycle " << cycle;
    sleep_ms(10 + rng() % 150);
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "worker ended by itself in cycle " << cycle
                                     << " with status " << WEXITSTATUS(status);
    acknowledged = check_storage(dir.path(), cycle);
    ASSERT_GE(acknowledged, 0);
  }
  std::printf("%d kills, %lld transactions acknowledged and found intact\n", cycles,
              static_cast<long long>(acknowledged));
  EXPECT_GT(acknowledged, cycles) << "the workers committed almost nothing";
}

}  // namespace
}  // namespace tarvo::testing
