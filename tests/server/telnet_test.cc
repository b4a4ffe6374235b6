// The administrator telnet port of a real tarvod: the real telnet client driven by expect
// (password prompt, refusal, commands, a line cut to 255 characters, exit and shutdown), and
// raw connections that come and go while the monitor writes through the session console.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "testutil/tarvod_process.h"
#include "testutil/temp_dir.h"

namespace tarvo::testing {
namespace {

using namespace std::string_literals;

constexpr int timeout_ms = 20000;

// A tarvod administered on a telnet port, logging to trace.log in its folder.
class Telnet : public ::testing::Test {
 protected:
  // `password`: server.admin_password, "Secret1" as it is or in a hashed form.
  void start(const std::string& password = "Secret1") {
    write_small_database(dir.path(), port);
    // An empty host part: the loopback interface.
    write_file(dir.path(), "db.srv",
               read_file(dir.file("db.srv")) + "server.admin_telnet_port = \":" +
                   std::to_string(telnet_port) + "\"\nserver.admin_password = \"" + password +
                   "\"\n");
    tarvod = std::make_unique<tarvod_process>(dir.path(), std::vector<std::string>{"db", "0", "trace.log"});
    ASSERT_TRUE(log_shows("Administrator telnet port 127.0.0.1:" + std::to_string(telnet_port) +
                          " is open\n"))
        << log() << tarvod->output();
  }
  ~Telnet() override { remove_channel_objects(port); }

  std::string log() const { return read_file(dir.file("trace.log")); }
  bool log_shows(const std::string& text, int ms = timeout_ms) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (log().find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  // Runs an expect script (its body after the spawn of telnet on the port); returns its
  // exit code, with what it saw in `seen`.
  int expect(const std::string& body, std::string& seen) {
    const std::string script = dir.file("session.exp");
    write_file(dir.path(), "session.exp",
               "set timeout 10\nspawn telnet 127.0.0.1 " + std::to_string(telnet_port) + "\n" +
                   body + "exit 0\n");
    const std::string out = dir.file("expect.out");
    const int status = std::system(("expect -f " + script + " > " + out + " 2>&1").c_str());
    seen = read_file(out);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  testutil::temp_dir dir{"telnet"};
  uint16_t port = free_port();
  uint16_t telnet_port = free_port();
  std::unique_ptr<tarvod_process> tarvod;
};

TEST_F(Telnet, SessionsOfTheRealTelnetClient) {
  ASSERT_EQ(std::system("command -v expect > /dev/null && command -v telnet > /dev/null"), 0)
      << "needs the expect and telnet packages";
  ASSERT_NO_FATAL_FAILURE(start());
  std::string seen;

  // A wrong password (the right one in another case) is refused and the connection closed.
  EXPECT_EQ(expect("expect \"Enter password: \" {} timeout {exit 2}\n"
                   "send \"secret1\\r\"\n"
                   "expect \"Invalid password.\" {} timeout {exit 3}\n"
                   "expect eof {} timeout {exit 4}\n",
                   seen),
            0)
      << seen;

  // show and trace; a line of 300 characters is cut to 255 and still parsed: the word that
  // ends at character 255 sets the mask, the rest of the line would have been unknown.
  const std::string long_line = "trace" + std::string(245, ' ') + "error" + std::string(45, 'x');
  ASSERT_EQ(long_line.size(), 300u);
  EXPECT_EQ(expect("expect \"Enter password: \" {} timeout {exit 2}\n"
                   "send \"Secret1\\r\"\n"
                   "expect \"server is up...\" {} timeout {exit 5}\n"
                   "send \"show\\r\"\n"
                   "expect \"TARVO version \" {} timeout {exit 6}\n"
                   "send \"trace\\r\"\n"
                   "expect \"Trace following messages: error notify login important\" {} "
                   "timeout {exit 7}\n"
                   "send \"" + long_line + "\\r\"\n"
                   "send \"trace\\r\"\n"
                   "expect -re \"Trace following messages: error\\r?\\n\" {} timeout {exit 8}\n"
                   "send \"trace error notify login important\\r\"\n"
                   "send \"exit\\r\"\n"
                   "expect eof {} timeout {exit 9}\n",
                   seen),
            0)
      << seen;
  EXPECT_EQ(seen.find("Unknown trace option"), std::string::npos) << seen;

  // The server goes on; the next connection is served and shuts it down.
  EXPECT_EQ(expect("expect \"Enter password: \" {} timeout {exit 2}\n"
                   "send \"Secret1\\r\"\n"
                   "expect \"server is up...\" {} timeout {exit 5}\n"
                   "send \"shutdown\\r\"\n"
                   "expect \"TARVO server is terminated\" {} timeout {exit 10}\n"
                   "expect eof {} timeout {exit 11}\n",
                   seen),
            0)
      << seen;
  EXPECT_EQ(tarvod->wait_exit(timeout_ms), 0) << tarvod->output();

  // Session output went to the connection and the log, never to standard output.
  const std::string stdout_text = tarvod->output();
  EXPECT_EQ(stdout_text, "") << stdout_text;
  const std::string text = log();
  for (const char* expected :
       {"TARVO server started...\n", "Invalid password.\n", "server is up...\n",
        "TARVO version ", "Trace following messages: error\n", "TARVO server is terminated\n"}) {
    EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
  }
  EXPECT_EQ(text.find("Secret1"), std::string::npos);
}

// A raw connection to the telnet port: writes bytes as given and reads what comes back.
class raw_session {
 public:
  explicit raw_session(uint16_t port) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    timeval tv{5, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~raw_session() { close(fd_); }
  bool connected() const { return connected_; }
  void send(const std::string& bytes) { (void)::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
  // Reads until `text` has arrived (true) or the connection ends or times out (false).
  bool wait_for(const std::string& text) {
    while (seen_.find(text) == std::string::npos) {
      char buffer[4096];
      ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) return false;
      seen_.append(buffer, size_t(n));
    }
    return true;
  }
  const std::string& seen() const { return seen_; }

 private:
  int fd_;
  bool connected_ = false;
  std::string seen_;
};

// The monitor keeps writing through the active console while sessions start and end, some
// cut off in the middle of a line; a wrong password with telnet negotiation bytes is still
// refused, and the right one behind them admitted (checked against a hashed password).
TEST_F(Telnet, MonitorWritesWhileSessionsConnectAndDrop) {
  ASSERT_NO_FATAL_FAILURE(start(
      "pbkdf2-sha256$2$000102030405060708090a0b0c0d0e0f$"
      "f6925ef9e928f9ff123ebfa646ff2bf7d5dfa290e4298b2dce5eab2d6f47705e"));
  {
    raw_session s(telnet_port);
    ASSERT_TRUE(s.connected());
    ASSERT_TRUE(s.wait_for("Enter password: "));
    s.send("\xff\xfb\x18\xff\xfd\x01Secret2\r\0\r\n"s);
    EXPECT_TRUE(s.wait_for("Invalid password.\n")) << s.seen();
  }
  for (int round = 0; round < 6; round++) {
    SCOPED_TRACE(round);
    raw_session s(telnet_port);
    ASSERT_TRUE(s.connected());
    ASSERT_TRUE(s.wait_for("Enter password: "));
    s.send("\xff\xfd\x03\xff\xfa\x18\x01\xff\xf0Secret1\r\0\r\n"s);
    ASSERT_TRUE(s.wait_for("server is up...\n>")) << s.seen();
    if (round == 0) s.send("monitor 1 version\r\n");
    ASSERT_TRUE(s.wait_for("Monitoring: version")) << s.seen();
    if (round % 2 == 0) s.send("show vers");  // dropped in the middle of a line
  }
  raw_session last(telnet_port);
  ASSERT_TRUE(last.wait_for("Enter password: "));
  last.send("Secret1\r\n");
  ASSERT_TRUE(last.wait_for("server is up...\n>"));
  // `log` in a session moves the process log, not just the session's copy.
  last.send("log moved.log\r\nmonitor 0\r\nshutdown\r\n");
  EXPECT_TRUE(last.wait_for("TARVO server is terminated\n")) << last.seen();
  EXPECT_EQ(tarvod->wait_exit(timeout_ms), 0) << tarvod->output();
  EXPECT_EQ(tarvod->output(), "");
  EXPECT_EQ(log().find("TARVO server is terminated"), std::string::npos) << log();
  EXPECT_NE(read_file(dir.file("moved.log")).find("TARVO server is terminated\n"),
            std::string::npos);
}

// SIGTERM shuts the server down cleanly whether it waits for a connection or a session is
// open; SIGHUP reopens the log file and the server goes on.
TEST_F(Telnet, SignalsReachTheTelnetLoopAndTheSession) {
  for (bool in_session : {false, true}) {
    SCOPED_TRACE(in_session ? "in a session" : "waiting for a connection");
    ASSERT_NO_FATAL_FAILURE(start());
    std::unique_ptr<raw_session> s;
    if (in_session) {
      s = std::make_unique<raw_session>(telnet_port);
      ASSERT_TRUE(s->wait_for("Enter password: "));
      s->send("Secret1\r\n");
      ASSERT_TRUE(s->wait_for("server is up...\n>"));
    }
    ASSERT_EQ(kill(tarvod->pid(), SIGHUP), 0);
    EXPECT_TRUE(log_shows("Log file 'trace.log' reopened\n")) << log();
    if (s != nullptr) {
      s->send("show version\r\n");
      EXPECT_TRUE(s->wait_for("TARVO version")) << s->seen();
    }
    ASSERT_EQ(kill(tarvod->pid(), SIGTERM), 0);
    EXPECT_EQ(tarvod->wait_exit(timeout_ms), 0) << tarvod->output();
    EXPECT_TRUE(log_shows("Shutdown requested by signal\n", 0)) << log();
    EXPECT_TRUE(log_shows("TARVO server is terminated\n", 0)) << log();
    if (s != nullptr) {
      EXPECT_TRUE(s->wait_for("TARVO server is terminated\n")) << s->seen();
    }
    remove_channel_objects(port);
    std::remove(dir.file("trace.log").c_str());
    port = free_port();
    telnet_port = free_port();
  }
}

}  // namespace
}  // namespace tarvo::testing
