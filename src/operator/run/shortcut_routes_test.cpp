// Which shortcut route a request takes (its gates first), the interaction words that keep a page off
// the static route, and what a page read back must look like.
#include "operator/run/shortcut_routes.h"

#include <gtest/gtest.h>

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
  struct Case {
    const char* request;
    bool interactive;
  };
  const Case cases[] = {
      {"a page with two Buttons", true},
      {"a buttoned-up corporate site", false},
      {"my todo-list page", true},
      {"more information about us", false},
      {"a Search box", true},
      {"a researcher's homepage", false},
      {"show a chart of sales", true},
      {"a calm, static page", false},
  };
  for (const auto& c : cases) EXPECT_EQ(request_wants_interactivity(c.request), c.interactive) << c.request;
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

}  // namespace
}  // namespace sivo::operator_
