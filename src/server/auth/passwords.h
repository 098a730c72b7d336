// Credential rules of local accounts: the password and user-name rules, Argon2id hashing in the
// PHC string form, and verification of a stored value (an Argon2 hash, or a legacy plain value
// that sign-in replaces by a hash).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace sivo::server::auth {

// Stored in place of a hash when hashing fails; it begins "$argon2" and never verifies.
inline constexpr std::string_view kHashUnavailableMarker = "$argon2-hash-unavailable-reset-required";
inline constexpr std::string_view kUsernameRuleMessage =
    "Username must be 3-20 characters: letters, numbers, or underscore.";

// The error text of the first broken rule (fewer than 8 characters; a common password), or nothing.
std::optional<std::string> check_password_rules(std::string_view password);
// 3 to 20 characters, each an ASCII letter, digit or underscore.
bool is_valid_username(std::string_view name);

// Argon2id (v=19, m=19456, t=2, p=1, 16-byte random salt, 32-byte hash) as a PHC string; the
// marker when hashing fails. The password itself is never returned or stored.
std::string hash_password(std::string_view password);
// An Argon2 PHC string (argon2d, argon2i or argon2id) verified in constant time; any other stored
// value compared with the password as bytes in constant time.
bool verify_password(std::string_view stored, std::string_view password);
// True for a value that is not an Argon2 hash (to be replaced at the next successful sign-in).
bool is_legacy_password_value(std::string_view stored);

}  // namespace sivo::server::auth
