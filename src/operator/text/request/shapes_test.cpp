#include "operator/text/request/shapes.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/testing/temp_dir.h"
#include "operator/testing/case_rows.h"

namespace sivo::operator_ {
namespace {

namespace fs = std::filesystem;
using Names = std::vector<std::string>;

TEST(RequestShapes, KindsOfRequest) {
  EXPECT_FALSE(is_coding_benchmark_request("solve /tmp/bench_app in python, check with pytest"));
  EXPECT_TRUE(
      is_coding_benchmark_request("CODING BENCHMARK: solve /tmp/bench_app in Python, check with pytest"));
  EXPECT_TRUE(mentions_web_page("a portfolio site for my photos"));
  EXPECT_FALSE(mentions_web_page("a portfolio of my photos"));
  EXPECT_TRUE(is_fullstack_site_request("a landing page that stores submissions"));
  EXPECT_FALSE(is_fullstack_site_request("a landing page"));
  EXPECT_TRUE(is_fullstack_site_request("a website with an API"));
  EXPECT_TRUE(is_task_board_request("let me add tasks and mark them done"));
  EXPECT_FALSE(is_task_board_request("let me add tasks and mark them later"));
  EXPECT_TRUE(is_task_board_request("add tasks, mark later, filter by task, keep in localStorage"));
  EXPECT_TRUE(is_short_file_creation_request("create notes.md"));
  EXPECT_FALSE(is_short_file_creation_request("create notes.md " + std::string(320, 'x')));
  EXPECT_TRUE(is_short_file_creation_request("make a folder at ~/demo"));
  EXPECT_FALSE(is_short_file_creation_request("build the project"));
}

TEST(RequestShapes, AppControlSupportBuildsAndEdits) {
  struct Case {
    const char* request;
    bool app_control;
  };
  const Case cases[] = {
      {"switch to dark mode", true},
      {"open the settings page", true},
      {"go to the dashboard", true},
      {"change the model to qwen", true},
      {"call app_set_theme with dark", true},
      {"build a dark mode toggle page", false},
      {"open /etc/hosts", false},
      {"what is dark mode", false},
      {"show me a joke", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(request_is_app_control_request(c.request), c.app_control) << c.request;
  EXPECT_TRUE(request_wants_support_model_build("make a happy birthday card"));
  EXPECT_FALSE(request_wants_support_model_build("create a page titled \"My App\""));
  EXPECT_FALSE(request_wants_support_model_build("create a page titled My App, in blue"));
  EXPECT_TRUE(request_wants_support_model_build("use the starter for this"));
  EXPECT_TRUE(mentions_edit_verb("please tweak the colours"));
  EXPECT_FALSE(mentions_edit_verb("write a poem"));
  EXPECT_TRUE(mentions_self_improvement_work("run targeted tests after you edit Sivo"));
}

// Behaviour words count only as whole words: "platform" names no form, "display" no play.
TEST(RequestShapes, InteractiveBehaviourIsAWholeWord) {
  struct Case {
    const char* text;
    bool interactive;
  };
  const Case cases[] = {
      {"a landing page for my bakery", false},
      {"a landing page with a Button that says hi", true},
      {"a page with a click counter", true},
      {"a quiz page", true},
      {"a page about our platform and its display", false},
      {"information about the formula", false},
      {"a 10-minute countdown", true},
      {"a page with a search-box", true},
  };
  for (const auto& c : cases) EXPECT_EQ(mentions_interactive_behaviour(c.text), c.interactive) << c.text;
}

TEST(RequestShapes, EmptyFiles) {
  EXPECT_TRUE(asks_for_empty_file("CREATE AN EMPTY FILE called x"));
  EXPECT_TRUE(asks_for_empty_file("touch /tmp/a"));
  EXPECT_FALSE(asks_for_empty_file("touch /tmp/a with the text hi"));
  EXPECT_FALSE(asks_for_empty_file("touch /tmp/a and give it this content"));
  sivo::testing::TempDir dir;
  const std::string empty = (dir.path() / "e.txt").string();
  std::ofstream{empty};
  EXPECT_FALSE(requested_file_present("write e.txt", empty, ""));
  EXPECT_TRUE(requested_file_present("make an empty file e.txt", empty, ""));
  EXPECT_FALSE(requested_file_present("make an empty file", dir.path().string(), ""))
      << "a folder is never present";
  fs::create_directories(dir.path() / "home");
  std::ofstream(dir.path() / "home" / "n.md") << "x";
  EXPECT_TRUE(requested_file_present("write n.md", "~/n.md", (dir.path() / "home").string()));
}

TEST(RequestShapes, NamedSymbols) {
  const testing::Row<const char*, Names> cases[] = {
      {"add function called parse_rate and class named RateTable", {"RateTable", "parse_rate"}},
      {"write a function that adds two numbers", {}},
      {"add a method x", {}},
      {"add a function called parse_rate", {"parse_rate"}},
      {"a class named RateTable", {"RateTable"}},
      {"a function called `foo`", {}},
      {"the function `foo` is broken", {"foo"}},
  };
  testing::expect_rows(cases, [](const char* request) { return extract_named_symbols(request); });
}

TEST(RequestShapes, SmallFileChange) {
  EXPECT_FALSE(request_is_small_file_change("fix main.rs", true, true));
  EXPECT_TRUE(request_is_small_file_change("fix /src/main.rs", true, true));
  EXPECT_FALSE(request_is_small_file_change("fix /src/main.rs", true, false));
  EXPECT_TRUE(request_is_small_file_change("tweak the greeting", true, true));
}

TEST(RequestShapes, FileUtilities) {
  EXPECT_EQ(first_html_target("make Index.HTM and style.css", {"/w/other.html"}),
            std::optional<std::string>("Index.HTM"));
  EXPECT_EQ(first_html_target("make style.css", {"/w/a.txt", "/w/other.html"}),
            std::optional<std::string>("/w/other.html"));
  EXPECT_EQ(first_html_target("make style.css", {"/w/a.txt"}), std::nullopt);
  sivo::testing::TempDir dir;
  fs::path deep = dir.path();
  for (int i = 0; i < 9; ++i) {
    std::ofstream(deep / ("f" + std::to_string(i) + ".TXT")) << "x";
    deep /= "d";
    fs::create_directories(deep);
  }
  std::vector<std::string> found;
  collect_files_with_extensions(dir.path(), {"txt"}, found);
  EXPECT_EQ(found.size(), 7u) << "seven folder levels at most";
  std::vector<std::string> seen;
  EXPECT_TRUE(remember_normalized_path(seen, "/A/b.txt"));
  EXPECT_FALSE(remember_normalized_path(seen, "\\A\\B.TXT"));
}

}  // namespace
}  // namespace sivo::operator_
