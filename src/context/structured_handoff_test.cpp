// Structured handoff and the clipping rules: sections by keyword rules, filed lines from the
// cache, handle extraction, the shrink order and the middle cut.
#include "context/structured_handoff.h"

#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "context/handoff_filing.h"
#include "context/testing/context_messages.h"
#include "context/text_clip.h"
#include "core/text.h"

namespace sivo::context {
namespace {

using nlohmann::json;
using testing::msg;

class StructuredHandoffTest : public ::testing::Test {
 protected:
  HandoffFiling filing_;
};

const std::string kHeader =
    "STRUCTURED HANDOFF - the state of the work, not a story about it. Every line below is still true. "
    "Reproduce the "
    "quoted words and the exact handles character for character, do not re-open what is under DECISIONS, and "
    "do not "
    "retry what is under WHAT WAS TRIED.";
const std::string kFooter =
    "Context compacted: older cold filler was folded; preserve this state, continue from the recent tail, "
    "and retrieve "
    "exact sources when exact wording matters.";

TEST_F(StructuredHandoffTest, OnlySystemMessagesGiveHeaderAndFooter) {
  const MessageList m{msg("system", "You are helpful. Never lie."), msg("user", "   ")};
  EXPECT_EQ(compact_to_structured_handoff(m, 8000), kHeader + "\n" + kFooter);
}

TEST_F(StructuredHandoffTest, UserRulesAreQuotedOnlyFromTheUser) {
  const std::string rule = "Never push straight to the release branch";
  const std::string from_user = compact_to_structured_handoff({msg("user", rule)}, 8000);
  EXPECT_NE(from_user.find(
                "## CONSTRAINTS - the user's own words, quoted. Follow them exactly; never paraphrase or "
                "soften one\n- \"" +
                rule + "\""),
            std::string::npos);
  const std::string from_assistant = compact_to_structured_handoff({msg("assistant", rule)}, 8000);
  EXPECT_EQ(from_assistant.find("- \"" + rule + "\""), std::string::npos);
  EXPECT_NE(from_assistant.find("- Recent state: [assistant] [assistant]: " + rule), std::string::npos);
}

TEST_F(StructuredHandoffTest, CorrectionsAlsoFeedGoals) {
  const std::string line = "That is wrong, I need the fast path";
  const std::string h = compact_to_structured_handoff({msg("user", line)}, 8000);
  EXPECT_NE(
      h.find("- USER CORRECTIONS (the user corrected these earlier statements - the corrected version is the "
             "truth, never repeat the original error): " +
             line),
      std::string::npos);
  EXPECT_NE(h.find("## GOALS - what this work is for, in the user's own framing\n- Active goals: " + line),
            std::string::npos);
}

TEST_F(StructuredHandoffTest, SectionsFromEveryRole) {
  const MessageList m{
      msg("user", "Remember my port is 8443\nWe want a fix for the login page"),
      msg("assistant",
          "I decided to keep src/auth/login.ts as is.\nRun pytest -k login next\nTraceback in tests/"
          "test_login.py"),
  };
  const std::string h = compact_to_structured_handoff(m, 8000);
  EXPECT_NE(h.find("- Durable facts to preserve: Remember my port is 8443"), std::string::npos);
  EXPECT_NE(h.find("- Active goals: We want a fix for the login page"), std::string::npos);
  EXPECT_NE(h.find("- Decisions/changes made: I decided to keep src/auth/login.ts as is."),
            std::string::npos);
  EXPECT_NE(h.find("- Commands/checks to remember: Run pytest -k login next"), std::string::npos);
  EXPECT_NE(h.find("- Current task/place: Run pytest -k login next"), std::string::npos);
  EXPECT_NE(h.find("- Exact handles: src/auth/login.ts | tests/test_login.py"), std::string::npos);
  EXPECT_NE(h.find("- Evidence/test/source notes: [assistant]: Traceback in tests/test_login.py"),
            std::string::npos);
  EXPECT_TRUE(h.ends_with(kFooter));
}

TEST_F(StructuredHandoffTest, FiledLinesJoinTheirSections) {
  filing_.sections.store("Ship the beta by Friday", HandoffSection::goal);
  const std::string h =
      compact_to_structured_handoff({msg("assistant", "Ship the beta by Friday")}, 8000, &filing_);
  EXPECT_NE(h.find("- Active goals: Ship the beta by Friday"), std::string::npos);
}

TEST_F(StructuredHandoffTest, UnfiledLinesStartOneBackgroundFiling) {
  std::vector<std::vector<std::string>> started;
  filing_.set_starter([&](std::vector<std::string> lines) { started.push_back(std::move(lines)); });
  filing_.sections.store("known line", HandoffSection::next);
  compact_to_structured_handoff({msg("user", "known line\nnew line 1")}, 8000, &filing_);
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0], std::vector<std::string>{"new line 1"});
  // The first filing is still in flight: the next handoff does not start another.
  compact_to_structured_handoff({msg("user", "another line")}, 8000, &filing_);
  EXPECT_EQ(started.size(), 1u);
}

TEST_F(StructuredHandoffTest, ShrinksByRecentStateThenCommandsThenEvidenceThenMiddle) {
  MessageList m;
  for (int i = 0; i < 12; ++i) {
    m.push_back(msg("assistant", "Traceback at step " + std::to_string(i) + " while running curl http://h/" +
                                     std::to_string(i) + " and bash deploy.sh"));
  }
  const std::string full = compact_to_structured_handoff(m, 100000);
  ASSERT_NE(full.find("- Recent state:"), std::string::npos);
  const size_t n = text::char_count(full);

  const std::string no_recent = compact_to_structured_handoff(m, n - 1);
  EXPECT_EQ(no_recent.find("- Recent state:"), std::string::npos);
  EXPECT_NE(no_recent.find("- Commands/checks to remember:"), std::string::npos);

  const std::string bare = compact_to_structured_handoff(m, text::char_count(no_recent) - 1);
  EXPECT_EQ(bare.find("- Commands/checks to remember:"), std::string::npos);
  EXPECT_EQ(bare.find("## NEXT STEPS"), std::string::npos);  // its heading lost its only lines

  const std::string cut = compact_to_structured_handoff(m, 400);
  EXPECT_EQ(text::char_count(cut), 400u);
  EXPECT_NE(cut.find("[context omitted: middle of this message was trimmed"), std::string::npos);
  EXPECT_TRUE(cut.starts_with(kHeader.substr(0, 100)));
}

TEST(TextClipTest, Clipping) {
  EXPECT_EQ(clip_text("  abc  ", 2), "ab...");
  EXPECT_EQ(clip_text("  abc  ", 3), "abc");
  EXPECT_EQ(clip_text("\xC3\xA9\xC3\xA9\xC3\xA9", 2), "\xC3\xA9\xC3\xA9...");
  EXPECT_EQ(clip_text_collapsed("a\n\n b", 10), "a b");
  EXPECT_EQ(clip_text_collapsed("one two three", 7), "one two...");

  EXPECT_EQ(clip_middle("short", 10), "short");
  const std::string long_text = std::string(5000, 'h') + std::string(4000, 't');
  const std::string cut = clip_middle(long_text, 8000);
  const std::string marker =
      "\n\n[context omitted: middle of this message was trimmed to fit the active backend context; "
      "original_chars=9000, "
      "kept_chars=8000]\n\n";
  const size_t room = 8000 - marker.size();
  const size_t head = static_cast<size_t>(std::llround(room * 0.62));
  EXPECT_EQ(cut, std::string(head, 'h') + marker + std::string(room - head, 't'));
  // The room never drops below 128 characters.
  EXPECT_EQ(text::char_count(clip_middle(std::string(1000, 'x'), 10)), 128u + marker.size() - 2);
}

TEST(HandleTest, ExtractHandles) {
  struct Case {
    const char* text;
    std::vector<std::string> handles;
  };
  const Case cases[] = {
      {"see (https://x.io/a) now", {"https://x.io/a"}},
      {"open src/main.rs and /usr", {"src/main.rs"}},
      {"ports localhost:8080 and host:1234567", {"localhost:8080"}},
      {"std::vector then run() then f()", {"std::vector"}},  // brackets are stripped first
      {"main.rs a.b x.1y file.", {"main.rs"}},
      {"commit deadbeef12 and cafe", {"deadbeef12"}},
      {"MY_CONST ABC123x Abcdef hello", {"MY_CONST", "ABC123x"}},
      {"SRC/A1.PY src/a1.py", {"SRC/A1.PY"}},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_handles(c.text), c.handles) << c.text;

  std::string many;
  for (int i = 0; i < 25; ++i) many += "dir/file" + std::to_string(i) + " ";
  const auto handles = extract_handles(many);
  ASSERT_EQ(handles.size(), 24u);
  EXPECT_EQ(handles.back(), "dir/file23");
}

TEST(HandleTest, KeepableLinesAndDigest) {
  const std::pair<std::string, bool> cases[] = {
      {"", false},
      {"   ", false},
      {"short line", true},
      {std::string(130, 'w') + " API_KEY_NAME", true},
      {std::string(130, 'w') + " at 10.0.0.12 now", true},
      {std::string(130, 'w') + " in lib/x", true},
      {std::string(130, 'w') + " see NOTES.md", true},
      {std::string(130, 'w') + " plain words", false},
      {std::string(130, 'w') + " 42", true},
      {std::string(200, 'w') + " 42", false},
  };
  for (const auto& [line, keep] : cases) EXPECT_EQ(is_keepable_line(line), keep) << line.substr(0, 20);

  EXPECT_EQ(distill_message("user", ""), "[user]:");
  EXPECT_EQ(distill_message("assistant", "Short reply"), "[assistant]: Short reply");
  EXPECT_EQ(distill_message("assistant", "Done\nport 8080 open\nDone"),
            "[assistant]: Done\nport 8080 open\nDone | Done | port 8080 open");
}

}  // namespace
}  // namespace sivo::context
