#include "tools/reply_tool_form.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/log.h"

namespace sivo::tools {
namespace {

using nlohmann::json;

json call(const char* name, json arguments) {
  return json{{"type", "function"}, {"function", {{"name", name}, {"arguments", std::move(arguments)}}}};
}

TEST(ReplyToolForm, NativeCallsReplaceTheContent) {
  const json reply = {{"role", "assistant"},
                      {"content", "<think>plan</think> I will list the folder."},
                      {"tool_calls", {call("bash", R"({"command":"ls"})")}}};
  const json out = normalize_reply_message(reply);
  EXPECT_EQ(out["content"], R"(<tool_call>{"args":{"command":"ls"},"name":"bash"}</tool_call>)");
  EXPECT_EQ(reply["content"], "<think>plan</think> I will list the folder.");  // input untouched

  const json prose = normalize_reply_message(json{{"content", " <think>x</think> Done. "}});
  EXPECT_EQ(prose["content"], "Done.");
}

TEST(ReplyToolForm, SplitArgumentsAreRejoinedOnce) {
  log::Capture capture;
  const json reply = {{"content", R"("ls -la"})"},
                      {"tool_calls", {call("bash", R"({"command":)"), call("read_file", R"({"path":)")}}};
  const json out = normalize_reply_message(reply);
  EXPECT_EQ(out["tool_calls"][0]["function"]["arguments"], R"({"command":"ls -la"})");
  EXPECT_EQ(out["tool_calls"][1]["function"]["arguments"], R"({"path":)");  // only the first is mended
  EXPECT_TRUE(out["content"].get<std::string>().starts_with(
      R"(<tool_call>{"args":{"command":"ls -la"},"name":"bash"}</tool_call>)"));
  EXPECT_TRUE(capture.contains(log::Stream::out,
                               "[OperatorNative] tool call 'bash' arrived split: 11 bytes as arguments + 9 "
                               "bytes as content; rejoined"));

  // Arguments that parse on their own are never joined with the content.
  log::Capture quiet;
  const json whole = normalize_reply_message(
      json{{"content", "extra"}, {"tool_calls", {call("bash", R"({"command":"pwd"})")}}});
  EXPECT_EQ(whole["tool_calls"][0]["function"]["arguments"], R"({"command":"pwd"})");
  EXPECT_TRUE(quiet.lines().empty());
}

TEST(ReplyToolForm, JsonModeReplies) {
  struct Case {
    const char* content;
    const char* expected;
  };
  const Case cases[] = {
      {R"( {"name": "  bash ", "args": {"command": "ls"}} )",
       R"(<tool_call>{"args":{"command":"ls"},"name":"bash"}</tool_call>)"},
      {R"({"name": "git_status"})", R"(<tool_call>{"args":{},"name":"git_status"}</tool_call>)"},
      {R"({"name": "bash", "args": "ls"})", R"({"name": "bash", "args": "ls"})"},
      {R"({"name": "  ", "args": {}})", R"({"name": "  ", "args": {}})"},
      {"plain words", "plain words"},
      {R"(<tool_call>{"args":{},"name":"x"}</tool_call>)",
       R"(<tool_call>{"args":{},"name":"x"}</tool_call>)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json_schema_reply_to_message(json{{"content", c.content}})["content"], c.expected) << c.content;
  }
}

TEST(ReplyToolForm, FlattenContent) {
  const json blocks = json::array({
      {{"type", "text"}, {"text", "Looking."}},
      {{"type", "tool_use"}, {"id", "t1"}, {"name", " bash "}, {"input", {{"command", "ls"}}}},
      {{"type", "tool_result"}, {"tool_use_id", "t1"}, {"content", "no such file"}, {"is_error", true}},
      {{"type", "tool_result"}, {"content", json::array({{{"type", "text"}, {"text", "nested"}}})}},
      {{"type", "image"}, {"source", "x"}},
      {{"type", "tool_use"}, {"name", ""}},
      "loose text",
      42,
  });
  EXPECT_EQ(flatten_message_content(blocks),
            "Looking.\n"
            R"(<tool_call>{"args":{"command":"ls"},"name":"bash"}</tool_call>)"
            "\n[tool error] no such file\n[tool result] nested\nloose text");
  EXPECT_EQ(flatten_message_content(json()), "");
  EXPECT_EQ(flatten_message_content(json(" keep spaces ")), " keep spaces ");
  EXPECT_EQ(flatten_message_content(json{{"a", 1}}), R"({"a":1})");
  EXPECT_EQ(flatten_message_content(json::array({{{"type", "tool_use"}, {"name", "git_status"}}})),
            R"(<tool_call>{"args":{},"name":"git_status"}</tool_call>)");
}

}  // namespace
}  // namespace sivo::tools
