#include "operator/tools/held_provider_keys.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

namespace sivo::operator_ {
namespace {

// What comes in leaves with the key taken out, and the key is held for the account and provider
// of its sentence only; any other text is left as it is and holds nothing.
TEST(HeldProviderKeys, AProviderSentenceLeavesWithoutItsKeyAndOnlyItsRunOfItsAccountTakesIt) {
  struct Case {
    std::string text;
    std::string left;
    const char* key;  // nullptr: nothing held
  } const cases[] = {
      {"connect to openrouter with key sk-or-v1-Held1", "connect to openrouter with key [key stored]",
       "sk-or-v1-Held1"},
      {"/operator Connect to GLM with this key glm-Held2 please",
       "/operator Connect to GLM with this key [key stored] please", "glm-Held2"},
      {"should I connect to openrouter with key sk-or-v1-Asked?",
       "should I connect to openrouter with key sk-or-v1-Asked?", nullptr},
      {"connect to openrouter with key [key stored]", "connect to openrouter with key [key stored]", nullptr},
      {"what is the capital of France", "what is the capital of France", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    HeldProviderKeys held;
    const std::string left = held.take_key_out(7, c.text);
    EXPECT_EQ(left, c.left);
    if (!c.key) {
      EXPECT_FALSE(held.claim_for(7, left).has_value());
      continue;
    }
    EXPECT_FALSE(held.claim_for(8, left).has_value()) << "another account's run takes nothing";
    EXPECT_FALSE(held.claim_for(7, "connect to anthropic with key [key stored]").has_value())
        << "a run that adds another provider takes nothing";
    EXPECT_FALSE(held.claim_for(7, c.text).has_value()) << "a sentence with its key typed takes nothing";
    EXPECT_EQ(held.claim_for(7, left), c.key);
    EXPECT_FALSE(held.claim_for(7, left).has_value()) << "a key is taken once";
  }
}

// In a chat request's message list only the user messages' text loses its key; the others, and
// anything that is not such a message, are left as they are, and the key waits as for one text.
TEST(HeldProviderKeys, OnlyTheUserMessagesOfAMessageListLoseTheirKey) {
  HeldProviderKeys held;
  nlohmann::json messages = nlohmann::json::array({
      {{"role", "system"}, {"content", "connect to openrouter with key sk-in-system"}},
      {{"role", "assistant"}, {"content", "connect to openrouter with key sk-in-answer"}},
      {{"role", "user"}, {"content", nlohmann::json::array({"connect to openrouter with key sk-in-parts"})}},
      "connect to openrouter with key sk-not-a-message",
      {{"role", "user"}, {"content", "connect to openrouter with key sk-or-v1-InList"}},
  });
  nlohmann::json want = messages;
  want[4]["content"] = "connect to openrouter with key [key stored]";
  held.take_keys_out_of_messages(3, messages);
  EXPECT_EQ(messages, want);
  EXPECT_EQ(held.claim_for(3, "connect to openrouter with key [key stored]"), "sk-or-v1-InList");

  nlohmann::json not_a_list = {{"role", "user"}, {"content", "connect to openrouter with key sk-or-v1-Object"}};
  const nlohmann::json before = not_a_list;
  held.take_keys_out_of_messages(3, not_a_list);
  EXPECT_EQ(not_a_list, before);
}

// A newer key for the same account and provider replaces the one before; beyond the bound the
// key held first goes.
TEST(HeldProviderKeys, ANewerKeyReplacesTheOneBeforeAndTheHolderStaysBounded) {
  HeldProviderKeys held;
  const std::string sentence = held.take_key_out(1, "connect to openrouter with key sk-first");
  (void)held.take_key_out(1, "connect to openrouter with key sk-second");
  EXPECT_EQ(held.claim_for(1, sentence), "sk-second");

  for (size_t i = 0; i <= HeldProviderKeys::kMaxHeld; ++i)
    (void)held.take_key_out(static_cast<int64_t>(100 + i),
                            "connect to openrouter with key sk-" + std::to_string(i));
  EXPECT_FALSE(held.claim_for(100, sentence).has_value()) << "the first held went past the bound";
  EXPECT_EQ(held.claim_for(101, sentence), "sk-1");
  EXPECT_EQ(held.claim_for(static_cast<int64_t>(100 + HeldProviderKeys::kMaxHeld), sentence),
            "sk-" + std::to_string(HeldProviderKeys::kMaxHeld));
}

}  // namespace
}  // namespace sivo::operator_
