// Reader of the database configuration file. No shared state.
#include "server/database_config.h"

#include <fstream>
#include <iterator>

namespace tarvo {

namespace {

// The six characters that isspace accepts in the "C" locale, compared directly so that the process
// locale has no say.
bool is_c_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Reads a decimal number as "%d" does (leading white space, optional sign), advancing `pos`.
// Numbers beyond the 32-bit range are refused rather than wrapped.
bool read_decimal(std::string_view s, size_t& pos, long long& out) {
  size_t i = pos;
  while (i < s.size() && is_c_space(s[i])) i++;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    negative = s[i] == '-';
    i++;
  }
  // A digit must follow the sign directly: "+" and "- 5" are refused, with `pos` and `out` left
  // unchanged.
  if (i >= s.size() || s[i] < '0' || s[i] > '9') return false;
  long long value = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; i++) {
    value = value * 10 + (s[i] - '0');
    // Checking after each digit keeps `value` far from overflowing, however long the number is.
    // The bound is one above the largest positive value so that -2147483648 still passes; a
    // positive 2147483648 is refused after the loop.
    if (value > 0x7FFFFFFFll + 1) return false;
  }
  out = negative ? -value : value;
  if (out > 0x7FFFFFFFll) return false;
  // Moves only on success, to the first character after the number: for "3:host" that is 1, the
  // colon.
  pos = i;
  return true;
}

// "%d:%s": an identifier, a colon right after it, and a token after optional white space.
bool read_entry(std::string_view line, long long& id, std::string& address) {
  size_t pos = 0;
  if (!read_decimal(line, pos, id)) return false;
  // White space is allowed after the colon but not before it: "3: host" is an entry, "3 :host" is
  // not.
  if (pos >= line.size() || line[pos] != ':') return false;
  pos++;
  while (pos < line.size() && is_c_space(line[pos])) pos++;
  // The token ends at the first white space, so the '\r' of a CRLF line never becomes part of an
  // address, and further words on the line are ignored.
  size_t end = pos;
  while (end < line.size() && !is_c_space(line[end])) end++;
  if (end == pos) return false;
  address.assign(line.substr(pos, end - pos));
  return true;
}

// Drops each double quote wherever it stands, not just a surrounding pair.
std::string without_quotes(const std::string& s) {
  std::string result;
  for (char c : s) {
    if (c != '"') result += c;
  }
  return result;
}

}  // namespace

// "!host:5000" gives "host:5000"; one "!" is removed at most.
std::string database_config::tcp_gateway_address() const {
  if (!own_address.empty() && own_address[0] == '!') return own_address.substr(1);
  return own_address;
}

bool database_config::local_gateway_uses_process_channel() const {
  return !own_address.empty() && own_address[0] == '!';
}

database_config_status parse_database_config(std::string_view text, int own_id,
                                             database_config& out) {
  // Starts from defaults, so that nothing from an earlier parse survives an early return.
  out = database_config{};
  size_t line_end = text.find('\n');
  // Without a newline `line_end` is npos and the whole text is the first line. The entry loop then
  // does not run, and a valid count ends in no_own_entry.
  std::string_view first = text.substr(0, line_end);
  size_t pos = 0;
  long long n = 0;
  if (text.empty() || !read_decimal(first, pos, n) || n > max_database_servers) {
    return database_config_status::bad_format;
  }
  out.n_servers = static_cast<int>(n);
  // Also catches a zero or negative count, which the check above lets through: no identifier is
  // below it. The resize that follows therefore gets at least 1.
  if (own_id < 0 || own_id >= out.n_servers) return database_config_status::too_few_entries;
  out.addresses.resize(out.n_servers);

  std::string address;
  while (line_end != std::string_view::npos) {
    size_t start = line_end + 1;
    // A last line without a newline is still read, since the loop tests `line_end` before the next
    // round. A final newline gives one empty line, which read_entry refuses.
    line_end = text.find('\n', start);
    std::string_view line = text.substr(
        start, line_end == std::string_view::npos ? std::string_view::npos : line_end - start);
    long long id = 0;
    // An identifier outside 0..n_servers-1 names no server of this database.
    if (!read_entry(line, id, address) || id < 0 || id >= out.n_servers) continue;
    std::optional<std::string>& slot = out.addresses[static_cast<size_t>(id)];
    if (slot) continue;
    slot = id == own_id ? without_quotes(address) : address;
  }
  const std::optional<std::string>& own = out.addresses[static_cast<size_t>(own_id)];
  if (!own) return database_config_status::no_own_entry;
  out.own_address = *own;
  // Checked after `own_address` is set, because the operator message quotes it.
  if (out.own_address.size() > max_server_address_length) {
    return database_config_status::own_address_too_long;
  }
  return database_config_status::ok;
}

database_config_status read_database_config(const std::string& file_name, int own_id,
                                            database_config& out) {
  std::ifstream in(file_name, std::ios::binary);
  if (!in) {
    // parse_database_config, which otherwise resets `out`, is not reached on this path.
    out = database_config{};
    return database_config_status::cannot_open;
  }
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return parse_database_config(text, own_id, out);
}

std::string database_config_message(database_config_status status, const std::string& file_name,
                                    int own_id, const database_config& config) {
  const std::string quoted = "'" + file_name + "'";
  switch (status) {
    case database_config_status::ok:
      return {};
    case database_config_status::cannot_open:
      return "Failed to open database configuration file " + quoted + "\n";
    case database_config_status::bad_format:
      return "Bad format of configuration file " + quoted + "\n";
    case database_config_status::too_few_entries:
      // Needs the `config` that the failed parse filled: the count is stored there before this
      // status is returned.
      return "Can't open server " + std::to_string(own_id) +
             " since configurationfile contains only " + std::to_string(config.n_servers) +
             " entries\n";
    case database_config_status::no_own_entry:
      return "Local server " + std::to_string(own_id) +
             " name is not defined in configuration file " + quoted + "\n";
    case database_config_status::own_address_too_long:
      return "Server name too long: '" + config.own_address + "'\n";
  }
  return {};
}

}  // namespace tarvo
