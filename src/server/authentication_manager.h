// authentication_manager: the user list that logins are checked against (a password file).
// Implementations guard themselves: any thread may call any operation, and the storage
// server calls them without its own mutex (verifying a hashed password takes a while).
#pragma once

namespace tarvo {

class file;

class authentication_manager {
 public:
  // Whether the pair is a known user with that password.
  [[nodiscard]] virtual bool authenticate(const char* user, const char* password) = 0;
  // Adds a user or changes its password; the file is rewritten or appended to.
  virtual void add_user(const char* user, const char* password, bool scrambled) = 0;
  // Removes a user; false when it was unknown.
  [[nodiscard]] virtual bool del_user(const char* user) = 0;
  // Reads the password file again.
  virtual void reload() = 0;
  // The credentials section of a backup stream, written and read back.
  [[nodiscard]] virtual bool write_credentials(file* stream) = 0;
  [[nodiscard]] virtual bool read_credentials(file* stream) = 0;

  virtual ~authentication_manager() = default;
};

}  // namespace tarvo
