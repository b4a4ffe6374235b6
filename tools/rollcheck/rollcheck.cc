// The rollcheck walk over the data file, its copy and the backup. Single-threaded.
#include "tools/rollcheck/rollcheck.h"

#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "support/version.h"
#include "tools/rollcheck/database_validator.h"

namespace tarvo {

const char* const rollcheck_usage =
    "TARVO post extract from backup database validator\n\n"
    "Usage: rollcheck <database odb> <databaseCopy odb> <backup odb>\n\n"
    "rollcheck validates that rolling back a set of objects copied exactly the right\n"
    "bytes from the specified backup file, and modified ONLY those bytes in the\n"
    "specified database file.\n\n"
    "This tool expects two columns of numbers it can read on stdin.  Each row of\n"
    "input contains the offset and size of each object rolled back using the\n"
    "'extract' TARVO administrative console command.\n\n";

namespace {

enum class line_kind { range, blank, bad, end };

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// One unsigned decimal number at s[i...]; advances i.
bool parse_number(const std::string& s, size_t& i, uint64_t& value) {
  if (i >= s.size() || s[i] < '0' || s[i] > '9') return false;
  uint64_t n = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
    const auto d = static_cast<uint64_t>(s[i] - '0');
    if (n > (UINT64_MAX - d) / 10) return false;
    n = n * 10 + d;
    ++i;
  }
  value = n;
  return true;
}

// Reads the next line: two numbers separated by blanks, nothing else. Blank lines carry no
// range and are passed over by the caller.
line_kind read_range(FILE* in, std::string& line, uint64_t& offset, uint64_t& size) {
  line.clear();
  int c;
  while ((c = std::fgetc(in)) != EOF && c != '\n') line.push_back(static_cast<char>(c));
  if (c == EOF && line.empty()) return line_kind::end;
  size_t i = 0;
  while (i < line.size() && is_blank(line[i])) ++i;
  if (i == line.size()) return line_kind::blank;
  if (!parse_number(line, i, offset)) return line_kind::bad;
  if (i >= line.size() || !is_blank(line[i])) return line_kind::bad;
  while (i < line.size() && is_blank(line[i])) ++i;
  if (!parse_number(line, i, size)) return line_kind::bad;
  while (i < line.size() && is_blank(line[i])) ++i;
  return i == line.size() ? line_kind::range : line_kind::bad;
}

}  // namespace

int run_rollcheck(int argc, const char* const* argv, FILE* in, FILE* out, FILE* err) {
  switch (find_standard_option(argc, argv)) {
    case standard_option::help:
      std::fputs(rollcheck_usage, out);
      return 0;
    case standard_option::version:
      print_version(out, "rollcheck");
      return 0;
    case standard_option::none:
      break;
  }
  if (argc != 4) {
    std::fputs(rollcheck_usage, err);
    return 1;
  }
  database_validator data(out), copy(out), backup(out);
  if (!data.open(argv[1]) || !copy.open(argv[2]) || !backup.open(argv[3])) return 1;

  uint64_t p = 0;
  std::string line;
  bool valid = true;  // nothing printed: every byte is where it belongs
  while (p < data.size()) {
    uint64_t offset = 0, size = 0;
    const line_kind kind = read_range(in, line, offset, size);
    if (kind == line_kind::end) break;
    if (kind == line_kind::blank) continue;
    if (kind == line_kind::bad) {
      std::fprintf(out, "Input line \"%s\" does not hold an offset and a size; input ends here.\n",
                   line.c_str());
      valid = false;
      break;
    }
    if (offset > p && !data.compare(copy, p, offset - p)) valid = false;
    if (!data.compare(backup, offset, size)) valid = false;
    // A range that would end past 2^64 ends the walk rather than wrapping to the start.
    p = size > UINT64_MAX - offset ? UINT64_MAX : offset + size;
  }
  if (p < data.size() && !data.compare(copy, p, data.size() - p)) valid = false;
  return valid ? 0 : 1;
}

}  // namespace tarvo
