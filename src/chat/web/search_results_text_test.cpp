#include "chat/web/search_results_text.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace sivo::chat::web {
namespace {

TEST(SearchResultsText, OneBlockPerHitAtMostEight) {
  WebSearchOutcome two{{{"Tide tables", "https://tides.test/", "High water at noon.", "", ""},
                        {"Moon", "https://moon.test/", "", "", ""}},
                       "searxng",
                       std::nullopt};
  EXPECT_EQ(search_results_text("tides", two),
            "• Tide tables — https://tides.test/\n  High water at noon.\n• Moon — https://moon.test/\n  ");

  WebSearchOutcome twelve{{}, "searxng", std::nullopt};
  for (int i = 0; i < 12; ++i)
    twelve.results.push_back(
        {"Hit " + std::to_string(i), "https://h.test/" + std::to_string(i), "s", "", ""});
  const std::string text = search_results_text("hits", twelve);
  EXPECT_NE(text.find("https://h.test/7"), std::string::npos);
  EXPECT_EQ(text.find("https://h.test/8"), std::string::npos);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 15);
}

TEST(SearchResultsText, NothingFoundOrAFailureIsSaid) {
  struct Case {
    std::optional<std::string> error;
    const char* text;
  };
  const Case cases[] = {
      {std::nullopt, "No results found for: tide tables"},
      {"every backend failed", "Search error: every backend failed"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(search_results_text("tide tables", WebSearchOutcome{{}, "none", c.error}), c.text);
}

TEST(SearchResultsText, ALongListIsCutToTheToolOutputCap) {
  WebSearchOutcome big{{}, "searxng", std::nullopt};
  for (int i = 0; i < 8; ++i)
    big.results.push_back({"Hit", "https://h.test/" + std::to_string(i), std::string(3000, 'x'), "", ""});
  const std::string text = search_results_text("hits", big);
  EXPECT_LT(text.size(), 10000u);
  EXPECT_TRUE(text.starts_with("• Hit — https://h.test/0")) << text.substr(0, 60);
  EXPECT_NE(text.find("[truncated, showing first"), std::string::npos);
}

}  // namespace
}  // namespace sivo::chat::web
