// The direct tool loop's request, its reading of a reply and its completion check.
#include "operator/entry/direct_tool_loop.h"

#include <gtest/gtest.h>

#include "core/testing/temp_dir.h"
#include "operator/testing/put_file.h"
#include "tools/tool_parse.h"

namespace sivo::operator_ {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

TEST(DirectToolLoop, EachAttemptAsksWithItsPromptItsLimitAndTheToolsOnlyOnTheFirstTwo) {
  const std::string user = direct_loop_user_text("Write hello.py", {"hello.py"});
  EXPECT_EQ(user, "Write hello.py\n\nRequired output path(s):\n- hello.py");
  for (int attempt = 1; attempt <= 3; ++attempt) {
    SCOPED_TRACE(attempt);
    const json body = direct_loop_body("m", user, attempt);
    EXPECT_EQ(body["model"], "m");
    EXPECT_EQ(body["messages"][1]["content"], user);
    EXPECT_EQ(body["options"]["temperature"], 0.3);
    EXPECT_EQ(body["options"]["num_predict"], attempt == 1 ? 512 : 1024);
    const std::string system = body["messages"][0]["content"];
    if (attempt < 3) {
      EXPECT_TRUE(system.starts_with("You are an operator. Use the provided tools to complete the task. Tool choice rule:"));
      std::vector<std::string> names;
      for (const json& t : body["tools"]) names.push_back(t["function"]["name"]);
      EXPECT_EQ(names, (std::vector<std::string>{"bash", "write_file", "read_file", "list_files", "count_lines"}));
    } else {
      EXPECT_TRUE(system.starts_with("You have tools. Call them with: <tool_call>{\"name\":\"TOOL\",\"args\":{...}}</tool_call>\n"));
      EXPECT_TRUE(system.ends_with("\nCall the tool NOW - no explanation."));
      EXPECT_TRUE(body["tools"].empty());
    }
  }
  // list_files alone has no required member.
  const json tools = direct_loop_tools();
  EXPECT_FALSE(tools[3]["function"]["parameters"].contains("required"));
  EXPECT_EQ(tools[1]["function"]["parameters"]["required"], json::array({"path", "content"}));
  // A page request is told to write one self-contained file; no named output leaves the task alone.
  EXPECT_NE(direct_loop_user_text("Make a landing page index.html", {"index.html"}).find("self-contained index.html"),
            std::string::npos);
  EXPECT_EQ(direct_loop_user_text("list the folder", {}), "list the folder");
}

TEST(DirectToolLoop, NativeCallsBecomeTextTheParserReadsAndThinkingIsDropped) {
  struct Case {
    const char* name;
    json response;
    std::vector<std::pair<std::string, json>> calls;
  };
  const std::vector<Case> cases = {
      {"arguments as a JSON text",
       {{"message",
         {{"content", ""},
          {"tool_calls", json::array({{{"function", {{"name", "write_file"}, {"arguments", R"({"path":"a.txt","content":"hi"})"}}}},
                                      {{"function", {{"name", "bash"}, {"arguments", {{"command", "ls"}}}}}}})}}}},
       {{"write_file", {{"path", "a.txt"}, {"content", "hi"}}}, {"bash", {{"command", "ls"}}}}},
      {"a call without a name is skipped",
       {{"message", {{"tool_calls", json::array({{{"function", {{"arguments", "{}"}}}}})}}}},
       {}},
      {"text protocol in the content, after thinking",
       {{"message",
         {{"content", "<think>plan it</think><tool_call>{\"name\":\"read_file\",\"args\":{\"path\":\"x\"}}</tool_call>"}}}},
       {{"read_file", {{"path", "x"}}}}},
      {"prose only", {{"message", {{"content", "I would rather explain what to do."}}}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string reply = direct_loop_reply_text(c.response);
    EXPECT_EQ(reply.find("<think>"), std::string::npos);
    const std::vector<tools::ParsedToolCall> parsed = tools::parse_tool_calls(reply);
    ASSERT_EQ(parsed.size(), c.calls.size()) << reply;
    for (size_t i = 0; i < parsed.size(); ++i) {
      EXPECT_EQ(parsed[i].name, c.calls[i].first);
      EXPECT_EQ(parsed[i].args, c.calls[i].second);
    }
  }
}

TEST(DirectToolLoop, TheCompletionCheckWantsEveryOutputAndWhatTheRequestNamesBesideIt) {
  sivo::testing::TempDir dir;
  const fs::path d = dir.path();
  const std::string out = (d / "rows.py").string();
  const std::string empty = (d / "empty.txt").string();
  testing::put_file(out, "def parse_row(line):\n    return line.split(',')\n");
  testing::put_file(empty, "");
  testing::put_file(d / "p1.txt", "p1.txt");
  testing::put_file(d / "p2.txt", "p2.txt");
  struct Case {
    const char* name;
    DirectLoopCheck check;
    bool complete;
    size_t expected;
  };
  const std::vector<std::string> pages = {(d / "p1.txt").string(), (d / "p2.txt").string(), (d / "p3.txt").string()};
  const std::vector<Case> cases = {
      {"the one output written", {.task = "write rows.py", .named_outputs = {out}, .files_changed = {out}}, true, 1},
      {"the output exists but this run did not write it",
       {.task = "write rows.py", .named_outputs = {out}, .files_changed = {}}, false, 1},
      {"run and show output without a command",
       {.task = "write rows.py, run it and show output", .named_outputs = {out}, .files_changed = {out},
        .run_and_show = true},
       false, 1},
      {"run and show output with a command",
       {.task = "write rows.py, run it and show output", .named_outputs = {out}, .files_changed = {out},
        .run_and_show = true, .bash_used = true},
       true, 1},
      {"the named symbol is in the output",
       {.task = "write rows.py with a function called parse_row", .named_outputs = {out}, .files_changed = {out}},
       true, 1},
      {"a named symbol missing",
       {.task = "write rows.py with a function called split_rows", .named_outputs = {out}, .files_changed = {out}},
       false, 1},
      {"a named symbol and no named output", {.task = "add a function called parse_row"}, false, 0},
      {"a file asked for without a name and none written", {.task = "create a file with a haiku about cats"}, false,
       1},
      {"a file asked for without a name and one written",
       {.task = "create a file with a haiku about cats", .files_changed = {(d / "haiku.txt").string()}}, true, 1},
      {"no file asked for and none written", {.task = "list what this folder holds"}, true, 0},
      {"a zero-byte output", {.task = "write notes into empty.txt", .named_outputs = {empty}, .files_changed = {empty}},
       false, 1},
      {"a zero-byte output the request asked for",
       {.task = "create an empty file empty.txt", .named_outputs = {empty}, .files_changed = {empty}}, true, 1},
      {"two of three numbered pages",
       {.task = "create p1.txt through p3.txt", .files_changed = {pages[0]}, .page_list = pages, .named_range_count = 3},
       false, 3},
      {"an edit that changed its output",
       {.task = "update rows.py", .named_outputs = {out}, .files_changed = {out}, .edits_existing_output = true,
        .changed_outputs = 1},
       true, 1},
      {"an edit that left its output as it was",
       {.task = "update rows.py", .named_outputs = {out}, .files_changed = {out}, .edits_existing_output = true},
       false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DirectLoopVerdict v = check_direct_loop_attempt(c.check);
    EXPECT_EQ(v.complete, c.complete);
    EXPECT_EQ(v.expected, c.expected);
  }
}

TEST(DirectToolLoop, ANumberedFileHoldsItsOwnNameWhenTheRequestSaysSo) {
  EXPECT_EQ(numbered_file_content("out/page2.html"), "page2.html");
  EXPECT_EQ(numbered_file_content("page2.html"), "page2.html");
  EXPECT_EQ(numbered_file_content("pages/"), "pages/");
  EXPECT_TRUE(wants_filename_content("Create page1.txt to page3.txt with Content = Filename"));
  EXPECT_TRUE(wants_filename_content("each with content exactly equal to the filename"));
  EXPECT_FALSE(wants_filename_content("create page1.txt to page3.txt, each with its name as a title"));
}

}  // namespace
}  // namespace sivo::operator_
