// The forms a password takes in the password file and in `server.admin_password`: the
// password itself, the old reversible "***" scramble, and the salted slow hash that every
// password the server writes now takes. Stateless functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tarvo::password_field {

// Iterations of new hashes: current guidance for PBKDF2-HMAC-SHA256.
inline constexpr uint32_t default_iterations = 600000;
// A stored hash asking for more than this is taken as malformed (it would stall a login).
inline constexpr uint32_t max_iterations = 10000000;
// Names and passwords must be shorter than this.
inline constexpr size_t max_text = 255;

// The prefix of the hashed form "pbkdf2-sha256$<iterations>$<salt hex>$<key hex>".
inline constexpr std::string_view hash_prefix = "pbkdf2-sha256$";

// A name or password the file can hold: not empty, shorter than max_text, and without white
// space or control characters (the file separates its fields by white space).
bool acceptable_text(std::string_view text);

// "***" followed by two letters per byte, padded with letter pairs to a multiple of eight
// pairs.
std::string scramble(std::string_view password);
// Decodes a field that begins with "***"; false when it holds other characters or an odd
// number of letters.
bool unscramble(std::string_view field, std::string& password);
bool is_scrambled(std::string_view field);

// A new hashed field with a random salt; empty when the system cannot give random bytes.
std::string hash(std::string_view password, uint32_t iterations = default_iterations);
// The field has the hashed form (well-formed, iteration count within bounds).
bool is_hashed(std::string_view field);
// Whether `password` is the one hashed in `field`; false for a malformed field.
bool verify_hashed(std::string_view field, std::string_view password);

// Equality whose time depends on neither the contents nor the lengths' common prefix.
bool equal_constant_time(std::string_view a, std::string_view b);

// `given` matches `stored`, which is either a hashed field or the password itself (the forms
// `server.admin_password` may take).
bool matches(std::string_view stored, std::string_view given);

}  // namespace tarvo::password_field
