// Source scores, cards, price tests and the typed-address normaliser on the cases that decide them.
#include "chat/web/source_ranking.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace sivo::chat::web {
namespace {

SearchHit ranked_hit(std::string url, std::string title = "", std::string snippet = "") {
  return SearchHit{.title = std::move(title), .url = std::move(url), .snippet = std::move(snippet)};
}

TEST(SourceRanking, ScoresHostsWordsAndCitationGuides) {
  struct Case {
    const char* question;
    SearchHit hit;
    int score;
  };
  const Case kCases[] = {
      {"passport renewal fees", ranked_hit("https://travel.state.gov/x", "Passport renewal", ""), 45 + 8},
      {"tell me", ranked_hit("https://data.example.com/all.csv", "x", ""), -1000},
      {"python asyncio", ranked_hit("https://example.com/guide", "How to cite a website", ""), -55},
      {"how to cite in apa", ranked_hit("https://example.com/guide", "How to cite a website", ""), 0},
      // "capable" holds the letters of "apa" but is no citation question.
      {"capable tools", ranked_hit("https://example.com/guide", "How to cite", ""), -55},
      {"best laptop", ranked_hit("https://www.reddit.com/r/laptops", "", ""), -22},
      {"best laptop on reddit", ranked_hit("https://www.reddit.com/r/laptops", "", ""), 8 + 32},
      {"cloud storage", ranked_hit("https://www.dropbox.com/", "", ""), 0},
      {"source links reference", ranked_hit("https://example.com/", "source links reference", ""), 0},
      {"aaaa bbbb cccc dddd eeee ffff gggg hhhh iiii",
       ranked_hit("https://example.com/", "aaaa bbbb cccc dddd eeee ffff gggg hhhh iiii", ""), 8 * 4},
      {"uefa final", ranked_hit("https://www.uefa.com/final", "", ""), 24 + 32 + 0},
      {"rust", ranked_hit("https://docs.example.org/", "", "rust docs"), 28 + 2},
  };
  for (const auto& c : kCases)
    EXPECT_EQ(rank_search_source(c.question, c.hit), c.score) << c.question << " " << c.hit.url;
}

TEST(SourceRanking, CardsNumberEveryHitAndGradeQuality) {
  std::vector<SearchHit> hits = {ranked_hit(""), ranked_hit("https://travel.state.gov/p", "Passport renewal"),
                                 ranked_hit(" https://e.example/ ", "", std::string(200, 's'))};
  auto cards = search_source_cards(hits, "passport renewal");
  ASSERT_EQ(cards.size(), 2u);
  EXPECT_EQ(cards[0]["idx"], 2);
  EXPECT_EQ(cards[0]["quality"], "high");
  EXPECT_EQ(cards[1]["title"], "Untitled source");
  EXPECT_EQ(cards[1]["url"], "https://e.example/");
  EXPECT_EQ(cards[1]["snippet"].get<std::string>().size(), 183u);
  EXPECT_EQ(cards[1]["quality"], "low");
}

TEST(SourceRanking, PricesSnippetsAndTypedAddresses) {
  EXPECT_TRUE(mentions_price_figure("now 20 $"));
  EXPECT_TRUE(
      mentions_price_figure("\xe2\x82\xac"
                            "15"));  // euro sign
  EXPECT_FALSE(mentions_price_figure("$ is a sign, 12345 later"));
  std::vector<SearchHit> one = {ranked_hit("u", "", "costs 20 $"), ranked_hit("u", "plain", "")};
  EXPECT_FALSE(hits_bear_prices(one));
  one.push_back(ranked_hit("u", "", "only 9 $ today"));
  EXPECT_TRUE(hits_bear_prices(one));
  EXPECT_EQ(clean_html_snippet("<b>A</b> &amp;  B&#39;s\n&nbsp;C"), "A & B's C");
  EXPECT_EQ(normalize_site_url("example.com."), "https://example.com");
  EXPECT_EQ(normalize_site_url("localhost:8080/app"), "http://localhost:8080/app");
  EXPECT_EQ(normalize_site_url("192.168.1.4"), "http://192.168.1.4");
  EXPECT_EQ(normalize_site_url("localhost:/app"), "http://localhost:/app");
  EXPECT_EQ(normalize_site_url("10.0.0.2:"), "http://10.0.0.2:");
  EXPECT_EQ(normalize_site_url("https://x.example/a?b"), "https://x.example/a?b");
  EXPECT_EQ(normalize_site_url("word"), std::nullopt);
  EXPECT_EQ(normalize_site_url("two words.com"), std::nullopt);
  EXPECT_TRUE(mentions_media_platform("that YouTube video"));
}

}  // namespace
}  // namespace sivo::chat::web
