#include "tools/tool_registry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sivo::tools {
namespace {

std::vector<std::string> names_of(const std::vector<const ToolSpec*>& specs) {
  std::vector<std::string> out;
  for (const ToolSpec* spec : specs) out.push_back(spec->name);
  return out;
}

ToolSpec named(std::string name, ToolKind kind = ToolKind::named) {
  ToolSpec spec;
  spec.name = std::move(name);
  spec.kind = kind;
  return spec;
}

TEST(ToolRegistry, TheDataFileFillsEveryList) {
  const ToolRegistry& registry = builtin_tool_registry();
  const auto names = registry.names();
  ASSERT_EQ(names.size(), 116u);
  EXPECT_EQ(names.front(), "read_file");
  EXPECT_EQ(names[3], "str_replace");
  EXPECT_EQ(names.back(), "skill_manage");
  EXPECT_EQ(registry.offered(ToolKind::base).size(), 35u);
  EXPECT_EQ(registry.offered(ToolKind::action).size(), 71u);
  EXPECT_EQ(names_of(registry.offered(ToolKind::catalogue)),
            (std::vector<std::string>{"glob", "describe_image", "delegate_parallel", "blender_setup",
                                      "blender_run", "skill_view", "skill_manage"}));
  // The base set is offered in its own order, not in registry order.
  EXPECT_EQ(names_of(registry.offered(ToolKind::base))[1], "list_files");

  const ToolSpec* glob = registry.find("glob");
  ASSERT_NE(glob, nullptr);
  EXPECT_TRUE(glob->read_only);
  EXPECT_TRUE(glob->default_on);
  EXPECT_EQ(glob->group, "files");
  const ToolSpec* delegate = registry.find("delegate_parallel");
  ASSERT_NE(delegate, nullptr);
  EXPECT_FALSE(delegate->read_only);
  ASSERT_NE(registry.find("search_content"), nullptr);
  EXPECT_TRUE(registry.find("search_content")->extended_schema.is_object());

  // The closing tool has a definition but is no name model text may call.
  ASSERT_NE(registry.find("task_complete"), nullptr);
  EXPECT_FALSE(registry.is_registered("task_complete"));
  EXPECT_TRUE(registry.is_registered("skill_view"));
  EXPECT_FALSE(registry.is_registered("Read_File"));
  EXPECT_FALSE(registry.is_registered("nonexistent_tool"));
}

TEST(ToolRegistry, ASecondToolOfOneNameIsRefused) {
  ToolRegistry registry;
  ASSERT_TRUE(registry.add(named("probe", ToolKind::base)).has_value());
  const auto again = registry.add(named("probe", ToolKind::action));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message, "tool probe is already registered");
  ASSERT_EQ(registry.tools().size(), 1u);
  EXPECT_EQ(registry.find("probe")->kind, ToolKind::base);
}

TEST(ToolRegistry, ReplaceSwapsInPlaceOrAddsAtTheEnd) {
  ToolRegistry registry;
  ASSERT_TRUE(registry.add(named("first")).has_value());
  ASSERT_TRUE(registry.add(named("second")).has_value());
  ToolSpec swapped = named("first", ToolKind::closing);
  registry.replace(swapped);
  registry.replace(named("third"));
  EXPECT_EQ(registry.names(), (std::vector<std::string_view>{"second", "third"}));
  ASSERT_EQ(registry.tools().size(), 3u);
  EXPECT_EQ(registry.tools()[0].name, "first");
  EXPECT_EQ(registry.tools()[0].kind, ToolKind::closing);
  EXPECT_FALSE(registry.is_registered("first"));
}

TEST(ToolRegistry, OfferedFollowsTheOfferOrderNotTheFileOrder) {
  const auto registry = ToolRegistry::from_json(R"([
    {"name": "late", "kind": "base", "offer": 7},
    {"name": "early", "kind": "base", "offer": 2},
    {"name": "hidden", "kind": "base"},
    {"name": "doing", "kind": "action", "offer": 1, "read_only": false, "default_on": true}
  ])");
  ASSERT_TRUE(registry.has_value()) << registry.error().message;
  EXPECT_EQ(names_of(registry->offered(ToolKind::base)), (std::vector<std::string>{"early", "late"}));
  EXPECT_EQ(names_of(registry->offered(ToolKind::action)), (std::vector<std::string>{"doing"}));
  EXPECT_TRUE(registry->find("doing")->default_on);
  EXPECT_TRUE(registry->find("hidden")->schema.is_null());
}

TEST(ToolRegistry, BadDataIsRefusedWithItsReason) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case kCases[] = {
      {R"({"name": "x"})", "the tool data is not a JSON array"},
      {"[", "the tool data is not a JSON array"},
      {R"([{"kind": "base"}])", "a tool entry without a name"},
      {R"([{"name": "x", "kind": "gadget"}])", "tool x has an unknown kind"},
      {R"([{"name": "x", "kind": "base"}, {"name": "x", "kind": "action"}])", "tool x is already registered"},
  };
  for (const auto& c : kCases) {
    const auto registry = ToolRegistry::from_json(c.text);
    ASSERT_FALSE(registry.has_value()) << c.text;
    EXPECT_EQ(registry.error().message, c.error) << c.text;
  }
  const auto wrong_type = ToolRegistry::from_json(R"([{"name": "x", "kind": "base", "offer": "first"}])");
  ASSERT_FALSE(wrong_type.has_value());
  EXPECT_TRUE(wrong_type.error().message.starts_with("a malformed tool entry: "))
      << wrong_type.error().message;
}

TEST(ToolRegistry, TheToolsThatBringOutsideContentAreMarkedInTheDataFile) {
  std::vector<std::string_view> marked;
  for (const auto& spec : builtin_tool_registry().tools())
    if (spec.outside_content) marked.push_back(spec.name);
  EXPECT_EQ(marked, (std::vector<std::string_view>{"web_search", "web_fetch", "watch_video",
                                                   "learn_skill_from_video", "browser_open", "browser_read",
                                                   "browser_goto", "browser_page", "browser_click",
                                                   "browser_type", "browser_select", "browser_upload",
                                                   "browser_press_key", "browser_wait_for", "read_email_inbox",
                                                   "mcp_call_tool"}))
      << "in registry order";
  for (const auto& [name, outside] : std::vector<std::pair<std::string_view, bool>>{{"web_fetch", true},
                                                                                    {"mcp_call_tool", true},
                                                                                    {"read_email_inbox", true},
                                                                                    {"read_file", false},
                                                                                    {"Web_fetch", false},
                                                                                    {"no_such_tool", false}})
    EXPECT_EQ(brings_outside_content(name), outside) << name;
  auto text_registry = ToolRegistry::from_json(R"([{"name":"a","kind":"named","outside_content":true},
                                                  {"name":"b","kind":"named"}])");
  ASSERT_TRUE(text_registry);
  EXPECT_TRUE(text_registry->find("a")->outside_content);
  EXPECT_FALSE(text_registry->find("b")->outside_content);
}

}  // namespace
}  // namespace sivo::tools
