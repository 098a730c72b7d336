// The multi-page tidy-up on real folders: dead menu links pointed at the pages the build wrote, and
// abandoned sibling drafts taken off the run's changed files.
#include "operator/run_gates/site_links.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/testing/temp_dir.h"
#include "core/whole_file.h"
#include "operator/testing/put_file.h"

namespace sivo::operator_::run_gates {
namespace {

using sivo::operator_::testing::put_file;

namespace fs = std::filesystem;

TEST(SiteLinks, DeadMenuLinksPointAtTheSiblingPageTheirTextNames) {
  const std::vector<std::string> pages = {"about-us.html", "contact.htm", "team-members.html"};
  struct Case {
    std::string page, want;
    size_t pointed;
  };
  const std::vector<Case> cases = {
      // Only the placeholder changes: the rest of the tag and the link text stay as written.
      {"<a class=\"nav\" href=\"#\">About us</a>", "<a class=\"nav\" href=\"about-us.html\">About us</a>", 1},
      // Tags inside the link are not words of its text.
      {"<a href=\"#\"><b> Contact </b></a>", "<a href=\"contact.htm\"><b> Contact </b></a>", 1},
      {"<A HREF=\"#\">Contact</A>", "<A href=\"contact.htm\">Contact</A>", 1},
      {"<a href=\"#\">Team</a><a href=\"#\">Team members</a>",
       "<a href=\"#\">Team</a><a href=\"team-members.html\">Team members</a>", 1},
      // A live link, an in-page anchor, a single-quoted "#", "Home" and an <abbr> are left as they are.
      {"<a href=\"#team\">About us</a><a href=\"x.html\">Contact</a><a href='#'>Contact</a>"
       "<a href=\"#\">Home</a><abbr href=\"#\">Contact</abbr>",
       "<a href=\"#team\">About us</a><a href=\"x.html\">Contact</a><a href='#'>Contact</a>"
       "<a href=\"#\">Home</a><abbr href=\"#\">Contact</abbr>",
       0},
      {"<a href=\"#\">Contact</a><a href=\"#\">about us</a>",
       "<a href=\"contact.htm\">Contact</a><a href=\"about-us.html\">about us</a>", 2},
      {"<a href=\"#\">Contact", "<a href=\"#\">Contact", 0},
  };
  // A menu names a page by its own words too: "Our story" is the about page, "Get in touch" the
  // contact page, "Our prices" the pricing page; a phrase of another page's stem does not count,
  // and a stem that is itself a phrase ("about-us") gets no phrases of its own.
  const std::vector<std::string> named = {"about.html", "contact.html", "pricing.html",
                                          "menu.html",  "work.html",    "news.html"};
  const std::vector<Case> phrases = {
      {"<a href=\"#\">Our story</a>", "<a href=\"about.html\">Our story</a>", 1},
      {"<a href=\"#\">Get in touch</a>", "<a href=\"contact.html\">Get in touch</a>", 1},
      {"<a href=\"#\">Our prices</a>", "<a href=\"pricing.html\">Our prices</a>", 1},
      {"<a href=\"#\">The menu</a><a href=\"#\">Shop</a>",
       "<a href=\"menu.html\">The menu</a><a href=\"menu.html\">Shop</a>", 2},
      {"<a href=\"#\">My work</a>", "<a href=\"work.html\">My work</a>", 1},
      {"<a href=\"#\">Latest news</a>", "<a href=\"news.html\">Latest news</a>", 1},
      {"<a href=\"#\">What we do</a>", "<a href=\"#\">What we do</a>", 0},
      // A label is read as its ASCII words: punctuation around them does not hide the page.
      {"<a href=\"#\">Our story!</a>", "<a href=\"about.html\">Our story!</a>", 1},
      {"<a href=\"#\">Contact.</a><a href=\"#\">-- News --</a>",
       "<a href=\"contact.html\">Contact.</a><a href=\"news.html\">-- News --</a>", 2},
  };
  for (const auto& c : phrases) {
    size_t pointed = 0;
    EXPECT_EQ(point_dead_menu_links(c.page, named, pointed), c.want) << c.page;
    EXPECT_EQ(pointed, c.pointed) << c.page;
  }
  for (const auto& c : cases) {
    size_t pointed = 0;
    EXPECT_EQ(point_dead_menu_links(c.page, pages, pointed), c.want) << c.page;
    EXPECT_EQ(pointed, c.pointed) << c.page;
  }
  size_t pointed = 0;
  EXPECT_EQ(point_dead_menu_links("<a href=\"#\">Our story</a>", {"about-us.html"}, pointed),
            "<a href=\"#\">Our story</a>");
}

// A finalisation rewrites at most 25 links: the rewrite that takes the count past 24 ends that
// page's scan.
TEST(SiteLinks, ThirtyLinksToOnePageGetTwentyFiveRewrites) {
  std::string page;
  for (int i = 0; i < 30; ++i) page += "<a href=\"#\">About</a>";
  size_t pointed = 0;
  const std::string out = point_dead_menu_links(page, {"about.html"}, pointed);
  EXPECT_EQ(pointed, 25u);
  size_t left = 0;
  for (size_t at = out.find("href=\"#\""); at != std::string::npos; at = out.find("href=\"#\"", at + 1)) ++left;
  EXPECT_EQ(left, 5u);
}

TEST(SiteLinks, ThePrimaryPagesLinksPointAtItsSiblingsAndAnUnmentionedDraftIsDropped) {
  sivo::testing::TempDir dir;
  const fs::path index = put_file(dir.path() / "index.html", "<nav><a href=\"#\">Menu</a></nav>");
  const fs::path menu = put_file(dir.path() / "menu.html", "<a href=\"#\">Index</a>");
  const fs::path draft = put_file(dir.path() / "index-v2.html", "<p>old try</p>");
  const fs::path other = put_file(dir.path() / "assets" / "page.html", "<p>elsewhere</p>");
  const fs::path style = put_file(dir.path() / "style.css", "p{}");
  const std::vector<std::string> touched = {index.string(), draft.string(), other.string(), style.string()};
  const SiteLinksOutcome outcome = finalize_site_links(touched, index);
  // menu.html lies beside the primary page though this run did not write it; only the primary page
  // is rewritten.
  EXPECT_EQ(outcome.links_pointed, 1u);
  EXPECT_EQ(read_whole_file(index), "<nav><a href=\"menu.html\">Menu</a></nav>");
  EXPECT_EQ(read_whole_file(menu), "<a href=\"#\">Index</a>");
  // The draft is not mentioned; a page in another folder and a stylesheet stay.
  EXPECT_EQ(outcome.dropped_drafts, std::vector<std::string>{draft.string()});
  // A primary page that does not exist changes nothing.
  fs::remove(index);
  const SiteLinksOutcome none = finalize_site_links({menu.string()}, index);
  EXPECT_EQ(none.links_pointed, 0u);
  EXPECT_EQ(read_whole_file(menu), "<a href=\"#\">Index</a>");
}

TEST(SiteLinks, DraftsAreJudgedOnlyAgainstAPrimaryPageThatExists) {
  sivo::testing::TempDir dir;
  const fs::path sibling = put_file(dir.path() / "other.html", "<p>x</p>");
  const std::vector<std::string> touched = {sibling.string()};
  // A primary page that was never written leaves every page the build wrote counted.
  EXPECT_TRUE(finalize_site_links(touched, dir.path() / "index.html").dropped_drafts.empty());
  EXPECT_TRUE(finalize_site_links(touched, std::nullopt).dropped_drafts.empty());
  // Nor does a primary named without a folder judge the pages named the same way.
  EXPECT_TRUE(finalize_site_links({"other.html"}, fs::path("index.html")).dropped_drafts.empty());
  // An empty primary page mentions nothing: the page beside it is a draft.
  put_file(dir.path() / "index.html", "");
  EXPECT_EQ(finalize_site_links(touched, dir.path() / "index.html").dropped_drafts, touched);
}

}  // namespace
}  // namespace sivo::operator_::run_gates
