// Which short requests are app-control commands, and which are questions, builds or longer
// sentences left to the ordinary routes.
#include "operator/text/request/app_control_intent.h"

#include <gtest/gtest.h>

#include <vector>

namespace sivo::operator_ {
namespace {

TEST(AppControlIntent, CommandsAreReadAndEverythingElseIsLeftAlone) {
  struct Case {
    const char* request;
    std::optional<std::pair<std::string, std::string>> want;
  };
  using P = std::pair<std::string, std::string>;
  const std::vector<Case> cases = {
      {"switch to dark mode", P{"set_theme", "dark"}},
      {"Light theme, please!", P{"set_theme", "light"}},
      {"what is dark mode", std::nullopt},
      {"switch to dark mode?", std::nullopt},
      {"open the dashboard please", P{"open_page", "dashboard"}},
      {"open the dashboard file", std::nullopt},
      {"please switch the whole app over to dark mode now", std::nullopt},
      {"workbench", P{"open_page", "rarerorid"}},
      {"rarerorid", P{"open_page", "rarerorid"}},
      {"dashboard", std::nullopt},
      {"bird", P{"set_mascot", "vavez"}},
      {"use the bird", P{"set_mascot", "vavez"}},
      {"use the cat", P{"set_mascot", "cat"}},
      {"set accent to grey", P{"set_accent", "gray"}},
      {"set accent to beige", std::nullopt},
      {"open the chat settings", P{"open_page", "chat"}},
      {"use all gpus", P{"set_gpu_mode", "all"}},
      {"open vs code", P{"open_editor", ""}},
      {"build a dark mode page", std::nullopt},
      {"open https://example.org/a.", P{"navigate", "https://example.org/a."}},
      {"visit (https://example.org/docs)", P{"navigate", "https://example.org/docs"}},
      {"launch the browser at https://example.org", P{"open_browser", "https://example.org"}},
      {"open https://example.org and clone it", std::nullopt},
      {"https://example.org", std::nullopt},
      {"", std::nullopt},
      // A link counts with the words its characters make: this short command is nine words long.
      {"open https://a.example.org/x/y/z", std::nullopt},
      {"open https://example.org/x", P{"navigate", "https://example.org/x"}},
      {"can you switch to dark mode", std::nullopt},
      {"set theme to midnight", P{"set_theme", "midnight"}},
      {"midnight", P{"set_theme", "midnight"}},
      {"change the accent color to teal", P{"set_accent", "teal"}},
      {"accent to beige then red", std::nullopt},
      {"change the mascot to quetzal", P{"set_mascot", "vavez"}},
      {"open https://example.org/pull request", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(deterministic_app_control_intent(c.request), c.want) << c.request;
}

}  // namespace
}  // namespace sivo::operator_
