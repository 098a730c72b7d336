// Which shortcut route a request takes (its gates first), the interaction words that keep a page off
// the static route, and what a page read back must look like.
#include "operator/entry/shortcut_routes.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/env.h"
#include "core/testing/run_awaitable.h"
#include "core/testing/temp_dir.h"
#include "operator/entry/operator_run.h"
#include "operator/run/dispatch.h"
#include "operator/run/operator_services.h"
#include "operator/testing/case_rows.h"
#include "operator/testing/scripted_services.h"
#include "db/database.h"
#include "server/app_state.h"
#include "server/auth/audit_log.h"

namespace sivo::operator_ {
namespace {

RequestRead small_read() {
  RequestRead read;
  read.makes = "web_page";
  read.how_much = "small";
  return read;
}

TEST(ShortcutRoutes, TheDispatcherPicksTheStaticPageOnlyForASmallPlainPageAtOneFile) {
  RequestRead unread;
  RequestRead bigger = small_read();
  bigger.how_much = "whole_project";
  struct Case {
    const char* request;
    RequestRead read;
    std::optional<std::string> target;
  };
  const Case cases[] = {
      {"Create a landing page for a bakery at /tmp/bakery.html", small_read(), "/tmp/bakery.html"},
      {"## Operator request\nDesign a portfolio page saved as /tmp/folio.htm", small_read(),
       "/tmp/folio.htm"},
      {"make a homepage for my band in site.html", small_read(), "site.html"},
      // The run's read decides the amount of work; a run without one is not small.
      {"Create a landing page for a bakery at /tmp/bakery.html", unread, std::nullopt},
      {"Create a landing page for a bakery at /tmp/bakery.html", bigger, std::nullopt},
      // Something to interact with, or an edit, is for the general run.
      {"Create a landing page for a bakery at /tmp/bakery.html with a countdown timer", small_read(),
       std::nullopt},
      {"Create a landing page with a contact form at /tmp/bakery.html", small_read(), std::nullopt},
      {"Update the landing page for a bakery at /tmp/bakery.html", small_read(), std::nullopt},
      // No build verb; no web page words; a file that is no page.
      {"a landing page for a bakery at /tmp/bakery.html", small_read(), std::nullopt},
      {"Create a menu for a bakery at /tmp/bakery.html", small_read(), std::nullopt},
      {"Create a website summary in /tmp/notes.md", small_read(), std::nullopt},
      // The gates: more than one file, or an operator tool named.
      {"Create a landing page at /tmp/a.html and a copy at /tmp/b.html", small_read(), std::nullopt},
      {"Create a landing page at /tmp/a.html showing editor_status", small_read(), std::nullopt},
      {"Create a landing page at /tmp/a.html from list_worktrees", small_read(), std::nullopt},
      // A page tied to a server or code of its own is no template page.
      {"make a small web page index.html that lists the items its server.js serves", small_read(),
       std::nullopt},
      {"Create a landing page at /tmp/a.html that shows what our API returns", small_read(), std::nullopt},
      {"Create a landing page at /tmp/a.html that loads app.js", small_read(), std::nullopt},
      {"Create a landing page for a rapid capital fund at /tmp/fund.html", small_read(), "/tmp/fund.html"},
  };
  for (const auto& c : cases) {
    const std::optional<ShortcutPick> pick = pick_shortcut_route(c.request, c.read, "/home/p");
    ASSERT_EQ(pick.has_value(), c.target.has_value()) << c.request;
    if (!pick) continue;
    EXPECT_EQ(pick->route, kStaticPageRoute) << c.request;
    EXPECT_EQ(pick->target, *c.target) << c.request;
  }
}

TEST(ShortcutRoutes, InteractionWordsAreWholeWords) {
  const testing::Row<const char*, bool> cases[] = {
      {"a page with two Buttons", true},
      {"a buttoned-up corporate site", false},
      {"my todo-list page", true},
      {"more information about us", false},
      {"a Search box", true},
      {"a researcher's homepage", false},
      {"show a chart of sales", true},
      {"a calm, static page", false},
  };
  testing::expect_rows(cases, [](const char* request) { return request_wants_interactivity(request); });
}

TEST(ShortcutRoutes, APageReadBackIsCompleteOnlyPast512BytesWithItsHtmlTag) {
  const std::string filler(600, 'x');
  struct Case {
    std::string page;
    bool complete;
  };
  const Case cases[] = {
      {"<html>" + filler, true},
      {"<html>" + std::string(506, 'x'), false},  // 512 bytes
      {"<html>" + std::string(507, 'x'), true},   // 513 bytes
      {"<HTML>" + filler, false},
      {filler, false},
  };
  for (const auto& c : cases) EXPECT_EQ(looks_like_complete_page(c.page), c.complete) << c.page.size();
}

// The dispatcher over a writer stand-in that fails, writes a page too short to be one, or writes
// the rendered page: what the run ends with, what the panel was shown and what was learnt.
TEST(ShortcutRoutes, TheStaticRouteEndsTheRunWithItsVerifiedPageOrItsFailure) {
  sivo::testing::TempDir dir;
  const std::string target = (dir.path() / "bakery.html").string();
  const std::string request = "Create a landing page for a bakery at " + target;
  struct Case {
    const char* name;
    std::string request;
    bool write_ok;
    std::string page;  // what the stand-in writes (nothing when empty)
    std::optional<std::string> status;
    std::string summary_start;
    std::string read_back;  // the read_file result's text
    std::string learnt;     // the category of the line the route left
  };
  const std::string complete = "<!doctype html><html><body>" + std::string(600, 'x') + "</body></html>";
  const Case cases[] = {
      {"writer failed", request, false, "", "error", "Failed writing " + target + ": disk full", "",
       "lessons"},
      {"page too short", request, true, "<html><body>hi</body></html>", "error",
       "Error verifying " + target + ": page content did not look complete",
       "Created page verification failed for " + target + ".", "lessons"},
      {"page never written", request, true, "", "error",
       "Error verifying " + target + ": No such file or directory",
       "Created page verification failed for " + target + ".", "lessons"},
      {"verified", request, true, complete, "done", "Created a complete single-file website at " + target,
       "Verified static page at " + target + ".", "solutions"},
      {"no route", "Create a landing page for a bakery with a booking form at " + target, true, complete,
       std::nullopt, "", "", ""},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(target);
    server::AppStateInit init;
    auto state = std::make_shared<server::AppState>(std::move(init));
    std::vector<std::pair<std::string, std::string>> learnt;
    std::vector<WebsiteRequest> asked;
    OperatorServices services = operator_entry_services();
    auto stores = std::make_shared<testing::ScriptedRunStores>();
    stores->learn = [&learnt](std::string category, std::string line) {
      learnt.emplace_back(std::move(category), std::move(line));
    };
    services.stores = stores;
    auto routes = std::make_shared<testing::ScriptedNodeRoutes>();
    services.routes = routes;
    routes->website = [&](WebsiteRequest ask) -> boost::asio::awaitable<WebsiteOutcome> {
      asked.push_back(ask);
      if (!c.page.empty()) std::ofstream(ask.target) << c.page;
      co_return WebsiteOutcome{.ok = c.write_ok,
                               .text = c.write_ok ? "Created a complete single-file website at " +
                                                        ask.target.string() + " (9 bytes)."
                                                  : "Failed writing " + ask.target.string() + ": disk full",
                               .written = c.page.empty() ? std::vector<std::string>{}
                                                         : std::vector<std::string>{ask.target.string()}};
    };
    install_operator_services(*state, services);
    std::shared_ptr<RunContext> run = make_run_context(1, c.request);
    run->events = std::make_shared<RunEventSender>();
    run->set_request_read(small_read());
    const std::optional<OperatorResult> result = sivo::testing::run_awaitable(run_shortcut_builds(
        *state, *operator_services(*state), ShortcutRun{.run = run, .full_request = c.request}));
    const std::vector<nlohmann::json> events = run->events->drain();
    ASSERT_EQ(result.has_value(), c.status.has_value()) << c.name;
    if (!result) {
      EXPECT_TRUE(events.empty()) << c.name << ": a request no route takes sends nothing";
      EXPECT_TRUE(asked.empty()) << c.name;
      continue;
    }
    EXPECT_EQ(result->status, *c.status) << c.name;
    EXPECT_TRUE(result->summary.starts_with(c.summary_start)) << c.name << ": " << result->summary;
    EXPECT_EQ(result->iterations, 1u) << c.name;
    ASSERT_EQ(asked.size(), 1u) << c.name;
    EXPECT_EQ(asked[0].target.string(), target) << c.name;
    ASSERT_FALSE(events.empty()) << c.name;
    EXPECT_EQ(events.front().value("label", ""), "Direct build path: creating and verifying " + target + ".");
    const bool read_shown = std::ranges::any_of(events, [&](const nlohmann::json& e) {
      return e.value("type", "") == "tool_result" && e.value("tool", "") == "read_file" &&
             e["result"].dump().find(c.read_back) != std::string::npos;
    });
    EXPECT_EQ(read_shown, !c.read_back.empty()) << c.name;
    ASSERT_EQ(learnt.size(), 1u) << c.name;
    EXPECT_EQ(learnt[0].first, c.learnt) << c.name;
    EXPECT_NE(learnt[0].second.find(std::string(kStaticPageRoute)), std::string::npos) << learnt[0].second;
  }
}

// The dispatcher's order: the gates first, then the first route whose trigger holds.
TEST(ShortcutRoutes, TheDispatcherTriesItsRoutesInTheirFixedOrder) {
  const RequestRead read = small_read();
  const testing::Row<std::string, std::optional<std::string>> rows[] = {
      {"Write exactly this content to /tmp/a.txt: Hello", "shortcut_exact_text_file_create"},
      // A request that also asks for other files to change is more than one write.
      {"tests/test_calc.py fails; calc.py must sum its arguments, then write /r/notes.txt with exactly this "
       "content: the sum is right",
       std::nullopt},
      {"run this exact shell command: echo hi", "shortcut_exact_shell_command"},
      {"run this exact shell command: ls > /tmp/a.txt and show editor_status", std::nullopt},
      {"run this exact shell command: git status (list_worktrees)", std::nullopt},
      {"Show me the 5 biggest files in ~/Downloads", "shortcut_largest_files"},
      {"Show me the 5 biggest files", std::nullopt},
      {"Create a markdown report at /tmp/r.md with heading 'Weekly' and marker ABC-123.",
       "shortcut_markdown_report_create"},
      {"Create a markdown report with a json summary at /tmp/r.md with marker A1",
       "shortcut_markdown_report_create"},
      {"Write a json file /tmp/out.json with marker x1", "shortcut_json_object_create"},
      {"Create a markdown report at /tmp/r.txt with marker A1", std::nullopt},
      {"Create a markdown report at /tmp/r.md", std::nullopt},
      {"In /src/util.rs add a private function `fn greeting() -> String;` that returns \"hello\" with a "
       "#[test]",
       "shortcut_rust_private_fn_test"},
      {"Verify that /tmp/a.txt exists and contains the exact text Hello", "shortcut_exact_text_verify"},
      // Two files the requested-files reader counts end at the first gate; names it does not count
      // (no extension) reach the multi-file route.
      {"Create /tmp/a.txt with exactly this content: A, then create /tmp/b.txt with exactly this content: B",
       std::nullopt},
      {"Create /tmp/m/README with exactly this content: A, then create /tmp/m/NOTICE with exactly this "
       "content: B",
       "shortcut_multi_file_create"},
      {"Research tides, then create a one-page PDF at /tmp/t.PDF with one sentence explaining tides.",
       "direct_pdf_shortcut"},
      {"Research tides, then create a one-page PDF at /tmp/t.docx", std::nullopt},
      {"Do exactly this tool call: "
       "<tool_call>{\"name\":\"read_file\",\"args\":{\"path\":\"/tmp/a\"}}</tool_call>",
       "explicit_tool_call"},
      {"<tool_call>{\"name\":\"read_file\",\"args\":{\"path\":\"/tmp/a\"}}</tool_call>", std::nullopt},
      {"Create a landing page for a bakery at /tmp/bakery.html", "shortcut_static_page_build"},
      {"Create /tmp/a.txt and /tmp/b.txt with exactly this content: A", std::nullopt},
      {"tell me a joke", std::nullopt},
  };
  testing::expect_rows(rows, [&](const std::string& r) { return decide_shortcut_route(r, read, "/home/p"); });
}

struct RouteRig {
  sivo::testing::TempDir dir;
  std::shared_ptr<server::AppState> state;
  std::vector<std::pair<std::string, std::string>> learnt;
  std::vector<std::pair<std::string, nlohmann::json>> tools_called;
  std::string tool_answer = "ok";
  std::shared_ptr<RunContext> run;

  explicit RouteRig(const Env* env = nullptr) {
    server::AppStateInit init;
    if (auto opened = db::Database::open((dir.path() / "sivora.db").string())) init.database = std::move(*opened);
    state = std::make_shared<server::AppState>(std::move(init));
    OperatorServices services = operator_entry_services();
    auto stores = std::make_shared<testing::ScriptedRunStores>();
    stores->learn = [this](std::string category, std::string line) {
      learnt.emplace_back(std::move(category), std::move(line));
    };
    services.stores = stores;
    auto calls = std::make_shared<testing::ScriptedRunCalls>();
    calls->tool = [this](std::shared_ptr<RunContext>, std::string tool,
                         nlohmann::json args) -> boost::asio::awaitable<std::string> {
      tools_called.emplace_back(tool, args);
      co_return tool_answer;
    };
    services.calls = calls;
    services.data_dir = dir.path();
    services.env = env;
    install_operator_services(*state, services);
  }

  std::optional<OperatorResult> take(const std::string& request, RunOrigin origin = RunOrigin::owner,
                                     int64_t account = kOwnerAccountId) {
    run = make_run_context(account, request);
    run->origin = origin;
    run->events = std::make_shared<RunEventSender>();
    run->set_request_read(small_read());
    return sivo::testing::run_awaitable(
        run_shortcut_builds(*state, *operator_services(*state),
                            ShortcutRun{.run = run, .full_request = request, .data_dir = dir.path()}));
  }
  std::string events_text() { return nlohmann::json(run->events->drain()).dump(); }
  std::string learnt_text() const {
    std::string all;
    for (const auto& [category, line] : learnt) all += category + ": " + line + "\n";
    return all;
  }
};

std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(ShortcutRoutes, ExactContentFilesAreWrittenReadBackAndVerified) {
  RouteRig rig;
  const auto a = rig.dir.path() / "w" / "a.html";
  auto done = rig.take("Write exactly this content to " + a.string() + ": Hello");
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, "done");
  EXPECT_EQ(read_text(a),
            "<!doctype html>\n<html lang=\"en\">\n<head><meta charset=\"utf-8\"><title>Hello</title>"
            "</head>\n<body><main>Hello</main></body>\n</html>\n");
  EXPECT_EQ(done->files_changed, std::vector<std::string>{a.string()});
  EXPECT_NE(rig.events_text().find("Verified exact contents in " + a.string()), std::string::npos);

  // The check reads only; its answer says whether the text is there.
  const auto verify = [&](const std::string& text) {
    return rig.take("Verify that " + a.string() + " exists and contains the exact text \"" + text + "\"");
  };
  auto pass = verify("<main>Hello</main>");
  ASSERT_TRUE(pass);
  EXPECT_EQ(pass->summary, "PASS - " + a.string() + " contains the expected text.");
  EXPECT_EQ(pass->status, "done");
  auto miss = verify("Goodbye");
  ASSERT_TRUE(miss);
  EXPECT_EQ(miss->summary, "FAIL - " + a.string() + " does not contain the expected text.");
  EXPECT_EQ(miss->status, "error");
  EXPECT_TRUE(miss->files_changed.empty());

  // Two files at once; the second one's folder is a file, so the route hands on after its lesson,
  // and the first file stays.
  const auto one = rig.dir.path() / "m" / "README";
  const auto two = rig.dir.path() / "m" / "NOTICE";
  auto both = rig.take("Create " + one.string() + " with exactly this content: first, then create " +
                       two.string() + " with exactly this content: second");
  ASSERT_TRUE(both);
  EXPECT_EQ(both->status, "done");
  EXPECT_EQ(read_text(one), "first");
  EXPECT_EQ(read_text(two), "second");
  const auto blocker = rig.dir.path() / "blocker";
  std::ofstream(blocker) << "a file";
  rig.learnt.clear();
  auto snag =
      rig.take("Create " + (rig.dir.path() / "X").string() + " with exactly this content: X, then create " +
               (blocker / "Y").string() + " with exactly this content: Y");
  EXPECT_FALSE(snag) << "the multi-file route hands a failed write on";
  EXPECT_EQ(read_text(rig.dir.path() / "X"), "X");
  EXPECT_NE(
      rig.events_text().find("Direct multi-file write hit a snag (Error writing " + (blocker / "Y").string()),
      std::string::npos);
  EXPECT_NE(rig.learnt_text().find("lessons: "), std::string::npos) << rig.learnt_text();

  // Another account's run, or a run that came from elsewhere, is the general run's: its tools keep
  // it in its own folders.
  const auto other = rig.dir.path() / "other.txt";
  EXPECT_FALSE(rig.take("Write exactly this content to " + other.string() + ": x", RunOrigin::owner, 7));
  EXPECT_FALSE(rig.take("Write exactly this content to " + other.string() + ": x", RunOrigin::remote));
  EXPECT_FALSE(rig.take("Verify that " + a.string() + " exists and contains the exact text Hello",
                        RunOrigin::account, 7));
  EXPECT_FALSE(std::filesystem::exists(other));

  // A file the route cannot write, or a file it cannot read back for a check, is told in the file
  // system's own words.
  const auto taken = rig.dir.path() / "taken.txt";
  std::filesystem::create_directories(taken);
  auto unwritable = rig.take("Write exactly this content to " + taken.string() + ": x");
  ASSERT_TRUE(unwritable);
  EXPECT_EQ(unwritable->status, "error");
  EXPECT_EQ(unwritable->summary, "Error writing " + taken.string() + ": Is a directory");
  const auto missing = rig.dir.path() / "missing.txt";
  auto unread = rig.take("Verify that " + missing.string() + " exists and contains the exact text \"x\"");
  ASSERT_TRUE(unread);
  EXPECT_EQ(unread->summary, "FAIL - could not read " + missing.string() + ": No such file or directory");

  // A folder target is no file to write.
  EXPECT_FALSE(rig.take("Create the directory " + (rig.dir.path() / "out").string() +
                        " with exactly this content: x"));
  EXPECT_FALSE(std::filesystem::exists(rig.dir.path() / "out"));
}

TEST(ShortcutRoutes, MarkerDocumentsAreWrittenWhereTheNamedFileIsPlaced) {
  RouteRig rig;
  auto md = rig.take("Create a markdown report notes.md with heading 'Weekly' and marker ABC-123.");
  ASSERT_TRUE(md);
  EXPECT_EQ(md->status, "done") << md->summary;
  ASSERT_EQ(md->files_changed.size(), 1u);
  const std::filesystem::path placed = md->files_changed.front();
  EXPECT_EQ(placed.filename(), "notes.md");
  EXPECT_EQ(placed.parent_path().filename(), artifact_slug("Create a markdown report")) << placed;
  EXPECT_EQ(read_text(placed), "# Weekly\n\n- Marker: ABC-123\n");
  const auto json_path = rig.dir.path() / "o.json";
  auto js = rig.take("Write a json file " + json_path.string() + " with marker x1");
  ASSERT_TRUE(js);
  EXPECT_EQ(js->status, "done");
  EXPECT_EQ(read_text(json_path), "{\n  \"marker\": \"x1\"\n}\n");
}

TEST(ShortcutRoutes, TheExactShellCommandRunsOnceForTheOwnerThroughTheToolDoor) {
  RouteRig rig;
  rig.tool_answer = "hi\n";
  auto ran = rig.take("run this exact shell command: echo hi");
  ASSERT_TRUE(ran);
  EXPECT_EQ(ran->status, "done");
  EXPECT_EQ(ran->summary, "Ran exact shell command:\necho hi\n\nhi");
  ASSERT_EQ(rig.tools_called.size(), 1u);
  EXPECT_EQ(rig.tools_called[0].first, "bash");
  EXPECT_EQ(rig.tools_called[0].second.value("command", ""), "echo hi");
  EXPECT_EQ(rig.tools_called[0].second.value("timeout_sec", 0), 60);

  rig.tools_called.clear();
  auto refused = rig.take("run this exact shell command: rm -rf /");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, "error");
  EXPECT_TRUE(refused->summary.starts_with("BLOCKED")) << refused->summary;
  EXPECT_TRUE(rig.tools_called.empty()) << "a refused command is never run";
  // The refusal is in the audit log as the bash tool's refusals are.
  ASSERT_TRUE(rig.state->database);
  const auto audited = server::auth::read_newest_audit_entries(*rig.state->database, 5);
  ASSERT_TRUE(audited && audited->size() == 1u);
  EXPECT_EQ(audited->front().agent_id, "operator");
  EXPECT_EQ(audited->front().tool_name, "bash");
  EXPECT_EQ(audited->front().result, "blocked");
  EXPECT_EQ(audited->front().args_summary, "rm -rf / | " + refused->summary);

  // Another origin's request is the general run's, whose tool rules ask first.
  EXPECT_FALSE(rig.take("run this exact shell command: echo hi", RunOrigin::remote));
  EXPECT_TRUE(rig.tools_called.empty());

  // The output is shown and remembered with its secret-looking lines hidden; the learning keeps
  // none of it.
  rig.learnt.clear();
  rig.tool_answer = "user=me\npassword=hunter2\nexit code 1: failed";
  auto failed = rig.take("run this exact shell command: cat creds.txt");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, "error");
  EXPECT_EQ(rig.events_text().find("hunter2"), std::string::npos);
  EXPECT_EQ(failed->summary.find("hunter2"), std::string::npos);
  EXPECT_EQ(rig.learnt_text().find("hunter2"), std::string::npos) << rig.learnt_text();
  EXPECT_EQ(rig.learnt_text().find("user=me"), std::string::npos) << rig.learnt_text();

  // A named export must pass its format check: a file that is no PDF fails the run.
  const auto pdf = rig.dir.path() / "r.pdf";
  rig.tool_answer = "done";
  std::ofstream(pdf) << "not a pdf at all, just words";
  auto bad = rig.take("run this exact shell command: sh build --out=" + pdf.string() + " and export a PDF");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, "error");
  EXPECT_TRUE(
      bad->summary.starts_with("Could not complete the requested export: output artifact validation failed."))
      << bad->summary;
  EXPECT_EQ(bad->files_changed, std::vector<std::string>{pdf.string()});
  // Nothing named and nothing new in the named folders: a PDF elsewhere is not taken as its output.
  auto none = rig.take("run this exact shell command: true and export a PDF");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, "error");
  EXPECT_TRUE(
      none->summary.starts_with("Could not complete the requested export: no verified output artifact was "
                                "created for extension(s): pdf."))
      << none->summary;
}

TEST(ShortcutRoutes, OneSpelledOutToolCallRunsOnceWithItsKeyHiddenOnThePanel) {
  RouteRig rig;
  rig.tool_answer = "Wrote 1 bytes to /tmp/x";
  const std::string request =
      "Make exactly this tool call: "
      "<tool_call>{\"name\":\"web_fetch\",\"args\":{\"url\":\"http://127.0.0.1:1/\","
      "\"api_key\":\"sk-live-123456\",\"_i\":\"fetch the page\"}}</tool_call>";
  auto ran = rig.take(request);
  ASSERT_TRUE(ran);
  EXPECT_EQ(ran->status, "done");
  ASSERT_EQ(rig.tools_called.size(), 1u);
  EXPECT_EQ(rig.tools_called[0].first, "web_fetch");
  EXPECT_EQ(rig.tools_called[0].second.value("api_key", ""), "sk-live-123456")
      << "the tool gets the real key";
  const std::string shown = rig.events_text();
  EXPECT_EQ(shown.find("sk-live-123456"), std::string::npos) << shown;
  EXPECT_NE(shown.find("\"api_key\":\"****\""), std::string::npos) << shown;
  EXPECT_NE(shown.find("web_fetch: fetch the page"), std::string::npos) << shown;

  rig.tools_called.clear();
  EXPECT_FALSE(rig.take(request, RunOrigin::message));
  EXPECT_TRUE(rig.tools_called.empty());
  rig.tool_answer = "Error: no such file";
  auto failed = rig.take(
      "Run this tool call once: "
      "<tool_call>{\"name\":\"read_file\",\"args\":{\"path\":\"/nope\"}}</tool_call>");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, "error");
}

// A spelled-out screen input is followed by one capture of its effect, a wait as well; an input
// the screens refused changed nothing and is not captured. What the call ended with is what the
// run remembers.
TEST(ShortcutRoutes, AnInputToolCallIsCapturedAfterUnlessItWasRefused) {
  struct Case {
    std::string tool;
    std::string answer;
    std::vector<std::string> called;
    std::string status;
    std::string remembered;  // what the run's memory line holds of the result
  };
  const std::vector<Case> cases{
      {"computer_wait", "waited 1 s", {"computer_wait", "computer_capture"}, "done", "waited 1 s"},
      {"computer_click", "clicked 1 time", {"computer_click", "computer_capture"}, "done", "clicked 1 time"},
      {"computer_click", "[computer_click] permission denied: the screen is locked", {"computer_click"}, "error",
       "looks like: permission denied"}};
  for (const Case& c : cases) {
    RouteRig rig;
    rig.tool_answer = c.answer;
    auto ran = rig.take("Make exactly this tool call: <tool_call>{\"name\":\"" + c.tool +
                        "\",\"args\":{}}</tool_call>");
    ASSERT_TRUE(ran) << c.tool;
    std::vector<std::string> called;
    for (const auto& [tool, args] : rig.tools_called) called.push_back(tool);
    EXPECT_EQ(called, c.called) << c.answer;
    EXPECT_EQ(ran->status, c.status) << c.answer;
    EXPECT_EQ(ran->summary.find("[computer_capture] ") != std::string::npos, c.called.size() == 2) << ran->summary;
    EXPECT_NE(rig.learnt_text().find(c.remembered), std::string::npos) << rig.learnt_text();
  }
}

TEST(ShortcutRoutes, TheLargestFilesAreListedAndTheListSavedWhenAsked) {
  RouteRig rig;
  const auto folder = rig.dir.path() / "dl";
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "a.iso") << std::string(900, 'x');
  std::ofstream(folder / "b.txt") << std::string(20, 'x');
  const auto list = rig.dir.path() / "big.txt";
  auto listed =
      rig.take("find the 5 biggest files in " + folder.string() + " and save the list to " + list.string());
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->status, "done");
  const std::string listing = "Yep - here are the 2 biggest direct files in " + folder.string() +
                              ":\n1. a.iso - 900 bytes\n2. b.txt - 20 bytes";
  EXPECT_EQ(listed->summary, listing + "\n\nSaved the list to " + list.string() + " [verified on disk].");
  EXPECT_EQ(read_text(list), listing + "\n");
  auto missing = rig.take("list the largest files in " + (rig.dir.path() / "nope").string());
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, "error");
  EXPECT_EQ(missing->summary,
            "Error: " + (rig.dir.path() / "nope").string() + " is not a readable directory.");
}

// The research PDF is the converter's work on the composed page: it is called once with the page
// and the PDF path, and each way it can fail ends the run with its own text.
TEST(ShortcutRoutes, TheResearchPdfIsConvertedFromTheComposedPageOrItsFailureTold) {
  sivo::testing::TempDir bin;
  auto script = [&](const std::string& name, const std::string& body) {
    const auto path = bin.path() / name;
    std::ofstream(path) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > " << (bin.path() / "args.txt").string()
                        << "\ncp \"$2\" " << (bin.path() / "page.html").string() << "\n" << body << "\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path.string();
  };
  const std::string good = script(
      "good.sh", "printf '%%PDF-1.4\\n1 0 obj\\n<< /Type /Catalog /Pages 2 0 R >>\\nendobj\\n2 0 obj\\n<< /Type /Pages /Kids [] /Count 0 >>\\nendobj\\nstartxref\\n0\\n%%%%EOF\\n' > \"$3\"");
  struct Case {
    std::string converter;
    std::string ask;  // what follows the PDF path in the request
    std::string status;
    std::string summary;  // "{pdf}" stands for the PDF's path
  };
  const Case cases[] = {
      {good, " with one sentence explaining tides.", "done", "Created PDF at {pdf}"},
      {good, " and reply with the exact path only", "done", "{pdf}"},
      {script("fails.sh", "echo 'cannot render page' >&2\nexit 3"), "", "error",
       "wkhtmltopdf failed: cannot render page\n"},
      {script("silent.sh", "exit 0"), "", "error", "wkhtmltopdf completed but no PDF was created"},
  };
  for (const Case& c : cases) {
    MapEnv env{{"SIVO_PDF_CONVERTER", c.converter}};
    RouteRig rig(&env);
    const std::string pdf = (rig.dir.path() / "out" / "tides.pdf").string();
    auto done = rig.take("Research Tides, then create a one-page PDF at " + pdf + c.ask);
    ASSERT_TRUE(done) << c.converter;
    std::string summary = c.summary;
    if (const size_t at = summary.find("{pdf}"); at != std::string::npos) summary.replace(at, 5, pdf);
    EXPECT_EQ(done->status, c.status) << c.converter;
    EXPECT_EQ(done->summary, summary) << c.converter;
    EXPECT_EQ(done->files_changed.empty(), c.status == "error") << c.converter;
    const std::string args = read_text(bin.path() / "args.txt");
    EXPECT_TRUE(args.starts_with("--enable-local-file-access\n")) << args;
    EXPECT_TRUE(args.ends_with(".html\n" + pdf + "\n")) << args;
    EXPECT_NE(read_text(bin.path() / "page.html").find("<h1>Research Summary: Tides</h1>"), std::string::npos);
    EXPECT_EQ(rig.learnt.size(), 1u) << c.converter;
  }
  MapEnv missing{{"SIVO_PDF_CONVERTER", (bin.path() / "none.sh").string()}};
  RouteRig rig(&missing);
  auto failed = rig.take("Research tides, then create a one-page PDF at " + (rig.dir.path() / "t.pdf").string());
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, "error");
  EXPECT_TRUE(failed->summary.starts_with("wkhtmltopdf failed to start: ")) << failed->summary;
}

// Without a sandbox for cargo the edit cannot be proven to compile: the file is put back.
TEST(ShortcutRoutes, ARustEditThatIsNotProvenToCompileIsTakenBack) {
  RouteRig rig;
  const auto crate = rig.dir.path() / "crate";
  std::filesystem::create_directories(crate / "src");
  std::ofstream(crate / "Cargo.toml") << "[package]\nname = \"c\"\nversion = \"0.1.0\"\nedition = \"2021\"\n";
  const std::string original = "pub fn a() -> u32 { 1 }\n";
  std::ofstream(crate / "src" / "lib.rs") << original;
  auto edited =
      rig.take("In " + (crate / "src" / "lib.rs").string() +
               " add a private function `fn greeting() -> String;` that returns \"hello\", with a #[test] "
               "that checks it contains \"ell\"");
  ASSERT_TRUE(edited);
  EXPECT_EQ(edited->status, "error");
  EXPECT_NE(edited->summary.find("cargo check did not pass, so the change was reverted"), std::string::npos)
      << edited->summary;
  EXPECT_EQ(read_text(crate / "src" / "lib.rs"), original);
  EXPECT_TRUE(edited->files_changed.empty());
}

}  // namespace
}  // namespace sivo::operator_
