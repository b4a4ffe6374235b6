// Tests of the HTTP client against a scripted server on loopback: the request it sends, the
// body framings, redirection, interim responses, progress, time-out and failures.
#include "support/http_client.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "scripted_http_server.h"

namespace tarvo {
namespace {

using testutil::scripted_http_server;

// Checks the client from both ends of a loopback connection: what a call returns, and which bytes
// the server received. A test first queues replies in the order the requests will come, then makes
// its calls, and at last compares the recorded requests where they matter. Most calls get a
// connected socket, while the URL calls are given only an address. This helper turns a null body
// into "<null>", so that a missing body and an empty one differ in a single comparison. The last
// test covers the chunk chain alone, without a server.
std::string as_string(const std::unique_ptr<char[]>& body, size_t n) {
  return body == nullptr ? std::string("<null>") : std::string(body.get(), n);
}

// ASSERT_TRUE needs a function returning void, so a failed connection is only recorded here and
// the caller still gets the socket.
std::unique_ptr<socket_t> connect_to(const scripted_http_server& server) {
  auto s = socket_t::connect(server.address(), sck_global, 1, 0);
  EXPECT_TRUE(s->is_ok());
  return s;
}

TEST(HttpClient, RequestHeaderAndBody) {
  scripted_http_server server;
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  server.add(ok);
  server.add(ok);
  server.add(ok);
  size_t n = 0;
  {
    auto s = connect_to(server);
    // The host argument only fills the Host line. The socket is already connected to the scripted
    // server, so "web:81" is never looked up.
    auto body = put(*s, "web:81", "/a/b.txt", "abc", 3, n);
    EXPECT_EQ(as_string(body, n), "ok");
  }
  {
    auto s = connect_to(server);
    auto body = get(*s, "web", "/x?y=1", n, 0, nullptr, "Connection: keep-alive\r\nX-A: 1\r\n");
    EXPECT_EQ(as_string(body, n), "ok");
  }
  {
    auto s = connect_to(server);
    // A POST without data must still announce Content-Length: 0, whereas the GET above sends no
    // length at all.
    auto body = post(*s, "web", "/empty", nullptr, 0, n);
    EXPECT_EQ(as_string(body, n), "ok");
  }
  const auto r = server.requests();
  // Must be an ASSERT, since the lines below index r and a missing request would read past its
  // end.
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0],
            "PUT /a/b.txt HTTP/1.1\r\nHost: web:81\r\nContent-Length: 3\r\n"
            "Connection: close\r\n\r\nabc");
  // Extra headers with their own Connection line suppress "Connection: close".
  EXPECT_EQ(r[1], "GET /x?y=1 HTTP/1.1\r\nHost: web\r\nConnection: keep-alive\r\nX-A: 1\r\n\r\n");
  EXPECT_EQ(r[2],
            "POST /empty HTTP/1.1\r\nHost: web\r\nContent-Length: 0\r\n"
            "Connection: close\r\n\r\n");
}

// Responses the client must read into a body (or into null), each from a fresh connection.
TEST(HttpClient, ResponseFramings) {
  // The expected header keeps its inner line ends, but the blank line and the last CR LF are
  // replaced by a single newline. It is empty when no complete header was found.
  struct framing_case {
    const char* what;
    std::vector<std::string> pieces;
    std::string body;  // "<null>" for no body
    std::string header;
  };
  // Cut at 70000 below, so both parts, 70000 and 130000 bytes, exceed 16384 and the body has to be
  // joined from many pieces.
  const std::string big(200000, 'z');
  // Null stands both for a reply without a body and for a broken one. The header is still handed
  // out when only the body fails, so a caller can tell the status. Without a length, only the 200
  // replies here are read until close; the 404 yields null although bytes follow it.
  const std::vector<framing_case> cases = {
      {"content length split over reads",
       {"HTTP/1.1 200 OK\r\nContent-Le", "ngth: 11\r\n\r\nhel", "lo world"},
       "hello world",
       "HTTP/1.1 200 OK\r\nContent-Length: 11\n"},
      {"bytes after the announced length are not part of the body",
       {"HTTP/1.1 201 Created\r\nContent-Length: 3\r\n\r\nabcdef"},
       "abc",
       "HTTP/1.1 201 Created\r\nContent-Length: 3\n"},
      {"chunked body of several chunks",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n", "3\r\n, w\r\n",
        "4\r\norld\r\n0\r\n\r\n"},
       "hello, world",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\n"},
      {"chunked body in one write, lower-case hex",
       {"HTTP/1.1 200 OK\r\ntransfer-encoding: Chunked\r\n\r\na\r\n0123456789\r\n0\r\n\r\n"},
       "0123456789",
       "HTTP/1.1 200 OK\r\ntransfer-encoding: Chunked\n"},
      {"200 without length read until close, beyond one 16384-byte piece",
       {"HTTP/1.0 200 OK\nServer: t\n\n", big.substr(0, 70000), big.substr(70000)},
       big,
       "HTTP/1.0 200 OK\nServer: t\n"},
      {"200 without length and nothing after the header",
       {"HTTP/1.1 200 OK\r\n\r\n"},
       "",
       "HTTP/1.1 200 OK\n"},
      {"interim 100 Continue answers are skipped",
       {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\r\n\r\n",
        "HTTP/1.1 201 Created\r\nContent-Length: 4\r\n\r\ndone"},
       "done",
       "HTTP/1.1 201 Created\r\nContent-Length: 4\n"},
      {"Content-Length 0 gives no body",
       {"HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n"},
       "<null>",
       "HTTP/1.1 201 Created\r\nContent-Length: 0\n"},
      {"other status without length gives no body",
       {"HTTP/1.1 404 Not Found\r\n\r\nmissing"},
       "<null>",
       "HTTP/1.1 404 Not Found\n"},
      {"unknown transfer encoding",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\nxx"},
       "<null>",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\n"},
      {"body shorter than its length",
       {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"},
       "<null>",
       "HTTP/1.1 200 OK\r\nContent-Length: 10\n"},
      {"unreadable length",
       {"HTTP/1.1 200 OK\r\nContent-Length: ten\r\n\r\nabc"},
       "<null>",
       "HTTP/1.1 200 OK\r\nContent-Length: ten\n"},
      {"huge length is not allocated up front",
       {"HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551615\r\n\r\nabc"},
       "<null>",
       "HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551615\n"},
      {"bad chunk size",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\nzz\r\n"},
       "<null>",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\n"},
      {"chunked body cut off",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel"},
       "<null>",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\n"},
      {"no blank line before close", {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n"}, "<null>", ""},
      {"header larger than the header buffer",
       {"HTTP/1.1 200 OK\r\nX: " + std::string(20000, 'a') + "\r\n\r\n"},
       "<null>",
       ""},
  };
  for (const auto& c : cases) {
    scripted_http_server server;
    server.add(scripted_http_server::response{c.pieces});
    auto s = connect_to(server);
    // Neither start value is a possible result, so the checks below show that the call sets the
    // size and the header even when it fails.
    size_t n = 12345;
    std::string header = "stale";
    auto body = get(*s, "h", "/", n, 0, &header);
    EXPECT_EQ(as_string(body, n), c.body) << c.what;
    EXPECT_EQ(header, c.header) << c.what;
    // as_string ignores n for a null body, so the size needs its own check.
    if (body == nullptr) {
      EXPECT_EQ(n, 0u) << c.what;
    }
  }
}

TEST(HttpClient, RedirectionIsFollowedOnlyWhenAllowed) {
  scripted_http_server server;
  // The redirection carries a body of its own, so that a call that may not follow it has something
  // to return.
  const std::string moved = "HTTP/1.1 302 Found\r\nLocation: http://" + server.address() +
                            "/next\r\nContent-Length: 5\r\n\r\nmoved";
  // Replies are used up in this order: two by the first call, one by the second, two by the third
  // and one by the last. Inserting a call or a reply shifts all later ones.
  server.add(moved);
  server.add("HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\narrived");
  server.add(moved);
  // A relative location stays on the same host; the chain ends when no redirection is left.
  server.add("HTTP/1.1 301 Moved\r\nLocation: /rel\r\n\r\n");
  // This is a redirection too, but /start has already spent its single one on /rel, so the body
  // "last" is the result.
  server.add("HTTP/1.1 307 Again\r\nLocation: /again\r\nContent-Length: 4\r\n\r\nlast");
  // A redirection to https is not followed in clear text.
  server.add("HTTP/1.1 302 Found\r\nLocation: https://" + server.address() +
             "/tls\r\nContent-Length: 4\r\n\r\nskip");

  size_t n = 0;
  std::string header;
  {
    auto s = connect_to(server);
    auto body = get(*s, server.address().c_str(), "/first", n, 1, &header);
    EXPECT_EQ(as_string(body, n), "arrived");
    // After following, the header is that of the final reply, not of the 302.
    EXPECT_EQ(header, "HTTP/1.1 200 OK\r\nContent-Length: 7\n");
  }
  {
    auto s = connect_to(server);
    // With 0 redirections allowed, the 302 is an ordinary reply and its body comes back.
    auto body = get(*s, server.address().c_str(), "/first", n, 0, &header);
    EXPECT_EQ(as_string(body, n), "moved");
  }
  {
    auto s = connect_to(server);
    auto body = get(*s, server.address().c_str(), "/start", n, 1, &header);
    EXPECT_EQ(as_string(body, n), "last");
  }
  {
    auto s = connect_to(server);
    auto body = get(*s, server.address().c_str(), "/secure", n, 1, &header);
    // Unlike a redirection that is merely not allowed, one to https gives null and not the body
    // "skip".
    EXPECT_EQ(body, nullptr);
  }
  const auto r = server.requests();
  // 2 + 1 + 2 + 1 requests. A seventh would mean that /again or the https address was requested.
  ASSERT_EQ(r.size(), 6u);
  EXPECT_TRUE(r[1].starts_with("GET /next HTTP/1.1\r\nHost: " + server.address() + "\r\n")) << r[1];
  EXPECT_TRUE(r[3].starts_with("GET /start ")) << r[3];
  EXPECT_TRUE(r[4].starts_with("GET /rel HTTP/1.1\r\nHost: " + server.address() + "\r\n")) << r[4];
}

TEST(HttpClient, UrlRequests) {
  scripted_http_server server;
  server.add("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\none");
  server.add("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\ntwo");
  size_t n = 0;
  const std::string base = "http://" + server.address();
  auto one = http_get((base + "/a/b").c_str(), n);
  EXPECT_EQ(as_string(one, n), "one");
  auto two = http_put((base + "/up").c_str(), "data", 4, n);
  EXPECT_EQ(as_string(two, n), "two");
  const auto r = server.requests();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0],
            "GET /a/b HTTP/1.1\r\nHost: " + server.address() + "\r\nConnection: close\r\n\r\n");
  // Start and end are compared separately, which leaves the header lines between them open.
  EXPECT_TRUE(r[1].starts_with("PUT /up HTTP/1.1\r\n")) << r[1];
  EXPECT_TRUE(r[1].ends_with("\r\n\r\ndata")) << r[1];

  // https is refused before any connection is made.
  EXPECT_EQ(http_get(("HTTPS://" + server.address() + "/a").c_str(), n), nullptr);
  // Without a colon there is no scheme to split off, so the call fails as http_split_url does for
  // "example.org/a".
  EXPECT_EQ(http_get("no-colon-here", n), nullptr);
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST(HttpClient, SplitUrl) {
  struct url_case {
    const char* url;
    const char* host;
    const char* path;
  };
  // The host always comes back with a port, 80 when the URL names none, even for ftp, because the
  // split does not look at the scheme. The path begins at the first slash after the host, so the
  // slash in "?q=/r" stays in the query, and a missing path becomes "/".
  const url_case cases[] = {
      {"http://example.org/a/b", "example.org:80", "/a/b"},
      {"http://example.org:8080/", "example.org:8080", "/"},
      {"http://example.org", "example.org:80", "/"},
      {"http:example.org:81", "example.org:81", "/"},  // leading slashes are optional
      {"ftp://h/p?q=/r", "h:80", "/p?q=/r"},
  };
  for (const auto& c : cases) {
    std::string host, path;
    ASSERT_TRUE(http_split_url(c.url, host, path)) << c.url;
    EXPECT_EQ(host, c.host) << c.url;
    EXPECT_EQ(path, c.path) << c.url;
  }
  std::string host, path;
  EXPECT_FALSE(http_split_url("example.org/a", host, path));
  EXPECT_TRUE(http_is_https("hTTps://x/"));
  EXPECT_FALSE(http_is_https("http://x/"));
}

TEST(HttpClient, ControlCharactersInTargetAreNotSent) {
  scripted_http_server server;
  server.add("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  auto s = connect_to(server);
  size_t n = 0;
  // Sent as it is, the CR LF would end the request line early and turn the rest into a header line
  // of its own.
  EXPECT_EQ(get(*s, "h", "/a\r\nX-Injected: 1", n), nullptr);
  EXPECT_EQ(get(*s, "h\n", "/a", n), nullptr);
  // The refused calls sent nothing: the next request is the first thing the server reads.
  auto body = get(*s, "h", "/b", n);
  EXPECT_EQ(as_string(body, n), "ok");
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0], "GET /b HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
}

TEST(HttpClient, ProgressCallbackSeesEveryReadAndCanStop) {
  const std::string body(50000, 'p');
  const std::string response = "HTTP/1.1 200 OK\r\nContent-Length: 50000\r\n\r\n";
  {
    scripted_http_server server;
    server.add(
        scripted_http_server::response{{response, body.substr(0, 20000), body.substr(20000)}});
    auto s = connect_to(server);
    uint64_t last_received = 0, last_expected = 0;
    int calls = 0;
    s->progress = [&](uint64_t received, uint64_t expected) {
      // Strictly greater, so a call that brings no new bytes fails the test.
      EXPECT_GT(received, last_received);
      last_received = received;
      last_expected = expected;
      ++calls;
      return true;
    };
    size_t n = 0;
    auto got = get(*s, "h", "/", n);
    EXPECT_EQ(as_string(got, n), body);
    // The received count includes the header while the expected one is the body alone: here 42 +
    // 50000 = 50042 against 50000.
    EXPECT_EQ(last_received, response.size() + body.size());
    EXPECT_EQ(last_expected, 50000u);
    // Only a lower bound, because TCP may join or split the three pieces, so the number of reads
    // is not fixed.
    EXPECT_GE(calls, 2);
  }
  {
    scripted_http_server server;
    server.add(
        scripted_http_server::response{{response, body.substr(0, 20000), body.substr(20000)}});
    auto s = connect_to(server);
    // Holds for any split of the reads: the full reply has 50042 bytes, so the callback returns
    // false at the latest on the last read, and the partial body is dropped.
    s->progress = [](uint64_t received, uint64_t) { return received < 30000; };
    size_t n = 0;
    EXPECT_EQ(get(*s, "h", "/", n), nullptr);
  }
}

TEST(HttpClient, ReadTimeoutEndsASilentResponse) {
  scripted_http_server server;
  // Only 3 of the 9 announced bytes are scripted, so the body can never become complete.
  server.add(
      scripted_http_server::response{{"HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabc"}, true});
  auto s = connect_to(server);
  s->read_timeout = 1;
  size_t n = 0;
  std::string header;
  EXPECT_EQ(get(*s, "h", "/", n, 0, &header), nullptr);
  // The header had arrived before the silence, so it is handed out although the body is given up.
  EXPECT_EQ(header, "HTTP/1.1 200 OK\r\nContent-Length: 9\n");
  s->close();
}

TEST(HttpChunk, ChainLengthAndCopy) {
  HTTPchunk head(std::make_unique<char[]>(3), 3);
  std::memcpy(head.data.get(), "abc", 3);
  // An empty chunk without data sits in the middle: it must add nothing to the length, 3 + 0 + 2 =
  // 5, and must not end the copy early.
  head.next = std::make_unique<HTTPchunk>(nullptr, 0);
  head.next->next = std::make_unique<HTTPchunk>(std::make_unique<char[]>(2), 2);
  std::memcpy(head.next->next->data.get(), "de", 2);
  EXPECT_EQ(head.total_length(), 5u);
  // Exactly total_length() bytes and no terminator, which is why the string below is built with an
  // explicit length.
  char out[5];
  head.copy_to(out);
  EXPECT_EQ(std::string(out, 5), "abcde");

  // A long chain is freed without deep recursion.
  auto first = std::make_unique<HTTPchunk>();
  // Each chunk owns the next one, so tail only points at the end while first keeps the whole chain
  // alive.
  HTTPchunk* tail = first.get();
  for (int i = 0; i < 200000; ++i) {
    tail->next = std::make_unique<HTTPchunk>();
    tail = tail->next.get();
  }
  // Plain nested unique_ptr destruction would take a level of calls per chunk, and 200000 levels
  // could exhaust the stack.
  first.reset();
}

}  // namespace
}  // namespace tarvo
