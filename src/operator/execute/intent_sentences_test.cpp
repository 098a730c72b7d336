#include "operator/execute/intent_sentences.h"

#include <gtest/gtest.h>

#include "core/testing/run_awaitable.h"
#include "operator/testing/case_rows.h"

namespace sivo::operator_::execute {
namespace {

using nlohmann::json;

TEST(IntentSentences, WhatReadsAsASentence) {
  const testing::Row<const char*, bool> cases[] = {
      {"I am reading calc.py to find the bug.", true},
      {"find /tmp -name file", false},  // an option word
      {"[write_file]", false},
      {"bash", false},
      {"/usr/bin/python3 -m pytest", false},
      {"Setting x=1 now please", false},
      {"Short one", false},              // under 12 characters
      {"src/a.py src/b.py and", false},  // plain words are not more than half
      {"<tool_call>{}</tool_call> then", false},
      {"计算器的加法函数有问题我来修复", true},  // no blanks, letters beyond ASCII
      {"fix_the_bug", false},
  };
  testing::expect_rows(cases, [&](const char* text) { return looks_like_sentence(text, 12); });
  EXPECT_EQ(normalize_sentence("  «Reading»  the   File!! "), "«reading» the file");
  EXPECT_EQ(normalize_sentence("...Reading   the File!!"), "reading the file");
}

TEST(IntentSentences, TheNarrationReplyFillsSlotsInOrder) {
  std::vector<std::optional<std::string>> slots(3);
  fill_intent_slots(
      R"(["I am reading the calculator module first.", 7, "bash", "An extra sentence that is ignored."])",
      slots);
  EXPECT_EQ(slots[0], "I am reading the calculator module first.");
  EXPECT_FALSE(slots[1]) << "a non-string keeps its place";
  EXPECT_FALSE(slots[2]) << "a bare tool name is no sentence";
  // A second attempt's plain lines fill what is still open and replace what it gives again.
  fill_intent_slots(
      "\"I will read the module again now.\",\n- Running the tests to see the failure.\n- Editing "
      "the add function so it adds.",
      slots);
  EXPECT_EQ(slots[0], "I will read the module again now.");
  EXPECT_EQ(slots[1], "Running the tests to see the failure.");
  EXPECT_EQ(slots[2], "Editing the add function so it adds.");
}

TEST(IntentSentences, TheModelPathTriesTwiceThenGivesWhatItHas) {
  std::vector<json> bodies;
  const std::vector<std::string> replies = {"[\"bash\", \"I am running the tests to see what fails.\"]",
                                            "[\"I am reading calc.py to find the bug.\"]"};
  ModelCall call = [&](json body) -> boost::asio::awaitable<Result<json>> {
    bodies.push_back(body);
    co_return json{{"message", {{"content", replies[bodies.size() - 1]}}}};
  };
  const auto sentences = sivo::testing::run_awaitable(model_intent_sentences(
      call, "m", "fix calc.py", {{"read_file", {{"path", "calc.py"}}}, {"bash", {{"command", "pytest"}}}}));
  EXPECT_EQ(sentences, (std::vector<std::string>{"I am reading calc.py to find the bug.",
                                                 "I am running the tests to see what fails."}));
  ASSERT_EQ(bodies.size(), 2u);
  const std::string first = bodies[0]["messages"][1]["content"];
  EXPECT_TRUE(first.starts_with("The person asked for this, in their own words."));
  EXPECT_NE(first.find(R"([{"args":{"path":"calc.py"},"name":"read_file"})"), std::string::npos) << first;
  EXPECT_NE(first.find("Return exactly 2 strings"), std::string::npos);
  EXPECT_EQ(first.find("Your previous answer was not a sentence"), std::string::npos);
  EXPECT_NE(
      bodies[1]["messages"][1]["content"].get<std::string>().find("Your previous answer was not a sentence"),
      std::string::npos);
  EXPECT_EQ(bodies[0]["options"]["num_predict"], 384);
  EXPECT_EQ(bodies[0]["stream"], false);
}

// A model that leaves the content empty and answers in a reasoning field is read there.
TEST(IntentSentences, AnAnswerInTheReasoningFieldFillsTheSlots) {
  for (const char* field : {"thinking", "reasoning", "reasoning_content"}) {
    ModelCall call = [&](json) -> boost::asio::awaitable<Result<json>> {
      co_return json{{"message", {{"content", ""}, {field, "[\"I am reading calc.py to find the bug.\"]"}}}};
    };
    const auto sentences = sivo::testing::run_awaitable(
        model_intent_sentences(call, "m", "fix calc.py", {{"read_file", {{"path", "calc.py"}}}}));
    EXPECT_EQ(sentences, (std::vector<std::string>{"I am reading calc.py to find the bug."})) << field;
  }
}

TEST(IntentSentences, ACallsOwnSentenceIsUsedOnceAmongTheRecentOnes) {
  const std::vector<std::pair<std::string, json>> calls = {
      {"read_file", {{"path", "a.py"}, {"_i", "Reading the parser module for the unit bug."}}},
      {"read_file",
       {{"path", "b.py"}, {"_i", "reading the PARSER module for the unit bug"}}},  // same, normalised
      {"bash", {{"command", "ls"}, {"_i", "ls -la"}}},
      {"bash", {{"command", "ls"}}},
  };
  RecentIntentSentences shown;
  EXPECT_EQ(argument_intent_sentences(calls, shown),
            (std::vector<std::string>{"Reading the parser module for the unit bug."}));
  EXPECT_TRUE(argument_intent_sentences(calls, shown).empty()) << "the node already showed it";
  RecentIntentSentences other_node;
  EXPECT_EQ(argument_intent_sentences(calls, other_node).size(), 1u) << "another node shows its own";
}

// A sentence the narration gate refuses (a fragment that stops on a comma or a dangling word) is
// not a call's own sentence: it is neither given out nor kept among the recent ones.
TEST(IntentSentences, AFragmentTheNarrationGateRefusesIsNeitherShownNorRemembered) {
  RecentIntentSentences shown;
  for (const char* fragment : {"Reading the parser module for the", "Reading the parser module,"}) {
    const std::vector<std::pair<std::string, json>> calls = {{"read_file", {{"path", "a.py"}, {"_i", fragment}}}};
    EXPECT_TRUE(argument_intent_sentences(calls, shown).empty()) << fragment;
  }
  EXPECT_TRUE(shown.sentences.empty());
  const std::vector<std::pair<std::string, json>> finished = {
      {"read_file", {{"path", "a.py"}, {"_i", "Reading the parser module for the unit bug."}}}};
  EXPECT_EQ(argument_intent_sentences(finished, shown).size(), 1u);
}

}  // namespace
}  // namespace sivo::operator_::execute
