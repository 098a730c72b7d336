// The pages beside the main one in headless Chromium against the built node with the real engine
// and the tiny model: each page's main flow against the real routes, hostile stored text shown
// inert, axe-core at desktop and phone widths, the ten languages (Arabic right to left), and
// screenshots in light and dark. The browser work is done by ui_pages_check.mjs (playwright-core
// with @axe-core/playwright); this file starts the node and judges what the script saw.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>

#include "browser_node.h"
#include "hub_standin.h"
#include "lanes/testing/lane_test_ports.h"
#include "lanes/testing/llama_assets.h"
#include "node_harness.h"

namespace sivo::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

class UiPagesLive : public BrowserNodeTest {
 protected:
  void SetUp() override {
    // The one check that chats (the widget) reads its reply to the end and needs one that
    // streams, not a long one.
    engine_args_ = short_replies();
    // The connection checks find this variable set (and must never show its value).
    start_browser_node({"playwright-core", "@axe-core/playwright"},
                       {{"SIVO_BRAIN_DIR", (work_.path() / "brain").string()},
                        {"SIVO_UI_TEST_GITHUB_TOKEN", "ghp-ui-test-secret"}});
  }
  json run_page_checks(const std::vector<std::string>& checks) {
    return run_browser_checks("ui_pages_check.mjs", checks);
  }
};

// What every page must show: no serious or critical axe finding at either width, every language
// complete with its heading translated, Arabic right to left (and only Arabic), the last choice
// kept, no dialog, no error or failed request; the load figures are recorded.
void expect_page_basics(const json& page, const std::string& name) {
  SCOPED_TRACE(name);
  EXPECT_EQ(page["axe"]["desktop"], json::array()) << page["axe"].dump();
  EXPECT_EQ(page["axe"]["phone"], json::array()) << page["axe"].dump();
  const json& languages = page["languages"];
  for (const char* lang : {"ar", "de", "en", "es", "fr", "hi", "ja", "ko", "pt", "zh"}) {
    ASSERT_TRUE(languages.contains(lang)) << lang << " " << languages.dump();
    const json& seen = languages[lang];
    const bool rtl = std::string(lang) == "ar";
    EXPECT_EQ(seen["missing"], json::array()) << lang;
    EXPECT_EQ(seen["heading_translated"], true) << lang;
    EXPECT_EQ(seen["dir"], rtl ? "rtl" : "ltr") << lang;
    EXPECT_EQ(seen["body_direction"], rtl ? "rtl" : "ltr") << lang;
    EXPECT_EQ(seen["brand_on_right"], rtl) << lang;
  }
  EXPECT_EQ(languages["stored"], "en");
  EXPECT_EQ(page["dialogs"], json::array());
  EXPECT_EQ(page["problems"], json::array());
  ASSERT_TRUE(page["figures"].is_object()) << page.dump();
  ::testing::Test::RecordProperty(name + "_usable_ms", page["figures"]["usable_ms"].dump());
  ::testing::Test::RecordProperty(name + "_bytes", page["figures"]["bytes"].dump());
  std::printf("[figures] %s: usable after %s ms, %s bytes transferred\n", name.c_str(),
              page["figures"]["usable_ms"].dump().c_str(), page["figures"]["bytes"].dump().c_str());
}

// Markup from a stored text left nothing that runs, and its words are still shown (`words`: the
// ones a shortened preview still holds).
void expect_inert(const json& inert,
                  const std::vector<std::string>& words = {"Look:", "click me", "raw link"}) {
  EXPECT_EQ(inert["pwned"], nullptr) << inert.dump();
  EXPECT_EQ(inert["scripts"], 0);
  EXPECT_EQ(inert["handlers"], 0);
  EXPECT_EQ(inert["script_links"], 0);
  EXPECT_EQ(inert["frames"], 0);
  const std::string text = inert["text"];
  for (const auto& word : words) EXPECT_NE(text.find(word), std::string::npos) << text;
}

void expect_screenshots(const json& shots) {
  std::vector<std::string> files;
  for (const auto& entry : shots["saved"]) {
    const std::string name = entry;
    EXPECT_FALSE(name.starts_with("overflow:")) << "the page is wider than the window: " << name;
    EXPECT_FALSE(name.starts_with("unlabelled:")) << "a switch shows no label: " << name;
    if (!name.starts_with("overflow:") && !name.starts_with("unlabelled:")) files.push_back(name);
  }
  EXPECT_EQ(files.size(), 4u) << shots.dump();
  for (const auto& f : files) {
    std::error_code ec;
    EXPECT_GT(fs::file_size(f, ec), 10000u) << f;
    EXPECT_EQ(fs::path(f).parent_path(), ui_screenshot_dir()) << f;
  }
}

TEST_F(UiPagesLive, NotesPageCreatesEditsAndDeletesThroughTheApi) {
  const json seen = run_page_checks({"notes_page", "notes_screenshots"});
  const json& n = seen["notes_page"];
  ASSERT_FALSE(n.contains("error")) << n.dump();
  EXPECT_EQ(n["title"], "Sivo Notes");
  EXPECT_EQ(n["address"], "") << "the sign-in key stayed in the address bar";
  EXPECT_EQ(n["empty_shown"], true);

  // Created: stored with the typed title and text, shown with its Markdown rendered.
  EXPECT_EQ(n["created_status"], "Note saved.");
  EXPECT_EQ(n["created_bold"], "oat");
  ASSERT_EQ(n["after_create"].size(), 1u) << n.dump();
  EXPECT_EQ(n["after_create"][0]["title"], "Groceries");
  EXPECT_EQ(n["after_create"][0]["text"], "Buy **oat** milk");
  EXPECT_EQ(n["after_create"][0]["id"], n["created_id"]);
  // Sharing only opens each app's compose view with the note's title and text.
  EXPECT_EQ(n["share"]["whatsapp"], "https://wa.me/?text=Groceries%0ABuy%20**oat**%20milk");
  EXPECT_EQ(n["share"]["sms"], "sms:?body=Groceries%0ABuy%20**oat**%20milk");
  EXPECT_EQ(n["share"]["telegram"], "https://t.me/share/url?url=&text=Groceries%0ABuy%20**oat**%20milk");

  // Edited: the same note, new text, no second note.
  EXPECT_EQ(n["editing_attr"], n["created_id"]);
  ASSERT_EQ(n["after_edit"].size(), 1u) << n.dump();
  EXPECT_EQ(n["after_edit"][0]["id"], n["created_id"]);
  EXPECT_EQ(n["after_edit"][0]["text"], "Buy rice instead");
  EXPECT_EQ(n["after_edit"][0]["title"], "Groceries");

  // Deleted only after the confirmation.
  EXPECT_EQ(n["kept"], 1);
  EXPECT_EQ(n["after_delete"], json::array());

  expect_inert(n["inert"]);
  EXPECT_EQ(n["filtered"], json{"Plants"});
  expect_page_basics(n, "notes");
  expect_screenshots(seen["notes_screenshots"]);
}

TEST_F(UiPagesLive, DashboardSectionsWorkOnTheirRoutesAndSwitchTheModel) {
  const json seen = run_page_checks({"dashboard_page", "dashboard_screenshots"});
  const json& d = seen["dashboard_page"];
  ASSERT_FALSE(d.contains("error")) << d.dump();
  EXPECT_EQ(d["title"], "Agent Sivora - Dashboard");
  EXPECT_EQ(d["heading"], "Sivo Dashboard");
  EXPECT_EQ(d["server_state"], "true");

  // A fresh node: nothing done yet; the tour visits every section link in order and leaves no
  // highlight behind; a dismissed welcome stays away.
  EXPECT_EQ(d["checklist_before"], (json{"check-model:false", "check-note:false", "check-memory:false"}));
  EXPECT_EQ(d["progress_before"], "0 of 3 done");
  const std::vector<std::string> sections{"overview", "memory",      "brain", "models",     "devices",
                                          "org",      "connections", "tasks", "performance"};
  ASSERT_EQ(d["tour"].size(), sections.size()) << d.dump();
  for (size_t i = 0; i < sections.size(); ++i) {
    EXPECT_EQ(d["tour"][i]["target"], sections[i]);
    EXPECT_EQ(d["tour"][i]["step"], "Step " + std::to_string(i + 1) + " of 9");
  }
  EXPECT_EQ(d["tour_closed"], true);
  EXPECT_EQ(d["highlight_left"], 0);
  EXPECT_EQ(d["welcome_after_dismiss"], 0);

  // Memory: saved through the page, found by its words, forgotten (the other entry kept).
  EXPECT_EQ(d["memory_after_save"], json{"favourite_tree=the silver birch"});
  EXPECT_EQ(d["memory_found"], json{"favourite_tree"});
  EXPECT_EQ(d["memory_after_forget"], json{"pet"});
  expect_inert(d["memory_inert"]);
  // Out of reach, the section shows this browser's copy of what it last loaded, and says so.
  EXPECT_EQ(d["offline"]["status"], "The server cannot be reached; this is the copy kept in this browser.");
  EXPECT_EQ(d["offline"]["keys"], (json{"hostile", "pet"}));
  EXPECT_EQ(d["offline"]["cleared"], "");

  EXPECT_EQ(d["brain"]["documents"], "1");
  EXPECT_EQ(d["brain"]["listed"], json{"Fern care"});
  EXPECT_EQ(d["devices"]["listed"], d["devices"]["api"]);

  // The model switched from the dashboard: the lane runs it, the figures and checklist follow.
  EXPECT_EQ(d["engine_before"], "Stopped");
  EXPECT_EQ(d["switch_kind"], "ok") << d.dump();
  EXPECT_EQ(d["active_after"], "tiny-llama.gguf");
  EXPECT_EQ(d["engine_after"], "tiny-llama.gguf");
  EXPECT_EQ(d["checklist_after"], (json{"check-model:true", "check-note:false", "check-memory:true"}));
  EXPECT_TRUE(lane_reported_ready(port_, lane_)) << node_->output();

  EXPECT_EQ(d["axe_memory"]["desktop"], json::array()) << d["axe_memory"].dump();
  EXPECT_EQ(d["axe_memory"]["phone"], json::array()) << d["axe_memory"].dump();
  expect_page_basics(d, "dashboard");
  expect_screenshots(seen["dashboard_screenshots"]);
}

// A status line as the page left it: its text and kind.
json status_line(const std::string& text, const std::string& kind) {
  return {{"kind", kind}, {"text", text}};
}

TEST_F(UiPagesLive, TheDashboardKeepsThisBrowsersOfflineCopyInStepWithTheAccountsChanges) {
  const json seen = run_page_checks({"offline_sync"});
  const json& d = seen["offline_sync"];
  ASSERT_FALSE(d.contains("error")) << d.dump();
  EXPECT_EQ(d["titles"], json{"Kept offline"}) << d.dump();
  EXPECT_EQ(d["messages"], json{"Pack the tent"});
  EXPECT_EQ(d["memory"], json{"by the lake"});
  EXPECT_EQ(d["cursor_moved"], true);
  EXPECT_EQ(d["deleted_gone"], true);
  EXPECT_EQ(d["messages_gone"], true);
  EXPECT_EQ(d["cursor_after"], true);
  EXPECT_EQ(d["problems"], json::array());
}

TEST_F(UiPagesLive, DashboardOrganisationsAreCreatedInvitedJoinedAndDeleted) {
  const json seen = run_page_checks({"dashboard_org", "dashboard_org_screenshots"});
  const json& o = seen["dashboard_org"];
  ASSERT_FALSE(o.contains("error")) << o.dump();
  EXPECT_EQ(o["created"], status_line("Acme Labs created.", "ok"));
  EXPECT_EQ(o["listed"]["title"], "Acme Labs");
  EXPECT_EQ(o["listed"]["role"], "Owner");
  EXPECT_EQ(o["listed"]["members"], o["api_members"]);
  EXPECT_EQ(o["api_members"].size(), 1u);
  EXPECT_EQ(o["api_after_create"], json{"Acme Labs:owner:1"});

  // The new code is shown and joins; a made-up one is refused in the page's words.
  EXPECT_EQ(o["invite"], status_line("New invite code made; the old one no longer works.", "ok"));
  EXPECT_FALSE(o["invite_code"].get<std::string>().empty());
  EXPECT_EQ(o["join_bad"], status_line("No organisation has that invite code.", "error"));
  EXPECT_EQ(o["joined"], status_line("You joined Acme Labs.", "ok"));
  EXPECT_EQ(o["members_after_join"], 1) << "joining one's own organisation adds no second entry";

  EXPECT_EQ(o["brain"]["memories"], "0");
  EXPECT_EQ(o["brain"]["subaccounts"], "0");
  EXPECT_EQ(o["brain"]["scope"], "private_first");

  EXPECT_EQ(o["kept"], 1);
  EXPECT_EQ(o["deleted"], status_line("Organisation deleted.", "ok"));
  EXPECT_EQ(o["after_delete"], json::array());
  expect_inert(o["inert"]);
  expect_page_basics(o, "dashboard-org");
  expect_screenshots(seen["dashboard_org_screenshots"]);
}

TEST_F(UiPagesLive, DashboardConnectionsAreAddedTestedGrantedAndDeleted) {
  const json seen = run_page_checks({"dashboard_connections", "dashboard_connections_screenshots"});
  const json& c = seen["dashboard_connections"];
  ASSERT_FALSE(c.contains("error")) << c.dump();
  EXPECT_EQ(c["added"], status_line("Connection added.", "ok"));
  EXPECT_EQ(c["stored"], (json{{{"account_name", "Team bot"},
                                {"credential_key", "SIVO_UI_TEST_ABSENT_TOKEN"},
                                {"permissions", {{"read", true}, {"send", false}}},
                                {"platform", "telegram"},
                                {"status", "needs_config"}}}));

  // The readiness test: a missing variable is named; a set one is ready, its value never shown.
  EXPECT_EQ(c["test_missing"], status_line("Missing Telegram bot token env var", "error"));
  EXPECT_EQ(c["missing_item"], (json{{"message", "Missing Telegram bot token env var"},
                                     {"state", "Needs setting up"},
                                     {"status", "needs_config"}}));
  EXPECT_EQ(c["test_ready"], status_line("GitHub connection looks ready", "ok"));
  EXPECT_EQ(c["ready_item"], (json{{"message", nullptr}, {"state", "Ready"}, {"status", "connected"}}));
  EXPECT_EQ(c["secret_shown"], false);

  EXPECT_EQ(c["permissions_saved"], status_line("Permissions saved.", "ok"));
  EXPECT_EQ(c["permissions_after"], (json{{"read", true}, {"send", true}}));
  EXPECT_EQ(c["kept"], 2);
  EXPECT_EQ(c["deleted"], status_line("Connection deleted.", "ok"));
  EXPECT_EQ(c["after_delete"], json{"Sivo on GitHub"});
  expect_inert(c["inert"]);
  expect_page_basics(c, "dashboard-connections");
  expect_screenshots(seen["dashboard_connections_screenshots"]);
}

TEST_F(UiPagesLive, DashboardMemoryReviewForgetsOnlyTheConfirmedCountAndTheInboxResolves) {
  const json seen = run_page_checks({"dashboard_memory_care", "dashboard_memory_screenshots"});
  const json& m = seen["dashboard_memory_care"];
  ASSERT_FALSE(m.contains("error")) << m.dump();
  EXPECT_EQ(m["figures_shown"], m["figures_api"]);
  EXPECT_EQ(m["figures_api"]["pinned"], "1");
  EXPECT_EQ(m["review_box_visible"], true);
  // The review offers the unpinned entries only; their hostile text is inert.
  EXPECT_EQ(m["review_keys"], (json{"hostile_fact", "office_plant", "spare_fact"}));
  expect_inert(m["review_inert"], {"Look:", "click me"});
  EXPECT_EQ(m["nothing_picked"], status_line("Pick at least one entry first.", "error"));

  // The count shown is the server's; when it moves before the confirmation nothing is forgotten.
  EXPECT_EQ(m["question"].get<std::string>().rfind("Forget 2 entries (", 0), 0u) << m["question"];
  EXPECT_EQ(
      m["moved"],
      status_line("The entries changed meanwhile, so nothing was forgotten. Review them again.", "error"));
  EXPECT_EQ(m["after_moved"], (json{"home_town", "hostile_fact", "office_plant"}));
  EXPECT_EQ(m["confirm_hidden_after_cancel"], true);
  EXPECT_EQ(m["after_cancel"], m["after_moved"]);
  EXPECT_EQ(m["forgot"], status_line("2 entries forgotten.", "ok"));
  EXPECT_EQ(m["after_forget"], json{"home_town"});
  EXPECT_EQ(m["listed_after_forget"], json{"home_town"});
  EXPECT_EQ(
      m["gone_before_count"],
      status_line("The entries changed meanwhile, so nothing was forgotten. Review them again.", "error"));
  EXPECT_EQ(m["gone_confirm_hidden"], true);
  EXPECT_EQ(m["axe_memory"]["desktop"], json::array()) << m["axe_memory"].dump();
  EXPECT_EQ(m["axe_memory"]["phone"], json::array()) << m["axe_memory"].dump();

  // The inbox: kept becomes a memory with its text, dropped leaves; hostile content is inert.
  expect_inert(m["inbox_inert"]);
  EXPECT_EQ(m["kept"], status_line("Kept as a memory.", "ok"));
  EXPECT_EQ(m["kept_memory"], json{"The user prefers green tea"});
  EXPECT_EQ(m["dropped"], status_line("Dropped.", "ok"));
  EXPECT_EQ(m["inbox_after"], json::array());
  expect_page_basics(m, "dashboard-memory");
  expect_screenshots(seen["dashboard_memory_screenshots"]);
}

TEST_F(UiPagesLive, DashboardShowsLanesSystemFiguresAndTheHealthCheckWithItsRepairs) {
  const json seen = run_page_checks({"dashboard_system", "dashboard_performance_screenshots"});
  const json& s = seen["dashboard_system"];
  ASSERT_FALSE(s.contains("error")) << s.dump();
  EXPECT_EQ(s["cores"]["shown"], s["cores"]["api"]);
  EXPECT_TRUE(s["python"] == "Available" || s["python"] == "Not available") << s["python"];
  EXPECT_NE(s["memory_shown"].get<std::string>().find(" of "), std::string::npos) << s["memory_shown"];

  // No model is loaded: the report finds issues, the engine's row fails with its advice.
  const json& d = s["doctor"];
  EXPECT_EQ(d["status"], "issues_found");
  EXPECT_EQ(d["status"], d["api_status"]);
  EXPECT_EQ(d["state"], "Something needs attention");
  EXPECT_EQ(d["names"], d["api_names"]);
  EXPECT_EQ(d["engine_fix"], "Restart llama-server or re-download the model in Settings");
  EXPECT_EQ(s["checked"], status_line("Checked.", "ok"));

  // The owner repairs: the database is compacted and the page says so.
  EXPECT_EQ(s["fix_visible"], true);
  EXPECT_EQ(s["fixed"]["status"], "Repairs done.");
  EXPECT_NE(std::find(s["fixed"]["lines"].begin(), s["fixed"]["lines"].end(), "Database compacted (VACUUM)"),
            s["fixed"]["lines"].end())
      << s["fixed"].dump();
  EXPECT_EQ(s["axe_performance"]["desktop"], json::array()) << s["axe_performance"].dump();
  EXPECT_EQ(s["axe_performance"]["phone"], json::array()) << s["axe_performance"].dump();

  // The lanes as the server lists them; the main lane is stopped until a model is switched to.
  EXPECT_EQ(s["lanes"], s["api_lanes"]);
  ASSERT_FALSE(s["lanes"].empty());
  EXPECT_EQ(s["lanes"][0], "llama-" + std::to_string(lane_) + ":stopped");
  EXPECT_EQ(s["lane_roles"][0], "chat");
  expect_page_basics(s, "dashboard-performance");
  expect_screenshots(seen["dashboard_performance_screenshots"]);
}

TEST_F(UiPagesLive, DashboardRecurringTasksFireWithANotificationAndKeepTheirLastRun) {
  const json seen = run_page_checks({"dashboard_tasks", "dashboard_tasks_screenshots"});
  const json& s = seen["dashboard_tasks"];
  ASSERT_FALSE(s.contains("error")) << s.dump();
  EXPECT_EQ(s["heading"], "Recurring Tasks");
  EXPECT_EQ(s["form_heading"], "New Scheduled Task");
  // Not asked yet, the page offers to ask; once allowed, the button goes.
  EXPECT_EQ(s["unasked"]["state"], "default") << s["unasked"].dump();
  EXPECT_EQ(s["unasked"]["text"], "Notifications are not allowed yet: reminders show only on this page.");
  EXPECT_EQ(s["unasked"]["allow_visible"], true);
  EXPECT_EQ(s["granted"], (json{{"allow_hidden", true}, {"state", "granted"}}));

  EXPECT_EQ(s["no_name"], status_line("Give the task a name.", "error"));
  EXPECT_EQ(s["after_no_name"], nullptr);

  // Created and kept in browser storage, due one interval after it was made.
  EXPECT_EQ(s["created"], status_line("Task saved.", "ok"));
  EXPECT_EQ(s["listed"]["name"], "Stretch");
  EXPECT_EQ(s["listed"]["interval"], "Every 1 minute");
  EXPECT_EQ(s["listed"]["last"], "Not run yet");
  EXPECT_EQ(s["listed"]["enabled"], "true");
  EXPECT_EQ(s["listed"]["next"].get<std::string>().rfind("Next: ", 0), 0u) << s["listed"];
  EXPECT_EQ(s["stored"], (json{{"enabled", true},
                               {"every", 1},
                               {"first_after_ms", 60000},
                               {"last_run", nullptr},
                               {"message", "Stand up and stretch"},
                               {"name", "Stretch"},
                               {"unit", "minutes"}}));

  // Fired once when its minute passed: one notification with the task's words, and the series
  // goes on from its first time.
  ASSERT_EQ(s["notifications"].size(), 1u) << s["notifications"].dump();
  EXPECT_EQ(s["notifications"][0]["title"], "Stretch");
  EXPECT_EQ(s["notifications"][0]["body"], "Stand up and stretch");
  EXPECT_EQ(s["fired_status"], "Reminder: Stretch");
  EXPECT_GE(s["fired"]["last_after_ms"].get<int64_t>(), 60000);
  EXPECT_LT(s["fired"]["last_after_ms"].get<int64_t>(), 70000);
  EXPECT_EQ(s["fired"]["next_after_ms"], 120000);
  EXPECT_EQ(s["last_shown"].get<std::string>().rfind("Last run: ", 0), 0u) << s["last_shown"];
  EXPECT_EQ(s["reminder"], (json{{"dismissed", true},
                                 {"messages", json{"Stand up and stretch"}},
                                 {"names", json{"Reminder: Stretch"}},
                                 {"visible", true}}));

  // The last run outlives a reload, and nothing fires early after it.
  EXPECT_EQ(s["after_reload"]["last"], s["last_shown"]);
  EXPECT_EQ(s["after_reload"]["stored"], true);
  EXPECT_EQ(s["after_reload"]["notifications"], 0);

  // Two tabs, one firing: the other tab shows the new last run and shows no notification.
  const json& tabs = s["two_tabs"];
  EXPECT_EQ(tabs["first"].get<int>() + tabs["second"].get<int>(), 1) << tabs.dump();
  EXPECT_GE(tabs["runs_apart_ms"].get<int64_t>(), 60000) << tabs.dump();
  EXPECT_LT(tabs["runs_apart_ms"].get<int64_t>(), 120000) << tabs.dump();
  EXPECT_EQ(tabs["second_last"], tabs["first_last"]);
  EXPECT_NE(tabs["second_last"], s["last_shown"]);
  EXPECT_EQ(tabs["problems"], json::array());

  // Edited in place: same task, new name and interval, last run kept, next two hours on.
  EXPECT_EQ(s["editing"], (json{{"attr", true}, {"heading", "Edit Scheduled Task"}, {"name", "Stretch"}}));
  EXPECT_EQ(s["updated"], status_line("Task updated.", "ok"));
  const json& edited = s["after_edit"];
  EXPECT_EQ(edited["count"], 1);
  EXPECT_EQ(edited["same_id"], true);
  EXPECT_EQ(edited["name"], "Stretch break");
  EXPECT_EQ(edited["message"], "Shoulders too");
  EXPECT_EQ(edited["every"], 2);
  EXPECT_EQ(edited["unit"], "hours");
  EXPECT_EQ(edited["last_kept"], true);
  EXPECT_GT(edited["next_in_ms"].get<int64_t>(), 7'100'000) << edited.dump();
  EXPECT_LE(edited["next_in_ms"].get<int64_t>(), 7'200'000) << edited.dump();
  EXPECT_EQ(s["listed_after_edit"]["interval"], "Every 2 hours");
  EXPECT_EQ(s["form_after_edit"], (json{{"editing", nullptr}, {"heading", "New Scheduled Task"}}));

  // Paused, it stays quiet; resumed, it goes on from now without catching up.
  EXPECT_EQ(s["paused"], status_line("Task paused.", "ok"));
  EXPECT_EQ(s["paused_item"]["enabled"], "false");
  EXPECT_EQ(s["paused_item"]["next"], "Paused");
  EXPECT_EQ(s["paused_stored"], false);
  EXPECT_EQ(s["while_paused"], 0);
  EXPECT_EQ(s["resumed"], status_line("Task resumed.", "ok"));
  EXPECT_EQ(s["after_resume"], (json{{"enabled", true}, {"fired", 0}, {"next_ahead", true}}));

  // Missed slots while no dashboard was open: one notification when one opens, then on schedule.
  const json& reopened = s["reopened"];
  EXPECT_EQ(reopened["notifications"], 1) << reopened.dump();
  EXPECT_EQ(reopened["reminders"], 1) << reopened.dump();
  EXPECT_EQ(reopened["fired_at_open"], true) << reopened.dump();
  EXPECT_GT(reopened["next_in_ms"].get<int64_t>(), 0) << reopened.dump();
  EXPECT_LE(reopened["next_in_ms"].get<int64_t>(), 7'200'000) << reopened.dump();

  EXPECT_EQ(s["kept"], 1);
  EXPECT_EQ(s["deleted"], status_line("Task deleted.", "ok"));
  EXPECT_EQ(s["after_delete"], json::array());

  expect_inert(s["inert"]);
  EXPECT_EQ(s["reminder_on_overview"], true);
  expect_inert(s["inert_reminder"]);
  EXPECT_GT(fs::file_size(s["reminder_shot"].get<std::string>()), 10000u) << s["reminder_shot"];
  EXPECT_EQ(s["hostile_notification"], "<img src=x onerror=\"window.pwned=7\">Plants");
  expect_page_basics(s, "dashboard-tasks");
  expect_screenshots(seen["dashboard_tasks_screenshots"]);
}

TEST_F(UiPagesLive, DashboardOffersTheOwnersToolsToTheOwnerOnly) {
  const json seen = run_page_checks({"dashboard_member"});
  const json& m = seen["dashboard_member"];
  ASSERT_FALSE(m.contains("error")) << m.dump();
  EXPECT_EQ(m["account"], "sam");
  EXPECT_EQ(m["review_hidden"], true);
  EXPECT_EQ(m["inbox_hidden"], true);
  EXPECT_EQ(m["fix_hidden"], true);
  // The machine's figures and health check are the owner's: the page says so instead of asking.
  EXPECT_EQ(m["doctor_status"], "owner_only");
  // The owner-only routes were never asked, so no refusal signed the account out.
  EXPECT_EQ(m["still_signed_in"], true);
  EXPECT_EQ(m["problems"], json::array());
  EXPECT_EQ(m["dialogs"], json::array());
}

TEST_F(UiPagesLive, ConnectPageKeepsOnlyAnAnsweringServerAndLandsSignedIn) {
  const json seen = run_page_checks({"connect_page", "connect_screenshots"});
  const json& c = seen["connect_page"];
  ASSERT_FALSE(c.contains("error")) << c.dump();
  const std::string base = "http://127.0.0.1:" + std::to_string(port_);
  EXPECT_EQ(c["title"], "Connect to Server");
  EXPECT_EQ(c["current"], base);

  // Refused before anything is kept: not an http(s) address, a key that is none, no server there.
  const json nothing_kept = json{nullptr, nullptr};
  EXPECT_EQ(c["invalid"]["status"], "Enter an http or https address.");
  EXPECT_EQ(c["invalid"]["stored"], nothing_kept);
  EXPECT_EQ(c["bad_key"]["status"], "That is not a sign-in link or key.");
  EXPECT_EQ(c["bad_key"]["stored"], nothing_kept);
  EXPECT_EQ(c["closed"]["status"],
            "No Sivo server answers at " + c["closed_address"].get<std::string>() + ".");
  EXPECT_EQ(c["closed"]["stored"], nothing_kept);
  EXPECT_EQ(c["recent_hidden"], true);

  // The printed sign-in link alone: the chat page opens signed in as the owner, the server kept.
  EXPECT_EQ(c["landed"]["path"], "/");
  EXPECT_EQ(c["landed"]["account"], "owner");
  EXPECT_EQ(c["landed"]["stored"], (json{base, base}));
  EXPECT_EQ(c["recent"], json{base});
  expect_page_basics(c, "connect-server");
  expect_screenshots(seen["connect_screenshots"]);
}

TEST_F(UiPagesLive, AppLockSealsTheTokenLocksWhenIdleAndSlowsWrongPins) {
  const json seen = run_page_checks({"settings_lock", "settings_screenshots"});
  const json& l = seen["settings_lock"];
  ASSERT_FALSE(l.contains("error")) << l.dump();
  EXPECT_EQ(l["title"], "Sivo Workspace Settings");
  EXPECT_EQ(l["mismatch"], "The two PINs differ.");
  EXPECT_EQ(l["too_short"], "A PIN is 4 to 12 digits.");
  EXPECT_EQ(l["saved"], "App lock saved.");
  EXPECT_EQ(l["state_on"], "true");
  EXPECT_EQ(l["passkey_on_ip"], (json{{"add_hidden", true}, {"available", "false"}}));

  // Stored: salt, verifier and the sealed token; never the PIN or the open token.
  const json& sealed = l["sealed"];
  EXPECT_EQ(sealed["token_in_local"], false) << sealed.dump();
  EXPECT_EQ(sealed["token_in_session"], true) << "the unlocked tab keeps its open token";
  EXPECT_EQ(sealed["record_fields"], (json{"failures", "idle_seconds", "iterations", "not_before", "salt",
                                           "sealed", "stay", "user", "v", "verifier"}));
  EXPECT_GE(sealed["iterations"].get<int>(), 100000);
  EXPECT_EQ(sealed["salt_bytes"], 16);
  EXPECT_EQ(sealed["pin_in_record"], false);

  // Locked after the chosen minute without use, not before; the open token is gone then.
  EXPECT_EQ(l["locked_at_30s"], 0);
  EXPECT_EQ(l["after_idle"]["token_in_local"], false);
  EXPECT_EQ(l["after_idle"]["token_in_session"], false);
  EXPECT_EQ(l["after_idle"]["page_token"], "");

  // Two wrong tries are told so; the third starts the wait, and during it even the right PIN is
  // refused; after the wait the right PIN opens the same token, which the server accepts.
  const std::string wrong = "That PIN is not right.";
  const std::string wait = "Too many wrong tries. Try again in 1 s.";
  EXPECT_EQ(l["tries"], (json{wrong, wrong, wait, wait})) << l["tries"].dump();
  EXPECT_EQ(l["after_wait"], "unlocked");
  EXPECT_EQ(l["unlocked_token_same"], true);
  EXPECT_EQ(l["me_after_unlock"], "owner");

  // Another tab has only the sealed token: notes and the chat page open locked, then with the PIN.
  EXPECT_EQ(l["second_tab"]["token"], "");
  EXPECT_EQ(l["second_tab"]["notes_hidden"], true);
  EXPECT_EQ(l["second_tab"]["opened"], true);
  EXPECT_EQ(l["second_tab"]["chat_open"], true);

  // Turned off with the PIN: nothing sealed is left and the kept sign-in is back.
  EXPECT_EQ(l["removed"], "App lock turned off.");
  EXPECT_EQ(l["after_remove"]["record"], nullptr);
  EXPECT_EQ(l["after_remove"]["token_in_local"], true);
  EXPECT_EQ(l["after_remove"]["state"], "false");
  expect_page_basics(l, "workspace-settings");
  expect_screenshots(seen["settings_screenshots"]);
}

TEST_F(UiPagesLive, SecurityKeyOpensTheAppLockInPlaceOfThePin) {
  const json seen = run_page_checks({"settings_passkey"});
  const json& p = seen["settings_passkey"];
  ASSERT_FALSE(p.contains("error")) << p.dump();
  EXPECT_EQ(p["hidden_without_lock"], true);
  EXPECT_EQ(p["offered"], (json{{"available", "true"}, {"on", "false"}}));

  // Adding one takes the right PIN; a wrong one is counted and makes no credential.
  EXPECT_EQ(p["wrong_pin"], status_line("That PIN is not right.", "error"));
  EXPECT_EQ(p["credentials_after_wrong"], 0);
  EXPECT_EQ(p["added"], status_line("Security key added.", "ok"));
  EXPECT_EQ(p["credentials"], 1);
  EXPECT_EQ(p["stored"]["fields"], (json{"id", "salt", "wrapped"}));
  EXPECT_EQ(p["stored"]["token_in_record"], false);
  EXPECT_EQ(p["stored"]["salt_bytes"], 32);
  EXPECT_EQ(p["state_after_add"], "true");
  for (const auto& shot : p["screenshots"]) EXPECT_GT(fs::file_size(shot.get<std::string>()), 10000u) << shot;

  // Locked, the authenticator alone opens the same token, which the server accepts.
  EXPECT_EQ(p["locked_token"], "");
  EXPECT_EQ(p["opened_same_token"], true);
  EXPECT_EQ(p["me"], "owner");

  // Without the person verified, or with a changed seal, it opens nothing.
  const json refused = {{"error", "The security key did not unlock Sivo."}, {"token", ""}};
  EXPECT_EQ(p["unverified"], refused);
  EXPECT_EQ(p["tampered"], refused);

  EXPECT_EQ(p["removed"], status_line("Security key removed.", "ok"));
  EXPECT_EQ(p["after_remove"], (json{{"on", "false"}, {"passkey", nullptr}}));
  EXPECT_EQ(p["passkey_button_after_remove"], 0);
  EXPECT_EQ(p["added_again"], status_line("Security key added.", "ok"));
  EXPECT_EQ(p["new_pin"],
            status_line("App lock saved. The new PIN needs the security key added again.", "ok"));
  EXPECT_EQ(p["after_new_pin"], (json{{"on", "false"}, {"passkey", nullptr}}));
  EXPECT_EQ(p["axe"]["desktop"], json::array()) << p["axe"].dump();
  EXPECT_EQ(p["axe"]["phone"], json::array()) << p["axe"].dump();
  EXPECT_EQ(p["dialogs"], json::array());
  EXPECT_EQ(p["problems"], json::array());
}

TEST_F(UiPagesLive, ChatWidgetStreamsOnTheDemoPageAndIsRefusedElsewhere) {
  ASSERT_NO_FATAL_FAILURE(load_tiny_model());
  const json seen = run_page_checks({"embed_demo", "embed_screenshots"});
  const json& e = seen["embed_demo"];
  ASSERT_FALSE(e.contains("error")) << e.dump();
  EXPECT_EQ(e["title"], "Sivora Chat Widget Demo");
  // The snippet names this node and a placeholder, never the person's token.
  const std::string base = "http://127.0.0.1:" + std::to_string(port_);
  const std::string snippet = e["snippet"];
  EXPECT_NE(snippet.find("src=\"" + base + "/embed.js\""), std::string::npos) << snippet;
  EXPECT_NE(snippet.find("data-token=\"YOUR_ACCESS_TOKEN\""), std::string::npos) << snippet;
  EXPECT_EQ(e["token_in_page_text"], false);
  // The widget lives in its own shadow root.
  EXPECT_EQ(e["isolation"]["shadow"], true);
  EXPECT_EQ(e["isolation"]["light_children"], 0);

  // The reply streamed in through the public chat API: it grew in several steps and finished. The
  // browser receives it at a set rate and hands it to the page in pieces of 1.5-2.5 kB, so a body
  // of more than 3 kB cannot reach the widget in one step; a shorter one may (2,128 bytes did).
  const json& reply = e["reply"];
  EXPECT_EQ(reply["state"], "done") << reply.dump();
  EXPECT_EQ(reply["user"], "Hello there");
  EXPECT_FALSE(reply["text"].get<std::string>().empty());
  ASSERT_TRUE(reply["body_bytes"].is_number()) << reply.dump();
  size_t growing = 0;
  for (size_t i = 1; i < reply["lengths"].size(); ++i) {
    EXPECT_GT(reply["lengths"][i].get<int>(), reply["lengths"][i - 1].get<int>()) << reply.dump();
    ++growing;
  }
  EXPECT_GE(growing, 1u) << reply.dump();
  std::printf("[figures] embed-demo reply: %s bytes, shown in %zu steps\n", reply["body_bytes"].dump().c_str(),
              growing);
  if (reply["body_bytes"].get<int>() > 3000) {
    EXPECT_GE(growing, 2u) << "the reply did not stream: " << reply.dump();
  }

  // On a site the node does not allow, the widget gets no answer and the site no token.
  const json& foreign = e["foreign"];
  EXPECT_EQ(foreign["state"], "error") << foreign.dump();
  EXPECT_EQ(foreign["text"], "The assistant cannot be reached from this site.");
  EXPECT_EQ(foreign["token_fetch"], "blocked");
  expect_page_basics(e, "embed-demo");
  expect_screenshots(seen["embed_screenshots"]);
}

// The showcase folder's twelve demonstration pages, listed by the node and each opened through its
// route: the shared shell draws its header bar with the page's title, and nothing fails.
TEST_F(UiPagesLive, TheShowcasePagesOpenWithTheirSharedShellAndNoError) {
  const json seen = run_page_checks({"showcase_pages"})["showcase_pages"];
  ASSERT_FALSE(seen.contains("error")) << seen.dump();
  EXPECT_EQ(seen["count"], 12) << seen.dump();
  ASSERT_EQ(seen["pages"].size(), 12u) << seen.dump();
  for (const json& page : seen["pages"]) {
    SCOPED_TRACE(page.value("file", ""));
    EXPECT_EQ(page["bar"], page["title"]);
    EXPECT_EQ(page["problems"], json::array());
  }
}

// The download page's node serves a copy of the UI folder that also holds two installers, a
// checksum list naming one of them and a version manifest, as a release folder does.
class UiDownloadLive : public BrowserNodeTest {
 protected:
  static constexpr std::string_view kDebChecksum =
      "9f2c4e1a7b3d5f60c8e2a4b6d8f0a1c3e5b7d9f1a3c5e7b9d1f3a5c7e9b1d3f5";
  void SetUp() override {
    ui_ = work_.path() / "ui";
    fs::copy(kBrowserSourceDir / "server" / "ui", ui_, fs::copy_options::recursive);
    // The node offers installers only from a folder nobody else may write to.
    fs::permissions(ui_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
    write_file(ui_ / "sivora-desktop-linux-x86_64.deb", std::string(3000, 'd'));
    write_file(ui_ / "sivora-debug.apk", std::string(1500, 'a'));
    write_file(ui_ / "CHECKSUMS.sha256", std::string(kDebChecksum) + "  sivora-desktop-linux-x86_64.deb\n");
    // The manifest's version is shown as text, whatever it holds.
    write_file(ui_ / "version.json", R"({"version":"2.4.0 <img src=x onerror=\"window.pwned=1\">"})");
    start_browser_node({"playwright-core", "@axe-core/playwright"}, {{"SIVO_UI_DIR", ui_.string()}});
  }
  static void write_file(const fs::path& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary);
    out << content;
    ASSERT_TRUE(out.good()) << path;
  }
  fs::path ui_;
};

TEST_F(UiDownloadLive, DownloadPageListsThisServersInstallersAndTheRepairPageCallsNothing) {
  const json seen =
      run_browser_checks("ui_pages_check.mjs", {"download_page", "fix_windows_page", "static_screenshots"});
  const json& d = seen["download_page"];
  ASSERT_FALSE(d.contains("error")) << d.dump();
  EXPECT_EQ(d["title"], "Download Sivo");
  // Headless Chromium here runs on Linux: that card is the marked one, and only it.
  EXPECT_EQ(d["seen"]["detected"], "You are on Linux.");
  EXPECT_EQ(d["seen"]["current"], json{"linux"});
  EXPECT_EQ(d["seen"]["platforms"], (json{"linux", "windows", "macos", "android", "ios"}));
  const std::string base = "http://127.0.0.1:" + std::to_string(port_);
  EXPECT_EQ(d["seen"]["server"], base);
  EXPECT_EQ(d["api_calls"], json{"/api/releases/downloads"});

  // Each installer on its platform's card, with its size and the listed checksum, fetched whole
  // from this node; the manifest's markup stays text.
  EXPECT_EQ(d["seen"]["version"], "Version 2.4.0 <img src=x onerror=\"window.pwned=1\">");
  EXPECT_EQ(d["seen"]["pwned"], nullptr);
  EXPECT_EQ(d["seen"]["none_shown"], false);
  const json& files = d["seen"]["files"];
  ASSERT_EQ(files.size(), 2u) << files.dump();
  struct Shown {
    const char* card;
    const char* id;
    const char* label;
    const char* file;
    const char* size;
    json checksum;
    int bytes;
  };
  const Shown expected[] = {
      {"linux", "linux_deb", "Linux Installer (.deb)", "sivora-desktop-linux-x86_64.deb", "2.9 kB",
       std::string(kDebChecksum), 3000},
      {"android", "android", "Android APK Fresh Test", "sivora-debug.apk", "1.5 kB", nullptr, 1500},
  };
  for (size_t i = 0; i < std::size(expected); ++i) {
    const Shown& want = expected[i];
    SCOPED_TRACE(want.id);
    const json& file = files[i];
    EXPECT_EQ(file["card"], want.card);
    EXPECT_EQ(file["id"], want.id);
    EXPECT_EQ(file["label"], want.label);
    EXPECT_EQ(file["href"], base + "/" + want.file);
    EXPECT_EQ(file["size"], want.size);
    EXPECT_EQ(file["checksum"], want.checksum);
    EXPECT_EQ(file["fetched"]["status"], 200);
    EXPECT_EQ(file["fetched"]["bytes"], want.bytes);
  }
  expect_page_basics(d, "download");

  const json& f = seen["fix_windows_page"];
  ASSERT_FALSE(f.contains("error")) << f.dump();
  EXPECT_EQ(f["title"], "Sivora Windows Fix");
  EXPECT_EQ(f["seen"]["steps"], 5);
  EXPECT_EQ(f["seen"]["first_step"], "Quit Sivo from the tray icon and start it again.");
  // Text only: no control in its content, and no call to the server.
  EXPECT_EQ(f["seen"]["buttons_in_content"], 0);
  EXPECT_EQ(f["api_calls"], json::array());
  expect_page_basics(f, "fix-windows");

  std::vector<std::string> shots;
  for (const auto& entry : seen["static_screenshots"]["saved"]) {
    const std::string name = entry;
    EXPECT_FALSE(name.starts_with("overflow:")) << "a page is wider than the window: " << name;
    shots.push_back(name);
  }
  EXPECT_EQ(shots.size(), 8u) << seen["static_screenshots"].dump();

  // With the installers gone the page says that it offers none (the list is read anew each time).
  for (const char* name : {"sivora-desktop-linux-x86_64.deb", "sivora-debug.apk"}) fs::remove(ui_ / name);
  const json empty = run_browser_checks("ui_pages_check.mjs", {"download_empty"})["download_empty"];
  EXPECT_EQ(empty["files"], json::array()) << empty.dump();
  EXPECT_EQ(empty["none_shown"], true);
  EXPECT_EQ(empty["problems"], json::array());
}

// The models section downloads a model file from the hub through the node's store download, with
// its progress shown; the stand-in hub serves the tiny model.
class UiModelsDownloadLive : public BrowserNodeTest {};

TEST_F(UiModelsDownloadLive, TheModelsSectionDownloadsFromTheHubWithProgress) {
  const std::string model = read_file_bytes(lanes::lane_assets::tiny_model_for_tests());
  ASSERT_FALSE(model.empty());
  testing::HubStandin hub;
  hub.add_file("tester/panel-chat-GGUF", "panel-chat-Q4_K_M.gguf", model);
  start_browser_node({"playwright-core", "@axe-core/playwright"}, {{"SIVO_HUB_ORIGIN", hub.origin()}});
  if (HasFatalFailure()) return;
  const json seen = run_browser_checks("ui_pages_check.mjs", {"models_download"})["models_download"];
  EXPECT_EQ(seen["kind"], "ok") << seen.dump();
  EXPECT_EQ(seen["text"], "panel-chat-Q4_K_M.gguf is installed.") << seen.dump();
  EXPECT_EQ(seen["bar"], 100) << seen.dump();
  EXPECT_EQ(seen["listed"], true) << seen.dump();
  // The line showed the download under way before it ended.
  bool downloading = false;
  for (const auto& text : seen["seen"])
    downloading = downloading || text.get<std::string>().starts_with("Downloading panel-chat-Q4_K_M.gguf");
  EXPECT_TRUE(downloading) << seen["seen"].dump();
  EXPECT_EQ(read_file_bytes(work_.path() / "data" / "models" / "panel-chat-Q4_K_M.gguf"), model);
  EXPECT_EQ(seen["missing"]["kind"], "error") << seen.dump();
  EXPECT_FALSE(seen["missing"]["text"].get<std::string>().empty()) << seen.dump();
  EXPECT_EQ(seen["problems"], json::array()) << seen.dump();
}

}  // namespace
}  // namespace sivo::e2e
