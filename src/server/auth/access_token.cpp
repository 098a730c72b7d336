#include "server/auth/access_token.h"

#include <nlohmann/json.hpp>

#include "core/json.h"
#include "core/text.h"
#include "server/auth/crypto_kit.h"

namespace sivo::server::auth {

std::string sign_access_token(std::string_view subject, std::string_view secret, int64_t token_version,
                              std::optional<std::string_view> grant_id, std::string_view audience,
                              int64_t now_unix_seconds) {
  if (secret.empty()) return {};
  try {
    nlohmann::json claims = nlohmann::json::object();
    claims["sub"] = std::string(subject);
    claims["exp"] = now_unix_seconds + kAccessTokenLifetimeSeconds;
    claims["tv"] = token_version;
    if (grant_id) {
      const std::string_view aud = text::trim(audience);
      claims["gid"] = std::string(*grant_id);
      claims["aud_use"] = aud.empty() ? std::string("app") : std::string(aud);
    }
    const std::string header = R"({"alg":"HS256","typ":"JWT"})";
    const std::string signing_input = base64url_encode(header) + "." + base64url_encode(dump_json(claims));
    return signing_input + "." + base64url_encode(hmac_sha256(secret, signing_input));
  } catch (const std::exception&) {
    return {};
  }
}

std::optional<nlohmann::json> decode_access_token(std::string_view token, std::string_view secret,
                                                  int64_t now_unix_seconds) {
  if (secret.empty()) return std::nullopt;
  const size_t first = token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  const size_t second = token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos)
    return std::nullopt;

  // The algorithm is checked before the signature, so a token naming any other algorithm ("none"
  // included) is refused whatever its signature part holds.
  const auto header_bytes = base64url_decode(token.substr(0, first));
  if (!header_bytes) return std::nullopt;
  auto header = parse_json(*header_bytes);
  if (!header || !header->is_object()) return std::nullopt;
  const auto alg = header->find("alg");
  if (alg == header->end() || !alg->is_string() || alg->get<std::string>() != "HS256") return std::nullopt;

  const auto signature = base64url_decode(token.substr(second + 1));
  if (!signature) return std::nullopt;
  const std::string expected = hmac_sha256(secret, token.substr(0, second));
  if (!constant_time_equals(*signature, expected)) return std::nullopt;

  const auto claim_bytes = base64url_decode(token.substr(first + 1, second - first - 1));
  if (!claim_bytes) return std::nullopt;
  auto claims = parse_json(*claim_bytes);
  if (!claims || !claims->is_object()) return std::nullopt;
  const auto exp = claims->find("exp");
  if (exp == claims->end() || !exp->is_number_integer()) return std::nullopt;
  int64_t exp_value = 0;
  if (exp->is_number_unsigned()) {
    const uint64_t u = exp->get<uint64_t>();
    exp_value = u > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(u);
  } else {
    exp_value = exp->get<int64_t>();
  }
  if (exp_value < 0) return std::nullopt;
  if (now_unix_seconds - exp_value > kExpiryLeewaySeconds) return std::nullopt;
  return std::move(*claims);
}

}  // namespace sivo::server::auth
