#include "tools/tool_arguments.h"

#include <gtest/gtest.h>

#include "tools/tool_registry.h"

namespace sivo::tools {
namespace {

using nlohmann::json;

TEST(ToolArgumentsUnwrap, WrappersOfEveryShapeReachTheInnerObject) {
  struct Case {
    const char* label;
    json value;
    std::optional<json> expected;
  };
  const json inner = {{"path", "a.txt"}};
  const Case cases[] = {
      {"json text", json("{\"path\":\"a.txt\"}"), inner},
      {"args object", json{{"args", inner}}, inner},
      {"arguments text", json{{"arguments", "{\"path\":\"a.txt\"}"}}, inner},
      {"nested raw_arguments", json{{"arguments", {{"raw_arguments", "{\"path\":\"a.txt\"}"}}}}, inner},
      {"wrapper naming its tool", json{{"name", "read_file"}, {"arguments", inner}}, inner},
      {"nearly json text", json("{\"path\":\"a.txt\",}"), inner},
      {"plain object", inner, std::nullopt},
      {"not json", json("read a.txt"), std::nullopt},
      {"array", json::array({1}), std::nullopt},
      // An outside tool's own arguments sit beside its server and tool names: not a wrapper.
      {"mcp call", json{{"server_name", "s"}, {"tool_name", "t"}, {"arguments", {{"q", 1}}}}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(unwrap_tool_arguments(c.value), c.expected) << c.label;
  }
  // A text that parses to the mcp shape keeps all three keys.
  const auto mcp = parse_tool_arguments_text(R"({"server_name":"s","tool_name":"t","arguments":{"q":1}})");
  ASSERT_TRUE(mcp);
  EXPECT_TRUE(mcp->contains("server_name"));
  EXPECT_FALSE(validate_tool_args("mcp_call_tool", *mcp));
}

TEST(ToolArgumentsValidate, FirstProblemIsNamed) {
  struct Case {
    const char* tool;
    json args;
    const char* expected;  // "" = passes
  };
  const Case cases[] = {
      {"read_file", {{"path", "a.txt"}}, ""},
      {"Read_file", {{"path", "a.txt"}}, "unknown tool `Read_file`; choose one of the documented tool names"},
      {"task_complete", {{"summary", "x"}}, "unknown tool `task_complete`; choose one of the documented tool names"},
      {"read_file", json::array(), "args must be a JSON object"},
      {"read_file", {{"path", "   "}}, "missing required argument `path`"},
      {"read_file", {{"path", 7}}, "`path` must be a string, got integer"},
      {"read_file", {{"path", "a"}, {"bogus", nullptr}}, ""},
      {"read_file", {{"path", "a"}, {"args", "not json"}}, "unknown argument `args` for tool `read_file`; use only documented arguments"},
      {"read_file", {{"path", "`script`"}}, "`path` is a placeholder (``script``), not a real file. Retry with the ACTUAL relative path to the file you mean."},
      {"insert_after_line", {{"line", 3.0}, {"content", "x"}}, "`line` must be a integer, got number"},
      {"computer_move", {{"x", 3}, {"y", 4.5}}, ""},
      {"computer_click", {{"button", "left"}}, ""},
      {"computer_move", {{"x", 3}, {"y", 4}, {"button", "left"}}, "unknown argument `button` for tool `computer_move`; use only documented arguments"},
      {"edit_file", {{"path", "a"}, {"new_string", "x"}}, "edit_file needs `old_string`, `insert_after`, `insert_before`, `anchor_start`, or `register_module`"},
      {"edit_file", {{"path", "a"}, {"new_string", "x"}, {"old_string", nullptr}}, ""},
      {"edit_file", {{"path", "a"}, {"old_string", "x"}}, "edit_file needs `new_string` or `register_module`"},
      {"multi_edit", {{"edits", {{{"file_path", "a"}, {"old_string", "x"}, {"new_string", ""}}}}}, "`new_string` must be a non-empty string for multi_edit edit 1"},
      {"multi_edit", {{"edits", {{{"file_path", "a"}, {"old_string", "x"}, {"new_string", "y"}}, 5}}}, "multi_edit edit 2 must be an object"},
      {"multi_edit", {{"edits", {{{"file_path", "a"}, {"old", "x"}}}}}, "unknown argument `old` for multi_edit edit 1; use only file_path, old_string, and new_string"},
      {"send_email", {{"to", "a"}, {"subject", "b"}}, "missing required argument `body`"},
      // Tools without a fixed shape take what their catalogue definition documents.
      {"recall_memory", {{"query", "earlier build"}}, ""},
      {"glob", {{"pattern", "*.rs"}, {"limit", 5}}, ""},
      {"glob", {{"pattern", "*.rs"}, {"limit", "5"}}, "`limit` must be a integer, got string"},
      {"delegate_parallel", {{"tasks", {"a", "b"}}}, ""},
      {"skill_view", {{"id", "x"}}, "unknown argument `id` for tool `skill_view`; use only documented arguments"},
  };
  for (const auto& c : cases) {
    const auto problem = validate_tool_args(c.tool, c.args);
    EXPECT_EQ(problem.value_or(""), c.expected) << c.tool << " " << c.args.dump();
  }
}

TEST(ToolArgumentsValidate, PathProblems) {
  EXPECT_EQ(path_argument_problem("  ").value_or(""),
            "`path` is empty — supply the real relative file path (e.g. index.html)");
  EXPECT_TRUE(path_argument_problem("<FILE>"));
  EXPECT_TRUE(path_argument_problem("path/to/file"));
  EXPECT_FALSE(path_argument_problem("site/index.html"));
}

TEST(ToolRegistryColumns, OperatorRowsCarryLimitsAndAccess) {
  EXPECT_EQ(operator_tool_names().size(), 116u);
  EXPECT_EQ(operator_tool_names().front(), "read_file");
  EXPECT_EQ(operator_tool_names().back(), "skill_manage");
  EXPECT_EQ(tool_max_output_chars("sleep"), 500u);
  EXPECT_EQ(tool_max_output_chars("read_file"), 100000u);
  EXPECT_EQ(tool_max_output_chars("no_such_tool"), 10000u);
  EXPECT_EQ(tool_max_output_chars("task_complete"), 10000u) << "the closing tool is no operator row";
  const auto& registry = builtin_tool_registry();
  EXPECT_EQ(registry.find("delete_file")->access, ToolAccess::destructive);
  EXPECT_EQ(registry.find("browser_page")->access, ToolAccess::read_only);
  EXPECT_FALSE(registry.find("browser_page")->concurrent_safe);
  EXPECT_TRUE(registry.find("compute")->concurrent_safe);
  for (const auto& spec : registry.tools()) {
    if (spec.operator_tool) {
      EXPECT_GT(spec.max_output_chars, 0u) << spec.name;
    }
  }
}

}  // namespace
}  // namespace sivo::tools
