// A small HTTP/1.1 client over socket_t: one GET, POST or PUT with an optional body, the
// response header read up to its blank line, the body by Content-Length, chunked or until the
// server closes, and redirection on request. A call uses its connection exclusively; calls on
// different connections may run in parallel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "support/socket.h"

namespace tarvo {

// One piece of a response body: an owned buffer, its length and the next piece (owned).
struct HTTPchunk {
  std::unique_ptr<char[]> data;
  std::size_t size = 0;
  std::unique_ptr<HTTPchunk> next;

  HTTPchunk() = default;
  HTTPchunk(std::unique_ptr<char[]> bytes, std::size_t length)
      : data(std::move(bytes)), size(length) {}
  // Frees the chain iteratively, so that a long chain cannot exhaust the stack.
  ~HTTPchunk();
  HTTPchunk(const HTTPchunk&) = delete;
  HTTPchunk& operator=(const HTTPchunk&) = delete;

  // Bytes in this piece and all that follow it.
  std::uint64_t total_length() const;
  // Copies the bytes of this piece and all that follow it, in order, to `dest`.
  // REQUIRES: dest has room for total_length() bytes.
  void copy_to(char* dest) const;
};

// Every request call below returns the response body in a new buffer and stores its length in
// `received_length`, or returns null when there is no body or the request failed (a failure
// writes no message, except the refusal of https below). A Content-Length of 0 gives null with
// `received_length` 0. When `response_header` is given it receives the response header (cut
// after its last non-blank character and ended with "\n") whenever one was read, also when
// the call then returns null; it is cleared first.
//
// With `max_redirections` > 0, a response with a Location header (whatever its status) is
// answered by an http_get of that location with one redirection less; a location that starts
// with "/" is taken on the same host. Interim 1xx responses are skipped.
//
// The socket's read_timeout (seconds, -1 = none) limits the wait for the header and for each
// part of the body; its progress callback is asked after every read, with the bytes received
// so far (header included) and the bytes expected (Content-Length, or 0 when not known), and
// stops the request when it returns false.

// URL-level requests: "http://host[:port]/path". Each opens a TCP connection of its own (up
// to 100 attempts one second apart while refused) and closes it afterwards. A URL without a
// colon fails. An https URL is refused with a message on the console, since this client
// speaks no TLS and would otherwise send the request in clear text.
[[nodiscard]] std::unique_ptr<char[]> http_get(const char* url, std::size_t& received_length,
                                               int max_redirections = 0,
                                               std::string* response_header = nullptr);
[[nodiscard]] std::unique_ptr<char[]> http_post(const char* url, const void* body,
                                                std::size_t body_length,
                                                std::size_t& received_length,
                                                int max_redirections = 0,
                                                std::string* response_header = nullptr);
[[nodiscard]] std::unique_ptr<char[]> http_put(const char* url, const void* body,
                                               std::size_t body_length,
                                               std::size_t& received_length,
                                               int max_redirections = 0,
                                               std::string* response_header = nullptr);

// Connection-level requests on an open socket that the caller owns and closes. `host` goes
// into the Host header as given; `path` is the request target. `extra_headers`, when given,
// are complete header lines each ending in "\r\n"; unless one of them starts with
// "Connection:", "Connection: close" is sent. POST and PUT always send a Content-Length.
// A host, path or request header that does not fit in 16384 bytes, or a host or path holding
// a control character, fails without sending anything.
[[nodiscard]] std::unique_ptr<char[]> get(socket_t& connection, const char* host, const char* path,
                                          std::size_t& received_length, int max_redirections = 0,
                                          std::string* response_header = nullptr,
                                          const char* extra_headers = nullptr);
[[nodiscard]] std::unique_ptr<char[]> post(socket_t& connection, const char* host, const char* path,
                                           const void* body, std::size_t body_length,
                                           std::size_t& received_length, int max_redirections = 0,
                                           std::string* response_header = nullptr,
                                           const char* extra_headers = nullptr);
[[nodiscard]] std::unique_ptr<char[]> put(socket_t& connection, const char* host, const char* path,
                                          const void* body, std::size_t body_length,
                                          std::size_t& received_length, int max_redirections = 0,
                                          std::string* response_header = nullptr,
                                          const char* extra_headers = nullptr);

// Parts of a URL as the URL-level requests use them. The host is the text after the first
// colon with its leading slashes removed, up to the next "/", with ":80" appended when it has
// no port; the path is the URL from its third "/" on ("/" when there is none). False for a URL
// without a colon.
[[nodiscard]] bool http_split_url(const char* url, std::string& host, std::string& path);

// True when the URL's scheme is https (without regard to case).
bool http_is_https(const char* url);

}  // namespace tarvo
