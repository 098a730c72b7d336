// Which shortcut route a request takes (its gates first), the interaction words that keep a page off
// the static route, and what a page read back must look like.
#include "operator/entry/shortcut_routes.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/testing/run_awaitable.h"
#include "core/testing/temp_dir.h"
#include "operator/entry/operator_run.h"
#include "operator/testing/case_rows.h"
#include "operator/testing/scripted_services.h"
#include "server/app_state.h"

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
    stores->learn = [&learnt](server::AppState&, std::string category, std::string line) {
      learnt.emplace_back(std::move(category), std::move(line));
    };
    services.stores = stores;
    auto routes = std::make_shared<testing::ScriptedNodeRoutes>();
    services.routes = routes;
    routes->website = [&](server::AppState&, WebsiteRequest ask) -> boost::asio::awaitable<WebsiteOutcome> {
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

}  // namespace
}  // namespace sivo::operator_
