#include "operator/tools/browser_tools.h"

#include <gtest/gtest.h>

#include "core/testing/temp_dir.h"

namespace sivo::operator_ {
namespace {

using nlohmann::json;

// A session whose helper cannot start: every refusal below must come before any helper is asked.
struct Fixture {
  sivo::testing::TempDir dir;
  MapEnv env;
  browser::BrowserSessionSettings settings = [this] {
    browser::BrowserSessionSettings s;
    s.node = "/nonexistent/node";
    s.temp_root = dir.path();
    s.profile_dir = dir.path() / "profile";
    return s;
  }();
  browser::BrowserSession session{settings, SystemClock::instance()};
  std::vector<std::string> events;
  BrowserToolDeps deps{session,
                       "job-1",
                       OutboundPolicy{},
                       env,
                       dir.path() / "data",
                       dir.path(),
                       [this](std::string_view kind, std::string_view) { events.emplace_back(kind); }};
  json run(const char* tool, const json& args) { return json::parse(run_browser_tool(deps, tool, args)); }
};

TEST(BrowserTools, RefusalsBeforeTheBrowserIsAsked) {
  Fixture f;
  struct Case {
    const char* tool;
    json args;
    const char* error_start;
  } cases[] = {
      {"browser_click", json::object(), "no element was named"},
      {"browser_type", {{"target", "Title"}}, "no text was given to type"},
      {"browser_select", {{"target", "Size"}, {"option", 24}}, "no option was given to choose"},
      {"browser_upload", {{"target", "Photo"}, {"paths", {"", "  "}}}, "no files were given to upload"},
      {"browser_upload",
       {{"target", "Photo"}, {"path", "/home/u/.ssh/id_rsa"}},
       "that file cannot be uploaded"},
      {"browser_press_key", json::object(), "no key was given"},
      {"browser_wait_for", json::object(), "nothing was named to wait for"},
      {"browser_goto", {{"url", "http://127.0.0.1:8080/"}}, "browser target blocked: "},
      {"browser_goto", {{"url", "http://10.0.0.1/"}}, "browser target blocked: "},
      {"browser_goto", {{"url", "file:///etc/hostname"}}, "browser target blocked: "},
  };
  for (const auto& c : cases) {
    const json r = f.run(c.tool, c.args);
    EXPECT_EQ(r["ok"], false) << c.tool;
    EXPECT_EQ(r["tool"], c.tool);
    EXPECT_TRUE(r.value("error", "").starts_with(c.error_start)) << c.tool << ": " << r.dump();
    EXPECT_EQ(r["note"], "Nothing was opened, clicked, typed or uploaded.");
  }
  EXPECT_FALSE(f.session.running());
}

TEST(BrowserTools, AnActionBeforeAnyReadStartsNoHelper) {
  Fixture f;
  const json r = f.run("browser_type", {{"target", "Title"}, {"text", ""}});
  EXPECT_EQ(r["ok"], false);
  EXPECT_NE(r.value("error", "").find("this run has not read the page yet"), std::string::npos) << r.dump();
  EXPECT_NE(r.value("error", "").find("none of their windows were touched"), std::string::npos);
  EXPECT_FALSE(f.session.running());
  // A read tries to start the helper; the interpreter that is not there is the reason given.
  const json read = f.run("browser_page", json::object());
  EXPECT_NE(read.value("error", "").find("did not start with interpreter /nonexistent/node"),
            std::string::npos)
      << read.dump();
}

TEST(BrowserTools, LabelsCompareWithoutCaseOrSpacing) {
  EXPECT_EQ(normalize_label("  Save \t  Draft "), "save draft");
  EXPECT_EQ(normalize_label("ÉTÉ"), "été");
}

}  // namespace
}  // namespace sivo::operator_
