// Tests of the connection-free HTTP response parsing: header end, fields, lengths and the
// chunked framing fed in every possible split.
#include "support/http_response.h"

#include <gtest/gtest.h>

#include <string>

namespace tarvo {
namespace {

struct header_end_case {
  std::string bytes;
  bool found;
  size_t header_end;
  size_t body_start;
};

TEST(HttpHeaderEnd, BlankLineForms) {
  const header_end_case cases[] = {
      {"HTTP/1.1 200 OK\r\nA: b\r\n\r\nBODY", true, 21, 25},
      {"HTTP/1.1 200 OK\nA: b\n\nBODY", true, 20, 22},
      {"HTTP/1.1 200 OK\rA: b\r\rBODY", true, 20, 22},
      {"HTTP/1.1 200 OK\r\nA: b\r\n \t \r\nBODY", true, 21, 28},  // blanks on the empty line
      {"HTTP/1.1 200 OK\nA: b\n\t\nX", true, 20, 23},
      {"HTTP/1.1 200 OK\r\nA: b\r\n\nX", true, 22, 24},  // CR LF then a bare LF: the LF LF form
      {"HTTP/1.1 200 OK\r\nA: b\r\n", false, 0, 0},
      {"HTTP/1.1 200 OK\r\nA: b\r\n\r", false, 0, 0},  // the final LF has not arrived yet
      {"HTTP/1.1 200 OK\r\nA: b\r\n x\r\n", false, 0, 0},
      {"", false, 0, 0},
  };
  for (const auto& c : cases) {
    size_t end = 0, body = 0;
    EXPECT_EQ(http_find_header_end(c.bytes.data(), c.bytes.size(), end, body), c.found)
        << testing::PrintToString(c.bytes);
    if (c.found) {
      EXPECT_EQ(end, c.header_end) << testing::PrintToString(c.bytes);
      EXPECT_EQ(body, c.body_start) << testing::PrintToString(c.bytes);
    }
  }
}

TEST(HttpHeaderText, CutAfterLastNonBlankAndEndedWithOneNewline) {
  const std::string raw = "HTTP/1.1 200 OK\r\nA: b  \t\r\n\r\n";
  size_t end = 0, body = 0;
  ASSERT_TRUE(http_find_header_end(raw.data(), raw.size(), end, body));
  EXPECT_EQ(http_header_text(raw.data(), end), "HTTP/1.1 200 OK\r\nA: b\n");
}

TEST(HttpStatus, StatusLine) {
  EXPECT_EQ(http_status_code("HTTP/1.1 200 OK\n"), 200);
  EXPECT_EQ(http_status_code("HTTP/1.0 302\n"), 302);
  EXPECT_EQ(http_status_code("HTTP/1.1 100 Continue\n"), 100);
  EXPECT_EQ(http_status_code("HTTP/1.1 20 OK\n"), -1);
  EXPECT_EQ(http_status_code("HTTP/1.1 2000 OK\n"), -1);
  EXPECT_EQ(http_status_code("ICY 200 OK\n"), -1);
  EXPECT_EQ(http_status_code("HTTP/1.1"), -1);

  EXPECT_TRUE(http_is_plain_ok("HTTP/1.1 200 OK\n"));
  EXPECT_TRUE(http_is_plain_ok("HTTP/1.0 200 Fine\n"));
  EXPECT_FALSE(http_is_plain_ok("HTTP/1.1 201 Created\n"));
  EXPECT_FALSE(http_is_plain_ok("HTTP/2 200 OK\n"));
}

TEST(HttpHeaderField, FoundAtLineStartWithoutRegardToCase) {
  const std::string h =
      "HTTP/1.1 302 Found\r\n"
      "X-Original-Location: /wrong\r\n"
      "content-length:  12 \r\n"
      "LOCATION: http://h:1/next\r\n"
      "Transfer-Encoding:\r\n";
  EXPECT_EQ(http_header_field(h, "Location"), "http://h:1/next");
  EXPECT_EQ(http_header_field(h, "Content-Length"), "12");
  EXPECT_EQ(http_header_field(h, "Transfer-Encoding"), "");
  EXPECT_FALSE(http_header_field(h, "Host").has_value());
  // The status line is no field even when it looks like one.
  EXPECT_FALSE(http_header_field("Location: x\n", "Location").has_value());
}

TEST(HttpLength, DecimalDigitsThatFit) {
  EXPECT_EQ(http_parse_length("0"), 0u);
  EXPECT_EQ(http_parse_length("18446744073709551615"), UINT64_MAX);
  EXPECT_FALSE(http_parse_length("18446744073709551616").has_value());
  EXPECT_FALSE(http_parse_length("").has_value());
  EXPECT_FALSE(http_parse_length("-1").has_value());
  EXPECT_FALSE(http_parse_length("12, 12").has_value());
  EXPECT_FALSE(http_parse_length("0x10").has_value());
}

// Runs the decoder over `wire` delivered in two pieces split at `split`; returns the body and
// the final state.
http_chunked_decoder::status decode(const std::string& wire, size_t split, std::string& body,
                                    size_t& unused) {
  http_chunked_decoder d;
  body.clear();
  unused = 0;
  const std::string pieces[2] = {wire.substr(0, split), wire.substr(split)};
  for (const std::string& piece : pieces) {
    size_t pos = 0;
    while (pos < piece.size() && d.state() == http_chunked_decoder::status::more) {
      const auto s = d.next(piece.data() + pos, piece.size() - pos);
      if (s.state == http_chunked_decoder::status::more) {
        EXPECT_GT(s.consumed, 0u);
      }
      if (s.body) body.append(piece, pos, s.consumed);
      pos += s.consumed;
    }
    unused += piece.size() - pos;
  }
  return d.state();
}

TEST(HttpChunked, DecodesAtEverySplit) {
  struct ok_case {
    std::string wire;
    std::string body;
    size_t unused;  // bytes after the last chunk that the decoder must leave alone
  };
  const ok_case cases[] = {
      {"5\r\nhello\r\n3\r\nabc\r\n0\r\n\r\n", "helloabc", 2},
      {"A\r\n0123456789\r\na\r\nABCDEFGHIJ\r\n0\r\n", "0123456789ABCDEFGHIJ", 0},
      {"\r\n  5 ; name=value\r\nhello\r\n0\r\n", "hello", 0},  // lead, extension
      {"00003\r\nxyz\n\n0\r\n", "xyz", 0},                     // CR/LF after data skipped
      {"0\r\n", "", 0},
  };
  for (const auto& c : cases) {
    for (size_t split = 0; split <= c.wire.size(); ++split) {
      std::string body;
      size_t unused = 0;
      EXPECT_EQ(decode(c.wire, split, body, unused), http_chunked_decoder::status::done)
          << testing::PrintToString(c.wire) << " split " << split;
      EXPECT_EQ(body, c.body) << testing::PrintToString(c.wire) << " split " << split;
      EXPECT_EQ(unused, c.unused) << testing::PrintToString(c.wire) << " split " << split;
    }
  }
}

TEST(HttpChunked, MalformedSizeLinesFail) {
  const std::string bad[] = {
      "x\r\n",
      "5x\r\nhello\r\n0\r\n",
      "5\rhello",
      "5\nhello\r\n0\r\n",      // the size line must end in CR LF
      "12345678901234567\r\n",  // 17 hex digits do not fit in 64 bits
      "5\r\nhello\r\n-1\r\n",
  };
  for (const auto& wire : bad) {
    std::string body;
    size_t unused = 0;
    EXPECT_EQ(decode(wire, wire.size(), body, unused), http_chunked_decoder::status::failed)
        << testing::PrintToString(wire);
  }
}

TEST(HttpChunked, IncompleteBodyWantsMore) {
  std::string body;
  size_t unused = 0;
  EXPECT_EQ(decode("5\r\nhel", 6, body, unused), http_chunked_decoder::status::more);
  EXPECT_EQ(body, "hel");
  // A huge announced chunk is only a count; nothing is reserved for it.
  http_chunked_decoder d;
  const std::string wire = "ffffffffffffffff\r\nab";
  size_t pos = 0;
  while (pos < wire.size()) pos += d.next(wire.data() + pos, wire.size() - pos).consumed;
  EXPECT_EQ(d.state(), http_chunked_decoder::status::more);
  EXPECT_EQ(d.chunk_left(), UINT64_MAX - 2);
}

}  // namespace
}  // namespace tarvo
