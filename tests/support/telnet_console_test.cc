// The network consoles over a real loopback connection: telnet input stripped of negotiation
// and cut to the buffer, output copied to the base log, an administrator who stops reading
// cut off after the send time-out, and the log console writing only to its base's log.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/log_console.h"
#include "support/socket.h"
#include "support/telnet_console.h"

namespace tarvo {
namespace {

using namespace std::string_literals;

// A console that keeps what reaches its log (and fails the test if anything reaches its
// standard output).
class log_capture : public console {
 public:
  log_capture() : console(default_tag{}) {}
  void output(int, const char*, va_list) override { ADD_FAILURE() << "written to stdout"; }
  void log(const char* format, va_list args) override {
    scoped_lock guard(lock_);
    char text[9000];
    vsnprintf(text, sizeof text, format, args);
    logged += text;
  }
  std::string logged;
};

void write_to(console& c, const char* format, ...) __attribute__((format(printf, 2, 3)));
void write_to(console& c, const char* format, ...) {
  va_list args;
  va_start(args, format);
  c.output(co_plain, format, args);
  va_end(args);
}

// A telnet console on the server side of a loopback connection; `peer` is the other end.
class TelnetConsole : public ::testing::Test {
 protected:
  void connect(int send_timeout_ms = telnet_console::default_send_timeout_ms) {
    auto listener = socket_t::create_global("127.0.0.1:0");
    ASSERT_TRUE(listener->is_ok());
    // The port the system chose.
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ASSERT_EQ(getsockname(listener->get_handle(), reinterpret_cast<sockaddr*>(&a), &len), 0);
    std::unique_ptr<socket_t> accepted;
    std::thread t([&] { accepted = listener->accept(); });
    peer = socket_t::connect("127.0.0.1:" + std::to_string(ntohs(a.sin_port)), sck_global, 1);
    t.join();
    ASSERT_TRUE(peer->is_ok());
    ASSERT_NE(accepted, nullptr);
    session = std::make_unique<telnet_console>(&base, send_timeout_ms);
    session->attach(std::move(accepted));
  }
  std::string line(size_t size = 256) {
    std::string buffer(size, '\x7f');
    if (!session->input(buffer.data(), buffer.size(), 5)) return "<failed>";
    return buffer.c_str();
  }

  log_capture base;
  std::unique_ptr<socket_t> peer;
  std::unique_ptr<telnet_console> session;
};

TEST_F(TelnetConsole, InputIsStrippedOfNegotiationAndCutToTheBuffer) {
  ASSERT_NO_FATAL_FAILURE(connect());
  const std::string long_line = std::string(300, 'a');
  const std::string bytes =
      "\xff\xfb\x18\xff\xfd\x01show\r\0\r\n"s     // WILL/DO negotiation, CR NUL from a pipe
      "\xff\xfa\x18\x01\xff\xff\xff\xf0trace\r\n"s  // subnegotiation holding an escaped 255
      "a\xff\xffz\n"s                               // an escaped data byte 255
      + long_line + "\nnext\n";
  ASSERT_TRUE(peer->write(bytes.data(), bytes.size()));
  EXPECT_EQ(line(), "show\r\r");
  EXPECT_EQ(line(), "trace\r");
  EXPECT_EQ(line(), "a\xffz");
  EXPECT_EQ(line(), std::string(255, 'a'));
  EXPECT_EQ(line(), "next");
  // A line the peer never ends: the time-out, then the closed connection, fail the read.
  ASSERT_TRUE(peer->write("half", 4));
  std::string buffer(16, '\0');
  EXPECT_FALSE(session->input(buffer.data(), buffer.size(), 1));
  peer->close();
  EXPECT_EQ(line(), "<failed>");
}

TEST_F(TelnetConsole, OutputReachesTheConnectionAndTheBaseLog) {
  ASSERT_NO_FATAL_FAILURE(connect());
  write_to(*session, "%s %d\n", "value", 7);
  char got[8];
  ASSERT_TRUE(peer->read(got, sizeof got));
  EXPECT_EQ(std::string(got, sizeof got), "value 7\n");
  EXPECT_EQ(base.logged, "value 7\n");
  // After the session only the log is written.
  session->detach();
  write_to(*session, "later\n");
  EXPECT_EQ(base.logged, "value 7\nlater\n");
  EXPECT_FALSE(session->input(got, sizeof got, 1));
}

TEST_F(TelnetConsole, AnAdministratorWhoStopsReadingIsCutOff) {
  ASSERT_NO_FATAL_FAILURE(connect(300));
  const std::string chunk(8000, 'x');
  const auto start = std::chrono::steady_clock::now();
  int writes = 0;
  while (!session->cut_off() && writes < 100000) {
    write_to(*session, "%s\n", chunk.c_str());
    writes++;
  }
  EXPECT_TRUE(session->cut_off());
  // Further output does not wait any more, and the log still gets everything.
  const auto cut = std::chrono::steady_clock::now();
  for (int i = 0; i < 20; i++) write_to(*session, "after %d\n", i);
  EXPECT_LT(std::chrono::steady_clock::now() - cut, std::chrono::milliseconds(200));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  EXPECT_NE(base.logged.find("after 19\n"), std::string::npos);
  char c;
  EXPECT_FALSE(session->input(&c, 1, 1));
  // The output nobody took is dropped at once, not lingered over.
  const auto detach = std::chrono::steady_clock::now();
  session->detach();
  EXPECT_LT(std::chrono::steady_clock::now() - detach, std::chrono::seconds(2));
}

TEST(LogConsole, WritesOnlyToTheBaseLog) {
  log_capture base;
  log_console to_log(&base);
  write_to(to_log, "%s\n", "only logged");
  EXPECT_EQ(base.logged, "only logged\n");
  EXPECT_EQ(to_log.log_owner(), &base);
}

}  // namespace
}  // namespace tarvo
