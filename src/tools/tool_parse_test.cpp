#include "tools/tool_parse.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace sivo::tools {
namespace {

using nlohmann::json;

struct ParseCase {
  const char* label;
  std::string reply;
  std::vector<ParsedToolCall> expected;
};

ParsedToolCall call(std::string name, json args) { return ParsedToolCall{std::move(name), std::move(args)}; }

std::string backticked_run_line(int n) {
  std::string line = "Run";
  for (int i = 0; i < n; ++i) line += " `ls -" + std::string(1, static_cast<char>('a' + i)) + "`";
  return line + " now.";
}

TEST(ParseToolCalls, AcceptedFormsAndRefusals) {
  const std::vector<ParseCase> cases = {
      {"empty", "", {}},
      {"blank", "  \n\t ", {}},
      {"closed block wins over a later json fence",
       "<tool_call>{\"name\":\"read_file\",\"args\":{\"path\":\"a.txt\"}}</"
       "tool_call>\n```json\n{\"name\":\"bash\","
       "\"args\":{\"command\":\"ls\"}}\n```",
       {call("read_file", {{"path", "a.txt"}})}},
      {"json fence used when the block yields nothing",
       "<tool_call>nothing here</tool_call>\n```json\n{\"name\":\"bash\",\"args\":{\"command\":\"ls\"}}\n```",
       {call("bash", {{"command", "ls"}})}},
      {"two closed blocks, second with a top-level command",
       "<tool_call>{\"name\":\"read_file\",\"args\":{\"path\":\"x\"}}</tool_call> then "
       "<tool_call>{\"name\":\"bash\",\"command\":\"pwd\"}</tool_call>",
       {call("read_file", {{"path", "x"}}), call("bash", {{"command", "pwd"}})}},
      {"closed block keeps an unregistered name",
       "<tool_call>{\"name\":\"frobnicate\",\"args\":{\"x\":1}}</tool_call>",
       {call("frobnicate", {{"x", 1}})}},
      {"unclosed segment drops an unregistered name",
       "<tool_call>{\"name\":\"frobnicate\",\"args\":{\"x\":1}}",
       {}},
      {"closed block repaired (trailing comma)",
       "<tool_call>{\"name\":\"read_file\",\"args\":{\"path\":\"a\",},}</tool_call>",
       {call("read_file", {{"path", "a"}})}},
      {"json fence is strict: trailing comma gives nothing",
       "```json\n{\"name\":\"read_file\",\"args\":{\"path\":\"a\",}}\n```",
       {}},
      {"closed block without name infers write_file",
       "<tool_call>{\"args\":{\"path\":\"a.py\",\"content\":\"x=1\"}}</tool_call>",
       {call("write_file", {{"path", "a.py"}, {"content", "x=1"}})}},
      {"unclosed segment with a registered name",
       "Sure.\n<tool_call>{\"name\":\"list_files\",\"arguments\":{\"path\":\".\"}}",
       {call("list_files", {{"path", "."}})}},
      {"parameter-tag form in a block",
       "<tool_call>\n<function=bash>\n<parameter=command>\nls -la "
       "/tmp\n</parameter>\n</function>\n</tool_call>",
       {call("bash", {{"command", "ls -la /tmp"}})}},
      {"model-given args kept whatever their type",
       "<tool_call>{\"name\":\"bash\",\"args\":\"echo hi\"}</tool_call>",
       {call("bash", json("echo hi"))}},
      {"outer braces with a registered name",
       "I will call {\"tool\":\"read_file\",\"arguments\":{\"path\":\"b\"}} now",
       {call("read_file", {{"path", "b"}})}},
      {"outer braces with an unknown name", "{\"name\":\"nope\",\"args\":{}}", {}},
      {"last brace before the first", "} and then {", {}},
      {"bash fence", "```bash\nls -la\n```", {call("bash", {{"command", "ls -la"}})}},
      {"bash fence unclosed", "```bash\nls -la\n", {}},
      {"bash tags with a command tag",
       "<bash><command>uname -a</command></bash>",
       {call("bash", {{"command", "uname -a"}})}},
      {"call expression",
       "read_file(path=\"my file.txt\", offset=10)",
       {call("read_file", {{"path", "my file.txt"}, {"offset", "10"}})}},
      {"call expression with a triple-quoted value",
       "write_file(path='a.py', content=\"\"\"x = 'y', \"z\" end\"\"\")",
       {call("write_file", {{"path", "a.py"}, {"content", "x = 'y', \"z\" end"}})}},
      {"call expression split over lines", "write_file(path='a.py', content=\"\"\"x\ny\"\"\")", {}},
      {"one-line shell command into /tmp",
       "cat notes.txt > /tmp/out.txt",
       {call("bash", {{"command", "cat notes.txt > /tmp/out.txt"}})}},
      {"one-line shell command among two lines", "cat notes.txt > /tmp/out.txt\nDone.", {}},
      {"one-line shell command without a target", "cat notes.txt", {}},
      {"instruction line with two backticked commands",
       "Run `ls -la` and then `pwd` to see where you are.",
       {call("bash", {{"command", "ls -la"}}), call("bash", {{"command", "pwd"}})}},
      {"five backticked commands give four",
       backticked_run_line(5),
       {call("bash", {{"command", "ls -a"}}), call("bash", {{"command", "ls -b"}}),
        call("bash", {{"command", "ls -c"}}), call("bash", {{"command", "ls -d"}})}},
      {"backticked absolute path", "Run `/usr/bin/ls` please.", {}},
      {"backticked command in plain prose", "The `ls` command lists files and `rm -rf /` removes them.", {}},
      {"backticked command not on the allow list", "Run `rm -rf build` first.", {}},
      {"command -v in an instruction",
       "- check `command -v git`",
       {call("bash", {{"command", "command -v git"}})}},
      {"tool_code with arguments",
       "<tool_code>read_file path=\"a b.txt\" lines=5</tool_code>",
       {call("read_file", {{"path", "a b.txt"}, {"lines", "5"}})}},
      {"tool_code with parameter tags",
       "<tool_code><parameter=name>bash</parameter><parameter=command>pwd</parameter></tool_code>",
       {call("bash", {{"command", "pwd"}})}},
      {"bracket block",
       "[write_file]\npath: a.txt\ncontent: line one\nline two\n\n[/write_file]",
       {call("write_file", {{"path", "a.txt"}, {"content", "line one\nline two"}})}},
      {"bracket block of an unknown tool", "[frob]\npath: a\n[/frob]", {}},
      {"tag block",
       "<read_file><path>src/main.cpp</path><offset>3</offset></read_file>",
       {call("read_file", {{"path", "src/main.cpp"}, {"offset", "3"}})}},
      {"plain prose", "I think the answer is 42. Let me know if you need anything else!", {}},
      {"html-ish prose", "<b>bold</b> and [link] text", {}},
  };
  for (const auto& c : cases) {
    const auto got = parse_tool_calls(c.reply);
    ASSERT_EQ(got.size(), c.expected.size()) << c.label;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].name, c.expected[i].name) << c.label;
      EXPECT_EQ(got[i].args, c.expected[i].args) << c.label << ": " << got[i].args.dump();
    }
  }
}

TEST(ParseToolCalls, CallExpressionEndsTheParseAtTheFirstLine) {
  const auto got = parse_tool_calls("read_file(path=\"a\")\nread_file(path=\"b\")");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].args["path"], "a");
}

TEST(ParseToolCalls, NeverThrowsOnHostileText) {
  const std::vector<std::string> hostile = {"<tool_call>",
                                            "</tool_call><tool_call>",
                                            "```json",
                                            "```bash",
                                            "[",
                                            "[/",
                                            "<",
                                            "<<<>>>",
                                            "{{{{",
                                            "}}}}",
                                            "read_file(",
                                            "read_file(=)",
                                            "<tool_code>",
                                            "<tool_code></tool_code>",
                                            std::string("\xff\xfe{\"a\":\"\xc3\"}"),
                                            "<tool_call>{\"name\":\"bash\",\"args\":{\"command\":\"ls\\",
                                            "<parameter=",
                                            "Run ``"};
  for (const auto& text : hostile) EXPECT_NO_THROW(parse_tool_calls(text)) << text;
}

}  // namespace
}  // namespace sivo::tools
