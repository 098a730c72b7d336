// The access token's form: an HS256 JSON Web Token with the claims `sub`, `exp`, `tv` and, when a
// device grant stands behind it, `gid` and `aud_use`. Signing, and decoding with the signature,
// algorithm and expiry checks. What a verified token may do (token version, grant) is decided by
// the token checks.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace sivo::server::auth {

// 400 days.
inline constexpr int64_t kAccessTokenLifetimeSeconds = 34'560'000;
// A token stays valid this long after its `exp`, for clocks that disagree a little.
inline constexpr int64_t kExpiryLeewaySeconds = 60;

// The signed token; the empty text when the secret is empty or signing fails. Without a grant id
// neither `gid` nor `aud_use` is written; with one, `aud_use` is the trimmed audience or "app".
std::string sign_access_token(std::string_view subject, std::string_view secret, int64_t token_version,
                              std::optional<std::string_view> grant_id, std::string_view audience,
                              int64_t now_unix_seconds);

// The claims of a token whose header says exactly "HS256", whose signature made with `secret`
// matches (compared in constant time), and whose claims are an object with a non-negative integer
// `exp` no more than the leeway in the past. Nothing otherwise, and always for an empty secret.
std::optional<nlohmann::json> decode_access_token(std::string_view token, std::string_view secret,
                                                  int64_t now_unix_seconds);

}  // namespace sivo::server::auth
