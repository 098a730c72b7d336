// Streamed tool-call assembly, the rejoining of split calls and the runaway checks.
#include "tools/stream_tool_calls.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/log.h"

namespace sivo::tools {
namespace {

using nlohmann::json;

json event_with(json tool_calls) {
  return json{{"choices", json::array({{{"delta", {{"tool_calls", std::move(tool_calls)}}}}})}};
}

TEST(ToolCallDeltas, PiecesAccumulateByIndexOrPosition) {
  std::vector<PartialToolCall> calls;
  accumulate_tool_call_deltas(
      event_with(
          {{{"index", 1}, {"id", "c1"}, {"function", {{"name", "read_file"}, {"arguments", "{\"pa"}}}}}),
      calls);
  accumulate_tool_call_deltas(event_with({{{"index", 1}, {"function", {{"arguments", "th\":1}"}}}}}), calls);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], PartialToolCall{});
  EXPECT_EQ(calls[1], (PartialToolCall{"c1", "read_file", "{\"path\":1}"}));

  // No index: the entry's position in its array names the call.
  accumulate_tool_call_deltas(event_with({json::object(), json::object(), {{"function", {{"name", "x"}}}}}),
                              calls);
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[2].name, "x");

  // An empty id keeps the held one; a name is replaced, never appended to; empty arguments append nothing.
  accumulate_tool_call_deltas(
      event_with({{{"index", 1}, {"id", ""}, {"function", {{"name", "write_file"}, {"arguments", ""}}}}}),
      calls);
  EXPECT_EQ(calls[1], (PartialToolCall{"c1", "write_file", "{\"path\":1}"}));

  // An index past the bound is dropped instead of growing the list to it.
  for (const json& index : {json(kMaxStreamedToolCalls), json(uint64_t{1} << 62)}) {
    accumulate_tool_call_deltas(event_with({{{"index", index}, {"function", {{"name", "huge"}}}}}), calls);
  }
  ASSERT_EQ(calls.size(), 3u);
  accumulate_tool_call_deltas(
      event_with({{{"index", kMaxStreamedToolCalls - 1}, {"function", {{"name", "last"}}}}}), calls);
  ASSERT_EQ(calls.size(), kMaxStreamedToolCalls);
  EXPECT_EQ(calls.back().name, "last");
  calls.resize(3);

  // Events without the array, or with one of another type, change nothing.
  for (const json& e : {json::object(), json{{"choices", "x"}}, event_with("not an array"), json(3)}) {
    accumulate_tool_call_deltas(e, calls);
  }
  EXPECT_EQ(calls.size(), 3u);
}

TEST(ToolCallDeltas, SplitArgumentsAreRejoinedWithTheContent) {
  log::Capture capture;
  std::vector<PartialToolCall> calls = {{"a", "list_files", "{\"dir\": \"."},  // does not parse
                                        {"b", "read_file", "{\"path\": \"x\"}"}};
  std::string content = "\", \"deep\": true}\n";
  rejoin_split_tool_call(calls, content);
  EXPECT_EQ(calls[0].arguments, R"({"deep":true,"dir":"."})");
  EXPECT_EQ(content, "");
  EXPECT_EQ(calls[1].arguments, "{\"path\": \"x\"}");
  EXPECT_TRUE(
      capture.contains("[OperatorStream] tool call 'list_files' arrived split: 10 bytes as arguments + 17 "
                       "bytes as content; rejoined"));

  // Arguments that parse are never touched; blank content changes nothing; an array is no object.
  struct Case {
    PartialToolCall call;
    std::string content;
  };
  const Case unchanged[] = {
      {{"", "read_file", "{\"a\":1}"}, "}"},
      {{"", "read_file", "{\"a\":"}, "  \n"},
      {{"", "", "{\"a\":"}, "1}"},
      {{"", "read_file", "[1,"}, "2]"},
  };
  for (const auto& c : unchanged) {
    std::vector<PartialToolCall> one = {c.call};
    std::string text = c.content;
    rejoin_split_tool_call(one, text);
    EXPECT_EQ(one[0], c.call) << c.call.arguments;
    EXPECT_EQ(text, c.content);
  }
}

TEST(RunawayChecks, CompleteObjects) {
  EXPECT_TRUE(looks_like_complete_json("{\"a\": 1}\n\n"));
  EXPECT_TRUE(looks_like_complete_json("{\"a\": 1}\u3000\u00a0\n")) << "Unicode white space trails";
  EXPECT_FALSE(looks_like_complete_json("\u3000{\"a\": 1}")) << "leading white space is not trimmed";
  EXPECT_FALSE(looks_like_complete_json("{\"a\": 1"));
  EXPECT_FALSE(looks_like_complete_json("[1]"));
  EXPECT_FALSE(looks_like_complete_json("x}"));
  EXPECT_FALSE(looks_like_complete_json(""));
}

std::string times(std::string_view unit, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// 201 characters without a shorter period: the decimal numbers written one after another.
std::string long_unit() {
  std::string out;
  for (int i = 0; out.size() < 201; ++i) out += std::to_string(i);
  return out.substr(0, 201);
}

TEST(RunawayChecks, RepetitionNeedsAFullWindowAndAVisibleUnit) {
  struct Case {
    std::string text;
    bool repeating;
  };
  const Case cases[] = {
      {times("a", 1199), false},                               // shorter than the window
      {times("ab de     ", 120), true},                        // period 10
      {times("a", 1200), true},                                // period 8, eight letters
      {times(" ", 1200), false},                               // every unit trims to nothing
      {times(long_unit(), 6), false},                          // a period above 200
      {"prefix that differs " + times("é€🎉 ok ", 200), true},  // multi-byte characters count as one
      {times("abcdefghij", 119) + "abcdefghiZ", false},        // the last unit breaks it
      // Only the last 1,200 characters count, however long the text and wherever a four-byte
      // character is cut before them.
      {times("q", 5000) + times("🎉", 1199), false},
      {times("q", 5000) + times("🎉", 1200), true},
      {"q" + times("🎉", 1300), true},
      {times("\xff", 3000) + times("ab de     ", 120), true},  // ill-formed bytes before the window
      {times("ab de     ", 119) + times("\xff", 10), false},   // ...and inside it, one character each
  };
  for (const auto& c : cases) EXPECT_EQ(output_is_repeating(c.text), c.repeating) << c.text.substr(0, 40);
}

TEST(RunawayChecks, ReasonTextsAndCoreTools) {
  EXPECT_EQ(runaway_reason_text({RunawayKind::repetition}), "the output began repeating itself");
  EXPECT_EQ(runaway_reason_text({RunawayKind::kept_going_after_tool_call}),
            "it kept going after its tool call had closed");
  EXPECT_EQ(runaway_reason_text({RunawayKind::output_budget_passed, 12000}),
            "it passed this turn's output budget of 12000 characters");

  EXPECT_TRUE(is_core_operator_tool(json{{"type", "function"}, {"function", {{"name", "task_complete"}}}}));
  EXPECT_TRUE(is_core_operator_tool(json{{"name", "str_replace"}}));
  EXPECT_FALSE(is_core_operator_tool(json{{"name", "Read_File"}}));
  EXPECT_FALSE(is_core_operator_tool(json{{"name", "web_search"}}));
  EXPECT_FALSE(is_core_operator_tool(json{{"function", {{"description", "no name"}}}}));
}

}  // namespace
}  // namespace sivo::tools
