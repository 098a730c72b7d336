#include "server/auth/passwords.h"

#include <gtest/gtest.h>

namespace sivo::server::auth {
namespace {

TEST(Passwords, Rules) {
  struct Case {
    std::string password;
    std::optional<std::string> error;
  } cases[] = {
      {"short12", "Password must be at least 8 characters."},
      {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", "Password must be at least 8 characters."},
      {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", std::nullopt},
      {"PassWord", "That password is too common \u2014 choose a stronger one."},
      {"12345678", "That password is too common \u2014 choose a stronger one."},
      {"Sivora", "Password must be at least 8 characters."},
      {"correct horse battery", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(check_password_rules(c.password), c.error) << c.password;
}

TEST(Passwords, UsernameRule) {
  for (std::string_view good : {"kim", "Kim_2024", "abcdefghijklmnopqrst"})
    EXPECT_TRUE(is_valid_username(good)) << good;
  for (std::string_view bad : {"ab", "abcdefghijklmnopqrstu", "kim lee", "kim-lee", "k\xc3\xa9m", ""})
    EXPECT_FALSE(is_valid_username(bad)) << bad;
}

TEST(Passwords, HashesAreArgon2idAndVerify) {
  const std::string hash = hash_password("correct horse");
  EXPECT_TRUE(hash.starts_with("$argon2id$v=19$m=19456,t=2,p=1$")) << hash;
  EXPECT_EQ(hash.find("correct horse"), std::string::npos);
  EXPECT_NE(hash_password("correct horse"), hash) << "fresh salt";
  EXPECT_TRUE(verify_password(hash, "correct horse"));
  EXPECT_FALSE(verify_password(hash, "correct horsE"));
  EXPECT_FALSE(is_legacy_password_value(hash));
}

TEST(Passwords, LegacyValuesAndTheMarker) {
  EXPECT_TRUE(verify_password("plain-secret", "plain-secret"));
  EXPECT_FALSE(verify_password("plain-secret", "plain-secreT"));
  EXPECT_FALSE(verify_password("plain-secret", "plain-secret2"));
  EXPECT_TRUE(is_legacy_password_value("plain-secret"));
  EXPECT_FALSE(verify_password(kHashUnavailableMarker, std::string(kHashUnavailableMarker)));
  EXPECT_FALSE(verify_password("$argon2id$garbage", "x"));
}

}  // namespace
}  // namespace sivo::server::auth
