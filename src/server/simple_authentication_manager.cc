// The password file's users: hash buckets under the manager's own mutex, file rewrites by
// atomic replacement, and the credentials section of backups.
#include "server/simple_authentication_manager.h"

#include <cerrno>
#include <cstring>

#include "support/atomic_file.h"
#include "support/console.h"
#include "support/file.h"
#include "support/socket_file.h"

namespace tarvo {

namespace {

// Loads pairs of name and password field from a text file into hash buckets, checks logins against
// them, and rewrites the file when a user is added or removed. One mutex covers the buckets, the
// user count and the loaded flag; slow hashing is done on copies outside it where possible.
// Changes go to memory first, then write_file renders the records and replaces the file. Backups
// carry the file's text as it stands, and restoring one replaces the file and reloads it.
constexpr uint32_t login_file_error = trace_class::error | trace_class::time_stamp;

bool is_white(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Big-endian whatever the host's order, so a backup can move between machines: 258 is stored as 00
// 00 01 02. get_u32 is the inverse.
void put_u32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

uint32_t get_u32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

}  // namespace

// Pairs words by position, not by line: a line break is white space like any other. "a b c" gives
// the pair (a, b) and drops c, and a missing password would shift every later pair by one word.
std::vector<std::pair<std::string, std::string>> parse_password_file(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> pairs;
  std::string words[2];
  int held = 0;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_white(text[i])) i++;
    if (i == text.size()) break;
    const size_t start = i;
    while (i < text.size() && !is_white(text[i])) i++;
    words[held++] = std::string(text.substr(start, i - start));
    if (held == 2) {
      pairs.emplace_back(std::move(words[0]), std::move(words[1]));
      held = 0;
    }
  }
  return pairs;
}

simple_authentication_manager::simple_authentication_manager(std::string file_name,
                                                             uint32_t iterations)
    : file_name_(std::move(file_name)), iterations_(iterations) {
  reload();
}

simple_authentication_manager::~simple_authentication_manager() { clear_records(); }

// Each byte is shifted in by four bits; the top four bits are folded back into bits 4 to 7 and
// cleared, so h stays below 2^28. "ab" gives 97 * 16 + 98 = 1650 before the modulo. The unsigned
// cast keeps the result independent of the signedness of char.
size_t simple_authentication_manager::bucket_of(std::string_view name) {
  uint32_t h = 0;
  for (char c : name) {
    h = (h << 4) + static_cast<unsigned char>(c);
    const uint32_t g = h & 0xF0000000u;
    if (g != 0) h ^= g >> 24;
    h &= ~0xF0000000u;
  }
  return h % n_buckets;
}

// The caller must hold lock_ and may use the pointer only while holding it, because reload and
// del_user destroy records.
simple_authentication_manager::user_record* simple_authentication_manager::find(
    std::string_view name) {
  for (user_record* r = buckets_[bucket_of(name)].get(); r != nullptr; r = r->next.get()) {
    if (r->name == name) return r;
  }
  return nullptr;
}

void simple_authentication_manager::clear_records() {
  for (auto& head : buckets_) {
    // Iteratively, so that a long bucket does not recurse through the destructors.
    while (head != nullptr) head = std::move(head->next);
  }
  users_ = 0;
}

void simple_authentication_manager::report_file_error() {
  console_message(login_file_error, "Failed to open login file %s\n", file_name_.c_str());
}

bool simple_authentication_manager::loaded() { return locked_copy(lock_, loaded_); }

size_t simple_authentication_manager::user_count() { return locked_copy(lock_, users_); }

void simple_authentication_manager::reload() {
  std::string text;
  // Read before locking, so that logins do not wait for the disk. If the read fails, the old users
  // are dropped as well and authenticate refuses everyone until a later load or write succeeds.
  const int rc = read_whole_file(file_name_, max_file_size, text);
  scoped_lock guard(lock_);
  clear_records();
  if (rc != 0) {
    report_file_error();
    loaded_ = false;
    return;
  }
  for (auto& [name, field] : parse_password_file(text)) {
    auto r = std::make_unique<user_record>();
    if (password_field::is_scrambled(field)) {
      // A bad field costs only its own user; the rest still load. The skipped user has no record,
      // so the next write_file leaves it out of the file.
      if (!password_field::unscramble(field, r->secret) || r->secret.empty()) {
        console_message(login_file_error, "Bad password of user '%s' in login file %s\n",
                        name.c_str(), file_name_.c_str());
        continue;
      }
      r->scrambled = true;
    } else if (field.substr(0, password_field::hash_prefix.size()) ==
               password_field::hash_prefix) {
      r->kind = field_kind::hashed;
      // The prefix stays in the secret: verify_hashed receives the whole field, and write_file
      // writes it back unchanged.
      r->secret = std::move(field);
    } else {
      r->secret = std::move(field);
    }
    // Moved only now because the message above still needs the name; from here on the record's
    // copy is the valid one.
    r->name = std::move(name);
    auto& head = buckets_[bucket_of(r->name)];
    // Inserted at the head, so for a name listed twice in the file find returns the later entry.
    r->next = std::move(head);
    head = std::move(r);
    users_++;
  }
  loaded_ = true;
}

bool simple_authentication_manager::authenticate(const char* user, const char* password) {
  if (user == nullptr || password == nullptr) return false;
  if (std::strlen(user) >= password_field::max_text ||
      std::strlen(password) >= password_field::max_text) {
    return false;
  }
  std::string secret;
  field_kind kind;
  {
    scoped_lock guard(lock_);
    if (!loaded_) return false;
    const user_record* r = find(user);
    if (r == nullptr) return false;
    // Copied because a reload may destroy the record once the lock is released.
    secret = r->secret;
    kind = r->kind;
  }
  // Outside the lock: a hashed field takes a noticeable time to verify.
  return kind == field_kind::hashed ? password_field::verify_hashed(secret, password)
                                    : password_field::equal_constant_time(secret, password);
}

// Works in three steps: copy the clear passwords under the lock, hash them without it, then lock
// again and store the results. It takes lock_ itself, so callers run it before locking.
void simple_authentication_manager::hash_clear_passwords() {
  std::vector<std::pair<std::string, std::string>> clear;  // name, password
  {
    scoped_lock guard(lock_);
    for (auto& head : buckets_) {
      for (user_record* r = head.get(); r != nullptr; r = r->next.get()) {
        if (r->kind == field_kind::clear) clear.emplace_back(r->name, r->secret);
      }
    }
  }
  if (clear.empty()) return;
  std::vector<std::string> fields;
  fields.reserve(clear.size());
  for (const auto& c : clear) fields.push_back(password_field::hash(c.second, iterations_));
  scoped_lock guard(lock_);
  for (size_t i = 0; i < clear.size(); i++) {
    // An empty field means hashing failed; the record stays clear and write_file tries it again.
    if (fields[i].empty()) continue;
    // Walks the bucket instead of calling find, which would stop at the first of several records
    // with the same name.
    for (user_record* r = buckets_[bucket_of(clear[i].first)].get(); r != nullptr;
         r = r->next.get()) {
      // Only a record that still holds the password hashed here (a reload may have come).
      if (r->name == clear[i].first && r->kind == field_kind::clear && r->secret == clear[i].second) {
        r->secret = fields[i];
        r->kind = field_kind::hashed;
        r->scrambled = false;
      }
    }
  }
}

// The caller must hold lock_. A failed hash returns before replace_file is reached, so the file
// keeps its previous content.
bool simple_authentication_manager::write_file() {
  std::string text;
  for (auto& head : buckets_) {
    for (user_record* r = head.get(); r != nullptr; r = r->next.get()) {
      if (r->kind == field_kind::clear) {
        // Came in by a reload after hash_clear_passwords ran: rare, so hashed here.
        std::string field = password_field::hash(r->secret, iterations_);
        if (field.empty()) {
          report_file_error();
          return false;
        }
        r->secret = std::move(field);
        r->kind = field_kind::hashed;
        r->scrambled = false;
      }
      text += r->name;
      text += ' ';
      text += r->secret;
      text += '\n';
    }
  }
  if (replace_file(file_name_, text) != 0) {
    report_file_error();
    return false;
  }
  // Memory and file now agree, so logins work even if the last load had failed, as when the first
  // user added creates the file.
  loaded_ = true;
  return true;
}

void simple_authentication_manager::add_user(const char* user, const char* password,
                                             bool /*scrambled*/) {
  // Every password written is hashed, whichever form the caller asked for.
  if (user == nullptr || password == nullptr || !password_field::acceptable_text(user) ||
      !password_field::acceptable_text(password)) {
    console_message(login_file_error,
                    "User not added: a name and a password must be 1 to 254 characters long, "
                    "without white space or control characters\n");
    return;
  }
  // Hashed before anything is changed, so a failure leaves both the records and the file as they
  // were.
  std::string field = password_field::hash(password, iterations_);
  if (field.empty()) {
    console_message(login_file_error, "User '%s' not added: no random salt available\n", user);
    return;
  }
  // Done before locking, so that write_file seldom has to hash while logins wait for the mutex.
  hash_clear_passwords();
  scoped_lock guard(lock_);
  user_record* r = find(user);
  if (r == nullptr) {
    auto fresh = std::make_unique<user_record>();
    fresh->name = user;
    auto& head = buckets_[bucket_of(fresh->name)];
    fresh->next = std::move(head);
    head = std::move(fresh);
    // fresh is empty after the move, so the record is reached through the bucket. An existing user
    // skips this block and simply gets the new password.
    r = head.get();
    users_++;
  }
  r->secret = std::move(field);
  r->kind = field_kind::hashed;
  r->scrambled = false;
  // On failure the user stays known in memory until the next reload.
  (void)write_file();
}

bool simple_authentication_manager::del_user(const char* user) {
  if (user == nullptr) return false;
  {
    scoped_lock guard(lock_);
    // This first look spares an unknown name the cost of hashing. The lock is then released, so
    // the search is repeated below and may find the user gone.
    if (find(user) == nullptr) return false;
  }
  hash_clear_passwords();
  scoped_lock guard(lock_);
  // link points at the pointer that owns the record, so the head of a bucket and a record further
  // down are unlinked the same way.
  std::unique_ptr<user_record>* link = &buckets_[bucket_of(user)];
  while (*link != nullptr && (*link)->name != user) link = &(*link)->next;
  if (*link == nullptr) return false;
  *link = std::move((*link)->next);
  users_--;
  (void)write_file();
  // Tells that the user was found and removed from memory, whether or not the file could be
  // rewritten.
  return true;
}

// Writes the 8-byte marker, a 4-byte length and the text of the file. A length of 0xFFFFFFFF says
// that no file was available and no text follows, which differs from 0, an empty file.
bool simple_authentication_manager::write_credentials(file* stream) {
  std::string text;
  bool have = false;
  {
    scoped_lock guard(lock_);
    have = loaded_ && read_whole_file(file_name_, max_file_size, text) == 0;
  }
  uint8_t head[12];
  std::memcpy(head, credentials_marker, 8);
  put_u32(head + 8, have ? uint32_t(text.size()) : 0xFFFFFFFFu);
  if (stream->write(head, sizeof head) != file::ok) return false;
  return !have || text.empty() || stream->write(text.data(), text.size()) == file::ok;
}

// True also covers streams with nothing to restore: one that ends here, one without the section,
// and one whose section says there was no file. The current users are kept in these cases.
bool simple_authentication_manager::read_credentials(file* stream) {
  uint64_t position = 0;
  const bool seekable = stream->get_position(position) == file::ok;
  uint8_t marker[8];
  int rc = stream->read(marker, sizeof marker);
  if (rc == file::end_of_file) {
    // The stream ends here: nothing to restore.
    if (seekable) (void)stream->set_position(position);
    return true;
  }
  if (rc != file::ok) return false;
  if (std::memcmp(marker, credentials_marker, sizeof marker) != 0) {
    // No credentials section: the bytes belong to what follows.
    if (seekable) return stream->set_position(position) == file::ok;
    auto* network = dynamic_cast<socket_file*>(stream);
    // A socket cannot seek back, so the eight bytes are returned to it for the next reader; other
    // streams that cannot seek fail here.
    return network != nullptr && network->unread(marker, sizeof marker);
  }
  uint8_t raw_length[4];
  if (stream->read(raw_length, sizeof raw_length) != file::ok) return false;
  const uint32_t length = get_u32(raw_length);
  if (length == 0xFFFFFFFFu) return true;
  // Checked before the allocation below, because the length comes from the stream.
  if (length > max_file_size) {
    console_message(login_file_error,
                    "Credentials section of %u bytes is larger than the limit of %zu bytes\n",
                    length, max_file_size);
    return false;
  }
  std::string text(length, '\0');
  if (length != 0 && stream->read(text.data(), length) != file::ok) return false;
  // The password file is replaced only once the whole section has arrived.
  if (replace_file(file_name_, text) != 0) {
    report_file_error();
    return false;
  }
  // Makes the restored users effective at once; reload takes lock_ itself, so it is not held here.
  reload();
  return true;
}

}  // namespace tarvo
