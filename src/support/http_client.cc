// The HTTP/1.1 client over socket_t. Each call works on one connection with no shared state;
// only the https refusal writes to the console.
#include "support/http_client.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "support/console.h"
#include "support/http_response.h"

namespace tarvo {

// Sends one request and turns the answer into a single owned buffer. The URL calls pass through
// url_request, which opens and closes a connection around request; the connection calls enter
// request directly. There one buffer carries the outgoing header and then the incoming one, and
// the header fields decide which of read_chunked, read_length or read_until_close collects the
// body. Body bytes that arrived together with the header are handed to that reader as `rest`. One
// response_reader serves header and body, so both share its deadline and byte counter. A followed
// redirect leaves this path and starts again at http_get.
HTTPchunk::~HTTPchunk() {
  // Each assignment takes the following piece out of `rest` before the old piece is deleted, so
  // the nested destructor finds a null `next` and does not recurse.
  std::unique_ptr<HTTPchunk> rest = std::move(next);
  while (rest != nullptr) rest = std::move(rest->next);
}

std::uint64_t HTTPchunk::total_length() const {
  std::uint64_t total = 0;
  for (const HTTPchunk* c = this; c != nullptr; c = c->next.get()) total += c->size;
  return total;
}

void HTTPchunk::copy_to(char* dest) const {
  for (const HTTPchunk* c = this; c != nullptr; c = c->next.get()) {
    // A default-constructed piece has null data and size 0, so memcpy is skipped for it.
    if (c->size > 0) std::memcpy(dest, c->data.get(), c->size);
    dest += c->size;
  }
}

namespace {

// Smallest capacity of a body_buffer, and the size of the pieces in which chunked and unframed
// bodies are read.
constexpr std::size_t read_piece = 16384;
constexpr int url_connect_attempts = socket_t::default_connect_max_attempts;
constexpr std::int64_t url_connect_delay = socket_t::default_reconnect_delay;

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The length test keeps text[i] in range. An empty prefix matches any text.
bool starts_with_no_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (lower(text[i]) != lower(prefix[i])) return false;
  }
  return true;
}

// Keeps CR and LF out of the request line and the Host line, where they would begin a header line
// of their own. The cast matters where char is signed: without it bytes from 0x80 up would be
// negative and count as control characters.
bool has_control_character(const char* s) {
  for (; *s != '\0'; ++s) {
    if (static_cast<unsigned char>(*s) < 0x20 || *s == 0x7F) return true;
  }
  return false;
}

// True when one of the extra header lines starts with "Connection:".
bool has_connection_line(const char* extra) {
  std::string_view rest(extra);
  while (!rest.empty()) {
    if (starts_with_no_case(rest, "Connection:")) return true;
    const std::size_t eol = rest.find('\n');
    if (eol == std::string_view::npos) break;
    rest.remove_prefix(eol + 1);
  }
  return false;
}

// A body that grows as bytes arrive, so that a length announced by the peer is never
// allocated before the bytes are really there.
class body_buffer {
 public:
  // On failure the bytes already held stay as they were. An empty append succeeds without
  // allocating, which leaves data_ null.
  bool append(const char* bytes, std::size_t n) {
    if (n == 0) return true;
    if (!reserve(size_ + n)) return false;
    std::memcpy(data_.get() + size_, bytes, n);
    size_ += n;
    return true;
  }
  // Makes room for at least `n` bytes in all; false when memory runs out.
  bool reserve(std::size_t n) {
    if (n <= capacity_) return true;
    // Doubling keeps repeated small appends from copying the body each time. From a capacity of
    // 16384, a need for 16385 bytes gives 32768, while a need for 50000 gives exactly 50000.
    std::size_t cap = std::max<std::size_t>(capacity_ * 2, read_piece);
    if (cap < n) cap = n;
    // The nothrow form reports exhausted memory as false, which the readers turn into a null
    // result. The old buffer is replaced after the copy has been made.
    std::unique_ptr<char[]> bigger(new (std::nothrow) char[cap]);
    if (bigger == nullptr) return false;
    if (size_ > 0) std::memcpy(bigger.get(), data_.get(), size_);
    data_ = std::move(bigger);
    capacity_ = cap;
    return true;
  }
  // For reading straight into the buffer: reserve first, store at most room() bytes at end(), then
  // call grow with the number stored. A later reserve may move the buffer, so the pointer must be
  // fetched again; grow itself checks nothing.
  char* end() { return data_.get() + size_; }
  std::size_t room() const { return capacity_ - size_; }
  void grow(std::size_t n) { size_ += n; }
  std::size_t size() const { return size_; }
  // Null means failure to the callers, so an empty body still gets a one-byte buffer. The counters
  // are not reset, so nothing may be appended afterwards.
  std::unique_ptr<char[]> release() {
    if (data_ == nullptr) data_.reset(new (std::nothrow) char[1]);
    return std::move(data_);
  }

 private:
  std::unique_ptr<char[]> data_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// Reads of one response: the deadline from the socket's read_timeout, the byte counter and
// the progress callback.
class response_reader {
 public:
  // `closed` is kept apart from `failed` because read_until_close takes it as the regular end of
  // the body; the other readers treat both as failure.
  enum class result { data, closed, failed };

  // The deadline is fixed here, once for the whole response, and arriving bytes do not extend it.
  // With a read_timeout of 30, a peer that sends a byte every second is given up after about 30
  // seconds, even in the middle of the body.
  explicit response_reader(socket_t& s) : s_(s) {
    s_.received_bytes = 0;
    s_.expected_bytes = 0;
    if (s_.read_timeout != socket_t::wait_forever) {
      finite_ = true;
      deadline_ = std::chrono::steady_clock::now() + std::chrono::seconds(s_.read_timeout);
    }
  }

  // Reads between 1 and `max` bytes into `buffer`; `count` gets the number read. `closed`
  // when the peer ended the connection, `failed` on an error, when the time is up or when
  // the progress callback says stop.
  result read_some(char* buffer, std::size_t max, std::size_t& count) {
    count = 0;
    for (;;) {
      std::int64_t timeout = socket_t::wait_forever;
      if (finite_) {
        const auto left = deadline_ - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) return result::failed;
        // Rounded up to whole seconds: with 0.4 seconds left the wait is 1, where truncation would
        // give 0. A wait can therefore pass the deadline by less than a second.
        timeout = std::chrono::ceil<std::chrono::seconds>(left).count();
      }
      const std::ptrdiff_t n = s_.read(buffer, 1, max, timeout);
      if (n < 0) {
        return s_.get_error_code() == socket_t::broken_pipe ? result::closed : result::failed;
      }
      if (n == 0) continue;  // the wait ran out; the deadline test above decides
      count = static_cast<std::size_t>(n);
      s_.received_bytes += count;
      // The callback sees the count with this read included, and an empty callback means no one is
      // asked.
      if (s_.progress && !s_.progress(s_.received_bytes, s_.expected_bytes)) {
        return result::failed;
      }
      return result::data;
    }
  }

  // Affects nothing but the figure given to the progress callback. Until it is called, during the
  // header, that figure is 0.
  void expect(std::uint64_t n) { s_.expected_bytes = n; }

 private:
  socket_t& s_;
  bool finite_ = false;
  std::chrono::steady_clock::time_point deadline_{};
};

// Reads the header block into `buf` (http_header_buffer_size bytes). On success `used` is
// the number of bytes in buf and `header_end`/`body_start` locate the blank line. Interim 1xx
// responses are dropped and the next header is read in their place.
bool read_header(response_reader& reader, char* buf, std::size_t& used, std::size_t& header_end,
                 std::size_t& body_start) {
  used = 0;
  for (;;) {
    // The buffer is searched from its start after every read, because the blank line may be split
    // between two reads. With nothing read yet the search finds nothing and the first read
    // follows.
    if (http_find_header_end(buf, used, header_end, body_start)) {
      const int status = http_status_code(std::string_view(buf, header_end));
      // A status line that cannot be parsed yields -1 and also ends the search, so such a header
      // reaches the caller.
      if (status < 100 || status > 199) return true;
      // Bytes behind the interim header already belong to the next one. With 150 bytes used and
      // body_start at 25, the last 125 move to the front and are searched before more is read,
      // since they may hold a complete header. The ranges can overlap, hence memmove.
      std::memmove(buf, buf + body_start, used - body_start);
      used -= body_start;
      continue;
    }
    // A header that fills the whole buffer without a blank line cannot be read.
    if (used == http_header_buffer_size) return false;
    std::size_t n = 0;
    if (reader.read_some(buf + used, http_header_buffer_size - used, n) !=
        response_reader::result::data) {
      return false;
    }
    used += n;
  }
}

std::unique_ptr<char[]> read_chunked(response_reader& reader, const char* rest,
                                     std::size_t rest_size, std::size_t& received_length) {
  http_chunked_decoder decoder;
  body_buffer body;
  // Decodes one run of received bytes and appends the body parts. It stops at the closing chunk
  // and ignores what follows; false means bad framing or no memory.
  auto feed = [&](const char* p, std::size_t n) {
    while (n > 0 && decoder.state() == http_chunked_decoder::status::more) {
      const http_chunked_decoder::step s = decoder.next(p, n);
      if (s.body && !body.append(p, s.consumed)) return false;
      p += s.consumed;
      n -= s.consumed;
    }
    return decoder.state() != http_chunked_decoder::status::failed;
  };
  // The whole body may have come with the header. The decoder is then done and the loop below does
  // not touch the socket, where it would wait for bytes that need not come.
  if (!feed(rest, rest_size)) return nullptr;
  char piece[read_piece];
  while (decoder.state() == http_chunked_decoder::status::more) {
    std::size_t n = 0;
    // A connection that closes before the closing chunk makes the body incomplete, so the part
    // already decoded is dropped.
    if (reader.read_some(piece, sizeof piece, n) != response_reader::result::data) return nullptr;
    if (!feed(piece, n)) return nullptr;
  }
  received_length = body.size();
  return body.release();
}

std::unique_ptr<char[]> read_length(response_reader& reader, std::uint64_t length, const char* rest,
                                    std::size_t rest_size, std::size_t& received_length) {
  body_buffer body;
  // Bytes behind the announced length are not part of the body and are left out.
  const std::size_t first = static_cast<std::size_t>(std::min<std::uint64_t>(length, rest_size));
  if (!body.append(rest, first)) return nullptr;
  while (body.size() < length) {
    // Room for what is still missing, grown as the bytes arrive.
    const std::uint64_t missing = length - body.size();
    // Grows when the buffer is full. For a length of 40000 with 1000 bytes in `rest`, the capacity
    // goes 16384, 32768, 65536; an announced length that is never delivered costs little memory.
    if (body.room() == 0 &&
        !body.reserve(body.size() +
                      static_cast<std::size_t>(std::min<std::uint64_t>(missing, read_piece)))) {
      return nullptr;
    }
    // Bounded by what is missing, so the loop ends at exactly `length` bytes and takes nothing
    // beyond the body from the connection.
    const std::size_t max = static_cast<std::size_t>(std::min<std::uint64_t>(missing, body.room()));
    std::size_t n = 0;
    if (reader.read_some(body.end(), max, n) != response_reader::result::data) return nullptr;
    body.grow(n);
  }
  received_length = body.size();
  return body.release();
}

std::unique_ptr<char[]> read_until_close(response_reader& reader, const char* rest,
                                         std::size_t rest_size, std::size_t& received_length) {
  std::unique_ptr<HTTPchunk> head;
  HTTPchunk* tail = nullptr;
  for (;;) {
    // The total is unknown until the peer closes, so pieces are chained and copied once at the end
    // instead of moving a growing buffer.
    auto chunk = std::make_unique<HTTPchunk>(std::make_unique<char[]>(read_piece), 0);
    response_reader::result r = response_reader::result::data;
    // Fills a piece before starting another, as a read may return far less than asked for. The
    // loop ends with `data` when the piece is full, and otherwise with the reason the reading
    // stopped.
    while (chunk->size < read_piece) {
      std::size_t n = 0;
      r = reader.read_some(chunk->data.get() + chunk->size, read_piece - chunk->size, n);
      if (r != response_reader::result::data) break;
      chunk->size += n;
    }
    if (r == response_reader::result::failed) return nullptr;
    // Taken before the move below empties `chunk`.
    HTTPchunk* added = chunk.get();
    if (tail == nullptr)
      head = std::move(chunk);
    else
      tail->next = std::move(chunk);
    tail = added;
    if (r == response_reader::result::closed) break;
  }
  // `head` is set by now, since even an immediate close appends one piece of size 0. With 100
  // bytes in `rest` and 20000 read after it, the pieces hold 16384 and 3616 and the total is
  // 20100.
  const std::uint64_t total = rest_size + head->total_length();
  // At least one byte is allocated, so that an empty body differs from a failure.
  std::unique_ptr<char[]> result(new (std::nothrow) char[total > 0 ? total : 1]);
  if (result == nullptr) return nullptr;
  if (rest_size > 0) std::memcpy(result.get(), rest, rest_size);
  head->copy_to(result.get() + rest_size);
  received_length = static_cast<std::size_t>(total);
  return result;
}

// Common path of all requests. `has_body` is separate from `body_length` so that an empty POST or
// PUT still announces its length of 0.
std::unique_ptr<char[]> request(socket_t& s, const char* method, const char* host, const char* path,
                                const void* body, std::size_t body_length, bool has_body,
                                std::size_t& received_length, int max_redirections,
                                std::string* response_header, const char* extra_headers) {
  received_length = 0;
  if (response_header != nullptr) response_header->clear();
  if (host == nullptr || path == nullptr || has_control_character(host) ||
      has_control_character(path)) {
    return nullptr;
  }
  const char* extra = extra_headers != nullptr ? extra_headers : "";

  std::unique_ptr<char[]> buf(new char[http_header_buffer_size]);
  // The longest line takes 39 bytes: 16 for the name, colon and blank, 20 digits, CR LF and the
  // terminator.
  char length_line[48] = "";
  if (has_body)
    std::snprintf(length_line, sizeof length_line, "Content-Length: %zu\r\n", body_length);
  const int n = std::snprintf(
      buf.get(), http_header_buffer_size, "%s %s HTTP/1.1\r\nHost: %s\r\n%s%s%s\r\n", method, path,
      host, length_line, has_connection_line(extra) ? "" : "Connection: close\r\n", extra);
  // snprintf returns the length the full text would have had, so a value at or above the buffer
  // size means it was cut. Nothing has been sent at this point.
  if (n < 0 || static_cast<std::size_t>(n) >= http_header_buffer_size) return nullptr;
  if (!s.write(buf.get(), static_cast<std::size_t>(n))) return nullptr;
  // The body goes out by itself and is not bound by the header buffer's size.
  if (has_body && body_length > 0 && !s.write(body, body_length)) return nullptr;

  // Created after the writes, so the time spent sending does not count against the deadline.
  response_reader reader(s);
  std::size_t used = 0, header_end = 0, body_start = 0;
  if (!read_header(reader, buf.get(), used, header_end, body_start)) return nullptr;
  const std::string header = http_header_text(buf.get(), header_end);
  if (response_header != nullptr) *response_header = header;
  // Points into `buf`, which has to live until the body reader has copied these bytes.
  const char* rest = buf.get() + body_start;
  const std::size_t rest_size = used - body_start;

  const auto location = http_header_field(header, "Location");
  // With no redirections left, the Location is ignored and the body is read as usual. Otherwise
  // this response's body is not read, and the new GET carries neither the request body nor the
  // extra headers. Its header replaces the one stored in response_header.
  if (location && max_redirections > 0) {
    std::string target(*location);
    if (target.starts_with("/")) target = std::string("http://") + host + target;
    return http_get(target.c_str(), received_length, max_redirections - 1, response_header);
  }

  const auto content_length = http_header_field(header, "Content-Length");
  std::optional<std::uint64_t> length;
  if (content_length) {
    length = http_parse_length(*content_length);
    if (!length) return nullptr;  // a length we cannot read would misframe the body
  }

  // Tested before the length because chunked framing decides where the body ends; a Content-Length
  // beside it serves as the progress figure.
  if (const auto encoding = http_header_field(header, "Transfer-Encoding")) {
    // A value that begins with another coding, such as "gzip, chunked", is refused, since the
    // chunk framing is all that gets undone here.
    if (!starts_with_no_case(*encoding, "chunked")) return nullptr;
    reader.expect(length.value_or(0));
    return read_chunked(reader, rest, rest_size, received_length);
  }
  if (length) {
    // Without this test read_length would return a one-byte buffer instead of null.
    if (*length == 0) return nullptr;
    reader.expect(*length);
    return read_length(reader, *length, rest, rest_size, received_length);
  }
  // Any other status without a length gives null at once instead of waiting for the peer to close.
  if (http_is_plain_ok(header)) return read_until_close(reader, rest, rest_size, received_length);
  return nullptr;
}

std::unique_ptr<char[]> url_request(const char* method, const char* url, const void* body,
                                    std::size_t body_length, bool has_body,
                                    std::size_t& received_length, int max_redirections,
                                    std::string* response_header) {
  // Cleared here as well as in request, because a refused URL or a failed connection returns
  // before request runs.
  received_length = 0;
  if (response_header != nullptr) response_header->clear();
  if (url == nullptr) return nullptr;
  if (http_is_https(url)) {
    console_message(trace_class::error,
                    "HTTPS URL \"%s\" refused: this client has no TLS and does not send "
                    "requests in clear text.\n",
                    url);
    return nullptr;
  }
  std::string host, path;
  if (!http_split_url(url, host, path)) return nullptr;
  // A web server is never on the same-host channel, so the connection is always TCP.
  std::unique_ptr<socket_t> s =
      socket_t::connect(host, sck_global, url_connect_attempts, url_connect_delay);
  if (s == nullptr || !s->is_ok()) return nullptr;
  // No extra headers are passed, so "Connection: close" is sent, which suits a connection used
  // once. After a redirect this connection stays open until the nested http_get has returned.
  std::unique_ptr<char[]> result =
      request(*s, method, host.c_str(), path.c_str(), body, body_length, has_body, received_length,
              max_redirections, response_header, nullptr);
  (void)s->close();  // the response is complete or abandoned either way
  return result;
}

}  // namespace

bool http_is_https(const char* url) { return url != nullptr && starts_with_no_case(url, "https:"); }

bool http_split_url(const char* url, std::string& host, std::string& path) {
  std::string_view u(url);
  const std::size_t colon = u.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view rest = u.substr(colon + 1);
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  host.assign(rest.substr(0, rest.find('/')));
  if (host.find(':') == std::string::npos) host += ":80";
  // The path starts at the URL's third "/".
  std::size_t slash = std::string_view::npos;
  for (int i = 0, from = 0; i < 3; ++i) {
    slash = u.find('/', from);
    if (slash == std::string_view::npos) break;
    from = static_cast<int>(slash) + 1;
  }
  path = slash == std::string_view::npos ? std::string("/") : std::string(u.substr(slash));
  return true;
}

std::unique_ptr<char[]> http_get(const char* url, std::size_t& received_length,
                                 int max_redirections, std::string* response_header) {
  return url_request("GET", url, nullptr, 0, false, received_length, max_redirections,
                     response_header);
}

std::unique_ptr<char[]> http_post(const char* url, const void* body, std::size_t body_length,
                                  std::size_t& received_length, int max_redirections,
                                  std::string* response_header) {
  return url_request("POST", url, body, body_length, true, received_length, max_redirections,
                     response_header);
}

std::unique_ptr<char[]> http_put(const char* url, const void* body, std::size_t body_length,
                                 std::size_t& received_length, int max_redirections,
                                 std::string* response_header) {
  return url_request("PUT", url, body, body_length, true, received_length, max_redirections,
                     response_header);
}

// Leaves `connection` open whatever the outcome. A followed redirect does not use it but opens its
// own.
std::unique_ptr<char[]> get(socket_t& connection, const char* host, const char* path,
                            std::size_t& received_length, int max_redirections,
                            std::string* response_header, const char* extra_headers) {
  return request(connection, "GET", host, path, nullptr, 0, false, received_length,
                 max_redirections, response_header, extra_headers);
}

std::unique_ptr<char[]> post(socket_t& connection, const char* host, const char* path,
                             const void* body, std::size_t body_length,
                             std::size_t& received_length, int max_redirections,
                             std::string* response_header, const char* extra_headers) {
  return request(connection, "POST", host, path, body, body_length, true, received_length,
                 max_redirections, response_header, extra_headers);
}

std::unique_ptr<char[]> put(socket_t& connection, const char* host, const char* path,
                            const void* body, std::size_t body_length, std::size_t& received_length,
                            int max_redirections, std::string* response_header,
                            const char* extra_headers) {
  return request(connection, "PUT", host, path, body, body_length, true, received_length,
                 max_redirections, response_header, extra_headers);
}

}  // namespace tarvo
