// Prompt support routines on the cases the chat prompt builder relies on.
#include "lanes/prompt_support.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace sivo::lanes {
namespace {

using nlohmann::json;

TEST(PromptSupportTest, SectionsKeysAndTokens) {
  std::string text;
  append_prompt_section(text, "  Rules \n");
  EXPECT_EQ(text, "Rules");
  append_prompt_section(text, " \t\n ");
  EXPECT_EQ(text, "Rules");
  append_prompt_section(text, "More");
  EXPECT_EQ(text, "Rules\n\nMore");

  EXPECT_EQ(short_lower_key("  \xC3\x89T\xC3\x89 Plans  "), "\xC3\xA9t\xC3\xA9 plans");
  EXPECT_EQ(short_lower_key(std::string(60, 'A')), std::string(48, 'a'));

  const context::MessageList only_system{{{"role", "system"}, {"content", "long rules here"}}};
  EXPECT_EQ(non_system_message_tokens("m", only_system), 0u);
  const context::MessageList mixed{only_system[0], {{"role", "user"}, {"content", "hello world"}}};
  EXPECT_EQ(non_system_message_tokens("m", mixed), 3u);
}

TEST(PromptSupportTest, LazyIterators) {
  const std::vector<std::filesystem::path> pages{"ui/index.html", "ui/demo-ui.html", "ui/settings.html",
                                                 "ui/notes.txt",  "ui/test.html",    "ui/.html"};
  size_t pos = 0;
  EXPECT_EQ(next_page_name(pages, pos), "chat");
  EXPECT_EQ(next_page_name(pages, pos), "settings");
  EXPECT_EQ(next_page_name(pages, pos), std::nullopt);

  const std::vector<std::string> texts{"  ", "first", "", "second", "third"};
  pos = 0;
  size_t remaining = 4;
  EXPECT_EQ(next_nonblank_line(texts, pos, remaining), "first");
  EXPECT_EQ(next_nonblank_line(texts, pos, remaining), "second");
  EXPECT_EQ(next_nonblank_line(texts, pos, remaining), std::nullopt);  // four texts looked at

  const std::vector<json> schemas{{{"function", {{"name", "read_file"}}}},
                                  {{"function", {{"name", 3}}}, {"name", "skipped"}},
                                  {{"name", "web_search"}},
                                  {{"type", "function"}}};
  pos = 0;
  EXPECT_EQ(next_tool_name(schemas, pos), "read_file");
  EXPECT_EQ(next_tool_name(schemas, pos), "web_search");
  EXPECT_EQ(next_tool_name(schemas, pos), std::nullopt);

  const std::vector<std::string> lines{"hello", "Name: Ada", "City: Turin"};
  const UserFactParser parse = [](std::string_view l) -> std::optional<std::pair<std::string, std::string>> {
    const auto colon = l.find(": ");
    if (colon == std::string_view::npos) return std::nullopt;
    return std::make_pair("user_" + std::string(l.substr(0, colon)), std::string(l.substr(colon + 2)));
  };
  pos = 0;
  const auto fact = next_user_fact(lines, pos, parse);
  ASSERT_TRUE(fact.has_value());
  EXPECT_EQ(fact->line, "Name: Ada");
  EXPECT_EQ(fact->fact.second, "Ada");
  EXPECT_EQ(next_user_fact(lines, pos, parse)->line, "City: Turin");
  EXPECT_FALSE(next_user_fact(lines, pos, parse).has_value());

  std::promise<int> done;
  done.set_value(7);
  auto f = done.get_future();
  EXPECT_EQ(expect_completed(f), 7);
}

TEST(PromptSupportDeathTest, PendingFutureStopsTheProgram) {
  std::promise<int> never;
  auto f = never.get_future();
  EXPECT_DEATH(expect_completed(f), "expected completed future");
}

}  // namespace
}  // namespace sivo::lanes
