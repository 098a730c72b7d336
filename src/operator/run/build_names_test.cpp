#include "operator/run/build_names.h"

#include <gtest/gtest.h>

namespace sivo::operator_ {
namespace {

namespace fs = std::filesystem;
using Names = std::vector<std::string>;

TEST(BuildNames, ThePagesNamesFromItsTitleHeadingAndFolder) {
  struct Case {
    const char* name;
    const char* page;
    fs::path path;
    Names names;
  };
  const std::vector<Case> cases = {
      {"title cut at its bar, heading cut at its colon, capitalised words alone",
       "<title>Bluebird Bakery | Home</title><h1>Fresh Bread: every morning</h1>",
       "/w/site/index.html",
       {"Bluebird Bakery", "Bluebird", "Bakery", "Fresh Bread", "Fresh", "Bread"}},
      {"stop words only give nothing; the folder still counts",
       "<title>Home - Welcome</title><h1>About Our Team</h1>",
       "/w/Sunrise Cafe/index.html",
       {"Sunrise Cafe", "Sunrise", "Cafe"}},
      {"a short or lower-case word is only part of the whole name",
       "<title>The Owl & cat shop</title>",
       "/index.html",
       {"The Owl & cat shop"}},
      {"the same name once, ASCII case ignored",
       "<title>Acme Tools</title><h1>ACME TOOLS</h1>",
       "/w/x/p.html",
       {"Acme Tools", "Acme", "Tools", "x"}},
      {"no title, no heading and a folder of stop words: nothing", "", "/w/site/index.html", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(site_names(c.page, c.path), c.names) << c.name;
  const std::string long_title = "<title>" + std::string(81, 'a') + "</title>";
  EXPECT_EQ(site_names(long_title, "/index.html"), Names{});
}

TEST(BuildNames, AConversationKeepsItsNewestFortyNamesOnce) {
  BuildNames store;
  store.add(7, {"Bluebird Bakery", "Bluebird"});
  store.add(7, {"BLUEBIRD", "Sunrise"});
  EXPECT_EQ(store.of(7), (Names{"Bluebird Bakery", "Bluebird", "Sunrise"}));
  EXPECT_EQ(store.of(8), Names{});
  store.add(0, {"Nowhere"});
  EXPECT_EQ(store.of(0), Names{}) << "a run outside a conversation leaves nothing for another";
  Names many;
  for (int i = 0; i < 45; ++i) many.push_back("Name" + std::to_string(i));
  store.add(7, many);
  const Names kept = store.of(7);
  ASSERT_EQ(kept.size(), BuildNames::kPerConversation);
  EXPECT_EQ(kept.front(), "Name5");
  EXPECT_EQ(kept.back(), "Name44");
  for (int64_t id = 100; id < 100 + static_cast<int64_t>(BuildNames::kConversations); ++id)
    store.add(id, {"N"});
  EXPECT_EQ(store.of(7), Names{}) << "the oldest conversation went first";
  EXPECT_EQ(store.of(100), Names{"N"});
}

TEST(BuildNames, TheStarterLeavesOutTheLinesNamingAnEarlierSite) {
  const std::string nested =
      "Earlier: the Bluebird Bakery page was built.\nKeep it warm.\n## Operator request\nMake a cafe page";
  struct Case {
    const char* name;
    std::string core;
    Names names;
    std::string starter;
  };
  const std::vector<Case> cases = {
      {"the lines before the nested block that name a site go",
       nested,
       {"bluebird bakery"},
       "Keep it warm.\n\n## Operator request\nMake a cafe page"},
      {"no earlier names: unchanged", nested, {}, nested},
      {"no nested block: unchanged, whatever the names",
       "Make a page like the Bluebird Bakery one",
       {"Bluebird Bakery"},
       "Make a page like the Bluebird Bakery one"},
      {"a blank name drops nothing", nested, {" "}, nested},
      {"names no line holds: unchanged", nested, {"Sunrise"}, nested},
  };
  for (const auto& c : cases) EXPECT_EQ(starter_text_without_names(c.core, c.names), c.starter) << c.name;
}

}  // namespace
}  // namespace sivo::operator_
