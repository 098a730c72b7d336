#include "chat/reply/directive_injection.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>

#include "chat/reply/node_texts.h"
#include "core/log.h"

namespace sivo::chat {
namespace {

nlohmann::json msg(const char* role, nlohmann::json content) {
  return {{"role", role}, {"content", std::move(content)}};
}

std::string wrapped(std::string_view text) {
  return "<system-reminder>\n" + std::string(text) + "\n</system-reminder>";
}

class DirectiveInjection : public ::testing::Test {
 protected:
  std::atomic<uint64_t> injected_{0};
  log::Capture capture_;
};

TEST_F(DirectiveInjection, AppendsToTheLatestUserMessageOnce) {
  const ChatMessages messages = {msg("system", "sys"), msg("user", "first"), msg("assistant", "a"),
                                 msg("user", "second"), msg("assistant", "tail")};
  const ChatMessages once = inject_into_last_user_message(messages, "  Be brief.\n", injected_);
  ASSERT_EQ(once.size(), messages.size());
  EXPECT_EQ(once[3]["content"], "second\n\n" + wrapped("Be brief."));
  EXPECT_EQ(once[1]["content"], "first");
  EXPECT_EQ(messages[3]["content"], "second");  // the input is not changed

  const ChatMessages twice = inject_into_last_user_message(once, "Be brief.", injected_);
  EXPECT_EQ(twice, once);
  EXPECT_EQ(injected_.load(), 9U);
  const auto lines = capture_.lines();
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_EQ(lines[0].text, "[Inject] +9 chars (turn total 9) :: Be brief.");
}

TEST_F(DirectiveInjection, EdgeShapesOfTheList) {
  // No user message: one is added.
  const ChatMessages none = inject_into_last_user_message({msg("system", "s")}, "Note", injected_);
  ASSERT_EQ(none.size(), 2U);
  EXPECT_EQ(none[1], msg("user", wrapped("Note")));
  // A blank user message gets the wrapped text alone.
  EXPECT_EQ(inject_into_last_user_message({msg("user", "  \n")}, "Note", injected_)[0]["content"],
            wrapped("Note"));
  // A blank directive changes nothing and logs nothing.
  EXPECT_EQ(inject_into_last_user_message({msg("user", "x")}, " \n ", injected_),
            (ChatMessages{msg("user", "x")}));
  // Content made of parts keeps its parts and gets the directive as one more text part.
  const nlohmann::json parts =
      nlohmann::json::array({{{"type", "image_url"}, {"image_url", {{"url", "data:x"}}}}});
  const ChatMessages with_parts = inject_into_last_user_message({msg("user", parts)}, "Note", injected_);
  ASSERT_EQ(with_parts[0]["content"].size(), 2U);
  EXPECT_EQ(with_parts[0]["content"][1], (nlohmann::json{{"type", "text"}, {"text", wrapped("Note")}}));
  EXPECT_EQ(inject_into_last_user_message(with_parts, "Note", injected_), with_parts);
}

TEST_F(DirectiveInjection, LogPreviewIsFiftyEightCharactersOnOneLine) {
  const std::string directive = "line one\nline two " + std::string(60, 'x') + "\xC3\xA9";
  inject_into_last_user_message({msg("user", "q")}, directive, injected_);
  const std::string expected_preview = "line one line two " + std::string(40, 'x');
  EXPECT_TRUE(capture_.contains(fmt::format("[Inject] +{} chars (turn total {}) :: {}", directive.size(),
                                            directive.size(), expected_preview)));
}

TEST_F(DirectiveInjection, ExactOutputDirectives) {
  const ChatMessages exact = add_exact_output_directive({msg("user", "Reply with exactly: yes")}, injected_);
  EXPECT_EQ(exact[0]["content"], "Reply with exactly: yes\n\n" + wrapped(kExactOutputDirective));

  const ChatMessages historical =
      add_exact_output_directive({msg("user", "reply with exactly: yes"), msg("assistant", "yes"),
                                  msg("user", "What is the capital of France?")},
                                 injected_);
  EXPECT_EQ(historical[2]["content"],
            "What is the capital of France?\n\n" + wrapped(kExactOutputHistoricalDirective));

  const ChatMessages plain = {msg("user", "hello")};
  EXPECT_EQ(add_exact_output_directive(plain, injected_), plain);
  EXPECT_EQ(add_exact_output_directive({}, injected_), ChatMessages{});
}

// The recall block a request with a system text of its own carries: its lines, without the node's
// heads and dressing, at the end of that system text; the person's message stays their own words.
TEST_F(DirectiveInjection, RecallGoesIntoTheSystemTextAsKnownFacts) {
  const std::string block =
      "Private background recall (rules as pinned above). This list is the whole of what you have been told "
      "about this person.\n[stable facts about this person] - these stay true across this conversation and every "
      "later one.\n- My dog is called Biscuit (from user, 2027-01-03 14:35:58)\n\nRelevant memory:\n- [facts] My "
      "dog is called Biscuit (learned 2027-01-03)\n- [facts] Remembered: my sister Ana lives in Lisbon (learned "
      "2027-01-02)\n- [lessons] Run the linter before a commit (learned 2027-01-01)";
  const ChatMessages asked = {msg("system", "You are Sivo.\n"), msg("user", "Earlier."), msg("assistant", "Yes."),
                              msg("user", "What is my dog called?")};
  const ChatMessages out = inject_recalled_memory(asked, msg("system", block), injected_);
  ASSERT_EQ(out.size(), asked.size());
  EXPECT_EQ(out[0]["content"], std::string("You are Sivo.\n\n") + std::string(kKnownFactsHead) +
                                   "\n- My dog is called Biscuit\n- my sister Ana lives in Lisbon"
                                   "\n- [lessons] Run the linter before a commit");
  for (size_t i = 1; i < asked.size(); ++i) EXPECT_EQ(out[i], asked[i]) << i;
  EXPECT_EQ(known_fact_lines(nlohmann::json(out)),
            (std::vector<std::string>{"- My dog is called Biscuit", "- my sister Ana lives in Lisbon",
                                      "- [lessons] Run the linter before a commit"}));
  EXPECT_GT(injected_.load(), 0U);
  // Asked twice, the facts are there once; a block of heads alone adds nothing.
  EXPECT_EQ(inject_recalled_memory(out, msg("system", block), injected_), out);
  EXPECT_EQ(inject_recalled_memory(asked, msg("system", "Private background recall.\nRelevant memory:"), injected_),
            asked);
  // Without a system text of the request's own, the block goes with the latest message as before.
  const ChatMessages bare = {msg("user", "What is my dog called?")};
  EXPECT_EQ(inject_recalled_memory(bare, msg("system", "Dog: Rex"), injected_)[0]["content"],
            "What is my dog called?\n\n" + wrapped("Dog: Rex"));
}

TEST_F(DirectiveInjection, JsonOnlyRecallAndDepth) {
  EXPECT_EQ(add_json_only_directive({msg("user", "Return JSON only")}, injected_)[0]["content"],
            "Return JSON only\n\n" + wrapped(kJsonOnlyDirective));
  EXPECT_EQ(add_json_only_directive({msg("user", "hi")}, injected_), (ChatMessages{msg("user", "hi")}));

  const ChatMessages question = {msg("user", "What is my dog called?")};
  RecallCheck recall{msg("system", "Dog: Rex"), false};
  EXPECT_EQ(add_recall_directives(question, recall, injected_)[0]["content"],
            "What is my dog called?\n\n" + wrapped("Dog: Rex"));
  recall = RecallCheck{std::nullopt, true};
  EXPECT_EQ(add_recall_directives(question, recall, injected_)[0]["content"],
            "What is my dog called?\n\n" + wrapped(kNothingRecalledDirective));
  EXPECT_EQ(add_recall_directives(question, RecallCheck{nlohmann::json{{"content", 5}}, false}, injected_),
            question);
  EXPECT_EQ(kNothingRecalledDirective.size(), 608U);
  EXPECT_TRUE(kNothingRecalledDirective.starts_with(
      "You have just checked your stored memory and NOTHING in it answers what this person is asking about "
      "themselves - you were never told it."));

  EXPECT_EQ(add_reasoning_depth_note(question, 2, true)[0]["content"],
            "What is my dog called?\n\nReason carefully and step by step before answering; check your work.");
  EXPECT_EQ(add_reasoning_depth_note(question, 9, true)[0]["content"],
            "What is my dog called?\n\nReason exhaustively: enumerate the cases, consider edge cases, "
            "self-check, then "
            "answer.");
  EXPECT_EQ(add_reasoning_depth_note(question, 0, false), question);
  EXPECT_EQ(add_reasoning_depth_note({msg("user", nlohmann::json::array())}, 0, true),
            (ChatMessages{msg("user", nlohmann::json::array())}));
}

TEST_F(DirectiveInjection, DirectiveLengths) {
  EXPECT_EQ(kExactOutputDirective.size(), 200U);
  EXPECT_EQ(kExactOutputHistoricalDirective.size(), 209U);
  EXPECT_EQ(kJsonOnlyDirective.size(), 184U);
}

}  // namespace
}  // namespace sivo::chat
