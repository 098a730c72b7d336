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

// A page the screen lets through is one the run visited, whether or not the browser then opened
// it; a refused one is not.
TEST(BrowserTools, AScreenedGotoIsRecordedAsVisited) {
  Fixture f;
  const std::shared_ptr<RunContext> run = make_run_context(1, "look at the docs");
  f.deps.run = run.get();
  EXPECT_FALSE(f.run("browser_goto", {{"url", "http://10.0.0.1/"}})["ok"].get<bool>());
  EXPECT_TRUE(run->visited_addresses.snapshot().empty()) << "a refused address is no visit";
  const json opened = f.run("browser_goto", {{"url", "http://93.184.216.34/docs"}});
  EXPECT_FALSE(opened["ok"].get<bool>()) << "no helper can start here: " << opened.dump();
  EXPECT_EQ(run->visited_addresses.snapshot(), (std::vector<std::string>{"http://93.184.216.34/docs"}))
      << opened.dump();
}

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

// A step reply read as the step's outcome: held first, then the first failed check of a reply
// that ran, then the helper's own error.
TEST(BrowserStepOutcome, ARepliedStepIsDoneUnverifiedFailedOrHeld) {
  struct Case {
    json reply;
    BrowserStepKind kind;
    const char* message;
  };
  const Case cases[] = {
      {{{"ok", true}, {"op", "type"}, {"text_landed", false}},
       BrowserStepKind::unverified,
       "the text is not in the field afterwards"},
      {{{"ok", true}, {"op", "upload"}, {"all_files_attached", false}, {"changed", false}},
       BrowserStepKind::unverified,
       "the field is not holding all of the files afterwards"},
      {{{"ok", true}, {"op", "wait_for"}, {"appeared", false}}, BrowserStepKind::unverified,
       "it never became visible"},
      {{{"ok", true}, {"op", "click"}, {"changed", false}},
       BrowserStepKind::unverified,
       "the page did not change: same URL, same title, same text"},
      {{{"ok", true}, {"op", "click"}}, BrowserStepKind::done, ""},
      {{{"ok", true}, {"op", "click"}, {"changed", true}, {"text_landed", true}}, BrowserStepKind::done, ""},
      {{{"ok", false}, {"op", "click"}}, BrowserStepKind::failed, "the step did not go through"},
      {{{"ok", false}, {"op", "click"}, {"error", "no control named Save"}},
       BrowserStepKind::failed,
       "no control named Save"},
      {{{"ok", true}, {"op", "click"}, {"held_for_safety", true}}, BrowserStepKind::held, ""},
      {{{"ok", true}}, BrowserStepKind::held, ""},
  };
  for (const auto& c : cases) {
    const BrowserStepOutcome outcome = classify_browser_step_reply(c.reply);
    EXPECT_EQ(outcome.kind, c.kind) << c.reply.dump();
    EXPECT_EQ(outcome.message, c.message) << c.reply.dump();
  }
}

// What the locator store learns of a browser page and of the control used on it: the page by its
// origin and path, the control by its selector, role, name and tag.
TEST(BrowserLocatorRecords, ThePageIsKnownByOriginAndPathAndTheControlByWhatItShowed) {
  struct Case {
    const char* url;
    std::string origin, screen;
  };
  const Case pages[] = {
      {" https://docs.example.org/docs/?q=1#top ", "https://docs.example.org", "/docs"},
      {"http://example.org", "http://example.org", "/"},
      {"http://example.org/a/b//", "http://example.org", "/a/b"},
      {"about:blank", "about:blank", ""},
  };
  for (const auto& c : pages) {
    const auto f = browser_page_fingerprint(json{{"url", c.url}, {"title", "  Docs "}});
    EXPECT_EQ(f.surface_kind, "browser") << c.url;
    EXPECT_EQ(f.app_or_origin, c.origin) << c.url;
    EXPECT_EQ(f.screen_key, c.screen) << c.url;
    EXPECT_EQ(f.title, "Docs") << c.url;
  }
  const auto seen = browser_element_observation(
      "Save", " #save ", " button ", json{{"element", {{"name", " Save draft "}, {"tag", "BUTTON"}}}}, 1234);
  EXPECT_EQ(seen.target_key, "Save");
  EXPECT_EQ(seen.selector, "#save");
  EXPECT_EQ(seen.role, "button");
  EXPECT_EQ(seen.name, "Save draft");
  EXPECT_EQ(seen.text, "Save draft");
  EXPECT_EQ(seen.attributes, (std::map<std::string, std::string>{{"tag", "BUTTON"}}));
  EXPECT_FLOAT_EQ(seen.confidence, 0.72f);
  EXPECT_EQ(seen.success_count, 1u);
  EXPECT_EQ(seen.failure_count, 0u);
  EXPECT_EQ(seen.last_seen_ms, 1234u);
  const auto bare = browser_element_observation(" ", "", "", json::object(), 0);
  EXPECT_FALSE(bare.selector);
  EXPECT_FALSE(bare.role);
  EXPECT_FALSE(bare.name);
  EXPECT_FALSE(bare.text);
  EXPECT_TRUE(bare.attributes.empty());
}

}  // namespace
}  // namespace sivo::operator_
