#include "server/auth/passwords.h"

#include <argon2.h>

#include <array>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/text.h"
#include "server/auth/crypto_kit.h"

namespace sivo::server::auth {
namespace {

constexpr uint32_t kMemoryKib = 19'456;
constexpr uint32_t kPasses = 2;
constexpr uint32_t kLanes = 1;
constexpr size_t kSaltBytes = 16;
constexpr size_t kHashBytes = 32;

// Weak passwords of eight to ten characters that people pick first, and the product's name.
constexpr std::array<std::string_view, 23> kCommonPasswords = {
    "12345678",  "123456789", "1234567890", "11111111",  "00000000",   "qwertyui", "qwerty123", "1q2w3e4r",
    "1qaz2wsx",  "asdfghjk",  "password",   "password1", "password12", "passw0rd", "iloveyou",  "sunshine",
    "princess1", "football",  "baseball1",  "welcome1",  "letmein1",   "abc12345", "sivora"};

}  // namespace

std::optional<std::string> check_password_rules(std::string_view password) {
  if (text::char_count(password) < 8) return "Password must be at least 8 characters.";
  const std::string lowered = text::ascii_lower(password);
  for (auto common : kCommonPasswords)
    if (lowered == common) return "That password is too common \u2014 choose a stronger one.";
  return std::nullopt;
}

bool is_valid_username(std::string_view name) {
  if (name.size() < 3 || name.size() > 20) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string hash_password(std::string_view password) {
  try {
    const std::string salt = secure_random_bytes(kSaltBytes);
    const size_t encoded_length = argon2_encodedlen(kPasses, kMemoryKib, kLanes,
                                                    static_cast<uint32_t>(kSaltBytes), kHashBytes, Argon2_id);
    std::string encoded(encoded_length, '\0');
    const int rc =
        argon2id_hash_encoded(kPasses, kMemoryKib, kLanes, password.data(), password.size(), salt.data(),
                              salt.size(), kHashBytes, encoded.data(), encoded.size());
    if (rc == ARGON2_OK) {
      encoded.resize(encoded.find('\0') == std::string::npos ? encoded.size() : encoded.find('\0'));
      return encoded;
    }
  } catch (const std::exception&) {
  }
  log::err("[Auth] CRITICAL: argon2 hashing failed \u2014 refusing to store plaintext password");
  return std::string(kHashUnavailableMarker);
}

bool is_legacy_password_value(std::string_view stored) { return !stored.starts_with("$argon2"); }

bool verify_password(std::string_view stored, std::string_view password) {
  if (!is_legacy_password_value(stored)) {
    argon2_type type;
    if (stored.starts_with("$argon2id$")) {
      type = Argon2_id;
    } else if (stored.starts_with("$argon2i$")) {
      type = Argon2_i;
    } else if (stored.starts_with("$argon2d$")) {
      type = Argon2_d;
    } else {
      return false;  // the marker and anything else that is not a PHC string
    }
    const std::string encoded(stored);  // argon2_verify needs a terminated string
    return argon2_verify(encoded.c_str(), password.data(), password.size(), type) == ARGON2_OK;
  }
  return constant_time_equals(stored, password);
}

}  // namespace sivo::server::auth
