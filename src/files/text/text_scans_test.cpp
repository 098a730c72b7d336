#include "files/text/text_scans.h"

#include <gtest/gtest.h>

namespace sivo::files {
namespace {

using nlohmann::json;

TEST(TextScans, QuotesAndUnicodeSpacesLeaveBothEnds) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"  \"garden\"  ", "garden"},
      {"'garden'", "garden"},
      {"\u00a0\u2003'milk and eggs'\u3000", "milk and eggs"},  // no-break, em and ideographic spaces
      {"don't", "don't"},                                      // a quote inside stays
      {"\"'  '\"", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(trim_quotes_and_spaces(c.in), c.out) << c.in;
  EXPECT_TRUE(is_quote_or_space(U'\u2028'));
  EXPECT_FALSE(is_quote_or_space(U'`'));
}

TEST(TextScans, AssetKeysWikiLinksAndNamesTakeOnlyTextMembers) {
  const json assets = json::parse(R"([{"path": "\\img\\a.png"}, {"name": "x"}, {"path": "//b.png"}, {"path": 3}, 7])");
  EXPECT_EQ(declared_asset_keys(assets), (std::vector<std::string>{"img/a.png", "b.png"}));
  EXPECT_TRUE(declared_asset_keys(json::object()).empty());
  const json pages = json::parse(R"([{"title": "Garden"}, {"title": null}, {"name": "x"}, {"title": "Bees"}])");
  EXPECT_EQ(wiki_links_from_titles(pages), (std::vector<std::string>{"[[Garden]]", "[[Bees]]"}));
  const json names = json::parse(R"([{"name": "Pets"}, {"name": "ÉTÉ Ünïcode"}, {"title": "x"}, {"name": 2}, "y"])");
  EXPECT_EQ(lowercase_names(names), (std::vector<std::string>{"pets", "été ünïcode"}));
  EXPECT_TRUE(lowercase_names(json::object()).empty());
}

}  // namespace
}  // namespace sivo::files
