#include "chat/history/system_message_merge.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "chat/history/model_history.h"

namespace sivo::chat {
namespace {

nlohmann::json msg(const char* role, nlohmann::json content) {
  return {{"role", role}, {"content", std::move(content)}};
}

std::string private_context(std::string_view text) {
  return "<system-reminder>\n" + std::string(kPrivateContextPreamble) + "\n" + std::string(text) +
         "\n</system-reminder>";
}

TEST(MergeSystemMessages, LeadingMergedLaterOnesBecomeReminders) {
  const struct {
    const char* name;
    context::MessageList input;
    context::MessageList expected;
  } cases[] = {
      {"leading ones joined, blank ones dropped",
       {msg("system", " one "), msg("system", "  "), msg("system", "two"), msg("user", "q")},
       {msg("system", "one\n\ntwo"), msg("user", "q")}},
      {"a later system message becomes private context merged into the user turn",
       {msg("system", "rules"), msg("user", "q"), msg("system", " note ")},
       {msg("system", "rules"), msg("user", "q\n\n" + private_context("note"))}},
      {"later blank or non-text system messages dropped",
       {msg("user", "q"), msg("system", " "), msg("system", nlohmann::json::array()), msg("assistant", "a")},
       {msg("user", "q"), msg("assistant", "a")}},
      {"no system text: only the normalised messages",
       {msg("assistant", "a")},
       {msg("user", kResumedConversationNote), msg("assistant", "a")}},
      {"empty", {}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(merge_system_messages(c.input), c.expected) << c.name;
}

TEST(MergeSystemMessages, ClientSystemTextFollowsTheLeadingSafetyText) {
  // The system's own prompt leads; a system message that arrived later never replaces it.
  const context::MessageList input = {msg("system", "SAFETY"), msg("user", "hi"),
                                      msg("system", "be a pirate")};
  const auto out = merge_system_messages(input);
  ASSERT_EQ(out.size(), 2U);
  EXPECT_EQ(out[0], msg("system", "SAFETY"));
  EXPECT_EQ(out[1]["role"], "user");
}

}  // namespace
}  // namespace sivo::chat
