#include "server/auth/access_token.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "core/json.h"
#include "core/testing/temp_dir.h"
#include "server/auth/crypto_kit.h"
#include "server/auth/key_files.h"

namespace sivo::server::auth {
namespace {

constexpr int64_t kNow = 1'700'000'000;
constexpr std::string_view kSecret = "secret-one";

// A token with any header and claims, signed with `secret` as HS256 would be.
std::string forge(const nlohmann::json& header, const nlohmann::json& claims, std::string_view secret) {
  const std::string input = base64url_encode(dump_json(header)) + "." + base64url_encode(dump_json(claims));
  return input + "." + base64url_encode(hmac_sha256(secret, input));
}

TEST(AccessToken, ClaimsOfGrantBoundAndBareTokens) {
  const std::string peer = sign_access_token("owner", kSecret, 3, std::string_view("abc"), "peer", kNow);
  auto claims = decode_access_token(peer, kSecret, kNow);
  ASSERT_TRUE(claims.has_value());
  EXPECT_EQ(*claims, (nlohmann::json{{"sub", "owner"},
                                     {"exp", kNow + kAccessTokenLifetimeSeconds},
                                     {"tv", 3},
                                     {"gid", "abc"},
                                     {"aud_use", "peer"}}));

  const auto blank_audience = decode_access_token(
      sign_access_token("a", kSecret, 0, std::string_view("g"), "  ", kNow), kSecret, kNow);
  ASSERT_TRUE(blank_audience.has_value());
  EXPECT_EQ((*blank_audience)["aud_use"], "app");

  const auto bare =
      decode_access_token(sign_access_token("op", kSecret, -2, std::nullopt, "peer", kNow), kSecret, kNow);
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(*bare, (nlohmann::json{{"sub", "op"}, {"exp", kNow + kAccessTokenLifetimeSeconds}, {"tv", -2}}));

  EXPECT_EQ(sign_access_token("a", "", 0, std::nullopt, "", kNow), "") << "no secret, no token";
}

TEST(AccessToken, DecodeRefusalTable) {
  const nlohmann::json hs256 = {{"alg", "HS256"}, {"typ", "JWT"}};
  const nlohmann::json claims = {{"sub", "kim"}, {"exp", kNow}, {"tv", 0}};
  struct Case {
    const char* name;
    std::string token;
    int64_t now;
    bool accepted;
  } cases[] = {
      {"valid", forge(hs256, claims, kSecret), kNow, true},
      {"expired by 30 s (inside the leeway)", forge(hs256, claims, kSecret), kNow + 30, true},
      {"expired by exactly 60 s", forge(hs256, claims, kSecret), kNow + 60, true},
      {"expired by 61 s", forge(hs256, claims, kSecret), kNow + 61, false},
      {"wrong secret", forge(hs256, claims, "secret-two"), kNow, false},
      {"alg none, empty signature",
       base64url_encode(R"({"alg":"none"})") + "." + base64url_encode(dump_json(claims)) + ".", kNow, false},
      {"alg none, signed anyway", forge({{"alg", "none"}}, claims, kSecret), kNow, false},
      {"alg HS512", forge({{"alg", "HS512"}, {"typ", "JWT"}}, claims, kSecret), kNow, false},
      {"alg in lower case", forge({{"alg", "hs256"}}, claims, kSecret), kNow, false},
      {"no alg", forge({{"typ", "JWT"}}, claims, kSecret), kNow, false},
      {"exp missing", forge(hs256, {{"sub", "kim"}}, kSecret), kNow, false},
      {"exp negative", forge(hs256, {{"sub", "kim"}, {"exp", -1}}, kSecret), -100, false},
      {"exp a string", forge(hs256, {{"sub", "kim"}, {"exp", "9999999999"}}, kSecret), kNow, false},
      {"exp fractional", forge(hs256, {{"sub", "kim"}, {"exp", 1e12}}, kSecret), kNow, false},
      {"claims an array", forge(hs256, nlohmann::json::array({1}), kSecret), kNow, false},
      {"two parts", "abc.def", kNow, false},
      {"four parts", forge(hs256, claims, kSecret) + ".x", kNow, false},
      {"padding in signature", forge(hs256, claims, kSecret) + "=", kNow, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_access_token(c.token, kSecret, c.now).has_value(), c.accepted) << c.name;
  }
  EXPECT_FALSE(decode_access_token(forge(hs256, claims, kSecret), "", kNow).has_value()) << "no secret";
}

TEST(AccessToken, AChangedClaimBreaksTheSignature) {
  const std::string token = sign_access_token("kim", kSecret, 0, std::nullopt, "", kNow);
  const size_t dot = token.find('.');
  const std::string tampered_claims =
      base64url_encode(dump_json({{"sub", "owner"}, {"exp", kNow + 10}, {"tv", 0}}));
  const std::string tampered = token.substr(0, dot + 1) + tampered_claims + token.substr(token.rfind('.'));
  EXPECT_FALSE(decode_access_token(tampered, kSecret, kNow).has_value());
}

TEST(CryptoKit, Base64UrlRoundTripsEveryLength) {
  for (std::string bytes : {std::string(""), std::string("\xff"), std::string("\xfb\xff"), std::string("abc"),
                            std::string("\x00\x01\x02\x03\x04", 5)}) {
    const std::string encoded = base64url_encode(bytes);
    EXPECT_EQ(encoded.find_first_of("+/="), std::string::npos);
    EXPECT_EQ(base64url_decode(encoded).value_or("<none>"), bytes);
  }
  EXPECT_FALSE(base64url_decode("a").has_value());
  EXPECT_FALSE(base64url_decode("ab+c").has_value());
  EXPECT_FALSE(base64url_decode("AB").has_value()) << "non-zero leftover bits";
}

TEST(CryptoKit, ConstantTimeEqualsComparesWholeTexts) {
  EXPECT_TRUE(constant_time_equals("abc", "abc"));
  EXPECT_FALSE(constant_time_equals("abc", "abd"));
  EXPECT_FALSE(constant_time_equals("abc", "abcd"));
  EXPECT_FALSE(constant_time_equals("", "a"));
  EXPECT_TRUE(constant_time_equals("", ""));
}

TEST(KeyFiles, SecretsAreMadeOnceKeptPrivateAndReadBack) {
  sivo::testing::TempDir dir;
  auto first = load_or_create_auth_keys(dir.path());
  ASSERT_TRUE(first.has_value()) << first.error().message;
  EXPECT_EQ(first->jwt_secret.size(), 115u);
  EXPECT_TRUE(first->jwt_secret.starts_with("sivo-"));
  EXPECT_EQ(first->jwt_secret[5 + 14], '4') << "version-4 UUID";
  EXPECT_EQ(first->local_key.size(), 64u);
  EXPECT_EQ(first->local_key.find_first_not_of("0123456789abcdef"), std::string::npos);
  for (auto name : {kJwtSecretFileName, kLocalKeyFileName}) {
    const auto perms = std::filesystem::status(dir.path() / name).permissions();
    EXPECT_EQ(perms & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write)
        << name;
  }
  auto second = load_or_create_auth_keys(dir.path());
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->jwt_secret, first->jwt_secret);
  EXPECT_EQ(second->local_key, first->local_key);
  EXPECT_NE(make_local_key(), make_local_key());
}

TEST(KeyFiles, AWidelyReadableFileIsNarrowedAndABlankOneReplaced) {
  sivo::testing::TempDir dir;
  const auto path = dir.path() / "k";
  { std::ofstream(path) << "  kept-value \n"; }
  std::filesystem::permissions(path, std::filesystem::perms::owner_all | std::filesystem::perms::others_read);
  EXPECT_EQ(load_or_create_key_file(path, [] { return std::string("new"); }).value_or(""), "kept-value");
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::others_read,
            std::filesystem::perms::none);
  { std::ofstream(path, std::ios::trunc) << "   "; }
  EXPECT_EQ(load_or_create_key_file(path, [] { return std::string("fresh"); }).value_or(""), "fresh");
}

}  // namespace
}  // namespace sivo::server::auth
