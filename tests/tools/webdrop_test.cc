// Tests of webdrop: the program against a real nginx with WebDAV PUT, and the library call
// against a scripted server for the answers nginx does not give.
#include "tools/webdrop/webdrop.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "nginx_server.h"
#include "scripted_http_server.h"
#include "testutil/temp_dir.h"
#include "testutil/file_text.h"

namespace tarvo {
namespace {

using testutil::nginx_server;
using testutil::scripted_http_server;
using testutil::temp_dir;

using testutil::read_file;
using testutil::write_file;

// The generator is seeded by the caller and mt19937 yields a fixed sequence, so a failing case can
// be repeated with the same bytes. Each byte is the low eight bits of one draw, so NUL, CR and LF
// turn up in longer results and test that content is handled as binary.
std::string random_bytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

// A status of -1 means that no exit code was obtained, so it can't be mistaken for the 0, 1 or 2
// the tests expect.
struct run_result {
  int status = -1;
  std::string out, err;
};

// Runs the webdrop program with `args` (already shell-safe).
run_result run_program(const temp_dir& dir, const std::string& args) {
  const char* build = std::getenv("TARVO_BUILD_DIR");
  // An ASSERT can't be used here because it returns without a value, and this function returns a
  // run_result. The check therefore records the failure, and the fallback to "." in the command
  // keeps a null pointer out of std::string.
  EXPECT_NE(build, nullptr);
  // The output goes to "out" and "err" inside `dir`, which the next run in the same folder
  // overwrites. Files a test passes as input need other names.
  const std::string cmd = std::string(build ? build : ".") + "/tools/webdrop/webdrop " + args +
                          " >" + dir.file("out") + " 2>" + dir.file("err") + " </dev/null";
  run_result r;
  const int rc = std::system(cmd.c_str());
  r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  r.out = read_file(dir.file("out"));
  r.err = read_file(dir.file("err"));
  return r;
}

// Runs the library call in this process with a short connect policy.
run_result run_call(std::initializer_list<std::string> args,
                    webdrop_connect_policy policy = {1, 0}) {
  // `keep` owns the strings that `argv` points into. It must be complete before the first c_str()
  // is taken, because a later insertion could reallocate it and leave the pointers dangling.
  std::vector<std::string> keep{"webdrop"};
  keep.insert(keep.end(), args);
  std::vector<const char*> argv;
  for (const auto& a : keep) argv.push_back(a.c_str());
  FILE* out = std::tmpfile();
  FILE* err = std::tmpfile();
  run_result r;
  r.status = run_webdrop(static_cast<int>(argv.size()), argv.data(), out, err, policy);
  for (auto [f, s] : {std::pair{out, &r.out}, std::pair{err, &r.err}}) {
    // The call left the position at the end of what it wrote. Rewinding flushes that output and
    // makes the switch from writing to reading valid.
    std::rewind(f);
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s->append(buf, n);
    std::fclose(f);
  }
  return r;
}

std::string put_failure(const std::string& url, const std::string& server) {
  return "Failed to put to the URL \"" + url + "\"\n from the server \"" + server +
         "\".\nDid you include the port number with the server name?\n\n";
}

class WebdropNginx : public testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp and the test body isn't run, so `nginx_` staying null does no
    // harm.
    if (!nginx_server::installed()) GTEST_SKIP() << "nginx is not installed";
    nginx_ = std::make_unique<nginx_server>();
    // The constructor doesn't throw when nginx fails to start; after three ports it just leaves
    // running() false. The error log is the only place that tells why.
    ASSERT_TRUE(nginx_->running()) << read_file(nginx_->error_log());
  }
  temp_dir dir_{"webdrop"};
  std::unique_ptr<nginx_server> nginx_;
};

TEST_F(WebdropNginx, NewFileIsStoredAndOverwriteReplacesIt) {
  // The ten NUL bytes at the end would be lost if the content were treated as a C string anywhere
  // on its way.
  const std::string first = random_bytes(3000, 1) + std::string(10, '\0');
  write_file(dir_.file("page.bin"), first);
  // nginx answers a new resource with 201 and an empty body: stored, so success.
  run_result r = run_program(dir_, nginx_->address() + " /dir/page.bin " + dir_.file("page.bin"));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(read_file(nginx_->stored("/dir/page.bin")), first);

  // An overwrite is answered 204 without a body.
  const std::string second = "shorter";
  write_file(dir_.file("page.bin"), second);
  r = run_program(dir_, nginx_->address() + " /dir/page.bin " + dir_.file("page.bin"));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(read_file(nginx_->stored("/dir/page.bin")), second);
}

TEST_F(WebdropNginx, PutThatTheServerCannotStoreFails) {
  write_file(dir_.file("f"), "content");
  // This put is the precondition of the next: "/file" has to exist as a regular file, so that it
  // can't also be the folder that "/file/below" needs.
  ASSERT_EQ(run_program(dir_, nginx_->address() + " /file " + dir_.file("f")).status, 0);
  // Below a stored file nothing can be created: nginx answers with an error status.
  const run_result r = run_program(dir_, nginx_->address() + " /file/below " + dir_.file("f"));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("did not accept the put to the URL \"/file/below\": HTTP/1.1 500"),
            std::string::npos)
      << r.err;
}

TEST_F(WebdropNginx, LargeAndEmptyFiles) {
  // That is 6291579 bytes: below the 100m body limit of the nginx configuration, and not a
  // multiple of any even block size, so the last block is a partial one.
  const std::string big = random_bytes(6 * 1048576 + 123, 2);
  write_file(dir_.file("big"), big);
  run_result r = run_program(dir_, nginx_->address() + " /big " + dir_.file("big"));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(read_file(nginx_->stored("/big")).size(), big.size());
  // Comparing inside EXPECT_TRUE keeps megabytes of binary data out of the failure message.
  EXPECT_TRUE(read_file(nginx_->stored("/big")) == big);

  write_file(dir_.file("empty"), "");
  r = run_program(dir_, nginx_->address() + " /empty " + dir_.file("empty"));
  EXPECT_EQ(r.status, 0);
  // Opening the file shows that the empty resource was really created, which comparing its content
  // with an empty string might not.
  std::ifstream stored(nginx_->stored("/empty"));
  EXPECT_TRUE(stored.good());
  EXPECT_EQ(read_file(nginx_->stored("/empty")), "");
}

TEST(WebdropProgram, FewerThanThreeArgumentsAreAUsageError) {
  temp_dir dir("webdrop");
  const run_result r = run_program(dir, "localhost:1 /x");
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, webdrop_usage);
  EXPECT_EQ(r.out, "");
  // The wording is spelled out here because a comparison with webdrop_usage alone would still pass
  // if that constant were changed.
  EXPECT_TRUE(r.err.starts_with(
      "Usage: webdrop server url file\n\n  This program delivers the specified file to the "
      "specified URL on the\n  specified web server.  The server's response is printed to "
      "standard\n  output.\n\n  server\n"));
  EXPECT_TRUE(r.err.ends_with("\n\n"));
  EXPECT_NE(r.err.find("`url'"), std::string::npos);
  EXPECT_EQ(run_program(dir, "").err, webdrop_usage);
  const run_result help = run_program(dir, "--help");
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out, webdrop_usage);
}

TEST(WebdropProgram, MissingFileIsReportedBeforeConnecting) {
  scripted_http_server server;
  temp_dir dir("webdrop");
  const run_result r = run_program(dir, server.address() + " /x " + dir.file("nope"));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Failed to open file \"" + dir.file("nope") + "\".\n\n");
  // stop() joins the serving thread, so the list of requests can't change any more when it is
  // read.
  server.stop();
  EXPECT_TRUE(server.requests().empty());
}

TEST(Webdrop, RefusedConnectionIsReported) {
  temp_dir dir("webdrop");
  write_file(dir.file("f"), "x");
  // A port that was free a moment ago: nobody listens there.
  scripted_http_server gone;
  const std::string address = gone.address();
  // Stopping closes the listener, and from then on the kernel refuses connections to this port.
  gone.stop();
  const run_result r = run_call({address, "/x", dir.file("f")}, {2, 0});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Failed to connect to the server \"" + address + "\".\n\n");
}

TEST(WebdropProgram, RefusedConnectionGivesUpAfterAFewTries) {
  temp_dir dir("webdrop");
  write_file(dir.file("f"), "x");
  scripted_http_server gone;
  const std::string address = gone.address();
  gone.stop();
  const auto started = std::chrono::steady_clock::now();
  // run_call would pass in a policy of its own, so the program itself is run to see how long it
  // keeps trying.
  const run_result r = run_program(dir, address + " /x " + dir.file("f"));
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::steady_clock::now() - started)
                           .count();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Failed to connect to the server \"" + address + "\".\n\n");
  EXPECT_LT(seconds, 10) << "a refused server is retried a few times, not for 100 seconds";
}

TEST(Webdrop, AnswersThatNginxDoesNotSend) {
  struct body_case {
    const char* what;
    std::vector<std::string> pieces;
    std::string out;  // the printed body
    int status;
    std::string err;  // "put": the failure text of a PUT without an answer
  };
  // The explicit length of 5 is needed because the constructor would otherwise stop at the first
  // NUL. With the random part the body has 40005 bytes.
  const std::string binary = std::string("a\0b\0c", 5) + random_bytes(40000, 3);
  // The chunked case cuts its pieces across chunk borders: "stor" arrives without its closing
  // CRLF, which opens the next piece. The chunks of 4, 2 and 1 bytes join to "stored\n".
  const std::vector<body_case> cases = {
      {"200 without length is printed until the server closes",
       {"HTTP/1.1 200 OK\r\n\r\n", binary},
       binary,
       0,
       ""},
      {"chunked body of several chunks",
       {"HTTP/1.1 201 Created\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nstor", "\r\n2\r\ned\r\n",
        "1\r\n\n\r\n0\r\n\r\n"},
       "stored\n",
       0,
       ""},
      {"Content-Length 0 has no body and is a success",
       {"HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n"},
       "",
       0,
       ""},
      {"302 is not followed and is no success",
       {"HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:1/\r\n\r\n"},
       "",
       1,
       "HTTP/1.1 302 Found"},
      {"500 prints its body and fails",
       {"HTTP/1.1 500 Internal Server Error\r\nContent-Length: 5\r\n\r\noops\n"},
       "oops\n",
       1,
       "HTTP/1.1 500 Internal Server Error"},
      {"no answer at all", {"garbage without a status line"}, "", 1, "put"},
  };
  temp_dir dir("webdrop");
  write_file(dir.file("f"), "payload");
  for (const auto& c : cases) {
    // A script is answered by connection number, so a fresh server per case makes its response the
    // first one and keeps the request count separate.
    scripted_http_server server;
    server.add(scripted_http_server::response{c.pieces});
    // The fourth argument checks that surplus arguments change neither the result nor the request.
    const run_result r = run_call({server.address(), "/up/f.txt", dir.file("f"), "ignored"});
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_TRUE(r.out == c.out) << c.what;
    if (c.err == "put") {
      EXPECT_EQ(r.err, put_failure("/up/f.txt", server.address())) << c.what;
    } else if (c.err.empty()) {
      EXPECT_EQ(r.err, "") << c.what;
    } else {
      EXPECT_EQ(r.err, "The server \"" + server.address() +
                           "\" did not accept the put to the URL \"/up/f.txt\": " + c.err +
                           "\n\n")
          << c.what;
    }
    server.stop();
    // This has to be an ASSERT because the next check reads element 0. One request also means that
    // a failed put isn't sent again.
    ASSERT_EQ(server.requests().size(), 1u) << c.what;
    EXPECT_EQ(server.requests()[0], "PUT /up/f.txt HTTP/1.1\r\nHost: " + server.address() +
                                        "\r\nContent-Length: 7\r\nConnection: close\r\n\r\n"
                                        "payload")
        << c.what;
  }
}

TEST(Webdrop, HttpsTargetsAreRefused) {
  scripted_http_server server;
  temp_dir dir("webdrop");
  write_file(dir.file("f"), "secret");
  // The scheme is tried once in the server and once in the URL, there in capitals, so the check
  // must ignore case. The first pair names its type so that the type of the list can be deduced.
  for (const auto& [srv, url] :
       {std::pair<std::string, std::string>{"https://" + server.address(), "/x"},
        {server.address(), "HTTPS://elsewhere/x"}}) {
    const run_result r = run_call({srv, url, dir.file("f")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("https is not supported"), std::string::npos) << r.err;
  }
  server.stop();
  // Refusing has to come before connecting: no request, and so no file content, may reach the
  // server in plain text.
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace tarvo
