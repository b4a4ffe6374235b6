// simple_authentication_manager: the users of one password file, kept in 113 hash buckets.
// It guards its own table with a mutex and never holds it while a password is hashed or
// verified, so a login does not stall other callers; any thread may call any operation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/authentication_manager.h"
#include "server/password_field.h"
#include "support/sync.h"

namespace tarvo {

// The (name, password field) pairs of a password file's text, in file order: whitespace-
// separated words taken two at a time; a last lone word is ignored.
std::vector<std::pair<std::string, std::string>> parse_password_file(std::string_view text);

class simple_authentication_manager final : public authentication_manager {
 public:
  static constexpr size_t n_buckets = 113;
  // A password file, or the credentials section of a backup, may hold at most this much.
  static constexpr size_t max_file_size = size_t(16) << 20;
  // Marker of the credentials section of a backup stream.
  static constexpr uint8_t credentials_marker[8] = {0xCA, 0xFE, 0xDE, 0xAD,
                                                    0xDE, 0xED, 0xFE, 0xED};

  // Reads the file at once (reload). New hashes are made with `iterations`.
  explicit simple_authentication_manager(std::string file_name,
                                         uint32_t iterations = password_field::default_iterations);
  ~simple_authentication_manager() override;
  simple_authentication_manager(const simple_authentication_manager&) = delete;
  simple_authentication_manager& operator=(const simple_authentication_manager&) = delete;

  // Exact, case-sensitive name and password; names or passwords of 255 characters or more
  // are refused, and so is everyone while the file is not loaded.
  bool authenticate(const char* user, const char* password) override;
  // Adds the user or changes its password and rewrites the file, every password hashed.
  // Names and passwords that acceptable_text refuses are reported and not stored.
  void add_user(const char* user, const char* password, bool scrambled) override;
  bool del_user(const char* user) override;
  void reload() override;
  bool write_credentials(file* stream) override;
  bool read_credentials(file* stream) override;

  bool loaded();
  size_t user_count();
  // The bucket of a name (ELF hash modulo 113): rewrites list the users in bucket order.
  static size_t bucket_of(std::string_view name);

 private:
  enum class field_kind { clear, hashed };
  struct user_record {
    std::unique_ptr<user_record> next;
    std::string name;
    std::string secret;  // the password (clear) or its hashed field
    field_kind kind = field_kind::clear;
    bool scrambled = false;  // a clear password that the file held scrambled
  };

  // Under lock_: the record of `name`, or null.
  user_record* find(std::string_view name);
  // Under lock_: drops every record.
  void clear_records();
  // Hashes, without lock_ held, the clear passwords the table holds, so that the rewrite
  // that follows only has to copy fields.
  void hash_clear_passwords();
  // Under lock_: writes every record, bucket 0 to 112, each from its head; false with a
  // message when the file could not be replaced.
  bool write_file();
  void report_file_error();

  const std::string file_name_;
  const uint32_t iterations_;
  mutex lock_;
  std::unique_ptr<user_record> buckets_[n_buckets];  // guarded by lock_
  bool loaded_ = false;                              // guarded by lock_
  size_t users_ = 0;                                 // guarded by lock_
};

}  // namespace tarvo
