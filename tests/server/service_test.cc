// tarvod run as a service: one server per storage (a second one is refused before it touches
// a file), clean stops by SIGTERM and SIGINT, log rotation by SIGHUP, no console needed
// (standard input at end, a background job of a terminal, standard output that nobody reads).
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "protocol/class_descriptor_format.h"
#include "protocol/transaction_body.h"
#include "server/raw_client.h"
#include "testutil/class_builder.h"
#include "testutil/tarvod_folder.h"
#include "testutil/tarvod_process.h"
#include "testutil/temp_dir.h"

namespace tarvo::testing {
namespace {

constexpr int timeout_ms = 20000;

std::vector<uint8_t> counter_class() {
  return testutil::make_descriptor("ServiceCounter", 8, 0, 0, 0, {{fld_raw_binary, 1, 8, 0, "value"}})
      .pack();
}

std::vector<uint8_t> counter_bytes(uint64_t v) {
  std::vector<uint8_t> b(8);
  for (int i = 0; i < 8; i++) b[size_t(i)] = uint8_t(v >> (8 * i));
  return b;
}

// The names in /dev/shm of the same-host channel of a server on 127.0.0.1:`port`.
std::vector<std::string> channel_objects(uint16_t port) {
  std::vector<std::string> names;
  std::error_code ec;
  const std::string mark = "127.0.0.1:" + std::to_string(port) + ".";
  for (const auto& e : std::filesystem::directory_iterator("/dev/shm", ec)) {
    const std::string name = e.path().filename().string();
    if (name.find(mark) != std::string::npos) names.push_back(name);
  }
  return names;
}

// Size and content of every storage file, to show that nothing was written.
std::map<std::string, std::string> storage_files(const testutil::temp_dir& dir) {
  std::map<std::string, std::string> files;
  for (const char* name : {"db.odb", "db.log", "db.his", "db.map", "db.idx"}) {
    files[name] = read_file(dir.file(name));
  }
  return files;
}

// A child started outside tarvod_process; killed when the test leaves it running.
struct child {
  pid_t pid = -1;
  explicit child(pid_t p) : pid(p) {}
  ~child() {
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  // Exit code, 128 + signal, or -1 when it still runs after `ms`.
  int wait(int ms) {
    for (int waited = 0; pid > 0 && waited <= ms; waited += 10) {
      int status = 0;
      if (waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }
};

bool eventually(const std::function<bool()>& condition, int ms = timeout_ms) {
  for (int waited = 0; waited <= ms; waited += 20) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

class Service : public ::testing::Test, protected tarvod_folder {
 protected:
  Service() : tarvod_folder("service") {
    // No timed checkpoint may change the files while a test compares them.
    write_file(dir.path(), "db.srv",
               read_file(dir.file("db.srv")) + "transmgr.checkpoint_period = 3600\n");
  }

  // A counter object on the server; commits a new value each time.
  struct counter {
    std::unique_ptr<raw_client> client;
    uint16_t cpid = 0;
    uint32_t opid = 0;

    bool commit(uint64_t value) {
      std::vector<uint8_t> body;
      add_record(body, trf_modified, opid, cpid, counter_bytes(value));
      const dbs_request reply = client->commit(body);
      return reply.cmd == cmd_transaction_status && reply.arg1 != 0;
    }
  };

  counter new_counter() {
    counter c;
    c.client = std::make_unique<raw_client>(address);
    EXPECT_TRUE(c.client->connected());
    EXPECT_EQ(c.client->login("counter:"), cmd_ok);
    c.cpid = c.client->put_class(counter_class());
    EXPECT_GE(c.cpid, 2);
    c.opid = c.client->alloc(c.cpid, 8);
    EXPECT_NE(c.opid, 0u);
    return c;
  }

  // The counter's value as a new client loads it; ~0 when it cannot be loaded.
  uint64_t load(uint32_t opid) {
    raw_client c(address);
    if (!c.connected() || c.login("reader:") != cmd_ok) return ~uint64_t{0};
    raw_message keep;
    for (const object_record_view& r : c.load(opid, 0, keep)) {
      if (r.header.opid != opid || r.header.size != 8) continue;
      uint64_t v = 0;
      for (int i = 0; i < 8; i++) v |= uint64_t(r.data[i]) << (8 * i);
      c.close();
      return v;
    }
    return ~uint64_t{0};
  }
};

// A second tarvod started by mistake on a served storage must not replay, checkpoint or
// truncate the log under the running one: every commit the first acknowledged survives its
// crash.
TEST_F(Service, SecondServerOnAServedStorageIsRefusedAndNoAcknowledgedCommitIsLost) {
  auto first = start();
  counter c = new_counter();
  for (uint64_t v = 1; v <= 3; v++) ASSERT_TRUE(c.commit(v));
  const auto before = storage_files(dir);
  ASSERT_FALSE(before.at("db.log").empty());

  tarvod_process second(dir.path(), {"db"});
  EXPECT_EQ(second.wait_exit(timeout_ms), 1) << second.output();
  const std::string refused = second.output();
  EXPECT_NE(refused.find("served by another process (pid " + std::to_string(first->pid()) + ")"),
            std::string::npos)
      << refused;
  EXPECT_EQ(refused.find("TARVO server started"), std::string::npos) << refused;
  EXPECT_TRUE(storage_files(dir) == before) << "the refused server changed a storage file";

  for (uint64_t v = 4; v <= 6; v++) ASSERT_TRUE(c.commit(v));
  c.client->close();
  first->kill_now();
  remove_channel_objects(port);

  auto restarted = start();
  EXPECT_NE(restarted->output().find("Perform recovery after crash"), std::string::npos);
  EXPECT_EQ(load(c.opid), 6u);
  restarted->send("shutdown\n");
  EXPECT_EQ(restarted->wait_exit(timeout_ms), 0);
}

// Two storage names whose parameter files name the same data file are the same storage.
TEST_F(Service, DataFileMovedByAParameterFileIsLockedToo) {
  const std::string shared = "poolmgr.data_file_name = \"shared.odb\"\n";
  write_file(dir.path(), "db.srv", read_file(dir.file("db.srv")) + shared);
  write_file(dir.path(), "other.cfg", "1\n0:127.0.0.1:" + std::to_string(free_port()) + "\n");
  write_file(dir.path(), "other.srv", read_file(dir.file("db.srv")));
  auto first = start();
  tarvod_process second(dir.path(), {"other"});
  EXPECT_EQ(second.wait_exit(timeout_ms), 1) << second.output();
  EXPECT_NE(second.output().find("lock file 'shared.odb.lock' is held"), std::string::npos)
      << second.output();
  first->send_signal(SIGTERM);
  EXPECT_EQ(first->wait_exit(timeout_ms), 0);
}

TEST_F(Service, TermAndIntStopCleanlyAndLeaveNoChannelObjects) {
  for (int signo : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(signo));
    auto server = start();
    ASSERT_FALSE(channel_objects(port).empty());
    counter c = new_counter();
    ASSERT_TRUE(c.commit(uint64_t(signo)));
    c.client->close();
    server->send_signal(signo);
    EXPECT_EQ(server->wait_exit(timeout_ms), 0) << server->output();
    EXPECT_NE(server->output().find("TARVO server is terminated\n"), std::string::npos);
    EXPECT_EQ(channel_objects(port), std::vector<std::string>{});

    auto next = start();
    EXPECT_EQ(next->output().find("Perform recovery"), std::string::npos) << next->output();
    EXPECT_EQ(load(c.opid), uint64_t(signo));
    next->send_signal(SIGTERM);
    EXPECT_EQ(next->wait_exit(timeout_ms), 0);
  }
}

TEST_F(Service, LogFileIsAppendedToAndReopenedOnHangup) {
  write_file(dir.path(), "run.log", "line of an earlier run\n");
  auto server = start({"db", "0", "run.log"});
  std::filesystem::rename(dir.file("run.log"), dir.file("run.log.1"));
  server->send_signal(SIGHUP);
  ASSERT_NE(server->wait_for("Log file 'run.log' reopened\n", timeout_ms), std::string::npos);
  server->send("show version\n");
  ASSERT_NE(server->wait_for("TARVO version 0.1\n", timeout_ms), std::string::npos);
  server->send_signal(SIGTERM);
  EXPECT_EQ(server->wait_exit(timeout_ms), 0);

  const std::string rotated = read_file(dir.file("run.log.1"));
  EXPECT_EQ(rotated.rfind("line of an earlier run\n", 0), 0u) << rotated;
  EXPECT_NE(rotated.find("tarvod 0.1 starting on storage 'db' (pid "), std::string::npos);
  EXPECT_NE(rotated.find("server is up...\n"), std::string::npos);
  EXPECT_EQ(rotated.find("TARVO version"), std::string::npos);
  const std::string current = read_file(dir.file("run.log"));
  EXPECT_NE(current.find("TARVO version 0.1\n"), std::string::npos) << current;
  EXPECT_NE(current.find("TARVO server is terminated\n"), std::string::npos) << current;
}

// The counters of `show stats`, from their documented line.
std::map<std::string, uint64_t> parse_stats_line(const std::string& text) {
  std::map<std::string, uint64_t> values;
  const size_t at = text.rfind("stats uptime=");
  if (at == std::string::npos) return values;
  std::string line = text.substr(at + 6, text.find('\n', at) - at - 6);
  size_t pos = 0;
  while (pos < line.size()) {
    size_t end = line.find(' ', pos);
    if (end == std::string::npos) end = line.size();
    const std::string pair = line.substr(pos, end - pos);
    const size_t eq = pair.find('=');
    if (eq != std::string::npos) values[pair.substr(0, eq)] = std::stoull(pair.substr(eq + 1));
    pos = end + 1;
  }
  return values;
}

TEST_F(Service, CountersCountCommitsConflictsInvalidationsAndBytes) {
  auto server = start();
  counter a = new_counter();
  ASSERT_TRUE(a.commit(1));
  // A second client holds a copy that the first one's next commit makes stale.
  raw_client b(address);
  ASSERT_EQ(b.login("stale:"), cmd_ok);
  raw_message keep;
  ASSERT_FALSE(b.load(a.opid, 0, keep).empty());
  ASSERT_TRUE(a.commit(2));
  std::vector<uint8_t> body;
  add_record(body, trf_modified | trf_lock, a.opid, a.cpid, counter_bytes(99));
  const dbs_request refused = b.commit(body);
  ASSERT_EQ(refused.cmd, cmd_transaction_status);
  EXPECT_EQ(refused.arg1, 0u);

  const size_t from = server->output().size();
  server->send("show stats\n");
  ASSERT_NE(server->wait_for("commit_max_us=", timeout_ms, from), std::string::npos);
  std::map<std::string, uint64_t> v = parse_stats_line(server->output().substr(from));
  EXPECT_EQ(v["commits"], 2u);
  EXPECT_EQ(v["aborts"], 1u);
  EXPECT_EQ(v["conflicts"], 1u);
  EXPECT_GE(v["invalidations_sent"], 1u);
  EXPECT_GT(v["bytes_in"], 0u);
  EXPECT_GT(v["bytes_out"], 0u);
  EXPECT_GT(v["commit_max_us"], 0u);
  EXPECT_LE(v["commit_p50_us"], v["commit_max_us"]);
  // A conflict is traced, not reported at the default trace classes.
  EXPECT_EQ(server->output().find("Uptodate check failed"), std::string::npos);

  server->send("show\n");
  EXPECT_NE(server->wait_for("Statistics:\n  Uptime: ", timeout_ms, from), std::string::npos);
  server->send("trace locking\n");
  ASSERT_FALSE(b.load(a.opid, 0, keep).empty());
  ASSERT_TRUE(a.commit(3));
  EXPECT_EQ(b.commit(body).arg1, 0u);
  EXPECT_NE(server->wait_for("Uptodate check failed for object", timeout_ms, from),
            std::string::npos);
  b.close();
  a.client->close();
  server->send_signal(SIGTERM);
  EXPECT_EQ(server->wait_exit(timeout_ms), 0);
}

// Standard input and output set up by the test: `in` and `out` become descriptors 0 and 1/2
// (`in` -1: no standard input at all).
pid_t spawn_tarvod(const std::string& dir, const std::vector<std::string>& args, int in,
                   int out) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(126);
    if (in >= 0) {
      dup2(in, 0);
    } else {
      close(0);
    }
    dup2(out, 1);
    dup2(out, 2);
    std::vector<char*> argv{const_cast<char*>(TARVOD_PATH)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(TARVOD_PATH, argv.data());
    _exit(127);
  }
  return pid;
}

TEST_F(Service, BatchServerWithoutInputServesUntilStopped) {
  for (const bool closed : {false, true}) {
    SCOPED_TRACE(closed ? "standard input closed" : "standard input at /dev/null");
    const int in = closed ? -1 : open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int out =
        open(dir.file("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    child server(spawn_tarvod(dir.path(), {"-b", "db"}, in, out));
    if (in >= 0) close(in);
    close(out);
    ASSERT_TRUE(eventually([&] { return read_file(dir.file("out")).find("server is up") !=
                                        std::string::npos; }));
    counter c = new_counter();
    EXPECT_TRUE(c.commit(7));
    c.client->close();
    EXPECT_EQ(server.wait(200), -1) << "still serving";
    kill(server.pid, SIGTERM);
    EXPECT_EQ(server.wait(timeout_ms), 0) << read_file(dir.file("out"));
  }
}

TEST_F(Service, ReaderOfStandardOutputThatGoesAwayDoesNotStopTheServer) {
  int input[2], output[2];
  ASSERT_EQ(pipe2(input, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(output, O_CLOEXEC), 0);
  child server(spawn_tarvod(dir.path(), {"db"}, input[0], output[1]));
  close(input[0]);
  close(output[1]);
  std::string seen;
  char buf[4096];
  while (seen.find("server is up") == std::string::npos) {
    const ssize_t n = read(output[0], buf, sizeof buf);
    ASSERT_GT(n, 0) << seen;
    seen.append(buf, size_t(n));
  }
  close(output[0]);
  const std::string commands = "help\nshow\nhelp\n";
  ASSERT_EQ(write(input[1], commands.data(), commands.size()), ssize_t(commands.size()));
  counter c = new_counter();
  EXPECT_TRUE(c.commit(9));
  c.client->close();
  EXPECT_EQ(server.wait(300), -1) << "ended when its output went unread";
  kill(server.pid, SIGTERM);
  EXPECT_EQ(server.wait(timeout_ms), 0);
  close(input[1]);
}

// The unit in packaging/ as a service manager would run it: its ExecStart (the program
// replaced by the one built here, the log folder by the test's) with standard input at
// /dev/null, serving in the foreground (Type=simple) until its KillSignal stops it cleanly.
TEST_F(Service, SystemdUnitStartsAForegroundServerThatItsKillSignalStops) {
  const std::string unit_path = std::string(TARVO_SOURCE_DIR) + "/packaging/tarvod.service";
  const std::string unit = read_file(unit_path);
  ASSERT_FALSE(unit.empty());
  EXPECT_NE(unit.find("\nType=simple\n"), std::string::npos);
  EXPECT_NE(unit.find("\nKillSignal=SIGTERM\n"), std::string::npos);
  EXPECT_NE(unit.find("\nStandardInput=null\n"), std::string::npos);
  const size_t at = unit.find("\nExecStart=");
  ASSERT_NE(at, std::string::npos);
  std::vector<std::string> args;
  {
    const std::string line = unit.substr(at + 11, unit.find('\n', at + 1) - at - 11);
    size_t pos = 0;
    while (pos < line.size()) {
      size_t end = line.find(' ', pos);
      if (end == std::string::npos) end = line.size();
      std::string word = line.substr(pos, end - pos);
      if (word.rfind("/var/log/tarvo/", 0) == 0) word = dir.file(word.substr(15));
      if (!word.empty()) args.push_back(word);
      pos = end + 1;
    }
  }
  ASSERT_GE(args.size(), 2u);
  EXPECT_EQ(args[0], "/usr/bin/tarvod");
  args.erase(args.begin());

  const int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int out = open(dir.file("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  child server(spawn_tarvod(dir.path(), args, in, out));
  close(in);
  close(out);
  ASSERT_TRUE(eventually([&] { return read_file(dir.file("out")).find("server is up") !=
                                      std::string::npos; }))
      << read_file(dir.file("out"));
  counter c = new_counter();
  EXPECT_TRUE(c.commit(5));
  c.client->close();
  EXPECT_EQ(server.wait(200), -1) << "a simple service stays in the foreground";
  kill(server.pid, SIGTERM);
  EXPECT_EQ(server.wait(timeout_ms), 0);
  EXPECT_NE(read_file(dir.file("tarvod.log")).find("TARVO server is terminated"),
            std::string::npos);

  if (system("command -v systemd-analyze >/dev/null 2>&1") != 0) return;
  // The unit as shipped, pointed at the program built here (verify wants it to exist).
  std::string local = unit;
  local.replace(local.find("/usr/bin/tarvod"), 15, TARVOD_PATH);
  write_file(dir.path(), "tarvod.service", local);
  const std::string verify = "systemd-analyze verify --man=no '" + dir.file("tarvod.service") +
                             "' > '" + dir.file("verify.out") + "' 2>&1";
  EXPECT_EQ(system(verify.c_str()), 0) << read_file(dir.file("verify.out"));
}

// `tarvod -b db &` typed in an interactive shell: a background job of a terminal, whose reads
// of the terminal fail instead of stopping it.
TEST_F(Service, BackgroundJobOfATerminalServesClients) {
  if (system("script -qec true /dev/null </dev/null >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "no script(1) or no pseudo-terminal";
  }
  const std::string shell =
      "set -m; " + std::string(TARVOD_PATH) + " -b db > out 2>&1 & echo $! > pid; wait";
  int input[2];
  ASSERT_EQ(pipe2(input, O_CLOEXEC), 0);  // held open: the terminal's operator stays
  child script(fork());
  if (script.pid == 0) {
    if (chdir(dir.path().c_str()) != 0) _exit(126);
    dup2(input[0], 0);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    execlp("script", "script", "-qec", ("sh -c '" + shell + "'").c_str(), "/dev/null",
           static_cast<char*>(nullptr));
    _exit(127);
  }
  close(input[0]);
  ASSERT_TRUE(eventually([&] { return read_file(dir.file("out")).find("server is up...\n>") !=
                                      std::string::npos; }))
      << read_file(dir.file("out"));
  child server(pid_t(std::stol(read_file(dir.file("pid")))));  // not ours to reap
  counter c = new_counter();
  EXPECT_TRUE(c.commit(11));
  EXPECT_EQ(load(c.opid), 11u);
  c.client->close();
  kill(server.pid, SIGTERM);
  EXPECT_TRUE(eventually([&] {
    return read_file(dir.file("out")).find("TARVO server is terminated") != std::string::npos;
  }));
  close(input[1]);
  EXPECT_EQ(script.wait(timeout_ms), 0);
  if (script.pid == -1) server.pid = -1;  // ended with the shell that waited for it
}

}  // namespace
}  // namespace tarvo::testing
