// The catalogue the model sees: the Python lines gone where no Python runs (their indented
// descriptions stay), extra tools only beside their family and never twice, placed before the
// rules or at the end, the long-commands paragraph only with the shell, and the live-tools
// statement in front.
#include "operator/execute/tool_catalogue.h"

#include <gtest/gtest.h>

namespace sivo::operator_::execute {
namespace {

constexpr std::string_view kCatalogue =
    "Tools:\n- read_file(path)\n- python(code)\n\tRuns Python.\n  - compute(expr)\n- "
    "bash(command)\nRules:\n- act";

TEST(ToolCatalogue, PythonLinesGoOnlyWhereNoPythonRuns) {
  const std::string without = shape_tool_catalogue(kCatalogue, false);
  EXPECT_EQ(without.find("- python("), std::string::npos) << without;
  EXPECT_EQ(without.find("- compute("), std::string::npos) << without;
  EXPECT_NE(without.find("\tRuns Python."), std::string::npos) << "the indented description stays";
  const std::string with = shape_tool_catalogue(kCatalogue, true);
  EXPECT_NE(with.find("- python(code)"), std::string::npos);
  EXPECT_TRUE(with.starts_with("REAL EXECUTION ENVIRONMENT: You are not in chat-only mode.")) << with;
}

TEST(ToolCatalogue, ExtraToolsJoinBesideTheirFamilyOnce) {
  using F = ExtraCatalogueTool::Family;
  const std::vector<ExtraCatalogueTool> extra = {{"view_image", F::pictures, "- view_image(path)"},
                                                 {"read_file", F::pictures, "- read_file(path) again"},
                                                 {"spawn", F::delegation, "- spawn(task)"}};
  const std::string shaped = shape_tool_catalogue(kCatalogue, true, extra);
  const size_t also = shaped.find("\n\nALSO AVAILABLE:\n- view_image(path)\n");
  ASSERT_NE(also, std::string::npos) << shaped;
  EXPECT_LT(also, shaped.find("\nRules:\n")) << "before the rules";
  EXPECT_EQ(shaped.find("again"), std::string::npos) << "a tool already listed is not offered again";
  EXPECT_EQ(shaped.find("spawn("), std::string::npos) << "no tool of its family is in the catalogue";

  const std::string no_rules = shape_tool_catalogue("Tools:\n- list_files(path)", true,
                                                    {{"count_lines", F::other, "- count_lines(path)"}});
  EXPECT_TRUE(no_rules.ends_with("- list_files(path)\n\nALSO AVAILABLE:\n- count_lines(path)\n")) << no_rules;

  // Only a catalogue line "- name(" lists the tool; advice that calls it in passing does not.
  const std::string advised = shape_tool_catalogue("Tools:\n- list_files(path)\n  then try count_lines(x)", true,
                                                   {{"count_lines", F::other, "- count_lines(path)"}});
  EXPECT_NE(advised.find("ALSO AVAILABLE:\n- count_lines(path)"), std::string::npos) << advised;
}

TEST(ToolCatalogue, TheLongCommandsParagraphComesOnlyWithTheShell) {
  EXPECT_NE(shape_tool_catalogue(kCatalogue, true).find("\n\nLONG COMMANDS: bash takes background: true."),
            std::string::npos);
  EXPECT_EQ(shape_tool_catalogue("Tools:\n- read_file(path)", true).find("LONG COMMANDS"), std::string::npos);
}

}  // namespace
}  // namespace sivo::operator_::execute
