// Parsing of HTTP/1.1 responses without a connection. Stateless apart from the chunked decoder,
// which belongs to the thread that feeds it.
#include "support/http_response.h"

#include <algorithm>
#include <limits>

namespace tarvo {

namespace {

// Takes the received bytes of a response apart in the order they are needed: the end of the header
// is located, its text is trimmed, and status and fields are looked up in that text. The header
// functions keep nothing between calls, so an incomplete block is searched again once more bytes
// are there. The chunked decoder does keep its place, so its input may be cut at any byte. Bad
// input shows in the return value or, for the decoder, in its status.
bool is_blank(char c) { return c == ' ' || c == '\t'; }

bool is_space_or_eol(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_no_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Gives -1 for anything that is not a hexadecimal digit, so callers test for >= 0; 'c' gives 12.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// In "A: b\r\n\r\nxy" the first line end is at 4 and the second ends before 8, so header_end is 4
// and body_start is 8.
bool http_find_header_end(const char* data, std::size_t size, std::size_t& header_end,
                          std::size_t& body_start) {
  for (std::size_t i = 0; i < size; ++i) {
    const char c = data[i];
    if (c != '\r' && c != '\n') continue;
    // The form of the first line end decides the form of the second: CR LF pairs with CR LF,
    // a lone CR with CR, LF with LF. The LF of a CR LF is tried on its own at i + 1.
    const bool crlf = c == '\r' && i + 1 < size && data[i + 1] == '\n';
    std::size_t k = i + (crlf ? 2 : 1);
    while (k < size && is_blank(data[k])) ++k;
    // The bytes end before the second line end can be judged, so this start cannot match yet.
    if (k >= size) continue;
    if (crlf) {
      if (data[k] == '\r' && k + 1 < size && data[k + 1] == '\n') {
        header_end = i;
        body_start = k + 2;
        return true;
      }
    } else if (data[k] == c) {
      header_end = i;
      body_start = k + 1;
      return true;
    }
  }
  return false;
}

std::string http_header_text(const char* data, std::size_t header_end) {
  // Text made up of blanks and line ends shrinks to nothing and leaves a lone "\n".
  std::size_t end = header_end;
  while (end > 0 && is_space_or_eol(data[end - 1])) --end;
  std::string text(data, end);
  text.push_back('\n');
  return text;
}

int http_status_code(std::string_view header) {
  // "HTTP/d.d ddd" followed by the end of the line or a blank.
  if (header.size() < 12 || header.substr(0, 5) != "HTTP/") return -1;
  if (!is_digit(header[5]) || header[6] != '.' || !is_digit(header[7]) || header[8] != ' ') {
    return -1;
  }
  if (!is_digit(header[9]) || !is_digit(header[10]) || !is_digit(header[11])) return -1;
  // Rejects a longer number: "HTTP/1.1 2000" gives -1, not 200.
  if (header.size() > 12 && !is_space_or_eol(header[12])) return -1;
  return (header[9] - '0') * 100 + (header[10] - '0') * 10 + (header[11] - '0');
}

// The blank after 200 is part of the match, so a status line that stops right behind the number
// does not qualify.
bool http_is_plain_ok(std::string_view header) {
  return header.starts_with("HTTP/1.1 200 ") || header.starts_with("HTTP/1.0 200 ");
}

std::optional<std::string_view> http_header_field(std::string_view header, std::string_view name) {
  std::size_t pos = 0;
  bool first = true;
  while (pos < header.size()) {
    std::size_t end = pos;
    while (end < header.size() && header[end] != '\r' && header[end] != '\n') ++end;
    std::string_view line = header.substr(pos, end - pos);
    // Steps over one character, so the LF of a CR LF shows up as an empty line, which the length
    // test below skips.
    pos = end + 1;
    if (first) {  // the status line
      first = false;
      continue;
    }
    // The length test comes first, so that line[name.size()] exists.
    if (line.size() <= name.size() || line[name.size()] != ':') continue;
    if (!equal_no_case(line.substr(0, name.size()), name)) continue;
    std::string_view value = line.substr(name.size() + 1);
    while (!value.empty() && is_blank(value.front())) value.remove_prefix(1);
    while (!value.empty() && is_blank(value.back())) value.remove_suffix(1);
    // The view points into `header`, which must outlive it. When a field is repeated, the first
    // one counts.
    return value;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> http_parse_length(std::string_view value) {
  if (value.empty()) return std::nullopt;
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t n = 0;
  for (char c : value) {
    if (!is_digit(c)) return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before it can happen. At n = 1844674407370955161 a digit 5 still fits and
    // gives the maximum, while a 6 is refused.
    if (n > (max - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

// Fed "5\r\nhello\r\n0\r\n", the first call takes 3 framing bytes, the second returns the 5 bytes
// of "hello" as body, and the third takes the last 5 and ends as done.
http_chunked_decoder::step http_chunked_decoder::next(const char* data, std::size_t size) {
  step s;
  std::size_t i = 0;
  while (i < size && state_ == status::more) {
    const char c = data[i];
    switch (phase_) {
      case phase::lead:
        if (c == '\r' || c == '\n' || c == ' ') {
          ++i;
        } else if (hex_value(c) >= 0) {
          size_ = 0;
          phase_ = phase::digits;
        } else {
          state_ = status::failed;
        }
        break;
      case phase::digits: {
        const int d = hex_value(c);
        if (d >= 0) {
          // One more digit would shift set bits out of the top. Leading zeros do no harm, because
          // the value is tested and not the number of digits.
          if (size_ > (std::numeric_limits<std::uint64_t>::max() >> 4)) {
            state_ = status::failed;
            break;
          }
          size_ = (size_ << 4) | static_cast<std::uint64_t>(d);
        } else if (c == ' ' || c == '\t' || c == ';') {
          phase_ = phase::extension;
        } else if (c == '\r') {
          phase_ = phase::cr;
        } else {
          state_ = status::failed;
          break;
        }
        ++i;
        break;
      }
      case phase::extension:
        if (c == '\r')
          phase_ = phase::cr;
        else if (c == '\n')
          state_ = status::failed;
        ++i;
        break;
      case phase::cr:
        if (c != '\n') {
          state_ = status::failed;
          break;
        }
        ++i;
        if (size_ == 0) {
          state_ = status::done;
        } else {
          left_ = size_;
          phase_ = phase::data;
        }
        break;
      case phase::data:
        // `body` describes all the consumed bytes of a step, so framing and data cannot share one.
        if (i > 0) {  // hand back the framing first; the data run starts the next step
          s.consumed = i;
          s.state = state_;
          return s;
        }
        {
          // A chunk may reach past the given bytes; left_ then carries the remainder into the next
          // call. Once it is 0, the lead phase skips the line end that follows the data.
          const std::uint64_t take = std::min<std::uint64_t>(left_, size);
          left_ -= take;
          if (left_ == 0) phase_ = phase::lead;
          s.consumed = static_cast<std::size_t>(take);
          s.body = true;
          s.state = state_;
          return s;
        }
    }
  }
  s.consumed = i;
  s.state = state_;
  return s;
}

}  // namespace tarvo
