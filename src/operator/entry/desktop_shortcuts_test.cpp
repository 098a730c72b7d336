#include "operator/entry/desktop_shortcuts.h"

#include <gtest/gtest.h>

#include "core/testing/run_awaitable.h"
#include "operator/run/operator_services.h"
#include "operator/run/run_events.h"
#include "operator/testing/scripted_services.h"
#include "server/app_state.h"

namespace sivo::operator_ {
namespace {

using nlohmann::json;

// The run's desktop-route verdicts by name: "" undecided, "action" drives to change something,
// "look" drives to be told what one look shows, "looks" the same when one look is not enough,
// "no" does not drive the computer.
ScreenVerdicts verdicts(std::string_view name) {
  if (name == "action") return {.drive = 1, .wants_answer = false, .one_look = 1};
  if (name == "look") return {.drive = 1, .wants_answer = true, .one_look = 1};
  if (name == "looks") return {.drive = 1, .wants_answer = true, .one_look = 0};
  if (name == "no") return {.drive = 0};
  return {};
}

// The pick as a run makes it: the run's whole request and the person's words the run cut from it
// where it started.
std::optional<DesktopShortcut> pick_for_run(std::string_view request, const ScreenVerdicts& seen,
                                            std::string_view home = {}) {
  const std::shared_ptr<RunContext> run = make_run_context(1, std::string(request));
  return pick_desktop_shortcut(run->request, run->bare_request, seen, home);
}

TEST(DesktopShortcuts, EachRequestTakesItsOneToolCall) {
  const struct {
    const char* request;
    const char* route;  // the run's desktop-route verdicts (see `verdicts`)
    const char* tool;   // "": no route
    json args;
  } cases[] = {
      {"Add a calendar event named \"Dentist\" starting 2026-03-04T09:30:00+01:00, lasting 30 minutes",
       "",
       "calendar_create_event",
       {{"name", "Dentist"}, {"prompt", ""}, {"start_iso", "2026-03-04T09:30:00+01:00"}, {"duration_min", 30}}},
      // Without a name, a duration or with a zero one.
      {"put a calendar event starting 2026-03-04T09:30:00Z.",
       "",
       "calendar_create_event",
       {{"name", "Calendar event"}, {"prompt", ""}, {"start_iso", "2026-03-04T09:30:00Z"}, {"duration_min", 60}}},
      {"calendar event named Standup starting 2026-03-04t09:30:00.5z lasting 0",
       "",
       "calendar_create_event",
       {{"name", "Standup"}, {"prompt", ""}, {"start_iso", "2026-03-04t09:30:00.5z"}, {"duration_min", 1}}},
      {"calendar event named Standup starting 2026-03-04T09:30:00Z lasting an hour",
       "",
       "calendar_create_event",
       {{"name", "Standup"}, {"prompt", ""}, {"start_iso", "2026-03-04T09:30:00Z"}, {"duration_min", 60}}},
      // A date and a time apart, or "starting" inside the title: no date-time, no route.
      {"calendar event named Standup starting 2026-03-04 09:30", "", "", {}},
      {"calendar event named starting line starting 2026-03-04T09:30:00Z", "", "", {}},
      {"Open /home/u/notes.md in VS Code", "", "open_editor", {{"path", "/home/u/notes.md"}}},
      // No path: the editor status test follows.
      {"open the editor and show the editor status", "", "editor_status", json::object()},
      {"please open the editor", "", "", {}},
      {"What is the vs code status?", "", "editor_status", json::object()},
      {"Take a screenshot of my screen", "", "computer_capture", json::object()},
      {"Use exactly one computer_capture and report", "", "computer_capture", json::object()},
      // A decided question: a capture only for a drive to be told what one look shows, whatever
      // the words.
      {"Take a screenshot of my screen", "look", "computer_capture", json::object()},
      {"Which windows are open on my screen?", "look", "computer_capture", json::object()},
      {"Which windows are open on my screen?", "looks", "", {}},
      {"Take a screenshot of my screen", "action", "", {}},
      {"Take a screenshot of my screen", "no", "", {}},
      {"Which windows are open on my screen?", "", "", {}},
      {"Take a screenshot of the website", "", "", {}},
      // A site: its pictures, the phone and tablet words told to the panel.
      {"Take a screenshot of https://example.com and show me",
       "",
       "browser_screenshot",
       {{"url", "https://example.com"}, {"all_viewports", false}}},
      {"Preview https://example.com/shop on mobile",
       "look",
       "browser_screenshot",
       {{"url", "https://example.com/shop"}, {"all_viewports", true}}},
      {"Look at https://example.com in all viewports",
       "",
       "browser_screenshot",
       {{"url", "https://example.com"}, {"all_viewports", true}}},
      {"Download https://example.com/file.zip", "", "", {}},
      {"Take a screenshot, then click the Save button", "action", "", {}},
      {"Open the page at http://localhost:8000 and tell me its title", "look", "", {}},
      {"Write a haiku about the sea", "", "", {}},
  };
  for (const auto& c : cases) {
    const auto pick = pick_for_run(c.request, verdicts(c.route), "/home/u");
    if (std::string(c.tool).empty()) {
      EXPECT_FALSE(pick.has_value()) << c.request << " -> " << (pick ? pick->tool : "");
      continue;
    }
    ASSERT_TRUE(pick.has_value()) << c.request;
    EXPECT_EQ(pick->tool, c.tool) << c.request;
    EXPECT_EQ(pick->args, c.args) << c.request;
  }
  EXPECT_TRUE(pick_for_run("Wait a moment, then take a screenshot of my screen", {})->pause_before_reading);
  EXPECT_FALSE(pick_for_run("Take a screenshot of my screen", {})->pause_before_reading);
}

TEST(DesktopShortcuts, DateTimesAreReadAsRfc3339Writes) {
  for (const char* good : {"2026-03-04T09:30:00Z", "2026-03-04t09:30:00z", "2026-03-04T09:30:00.125-05:00",
                           "2026-12-31T23:59:60+14:00"})
    EXPECT_TRUE(is_rfc3339_date_time(good)) << good;
  for (const char* bad : {"2026-03-04", "2026-03-04 09:30:00Z", "2026-03-04T09:30:00", "2026-13-04T09:30:00Z",
                          "2026-03-04T24:00:00Z", "2026-03-04T09:30:00.Z", "2026-03-04T09:30:00+0100",
                          "2026-03-04T09:30:00Zjunk", "tomorrow"})
    EXPECT_FALSE(is_rfc3339_date_time(bad)) << bad;
}

TEST(DesktopShortcuts, TheCaptureIsSummedUpFromItsAnswer) {
  const json windows = {{"ok", true},
                        {"path", "/data/uploads/shot.png"},
                        {"url", "/api/uploads/shot.png"},
                        {"screen_evidence",
                         {{"visible_windows",
                           json::array({{{"title", "Sivo - Chat"}, {"class", "sivora"}}, {{"title", ""}, {"class", "x"}},
                                        {{"title", "Top Bar"}, {"class", "gnome-shell"}},
                                        {{"title", "Budget Sheet"}, {"class", "xmessage"}}})}}}};
  EXPECT_EQ(screen_capture_summary("what window is open?", windows.dump()),
            "Visible non-SIVO window title: Budget Sheet. Screenshot captured.");
  json own_only = windows;
  own_only["screen_evidence"]["visible_windows"].erase(3);
  EXPECT_EQ(screen_capture_summary("name the non-sivo window", own_only.dump()),
            "Captured the current screen, but no visible non-SIVO window title was detected.");
  EXPECT_EQ(screen_capture_summary("take a screenshot", windows.dump()),
            "Captured the current screen to /data/uploads/shot.png (/api/uploads/shot.png).");
  EXPECT_EQ(screen_capture_summary("take a screenshot", json{{"url", "/api/uploads/a.png"}}.dump()),
            "Captured the current screen to /api/uploads/a.png.");
  // Without a path the picture is the result's image reference: a local picture under the uploads
  // address, else the desktop preview's.
  EXPECT_EQ(screen_capture_summary("take a screenshot", json{{"ok", true}, {"image_url", "/home/p/cap.png"}}.dump()),
            "Captured the current screen to /api/uploads/cap.png.");
  EXPECT_EQ(screen_capture_summary(
                "take a screenshot",
                json{{"ok", true},
                     {"previews", json::array({{{"viewport", "mobile"}, {"path", "/tmp/m.png"}},
                                               {{"viewport", "desktop"}, {"path", "/tmp/d.png"}}})}}
                    .dump()),
            "Captured the current screen to /api/uploads/d.png.");
  EXPECT_EQ(screen_capture_summary("take a screenshot", json{{"ok", true}}.dump()), "Captured the current screen.");
  EXPECT_EQ(screen_capture_summary("take a screenshot", json{{"ok", false}}.dump()), "{\"ok\":false}");
  EXPECT_EQ(screen_capture_summary("take a screenshot", "Computer capture request failed: no display"),
            "Computer capture request failed: no display");
}

TEST(DesktopShortcuts, APreviewAddressIsOnlyASitesToLookAt) {
  EXPECT_EQ(extract_preview_url("Show me a preview of https://example.com/shop please"), "https://example.com/shop");
  EXPECT_FALSE(extract_preview_url("Download https://example.com/file.zip").has_value());
  EXPECT_FALSE(extract_preview_url("Take a screenshot of my screen").has_value());
  EXPECT_TRUE(asks_for_computer_capture("what is on my screen right now?"));
  EXPECT_FALSE(asks_for_computer_capture("write a screen reader guide"));
}

// The site preview through the run: the capture at every size, else one at the desktop size with
// its warning, else the error of both; the panel is told the call and its result.
TEST(DesktopShortcuts, TheSitePreviewFallsBackToOneDesktopCaptureOrTellsBothFailures) {
  const std::string url = "https://example.com/shop";
  const json two = {{"ok", true},
                    {"previews", json::array({{{"viewport", "desktop"}, {"path", "/tmp/d.png"}},
                                              {{"viewport", "mobile"}, {"path", "/tmp/m.png"}}})}};
  const json one = {{"ok", true}, {"path", "/tmp/one.png"}};
  const struct {
    std::string all_sizes;  // the first capture's answer
    std::string desktop;    // the fallback capture's answer
    std::string status;
    std::string summary;
    bool warned;
  } cases[] = {
      {two.dump(), "", "done",
       "Inspected " + url + " and captured 2 browser previews. Primary preview: /api/uploads/d.png", false},
      {"Error: browser crashed", one.dump(), "done",
       "Inspected " + url + " and captured a browser screenshot. Primary preview: /api/uploads/one.png", true},
      {"Error: browser crashed", "Error: no browser", "error",
       "Error: browser crashed; desktop fallback failed: Error: no browser", false},
      {"Error: browser crashed", json{{"ok", true}}.dump(), "error",
       "Error: browser crashed; desktop fallback returned no image URL: {\"ok\":true}", false},
  };
  for (const auto& c : cases) {
    server::AppStateInit init;
    auto state = std::make_shared<server::AppState>(std::move(init));
    OperatorServices services = operator_entry_services();
    auto calls = std::make_shared<testing::ScriptedRunCalls>();
    std::vector<json> asked;
    calls->tool = [&](std::shared_ptr<RunContext>, std::string tool,
                      json args) -> boost::asio::awaitable<std::string> {
      if (tool == "describe_image") co_return "Error: no vision model";
      asked.push_back(args);
      co_return asked.size() == 1 ? c.all_sizes : c.desktop;
    };
    services.calls = calls;
    const std::string request = "Show me a preview of " + url + " on mobile";
    std::shared_ptr<RunContext> run = make_run_context(1, request);
    run->events = std::make_shared<RunEventSender>();
    const std::optional<OperatorResult> result =
        sivo::testing::run_awaitable(run_desktop_shortcut(operator_runs(*state), services, run, request));
    ASSERT_TRUE(result) << c.all_sizes;
    EXPECT_EQ(result->status, c.status) << c.all_sizes;
    EXPECT_EQ(result->summary, c.summary);
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked[0], (json{{"url", url}, {"all_viewports", true}}));
    if (asked.size() > 1) {
      EXPECT_EQ(asked[1], (json{{"url", url}, {"viewport", "desktop"}, {"width", 1440}, {"height", 900}}));
    }
    const std::vector<json> events = run->events->drain();
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events[0].value("label", ""), "Opening " + url + " in the browser and capturing screenshots for proof.");
    EXPECT_EQ(events[1]["args"], (json{{"url", url}, {"all_viewports", true}}));
    EXPECT_EQ(events[2].value("type", ""), "tool_result");
    EXPECT_EQ(events[2]["result"].is_object() && events[2]["result"].contains("warning"), c.warned);
  }
}

}  // namespace
TEST(DesktopShortcuts, TheImageAScreenshotPointsAt) {
  const struct {
    json result;
    const char* image;
  } cases[] = {
      {{{"image_url", "/api/uploads/a.png"}, {"path", "/data/uploads/a.png"}}, "/api/uploads/a.png"},
      {{{"image_url", " "}, {"url", "https://example.com/a.png"}}, "https://example.com/a.png"},
      {{{"path", "/data/uploads/b.png"}}, "/api/uploads/b.png"},
      {{{"previews", json::array({{{"path", "/data/uploads/c.png"}}})}}, "/api/uploads/c.png"},
      {{{"image_url", "data:image/png;base64,iVBOR"}}, "data:image/png;base64,iVBOR"},
      {{{"url", "/outputs/shot.png"}}, "/outputs/shot.png"},
      // A local file that is no picture gives way to the next key, and to nothing after it.
      {{{"image_url", "/data/uploads/notes.txt"}, {"path", "/data/uploads/d.JPEG"}}, "/api/uploads/d.JPEG"},
      {{{"path", "/data/uploads/e.gif"}}, ""},
      // The desktop picture of a capture at every size, wherever it stands in the list.
      {{{"previews", json::array({{{"viewport", "mobile"}, {"path", "/data/uploads/m.png"}},
                                  {{"viewport", "desktop"}, {"path", "/data/uploads/w.png"}}})}},
       "/api/uploads/w.png"},
      {{{"ok", true}}, ""},
      {json("not an object"), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(screenshot_image_url(c.result), c.image) << c.result.dump();
}

}  // namespace sivo::operator_
