#include "operator/kernel/clean_build_tools.h"

#include <gtest/gtest.h>

#include "operator/text/tool_call_paths.h"

namespace sivo::operator_::kernel {
namespace {

using nlohmann::json;

json tool(const std::string& name) {
  return {{"type", "function"}, {"function", {{"name", name}, {"parameters", json::object()}}}};
}

std::vector<std::string> names(const json& tools) {
  std::vector<std::string> out;
  for (const auto& t : tools) out.push_back(extract_tool_call_name(t));
  return out;
}

const json kCatalogue = json::array({tool("read_file"), tool("computer_click"), tool("str_replace"),
                                     tool("bash"), tool("model_list"), tool("generate_image")});
const std::vector<std::string> kEdits = {"str_replace", "replace_lines", "insert_after_line", "delete_lines"};

TEST(CleanBuildTools, TheAllowListsTheLineEditsAndTaskCompleteLast) {
  MapEnv env;
  std::vector<std::string> narrow = {"read_file"};
  narrow.insert(narrow.end(), kEdits.begin(), kEdits.end());
  narrow.push_back("task_complete");
  EXPECT_EQ(names(clean_build_tools(kCatalogue, true, {}, false, env)), narrow)
      << "the list's own str_replace takes the place of the catalogue's: no two tools share a name";
  const std::vector<std::string> all_named =
      names(clean_build_tools(kCatalogue, true, {"str_replace"}, true, env));
  for (const std::string name : {"str_replace", "app_control", "task_complete"})
    EXPECT_EQ(std::ranges::count(all_named, name), 1) << name;

  const std::vector<std::string> further =
      names(clean_build_tools(kCatalogue, true, {"computer_click"}, false, env));
  EXPECT_NE(std::ranges::find(further, "computer_click"), further.end());
  const std::vector<std::string> wide = names(clean_build_tools(kCatalogue, false, {}, false, env));
  EXPECT_NE(std::ranges::find(wide, "generate_image"), wide.end());
  EXPECT_EQ(std::ranges::find(wide, "bash"), wide.end());
  EXPECT_EQ(std::ranges::find(wide, "model_list"), wide.end()) << "no model tools without the tool bus";
  EXPECT_EQ(names(clean_build_tools(json::object(), true, {}, false, env)).size(), 5u);
}

TEST(CleanBuildTools, TheToolBusAddsAppControlAndTheModelTools) {
  MapEnv env;
  const json tools = clean_build_tools(kCatalogue, true, {}, true, env);
  const std::vector<std::string> n = names(tools);
  ASSERT_GE(n.size(), 3u);
  EXPECT_EQ(n[n.size() - 3], "app_control");
  EXPECT_EQ(n[n.size() - 2], "model_list");
  EXPECT_EQ(n.back(), "task_complete");
  EXPECT_EQ(tools[tools.size() - 3]["x_sivo_tier"], "write");
}

TEST(CleanBuildTools, TheAllToolsSwitchOffersTheWholeCatalogue) {
  MapEnv env;
  env.set("SIVO_CLEAN_BUILD_ALL_TOOLS", "  On ");
  const std::vector<std::string> n = names(clean_build_tools(kCatalogue, true, {}, false, env));
  // The whole catalogue but its str_replace, whose place the list's own takes.
  EXPECT_EQ(n.size(), kCatalogue.size() - 1 + kEdits.size() + 1);
  EXPECT_EQ(n[2], "bash");
  env.set("SIVO_CLEAN_BUILD_ALL_TOOLS", "yes");
  EXPECT_FALSE(clean_build_all_tools(env));
}

}  // namespace
}  // namespace sivo::operator_::kernel
