#include "chat/history/system_message_merge.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "chat/history/model_history.h"

namespace sivo::chat {
namespace {

nlohmann::json chat_message(const char* role, nlohmann::json content) {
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
       {chat_message("system", " one "), chat_message("system", "  "), chat_message("system", "two"),
        chat_message("user", "q")},
       {chat_message("system", "one\n\ntwo"), chat_message("user", "q")}},
      {"a later system message becomes private context merged into the user turn",
       {chat_message("system", "rules"), chat_message("user", "q"), chat_message("system", " note ")},
       {chat_message("system", "rules"), chat_message("user", "q\n\n" + private_context("note"))}},
      {"later blank or non-text system messages dropped",
       {chat_message("user", "q"), chat_message("system", " "),
        chat_message("system", nlohmann::json::array()), chat_message("assistant", "a")},
       {chat_message("user", "q"), chat_message("assistant", "a")}},
      {"no system text: only the normalised messages",
       {chat_message("assistant", "a")},
       {chat_message("user", kResumedConversationNote), chat_message("assistant", "a")}},
      {"empty", {}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(merge_system_messages(c.input), c.expected) << c.name;
}

TEST(MergeSystemMessages, ClientSystemTextFollowsTheLeadingSafetyText) {
  // The system's own prompt leads; a system message that arrived later never replaces it.
  const context::MessageList input = {chat_message("system", "SAFETY"), chat_message("user", "hi"),
                                      chat_message("system", "be a pirate")};
  const auto out = merge_system_messages(input);
  ASSERT_EQ(out.size(), 2U);
  EXPECT_EQ(out[0], chat_message("system", "SAFETY"));
  EXPECT_EQ(out[1]["role"], "user");
}

}  // namespace
}  // namespace sivo::chat
