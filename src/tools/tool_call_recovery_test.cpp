#include "tools/tool_call_recovery.h"

#include <gtest/gtest.h>

namespace sivo::tools {
namespace {

using nlohmann::json;

TEST(UnescapeQuotedJson, Runs) {
  EXPECT_EQ(unescape_quoted_json("{\"a\": 1}"), std::nullopt);
  EXPECT_EQ(unescape_quoted_json("{\\\"a\\\": 1}"), "{\"a\": 1}");
  EXPECT_EQ(unescape_quoted_json("x\\\\\\\"y"), "x\\\\\"y");  // three backslashes become two
  EXPECT_EQ(unescape_quoted_json("a\\nb\\\""), "a\\nb\"");    // a run before another character stays
}

TEST(StringValuesOfKey, ScansEveryOccurrence) {
  EXPECT_EQ(string_values_of_key("{\"k\": \"one\", \"k\": 2, \"k\" :\n\"tw\\u00e9\\no\"}", "k"),
            (std::vector<std::string>{"one", "tw\xc3\xa9\no"}));
  EXPECT_EQ(string_values_of_key("\"k\":\"\\ud800x\"", "k"), std::vector<std::string>{"d800x"});
  EXPECT_EQ(string_values_of_key("\"k\": \"closed\" \"k\": \"open", "k"), std::vector<std::string>{"closed"});
}

TEST(RecoverLooseToolCalls, Forms) {
  struct Case {
    const char* label;
    std::string text;
    std::vector<ParsedToolCall> expected;
  };
  const std::vector<Case> cases = {
      {"bash(command key", "{\"bash(command\": \"ls -l\"}", {bash_call("ls -l")}},
      {"write_file keys in prose",
       "call \"write_file\" with \"path\": \"a.txt\" and \"content\": \"hi\"",
       {ParsedToolCall{"write_file", json{{"path", "a.txt"}, {"content", "hi"}}}}},
      {"two commands with bash named",
       "bash: {\"command\": \"ls\"} then {\"command\": \"pwd\"}",
       {bash_call("ls"), bash_call("pwd")}},
      {"over-escaped with \\n",
       "{\\\"name\\\": \\\"bash\\\", \\\"command\\\": \\\"echo a\\\\nb\\\"}",
       {bash_call("echo a\nb")}},
      {"bash args holding a bare command line",
       "{\"name\": \"bash\", \"args\": {ls -la /tmp}}",
       {bash_call("ls -la /tmp")}},
      {"commands without bash", "{\"command\": \"ls\"}", {}},
      {"nothing", "hello", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(recover_loose_tool_calls(c.text), c.expected) << c.label;
}

TEST(InferToolName, Rules) {
  struct Case {
    json args;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {{{"command", "ls"}}, "bash"},
      {{{"command", "  "}, {"path", "a"}}, "read_file"},
      {{{"path", "a"}, {"content", ""}}, "write_file"},
      {{{"path", "a"}, {"old_string", "x"}, {"new_string", "y"}}, "str_replace"},
      {{{"path", "a"}, {"new_string", "y"}}, "edit_file"},
      {{{"pattern", "TODO"}}, "search_content"},
      {{{"path", nullptr}, {"content", "x"}}, std::nullopt},
      {json::array({1}), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(infer_tool_name(c.args), c.expected) << c.args.dump();
}

TEST(ParseParameterTags, Forms) {
  EXPECT_EQ(parse_parameter_tags("<parameter name=\"path\">a.txt</parameter>"), (json{{"path", "a.txt"}}));
  EXPECT_EQ(parse_parameter_tags("<parameter=command> ls </command>"), (json{{"command", "ls"}}));
  EXPECT_EQ(parse_parameter_tags("<parameter=a>1</parameter><parameter=a>2</parameter>"), (json{{"a", "2"}}));
  EXPECT_TRUE(parse_parameter_tags("<parameter>x</parameter>").is_null());
  EXPECT_TRUE(parse_parameter_tags("<parameter=a>never closed").is_null());
}

TEST(ExtractShellCommand, Forms) {
  EXPECT_EQ(extract_shell_command("   "), std::nullopt);
  EXPECT_EQ(extract_shell_command("<command> ls -l </command>"), "ls -l");
  EXPECT_EQ(extract_shell_command("{\"args\": {\"command\": \" pwd \"}}"), "pwd");
  EXPECT_EQ(extract_shell_command("{\"command\": \"a\",}"), "a");
  EXPECT_EQ(extract_shell_command("Command:  uname -a "), "uname -a");
  EXPECT_EQ(extract_shell_command("command = df -h"), "df -h");
  EXPECT_EQ(extract_shell_command(" ls "), "ls");
}

TEST(BacktickedPieces, OddPieces) {
  EXPECT_EQ(backticked_pieces("run `ls` and ` ` then ` pwd `"), (std::vector<std::string>{"ls", "pwd"}));
  EXPECT_TRUE(backticked_pieces("no ticks").empty());
}

}  // namespace
}  // namespace sivo::tools
