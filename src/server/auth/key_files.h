// The per-install secrets kept as files in the data folder: the token-signing secret and the local
// key by which the device's own user proves that a request comes from this machine's owner. Each
// lives in a file readable by its owner only (0600), inside the 0700 data folder, and nowhere else:
// not in the settings table, so it is never listed, exported or synced.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace sivo::server::auth {

inline constexpr std::string_view kJwtSecretFileName = "jwt_secret";
inline constexpr std::string_view kLocalKeyFileName = "local_key";

struct AuthKeys {
  std::string jwt_secret;
  std::string local_key;
};

// A new signing secret: the prefix "sivo-" and three random version-4 UUIDs joined by "-"
// (115 characters).
std::string make_jwt_secret();
// A new local key: 32 random bytes as 64 lower-case hexadecimal digits.
std::string make_local_key();

// The trimmed content of the file; when it is missing or blank, a value from `make` written there
// first. The file is created exclusively with mode 0600 (two starts racing agree on one value), and
// an existing file that others could read is narrowed to 0600. The error names the file, never
// its content.
Result<std::string> load_or_create_key_file(const std::filesystem::path& path,
                                            const std::function<std::string()>& make);

// Both secrets of the data folder, created on first use.
Result<AuthKeys> load_or_create_auth_keys(const std::filesystem::path& data_folder);

}  // namespace sivo::server::auth
