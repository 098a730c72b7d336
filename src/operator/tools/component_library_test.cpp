#include "operator/tools/component_library.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace sivo::operator_ {
namespace {

using nlohmann::json;

// The ids and scores an answer lists, in order.
std::vector<std::pair<std::string, uint32_t>> ranked(const json& args) {
  const json answer = json::parse(run_search_components(args));
  std::vector<std::pair<std::string, uint32_t>> out;
  for (const json& r : answer["results"]) out.emplace_back(r["id"], r["score"]);
  return out;
}

TEST(SearchComponents, PatternsAreRankedByTheirWordScore) {
  using Ranked = std::vector<std::pair<std::string, uint32_t>>;
  struct Case {
    const char* what;
    json args;
    Ranked expected;
  };
  const Case cases[] = {
      {"both words, not the whole query",
       {{"query", "pricing cards"}},
       {{"proof-card-grid", 8}, {"shadcn-card", 4}}},
      {"nothing matches: the library's first four",
       {{"query", "zzqx"}},
       {{"immersive-hero", 0},
        {"proof-card-grid", 0},
        {"data-artifact-shell", 0},
        {"chat-native-artifact-split", 0}}},
      {"limit 0 gives one", {{"query", "zzqx"}, {"limit", 0}}, {{"immersive-hero", 0}}},
      {"a one-letter word is ignored, 3d counts",
       {{"query", "x 3d"}, {"limit", 1}},
       {{"scroll-3d-story", 4}}},
      {"the whole query adds 8; equal scores by id",
       {{"query", "modal"}, {"limit", 2}},
       {{"shadcn-dialog", 12}}},
  };
  for (const Case& c : cases) EXPECT_EQ(ranked(c.args), c.expected) << c.what;
  EXPECT_EQ(ranked({{"query", "zzqx"}, {"limit", 50}}).size(), 6u) << "at most six";
}

TEST(SearchComponents, TheAnswerCarriesEachPatternsMarkupAndTheInstruction) {
  const std::string text = run_search_components({{"query", "  Dialog  "}, {"limit", 1}});
  EXPECT_TRUE(text.starts_with("{\n  \"instruction\": "))
      << "indented, keys in order: " << text.substr(0, 40);
  const json answer = json::parse(text);
  EXPECT_EQ(answer["query"], "Dialog");
  EXPECT_EQ(answer["source"], "Sivo local component library (21st-style offline patterns)");
  EXPECT_EQ(answer["instruction"],
            "Adapt these patterns to the user's domain; do not paste blindly. Validate and screenshot the "
            "finished UI.");
  ASSERT_EQ(answer["results"].size(), 1u);
  const json& dialog = answer["results"][0];
  EXPECT_EQ(dialog["id"], "shadcn-dialog");
  EXPECT_NE(dialog["html"].get<std::string>().find("<dialog"), std::string::npos);
  // Every pattern's samples are of the sizes the library keeps.
  ASSERT_EQ(ui_component_library().size(), 15u);
  for (const UiComponent& c : ui_component_library()) {
    EXPECT_GE(c.html.size(), 100u) << c.id;
    EXPECT_LE(c.html.size(), 410u) << c.id;
    EXPECT_GE(c.css.size(), 170u) << c.id;
    EXPECT_LE(c.css.size(), 800u) << c.id;
  }
}

}  // namespace
}  // namespace sivo::operator_
