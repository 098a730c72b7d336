// Handoff section filing: what is sent, how replies are read and filed, the cache's bounds and
// the one-at-a-time flag.
#include "context/handoff_filing.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/log.h"
#include "core/text.h"

namespace sivo::context {
namespace {

using nlohmann::json;

class HandoffFilingTest : public ::testing::Test {
 protected:
  // A reader that records its request and answers `reply`.
  SemanticRead answering(SemanticReadReply reply) {
    return [this, reply](const MessageList& m, const json& schema, uint32_t tokens,
                         std::chrono::milliseconds limit) {
      sent_ = m;
      schema_ = schema;
      tokens_ = tokens;
      limit_ = limit;
      return reply;
    };
  }

  HandoffFiling filing_;
  MessageList sent_;
  json schema_;
  uint32_t tokens_ = 0;
  std::chrono::milliseconds limit_{0};
};

std::vector<std::string> numbered_lines(size_t n) {
  std::vector<std::string> lines;
  for (size_t i = 0; i < n; ++i) lines.push_back("line number " + std::to_string(i));
  return lines;
}

TEST_F(HandoffFilingTest, SendsFortyClippedLinesAndFilesBeyondThem) {
  std::vector<std::string> lines = numbered_lines(41);
  lines[0] = "  " + std::string(300, 'g') + "  ";
  filing_.in_flight.store(true);
  log::Capture capture;
  file_handoff_sections(
      filing_, lines,
      answering(std::string(R"({"lines":[{"i":0,"section":"goal"},{"i":40,"section":"next"}]})")));
  EXPECT_FALSE(filing_.in_flight.load());
  ASSERT_EQ(sent_.size(), 2u);
  EXPECT_EQ(sent_[0]["role"], "system");
  EXPECT_EQ(sent_[0]["content"], handoff_filing_instruction());
  const std::string user = sent_[1]["content"];
  EXPECT_TRUE(user.starts_with("0: " + std::string(220, 'g') + "...\n1: line number 1\n"));
  EXPECT_TRUE(user.ends_with("\n39: line number 39"));
  EXPECT_EQ(tokens_, 512u);
  EXPECT_EQ(limit_, std::chrono::seconds(12));
  EXPECT_EQ(schema_["properties"]["lines"]["items"]["properties"]["section"]["enum"].size(), 7u);
  EXPECT_EQ(filing_.sections.lookup(lines[0]), 0);  // the full line, not the clipped one
  EXPECT_EQ(filing_.sections.lookup("line number 40"), 5);
  EXPECT_TRUE(capture.contains("[Handoff] filed 2/40 lines on the shaped lane"));
}

TEST_F(HandoffFilingTest, ReadsRepliesWrappedInProse) {
  const std::vector<std::string> lines{"a", "b", "c", "d", "e", "f"};
  const std::string reply =
      "Sure! ```json\n{\"lines\":[{\"i\":0,\"section\":\" Goal \"},{\"i\":1,\"section\":\"GOAL\"},"
      "{\"i\":2,\"section\":\"goals\"},{\"i\":3,\"section\":\"none\"},{\"i\":-1,\"section\":\"next\"},"
      "{\"i\":4,\"section\":5},{\"i\":9,\"section\":\"handle\"},{\"i\":5,\"section\":\"handle\"}]}\n``` done";
  log::Capture capture;
  file_handoff_sections(filing_, lines, answering(reply));
  EXPECT_EQ(filing_.sections.lookup("a"), 0);
  EXPECT_EQ(filing_.sections.lookup("b"), 0);
  for (const char* unfiled : {"c", "d", "e"})
    EXPECT_EQ(filing_.sections.lookup(unfiled), kHandoffNotFiled) << unfiled;
  EXPECT_EQ(filing_.sections.lookup("f"), 3);
  EXPECT_TRUE(capture.contains("[Handoff] filed 3/6 lines on the shaped lane"));
}

TEST_F(HandoffFilingTest, FailuresKeepTheCacheAndClearTheFlag) {
  struct Case {
    const char* label;
    SemanticReadReply reply;
    const char* line;  // expected log line, or "" for none
  };
  const Case cases[] = {
      {"time-out", SemanticReadTimedOut{},
       "[Handoff] section filing timed out - keeping the structural handoff"},
      {"error", SemanticReadFailed{"no lane available for a decision read"},
       "[Handoff] section filing failed (no lane available for a decision read) - keeping the structural "
       "handoff"},
      {"no braces", std::string("I cannot"), ""},
      {"braces reversed", std::string("} {"), ""},
      {"not JSON", std::string("{lines: nope}"), ""},
  };
  for (const auto& c : cases) {
    filing_.in_flight.store(true);
    log::Capture capture;
    file_handoff_sections(filing_, {"x"}, answering(c.reply));
    EXPECT_FALSE(filing_.in_flight.load()) << c.label;
    EXPECT_EQ(filing_.sections.size(), 0u) << c.label;
    if (*c.line) {
      EXPECT_TRUE(capture.contains(c.line)) << c.label;
    } else {
      EXPECT_TRUE(capture.lines().empty()) << c.label;
    }
  }
}

TEST_F(HandoffFilingTest, CacheKeysOnTrimmedLinesAndEmptiesWhenFull) {
  auto& cache = filing_.sections;
  cache.store("  same line \n", HandoffSection::decision);
  EXPECT_EQ(filing_.sections.lookup("same line"), 2);
  cache.store("same line", HandoffSection::attempt);  // a line filed twice keeps the later section
  EXPECT_EQ(filing_.sections.lookup(" same line"), 4);
  EXPECT_EQ(cache.size(), 1u);
  cache.clear();
  for (size_t i = 0; i < HandoffSectionCache::kMaxEntries; ++i)
    cache.store(std::to_string(i), HandoffSection::goal);
  EXPECT_EQ(cache.size(), 8192u);
  cache.store("the 8193rd", HandoffSection::next);
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(filing_.sections.lookup("the 8193rd"), 5);
}

TEST_F(HandoffFilingTest, OneFilingAtATime) {
  EXPECT_FALSE(filing_.maybe_start({"x"}));  // no starter installed yet
  int starts = 0;
  filing_.set_starter([&](std::vector<std::string>) { ++starts; });
  EXPECT_FALSE(filing_.maybe_start({}));
  EXPECT_TRUE(filing_.maybe_start({"x"}));
  EXPECT_FALSE(filing_.maybe_start({"y"}));
  EXPECT_EQ(starts, 1);
  file_handoff_sections(filing_, {}, nullptr);  // an empty filing still clears the flag
  EXPECT_TRUE(filing_.maybe_start({"y"}));
  EXPECT_EQ(starts, 2);
}

TEST_F(HandoffFilingTest, InstructionHasNineLines) {
  const auto lines = text::split_lines(handoff_filing_instruction());
  ASSERT_EQ(lines.size(), 9u);
  EXPECT_EQ(lines[7], "none - none of these.");
  EXPECT_TRUE(
      lines[8].starts_with("Reply with ONLY compact JSON: {\"lines\":[{\"i\":0,\"section\":\"goal\"}]}."));
  EXPECT_EQ(handoff_filing_schema()["required"], json::array({"lines"}));
}

}  // namespace
}  // namespace sivo::context
