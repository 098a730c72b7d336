// Request shaping: the reply allowance table, the thinking switch, the sampling options copied
// into an engine body, and the coding-agent quality guard.
#include "chat/context/request_shaping.h"

#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>

#include "core/log.h"
#include "core/text.h"

namespace sivo::chat {
namespace {

using nlohmann::json;

std::string words(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += (i ? " w" : "w") + std::to_string(i);
  return out;
}

TEST(CountWords, SpacedAndUnspacedScripts) {
  EXPECT_EQ(count_words(""), 0u);
  EXPECT_EQ(count_words("  two  words "), 2u);
  EXPECT_EQ(count_words("日本語"), 3u);
  EXPECT_EQ(count_words("abc日本 x"), 4u);
  EXPECT_EQ(count_words("ภาษา"), 4u);
}

TEST(ReplyMaxTokens, AllowanceTable) {
  const ReplyHints none;
  ReplyHints no_deliberation;
  no_deliberation.needs_deliberation = false;
  ReplyHints brief;
  brief.brief_reply = true;
  ReplyHints work;
  work.digital_work = true;
  struct Case {
    const char* name;
    std::string text;
    uint32_t prompt, reserve;
    ReplyHints hints;
    uint32_t want;
  };
  const Case cases[] = {
      {"a tiny reserve", words(12), 1500, 100, none, 128},
      {"strict under a 300 reserve", words(12), 1500, 300, brief, 256},
      {"short with a small prompt", words(12), 1500, 4096, none, 384},
      {"short with a 2048 prompt", words(12), 2048, 4096, none, 2048},
      {"the same without deliberation", words(12), 2048, 4096, no_deliberation, 1024},
      {"a 20000 prompt", words(12), 20000, 4096, no_deliberation, 2048},
      {"19 words is not short", words(19), 100, 4096, no_deliberation, 1024},
      {"the turn label does not count", "Turn 3: " + words(18), 100, 4096, no_deliberation, 384},
      {"a code fence beats strict", "reply exactly ```x```", 100, 8192, brief, 4096},
      {"digital work", words(3), 100, 8192, work, 4096},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reply_max_tokens(c.text, c.prompt, c.reserve, c.hints), c.want) << c.name;
  }
  const auto path_seen = [](std::string_view t) { return t.find("src/") != std::string_view::npos; };
  EXPECT_EQ(reply_max_tokens("look at src/a", 100, 8192, none, path_seen), 4096u);
  // Without a test of its own the caller gets mentions_file_path.
  EXPECT_EQ(reply_max_tokens("look at src/a.cpp", 100, 8192, none), 4096u);
  EXPECT_EQ(reply_max_tokens("look at src/a", 100, 8192, none), 384u);
  EXPECT_EQ(reply_max_tokens("look at src/a.cpp", 100, 8192, none, FilePathMention{}), 384u);
}

TEST(MentionsFilePath, PrefixesAndExtensions) {
  const std::pair<const char*, bool> cases[] = {
      {"open C:\\Users\\me", true},
      {"see /tmp/x", true},
      {"in ~/notes", true},
      {"run ./build", true},
      {"edit main.PY please", true},
      {"fix (app.js)", true},
      {"a.c", false},  // shorter than four bytes
      {"the file \u6587\u4ef6notes.md\u3067", true},
      {"version 1.2 of python", false},
      {"an h file", false},
      {"report.pdf", false},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(mentions_file_path(text), expected) << text;
}

TEST(ShouldThink, ThresholdAndRoute) {
  EXPECT_FALSE(should_think_for_direct_answer(true, words(30), 384));
  EXPECT_TRUE(should_think_for_direct_answer(true, words(30), 385));
  EXPECT_FALSE(should_think_for_direct_answer(false, words(30), 4096));
  EXPECT_FALSE(should_think_for_direct_answer(true, words(10), 4096));
}

TEST(SamplingOptions, CopiedIntoTheBody) {
  struct Case {
    const char* name;
    json request, body, want;
  };
  const Case cases[] = {
      {"max_completion_tokens stands in", json{{"max_completion_tokens", 900}}, json::object(),
       json{{"max_tokens", 900}, {"stream", false}}},
      {"max_tokens wins", json{{"max_tokens", 10}, {"max_completion_tokens", 900}}, json::object(),
       json{{"max_tokens", 10}, {"stream", false}}},
      {"the body's own value stays", json::object(), json{{"max_tokens", 77}, {"stream", true}},
       json{{"max_tokens", 77}, {"stream", false}}},
      {"else 4096", json::object(), json::object(), json{{"max_tokens", 4096}, {"stream", false}}},
      {"null stop is copied", json{{"stop", nullptr}, {"seed", 7}, {"messages", json::array()}},
       json::object(), json{{"stop", nullptr}, {"seed", 7}, {"max_tokens", 4096}, {"stream", false}}},
  };
  for (const auto& c : cases) {
    json body = c.body;
    apply_request_sampling_options(c.request, body);
    EXPECT_EQ(body, c.want) << c.name;
  }
  json not_object = json::array();
  apply_request_sampling_options(json{{"max_tokens", 1}}, not_object);
  EXPECT_EQ(not_object, json::array());
}

context::MessageList harness(std::string user_text) {
  return {
      json{{"role", "system"},
           {"content", "You Interact Multiple Times With A Computer Shell and run exactly one bash block."}},
      json{{"role", "user"}, {"content", std::move(user_text)}}};
}

TEST(CodingGuard, AddedOnceToAHarnessIssueWithADiff) {
  EXPECT_EQ(text::char_count(coding_agent_quality_guard_text()), 413u);
  log::Capture cap;
  std::atomic<uint64_t> injected{0};
  const auto guarded = add_coding_agent_quality_guard(
      harness("<issue_description>x</issue_description>\ndiff --git a b"), injected);
  ASSERT_EQ(guarded.size(), 2u);
  EXPECT_NE(guarded[1]["content"].get<std::string>().find("Coding-agent quality guard: preserve"),
            std::string::npos);
  EXPECT_EQ(add_coding_agent_quality_guard(guarded, injected), guarded);  // never twice

  const auto no_diff = harness("Please solve the following issue on this repository.");
  EXPECT_EQ(add_coding_agent_quality_guard(no_diff, injected), no_diff);
  auto no_harness = harness("<issue_description> diff --git");
  no_harness[0]["content"] = "plain system";
  EXPECT_EQ(add_coding_agent_quality_guard(no_harness, injected), no_harness);
}

}  // namespace
}  // namespace sivo::chat
