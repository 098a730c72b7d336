#include "providers/secret_words.h"

#include <gtest/gtest.h>

namespace sivo::providers {
namespace {

TEST(MaskSecretsInText, WordRules) {
  struct Case {
    const char* text;
    const char* masked;
  };
  const Case cases[] = {
      {"token abcdefghij0123456789ABCDEFGHijkl end", "token **** end"},
      {"file abcdefghij0123456789.ABCDEFGHijkl end", "file abcdefghij0123456789.ABCDEFGHijkl end"},
      {"password: hunter2x rest", "password: **** rest"},
      {"password: abcde rest", "password: abcde rest"},
      {"Authorization: BEARER tok123456", "Authorization: BEARER ****"},
      {"bearer  tok123456", "bearer  tok123456"},
      {"see /usr/local/share/abcdefghijklmnopqrstuvwxyz", "see /usr/local/share/abcdefghijklmnopqrstuvwxyz"},
      {"key /usr/local/share/abcdefghijklmnopqrstuvwxyz", "key ****"},
      {"use sk-abc here", "use **** here"},
      {"(abcdefghij0123456789ABCDEFGHijkl),\n", "****\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(mask_secrets_in_text(c.text), c.masked) << c.text;
}

TEST(MaskSecretWord, FlagFollowsKeywords) {
  bool flag = false;
  EXPECT_EQ(mask_secret_word("API_KEY= ", flag), "API_KEY= ");
  EXPECT_TRUE(flag);
  EXPECT_EQ(mask_secret_word(" ", flag), " ");
  EXPECT_FALSE(flag);
  EXPECT_TRUE(is_token_separator('.'));
  EXPECT_FALSE(is_token_separator('_'));
}

}  // namespace
}  // namespace sivo::providers
