// Fuzz target: arbitrary bytes as a password file, read by the authentication manager and
// checked against a login, and as a password field of every form. Nothing may crash, and a
// rewrite must give a file that reads back with the same users.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "server/password_field.h"
#include "server/simple_authentication_manager.h"
#include "quiet_console.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tarvo::testing::silence_console();
  static const std::string path = "/tmp/tarvo_passwd_fuzz." + std::to_string(getpid());
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  namespace pf = tarvo::password_field;

  std::string clear;
  (void)pf::unscramble(text, clear);
  (void)pf::is_hashed(text);
  // Bounded, so that a field asking for millions of iterations does not stall the run.
  if (text.size() < 200 && text.find("$1$") != std::string_view::npos) {
    (void)pf::matches(text, "pw");
  }

  {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return 0;
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
  tarvo::simple_authentication_manager m(path, 1);
  const auto pairs = tarvo::parse_password_file(text);
  for (const auto& [name, field] : pairs) {
    if (name.size() < 64 && !pf::is_hashed(field)) (void)m.authenticate(name.c_str(), "pw");
  }
  const size_t users = m.user_count();
  // Rewrites flush to the device: only for some inputs, so that the run stays quick.
  if (users > 0 && users < 16 && size > 0 && data[0] == 'R') {
    // A rewrite keeps every user (hashing each, with one iteration).
    if (!m.del_user("\x01never-a-user")) m.add_user("fuzz", "pw", false);
    tarvo::simple_authentication_manager again(path, 1);
    if (again.user_count() < users) __builtin_trap();
  }
  std::remove(path.c_str());
  return 0;
}
