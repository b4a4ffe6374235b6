// webdrop: reads the file, sends it with one PUT on a TCP connection and prints the answer.
// Single-threaded.
#include "tools/webdrop/webdrop.h"

#include <cstdint>
#include <memory>
#include <string>

#include "support/http_client.h"
#include "support/os_file.h"
#include "support/socket.h"
#include "support/version.h"

namespace tarvo {

// Turns a command line into a single HTTP upload and an exit status. run_webdrop settles options,
// argument count and https targets first, then has read_content load the whole file into memory,
// so an unreadable file is reported before a connection is attempted. The connected socket and
// that buffer go to put, which hands back the response body and fills in the header. The exit
// status rests on the number status_code finds in that header, not on whether a body came back.
const char* const webdrop_usage =
    "Usage: webdrop server url file\n"
    "\n"
    "  This program delivers the specified file to the specified URL on the\n"
    "  specified web server.  The server's response is printed to standard\n"
    "  output.\n"
    "\n"
    "  server\n"
    "    `server' names the server and server port to which the content is put,\n"
    "    for example www.example.com:80.\n"
    "\n"
    "  url\n"
    "    `url' gives the relative path on the server of the content to put, for\n"
    "    example /index.html.\n"
    "\n"
    "  file\n"
    "    `file' names the file whose content is put to the server.\n"
    "\n";

namespace {

bool starts_with_https(const char* s) {
  const char* https = "https:";
  for (; *https != '\0'; ++https, ++s) {
    const char c = (*s >= 'A' && *s <= 'Z') ? static_cast<char>(*s - 'A' + 'a') : *s;
    if (c != *https) return false;
  }
  return true;
}

// Reads the whole file; false after printing the message.
bool read_content(const char* name, std::unique_ptr<char[]>& content, size_t& size, FILE* err) {
  os_file f(name);
  if (f.open(file::fa_read, 0) != file::ok) {
    std::fprintf(err, "Failed to open file \"%s\".\n\n", name);
    return false;
  }
  uint64_t length = 0;
  bool ok = f.get_size(length) == file::ok;
  if (ok) {
    size = static_cast<size_t>(length);
    // An empty file still gets one byte, so a null pointer means only that allocation failed;
    // nothrow routes that case to the message below instead of an exception.
    content.reset(new (std::nothrow) char[size > 0 ? size : 1]);
    ok = content != nullptr && (size == 0 || f.read(content.get(), size) == file::ok);
  }
  (void)f.close();  // opened read-only
  if (!ok) {
    std::fprintf(err, "Failure while reading file \"%s\".\n\n", name);
    content.reset();
  }
  return ok;
}

// The status code of a response header ("HTTP/1.1 201 Created"); 0 when there is none.
int status_code(const std::string& header) {
  if (header.rfind("HTTP/", 0) != 0) return 0;
  const size_t space = header.find(' ');
  // The three digits sit at space + 1 to space + 3. In "HTTP/1.1 201" the space is at 8, so the
  // header needs at least 12 characters.
  if (space == std::string::npos || space + 4 > header.size()) return 0;
  int code = 0;
  for (size_t i = space + 1; i < space + 4; i++) {
    if (header[i] < '0' || header[i] > '9') return 0;
    code = code * 10 + (header[i] - '0');
  }
  return code;
}

}  // namespace

int run_webdrop(int argc, const char* const* argv, FILE* out, FILE* err,
                const webdrop_connect_policy& policy) {
  // Options come before the count check, so "--help" works without the three arguments.
  switch (find_standard_option(argc, argv)) {
    case standard_option::help:
      std::fputs(webdrop_usage, out);
      return 0;
    case standard_option::version:
      print_version(out, "webdrop");
      return 0;
    case standard_option::none:
      break;
  }
  if (argc < 4) {
    std::fputs(webdrop_usage, err);
    return 2;
  }
  const char* server = argv[1];
  const char* url = argv[2];
  const char* name = argv[3];

  // Without TLS an https target would get the file in clear text; refuse before reading it.
  if (starts_with_https(server) || starts_with_https(url)) {
    std::fprintf(err,
                 "Refusing to put to \"%s\" on \"%s\": https is not supported, and the file "
                 "would be sent unencrypted.\n\n",
                 url, server);
    return 1;
  }

  std::unique_ptr<char[]> content;
  size_t size = 0;
  if (!read_content(name, content, size, err)) return 1;

  // A web server never listens on the same-host channel, so the connection is always TCP.
  std::unique_ptr<socket_t> s =
      socket_t::connect(server, sck_global, policy.max_attempts, policy.delay_seconds);
  // Failure can show as a null pointer or as a socket that is not ok; the null test must come
  // first.
  if (s == nullptr || !s->is_ok()) {
    std::fprintf(err, "Failed to connect to the server \"%s\".\n\n", server);
    return 1;
  }

  size_t received = 0;
  std::string header;
  std::unique_ptr<char[]> body = put(*s, server, url, content.get(), size, received, 0, &header);
  (void)s->close();  // the exchange is over either way
  s.reset();
  // The file's bytes are lent to put as a raw pointer, so they may be released only after it
  // returns.
  content.reset();
  if (body != nullptr) {
    // Writing by count keeps zero bytes in the body intact. An error response's body is printed
    // too, as the status is judged afterwards.
    std::fwrite(body.get(), 1, received, out);
    std::fflush(out);
  }
  const int code = status_code(header);
  if (code >= 200 && code <= 299) return 0;  // 201 and 204 carry no body
  // Zero covers a header left empty as well as one without a readable status.
  if (code == 0) {
    std::fprintf(err,
                 "Failed to put to the URL \"%s\"\n from the server \"%s\".\n"
                 "Did you include the port number with the server name?\n\n",
                 url, server);
  } else {
    // Keeps the first line only: "HTTP/1.1 404 Not Found\r\n..." loses its line ending here and
    // its '\r' in the loop. Without a newline, the whole header is used.
    std::string status_line = header.substr(0, header.find('\n'));
    while (!status_line.empty() && (status_line.back() == '\r' || status_line.back() == ' ')) {
      status_line.pop_back();
    }
    std::fprintf(err, "The server \"%s\" did not accept the put to the URL \"%s\": %s\n\n",
                 server, url, status_line.c_str());
  }
  return 1;
}

}  // namespace tarvo
