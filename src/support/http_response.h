// Parsing of HTTP/1.1 responses without a connection: the blank line that ends the header,
// the status line, header fields, Content-Length values and the chunked body framing.
// Pure functions over caller-owned bytes; an http_chunked_decoder belongs to one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarvo {

// Size of the buffer that holds a request header or a response header.
inline constexpr std::size_t http_header_buffer_size = 16384;

// Looks for the blank line that ends a response header in data[0, size): two line ends with
// nothing but spaces and tabs between them, as CR CR, LF LF or CR LF CR LF. On success sets
// `header_end` to the offset of the first of the two line ends and `body_start` to the offset
// just after the second, and returns true. Returns false when the block is not complete yet.
[[nodiscard]] bool http_find_header_end(const char* data, std::size_t size, std::size_t& header_end,
                                        std::size_t& body_start);

// The header text data[0, header_end) cut after its last character that is not a space, tab,
// CR or LF, and ended with one "\n".
std::string http_header_text(const char* data, std::size_t header_end);

// Status code of the header's status line "HTTP/<major>.<minor> <3 digits>", or -1 when the
// first line does not have that form.
int http_status_code(std::string_view header);

// True when the status line starts with "HTTP/1.1 200 " or "HTTP/1.0 200 ": the responses
// whose body without a length is read until the server closes the connection.
bool http_is_plain_ok(std::string_view header);

// Value of the header field `name` (compared without regard to case), which must start a line
// and be followed by ":": the text after the colon and any spaces or tabs, up to the end of
// its line without trailing blanks. The status line is never taken as a field.
std::optional<std::string_view> http_header_field(std::string_view header, std::string_view name);

// A Content-Length value: decimal digits only (at least one), fitting in 64 bits.
std::optional<std::uint64_t> http_parse_length(std::string_view value);

// Splits a chunked body into its data bytes. Feed the received bytes in order; each call to
// `next` consumes framing or a run of body bytes from the front of the given bytes.
// A chunk-size line is hexadecimal digits (either case), optionally preceded by CR, LF or
// spaces, ending at CR LF, or at a space, tab or ";" after which the rest of the line is
// skipped. A size of 0 ends the body; bytes after it are not consumed.
class http_chunked_decoder {
 public:
  enum class status { more, done, failed };

  struct step {
    std::size_t consumed = 0;  // bytes taken from the front of the input
    bool body = false;         // the consumed bytes are body data, in order
    status state = status::more;
  };

  // REQUIRES: state() is status::more. Consumes at least one byte when size > 0, unless the
  // step ends the body or fails.
  step next(const char* data, std::size_t size);

  status state() const { return state_; }
  // Body bytes still expected in the current chunk (0 outside a chunk).
  std::uint64_t chunk_left() const { return left_; }

 private:
  enum class phase { lead, digits, extension, cr, data };
  phase phase_ = phase::lead;
  status state_ = status::more;
  std::uint64_t size_ = 0;
  std::uint64_t left_ = 0;
};

}  // namespace tarvo
