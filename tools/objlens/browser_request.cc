// Query string parsing for objlens (see browser_request.h). The forms follow what scanf
// accepts for them: a word ends at white space, a number at its last digit, and text after
// what a form needs is ignored.
#include "tools/objlens/browser_request.h"

namespace tarvo::objlens {

namespace {

bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Consumes `word` at the start of s.
bool literal(std::string_view& s, std::string_view word) {
  if (s.substr(0, word.size()) != word) return false;
  s.remove_prefix(word.size());
  return true;
}

// A non-empty word up to white space.
bool word(std::string_view& s, std::string& out) {
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  std::size_t n = 0;
  while (n < s.size() && !space(s[n])) n++;
  if (n == 0) return false;
  out.assign(s.substr(0, n));
  s.remove_prefix(n);
  return true;
}

// Digits in `base` (10 or 16) whose value is at most `max`.
bool number(std::string_view& s, unsigned base, std::uint64_t max, std::uint32_t& out) {
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  std::uint64_t v = 0;
  std::size_t n = 0;
  for (; n < s.size(); n++) {
    char c = s[n];
    unsigned d;
    if (c >= '0' && c <= '9') d = unsigned(c - '0');
    else if (base == 16 && c >= 'a' && c <= 'f') d = unsigned(c - 'a' + 10);
    else if (base == 16 && c >= 'A' && c <= 'F') d = unsigned(c - 'A' + 10);
    else break;
    v = v * base + d;
    if (v > max) return false;
  }
  if (n == 0) return false;
  s.remove_prefix(n);
  out = std::uint32_t(v);
  return true;
}

}  // namespace

parse_result parse_query_string(std::string_view query) {
  parse_result r;
  std::size_t amp = query.find('&');
  if (amp != std::string_view::npos) {
    std::string_view first = query.substr(0, amp), second = query.substr(amp + 1);
    if (!literal(first, "database=") || !word(first, r.request.database) ||
        !literal(second, "storage=") || !number(second, 10, 0xFFFFFFFF, r.request.sid)) {
      r.message = msg_invalid_parameters;
      return r;
    }
    r.request.opid = root_opid;
    r.ok = true;
    return r;
  }
  std::string_view s = query;
  if (!number(s, 16, 0xFFFFFFFF, r.request.sid) || !literal(s, ":") ||
      !number(s, 16, 0xFFFFFFFF, r.request.opid) || !literal(s, "@") ||
      !word(s, r.request.database)) {
    r.message = msg_invalid_reference;
    return r;
  }
  r.ok = true;
  return r;
}

std::string configuration_file(std::string_view database) {
  if (database.empty() || database.front() == '.' ||
      database.find('/') != std::string_view::npos) {
    return {};
  }
  std::string file(database);
  if (file.size() < 4 || file.compare(file.size() - 4, 4, ".cfg") != 0) file += ".cfg";
  return file;
}

}  // namespace tarvo::objlens
