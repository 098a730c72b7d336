#include "operator/kernel/transcript.h"

#include <gtest/gtest.h>

#include "providers/msg_sanitize.h"
#include "tools/tool_arguments.h"

namespace sivo::operator_::kernel {
namespace {

using nlohmann::json;

TEST(Transcript, ReplyToolCallsComeFromBlocksThenTextThenTheWire) {
  const json blocks = {
      {"message",
       {{"content_blocks",
         json::array(
             {{{"type", "text"}, {"text", "hi"}},
              {{"type", "tool_use"}, {"id", "a"}, {"name", "read_file"}, {"input", {{"path", "x"}}}}})},
        {"tool_calls",
         json::array({{{"id", "z"}, {"function", {{"name", "bash"}, {"arguments", "{}"}}}}})}}}};
  auto calls = extract_reply_tool_calls(blocks);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].id, "a");
  EXPECT_EQ(calls[0].arguments["path"], "x");

  const json wire = {
      {"message",
       {{"content", ""},
        {"tool_calls", json::array({{{"function", {{"name", ""}}}},
                                    {{"function", {{"name", "write_file"}, {"arguments", "not json"}}}}})}}}};
  calls = extract_reply_tool_calls(wire);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].id, "call_1") << "ids count the nameless entry too";
  EXPECT_EQ(calls[0].arguments, json({{"raw_arguments", "not json"}}))
      << "a text that is not JSON is kept for the executor's repair";
  const json nearly = {
      {"message",
       {{"tool_calls", json::array({{{"function", {{"name", "read_file"}, {"arguments", "{\"path\": \"a.js\",}"}}}}})}}}};
  calls = extract_reply_tool_calls(nearly);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(tools::unwrap_tool_arguments(calls[0].arguments), json({{"path", "a.js"}}))
      << "the executor's unwrapping repairs what the call kept";

  EXPECT_EQ(reply_assistant_content(json{{"message", {{"content", "  "}}}})[0]["text"],
            "[empty assistant response]");
}

// A call needs a name and (for a block) an id that are not blank; both are trimmed; a call written
// in the text or sent on the wire without an id is named by its place, skipped places counted.
TEST(Transcript, ACallNeedsANameAndAnIdAndIsNamedByItsPlace) {
  const json blank_id = {
      {"message",
       {{"content_blocks",
         json::array({{{"type", "tool_use"}, {"id", "  "}, {"name", "read_file"}, {"input", json::object()}},
                      {{"type", "tool_use"}, {"id", " b "}, {"name", " bash "}}})}}}};
  auto calls = extract_reply_tool_calls(blank_id);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].id, "b");
  EXPECT_EQ(calls[0].name, "bash");
  EXPECT_EQ(calls[0].arguments, json::object());

  const json written = {
      {"message",
       {{"content", "<tool_call>{\"name\":\" \",\"args\":{}}</tool_call>"
                    "<tool_call>{\"name\":\"read_file\",\"args\":{\"path\":\"a\"}}</tool_call>"}}}};
  calls = extract_reply_tool_calls(written);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].id, "call_1") << "the skipped call's place counts";
  EXPECT_EQ(calls[0].name, "read_file");

  const json wire = {
      {"message",
       {{"tool_calls", json::array({{{"id", ""}, {"function", {{"name", " write_file "}, {"arguments", "{}"}}}},
                                    {{"function", {{"name", "  "}}}}})}}}};
  calls = extract_reply_tool_calls(wire);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].id, "call_0") << "an empty id is no id";
  EXPECT_EQ(calls[0].name, "write_file");
}

TEST(Transcript, PairingRepairsMissingDuplicateAndOrphanResults) {
  // Calls a, b, a answered by results for b, q and b: the repeated call is answered once, the
  // first b answers b, q answers nothing, and a gets the harness's stub.
  const std::vector<ReplyToolCall> calls = {{"a", "write_file", {}}, {"b", "bash", {}}, {"a", "write_file", {}}};
  const json results = json::array({{{"type", "tool_result"}, {"tool_use_id", "b"}, {"content", "one"}},
                                    {{"type", "tool_result"}, {"tool_use_id", "q"}, {"content", "stray"}},
                                    {{"type", "tool_result"}, {"tool_use_id", "b"}, {"content", "two"}}});
  const PairedResults paired = repair_tool_result_pairing(calls, results);
  ASSERT_EQ(paired.blocks.size(), 2u);
  EXPECT_EQ(paired.blocks[0]["tool_use_id"], "a");
  EXPECT_TRUE(paired.blocks[0].value("is_error", false));
  EXPECT_EQ(paired.blocks[0]["content"], std::string(providers::kMissingToolResultText));
  EXPECT_EQ(paired.blocks[1]["content"], "one");
  EXPECT_EQ(paired.report.missing_tool_result_ids, std::vector<std::string>{"a"});
  EXPECT_EQ(paired.report.duplicate_tool_use_ids, std::vector<std::string>{"a"});
  EXPECT_EQ(paired.report.orphan_tool_result_ids, std::vector<std::string>{"q"});
  ASSERT_EQ(paired.report.raw_tool_result_blocks.size(), 3u) << "one summary per incoming block";
  EXPECT_EQ(paired.report.raw_tool_result_blocks[1]["tool_use_id"], "q");
  EXPECT_TRUE(paired.report.anomaly());

  const PairedResults clean = repair_tool_result_pairing(
      {{"b", "bash", {}}}, json::array({{{"type", "tool_result"}, {"tool_use_id", "b"}, {"content", "ok"}}}));
  EXPECT_FALSE(clean.report.anomaly());
  EXPECT_TRUE(clean.report.raw_tool_result_blocks.empty()) << "summaries only when something was repaired";

  const std::vector<ReplyToolCall> distinct = {{"a", "write_file", {}}, {"b", "bash", {}}};
  const PairedResults answered = repair_tool_result_pairing(distinct, results);
  json transcript = json::array();
  append_turn_messages(transcript, content_with_tool_uses(json::array(), distinct), answered.blocks);
  EXPECT_TRUE(transcript_is_paired(transcript));
  transcript[1]["content"].erase(1);
  EXPECT_FALSE(transcript_is_paired(transcript));
}

TEST(Transcript, HistoryClipping) {
  EXPECT_EQ(clip_for_history(std::string(2000, 'a'), 2000), std::string(2000, 'a'));
  const std::string clipped = clip_for_history(std::string(2001, 'a'), 2000);
  EXPECT_TRUE(clipped.ends_with("\n[...1 chars omitted from history - already acted on / written to disk]"));
  const json content = json::array({{{"type", "tool_use"},
                                     {"id", "w"},
                                     {"name", "write_file"},
                                     {"input", {{"content", std::string(10000, 'x')}}}}});
  const std::string kept = history_content(content)[0]["input"]["content"];
  EXPECT_EQ(kept, std::string(600, 'x') +
                      "\n[...9400 chars omitted from history - already acted on / written to disk]");
}

}  // namespace
}  // namespace sivo::operator_::kernel
