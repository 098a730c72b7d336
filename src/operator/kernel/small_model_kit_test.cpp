// The small model's kit over the kernel's real tool list: the few tools of the phase with short
// schemas, a system text with one worked example, and both within the budget.
#include "operator/kernel/small_model_kit.h"

#include <gtest/gtest.h>

#include <set>

#include "operator/kernel/agent_kernel.h"
#include "operator/kernel/first_request.h"

namespace sivo::operator_::kernel {
namespace {

using nlohmann::json;

std::set<std::string> names_of(const json& tools) {
  std::set<std::string> out;
  for (const auto& t : tools) out.insert(t.value("name", std::string()));
  return out;
}

TEST(SmallModelKit, APageTurnGetsTheFileToolsWithShortSchemasWithinTheBudget) {
  const json whole = kernel_tool_definitions();
  const json page = small_model_tools(whole, true);
  EXPECT_EQ(names_of(page), (std::set<std::string>{"write_file", "read_file", "str_replace", "task_complete"}));
  EXPECT_EQ(names_of(small_model_tools(whole, false)),
            (std::set<std::string>{"write_file", "read_file", "str_replace", "bash", "task_complete"}));
  for (const auto& t : page) {
    const std::string description = t.value("description", std::string());
    EXPECT_EQ(description.find(". "), std::string::npos) << "one sentence: " << description;
    // The schemas keep their types: the engine's grammar holds the arguments to them.
    for (const auto& [name, property] : t["input_schema"]["properties"].items()) {
      EXPECT_TRUE(property.contains("type")) << t.dump();
      EXPECT_EQ(property.value("description", std::string()).find(". "), std::string::npos) << t.dump();
    }
  }
  const std::string system = small_model_system_text(std::filesystem::path("/w/index.html"));
  const FirstRequest first = first_request(
      {.model_goal = "make a page with a button that counts clicks", .primary_artifact = "/w/index.html",
       .small_model = true});
  EXPECT_EQ(first.system_text, system);
  // The kit within its budget, and much smaller than the whole kit.
  const size_t kit = system.size() + page.dump().size();
  const FirstRequest full =
      first_request({.model_goal = "make a page with a button that counts clicks", .primary_artifact = "/w/index.html"});
  const size_t whole_kit = full.system_text.size() + whole.dump().size();
  ::testing::Test::RecordProperty("kit_chars", static_cast<int>(kit));
  ::testing::Test::RecordProperty("whole_kit_chars", static_cast<int>(whole_kit));
  EXPECT_LE(kit, kSmallModelKitChars) << kit;
  EXPECT_LT(kit * 3, whole_kit) << kit << " of " << whole_kit;
  // The worked example is a whole call with real arguments, and no page a copy of it could pass for.
  const size_t example = system.find("str_replace {");
  ASSERT_NE(example, std::string::npos);
  const size_t end = system.find("}\n\nWhen", example);
  ASSERT_NE(end, std::string::npos);
  const json args = json::parse(system.substr(example + 12, end + 1 - example - 12), nullptr, false);
  ASSERT_TRUE(args.is_object()) << system;
  EXPECT_EQ(args["path"], "index.html");
  EXPECT_EQ(args["old_string"], "<h1>Notes</h1>");
  EXPECT_EQ(system.find("<!doctype html>\\n"), std::string::npos) << "no whole page to copy";
}

}  // namespace
}  // namespace sivo::operator_::kernel
