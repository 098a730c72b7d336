// Prompt support routines on the cases the chat prompt builder relies on.
#include "lanes/prompt_support.h"

#include <gtest/gtest.h>

namespace sivo::lanes {
namespace {

TEST(PromptSupportTest, SectionsAndTokens) {
  std::string text;
  append_prompt_section(text, "  Rules \n");
  EXPECT_EQ(text, "Rules");
  append_prompt_section(text, " \t\n ");
  EXPECT_EQ(text, "Rules");
  append_prompt_section(text, "More");
  EXPECT_EQ(text, "Rules\n\nMore");

  const context::MessageList only_system{{{"role", "system"}, {"content", "long rules here"}}};
  EXPECT_EQ(non_system_message_tokens("m", only_system), 0u);
  const context::MessageList mixed{only_system[0], {{"role", "user"}, {"content", "hello world"}}};
  EXPECT_EQ(non_system_message_tokens("m", mixed), 3u);
}

TEST(PromptSupportTest, PageNamesFromAFolderListing) {
  const std::vector<std::filesystem::path> pages{"ui/index.html", "ui/demo-ui.html", "ui/settings.html",
                                                 "ui/notes.txt",  "ui/test.html",    "ui/.html"};
  size_t pos = 0;
  EXPECT_EQ(next_page_name(pages, pos), "chat");
  EXPECT_EQ(next_page_name(pages, pos), "settings");
  EXPECT_EQ(next_page_name(pages, pos), std::nullopt);
}

}  // namespace
}  // namespace sivo::lanes
