#include "chat/reply/tool_markup.h"

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>

#include "core/log.h"
#include "core/testing/run_awaitable.h"

namespace sivo::chat {
namespace {

struct MarkupCase {
  const char* name;
  const char* input;
  const char* expected;
};

TEST(StripToolMarkup, RemovesTagsAndToolFences) {
  const MarkupCase cases[] = {
      {"tag with its closing tag", "A <web_search q>x</web_search> B", "A  B"},
      {"tag without a closing tag", "A <browse url=1> B", "A  B"},
      {"tag without an end is text", "A <browse B", "A <browse B"},
      {"a later name in front of an earlier one is removed too",
       "<browse>u</browse> mid <web_search>q</web_search> end", "mid  end"},
      {"tool fence dropped", "Before\n```tool_call\n{\"name\":\"x\"}\n```\nAfter", "Before\n\nAfter"},
      {"ordinary fence kept, a tool fence after it dropped",
       "```python\nprint(1)\n```\ntext\n```Function_Call\n{}\n```", "```python\nprint(1)\n```\ntext"},
      {"unclosed tool fence kept", "x\n```web_search\nq", "x\n```web_search\nq"},
      {"blank lines squeezed and trimmed", "  a\n\n\n<tool_call>f</tool_call>\n\nb  ", "a\n\nb"},
      {"no markup", "plain \xC3\xA9t\xC3\xA9", "plain \xC3\xA9t\xC3\xA9"},
  };
  for (const MarkupCase& c : cases) EXPECT_EQ(strip_tool_markup(c.input), c.expected) << c.name;
}

TEST(StripSearchMarkup, RemovesSearchBlocksThenToolsThenProgress) {
  const MarkupCase cases[] = {
      {"closed block", "Hi <search>weather</search>there", "Hi there"},
      {"unclosed last block cuts the text", "Answer.<search>more", "Answer."},
      {"tool tag and progress phrase too", "Reading your message...<search>q</search> <browse x>ok", "ok"},
  };
  for (const MarkupCase& c : cases) EXPECT_EQ(strip_search_markup(c.input), c.expected) << c.name;
}

using sivo::testing::run_awaitable;

TEST(RemoveUnexecutedToolCall, ReplacesTheAnswerAndSendsIt) {
  log::Capture capture;
  std::vector<std::string> sent;
  const ReplaceSender sender = [&sent](std::string text) -> boost::asio::awaitable<void> {
    sent.push_back(std::move(text));
    co_return;
  };

  std::string answer = "Done. <tool_call>{\"name\":\"x\"}</tool_call>";
  run_awaitable(remove_unexecuted_tool_call(answer, sender));
  EXPECT_EQ(answer, "Done.");
  EXPECT_EQ(sent, std::vector<std::string>{"Done."});
  EXPECT_TRUE(
      capture.contains(log::Stream::out, "[chat] removed a tool call from the answer (nothing executed it)"));

  // Markup of the other tool names alone does not start the step.
  std::string searched = "See <browse x>y</browse>";
  run_awaitable(remove_unexecuted_tool_call(searched, sender));
  EXPECT_EQ(searched, "See <browse x>y</browse>");
  EXPECT_EQ(sent.size(), 1U);

  // A tag name that only looks like a tool call, with nothing to remove, leaves it unchanged.
  std::string unchanged = "<tool_calling";
  EXPECT_FALSE(strip_unexecuted_tool_call(unchanged));
  EXPECT_EQ(capture.lines().size(), 1U);
}

// A call in the model's own syntax, a bare JSON object of a name and its arguments, is taken out
// wherever it stands outside a code block; other JSON, a code block's and text stay.
TEST(RemoveUnexecutedToolCall, TakesOutABareCallObjectAndLeavesOtherJson) {
  struct Case {
    std::string answer;
    std::string kept;  // the answer after; equal to `answer` when nothing is removed
  };
  const Case cases[] = {
      {R"({"name": "calculate", "arguments": {"expression": "17*23"}})", ""},
      {R"(Let me work it out. {"name": "calculate", "parameters": {"expression": "17*23"}} The answer is 391.)",
       "Let me work it out.  The answer is 391."},
      {R"({"name":"web_search","arguments":"{\"query\":\"weather\"}","id":"c1"})", ""},
      {R"({"type": "function", "function": {"name": "set_timer", "arguments": {"minutes": 5}}})", ""},
      {R"(Here is your data: {"name": "Ana", "city": "Lisbon"})", R"(Here is your data: {"name": "Ana", "city": "Lisbon"})"},
      {"```json\n{\"name\": \"calculate\", \"arguments\": {}}\n```", "```json\n{\"name\": \"calculate\", \"arguments\": {}}\n```"},
      {R"(A brace { that never closes "name")", R"(A brace { that never closes "name")"},
      {R"(The "name" field of {"name": 3, "arguments": {}} is a number.)",
       R"(The "name" field of {"name": 3, "arguments": {}} is a number.)"},
  };
  for (const Case& c : cases) {
    std::string answer = c.answer;
    EXPECT_EQ(strip_unexecuted_tool_call(answer), c.kept != c.answer) << c.answer;
    EXPECT_EQ(answer, c.kept) << c.answer;
  }
}

// A streamed answer holds back from the first object still open: it may be a call.
TEST(RemoveUnexecutedToolCall, AnObjectStillOpenIsFoundWhereItBegins) {
  const std::pair<std::string, size_t> cases[] = {
      {R"(The answer is {"name": "calc)", 14},
      {R"({"a": {"b": 1}} then {"name": )", 21},
      {R"(Closed {"a": "}"} and done.)", std::string::npos},
      {"```\n{ open in a code block\n```", std::string::npos},
      {"No braces at all.", std::string::npos},
      // Still open and nothing after it yet, or a key begun: it may become a call.
      {"Then {", 5},
      {"Then { \n", 5},
      {"Then {\r\n \"na", 5},
      // A brace followed by prose never begins a call, so the rest of the answer is not held.
      {"weapons {\rsak publish tbody", std::string::npos},
      {"set {x | x > 0} and {", 20},
      {"a { b { \"name\": ", 6},
  };
  for (const auto& [text, at] : cases) EXPECT_EQ(unclosed_object_start(text), at) << text;
}

}  // namespace
}  // namespace sivo::chat
