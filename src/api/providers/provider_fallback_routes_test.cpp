// The fallback map as the save route reads a body: keys trimmed and lower-cased, references
// trimmed, empty lists dropped, an array under "default", and any other shape refused.
#include "api/providers/provider_fallback_routes.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace sivo::api::providers {
namespace {

using nlohmann::json;
using Map = sivo::providers::ProviderFallbackMap;

TEST(ProviderFallbackRoutes, TheSavedMapKeepsOnlyUsableReferencesUnderNormalisedKeys) {
  struct Case {
    const char* name;
    json body;
    std::optional<Map> map;
  };
  const Case cases[] = {
      {"array", json::parse(R"([" a/b ", "c/d"])"), Map{{"default", {"a/b", "c/d"}}}},
      {"array without usable strings", json::parse(R"([3, "  "])"), Map{}},
      {"padded capital key", json::parse(R"({"  OpenAI ": "  openai/gpt-b "})"), Map{{"openai", {"openai/gpt-b"}}}},
      {"unusable values", json::parse(R"({"a": [], "b": "  ", "c": 7, "d": {"x": "y/z"}})"), Map{}},
      {"mixed list", json::parse(R"({"x": [" ", "p/q", 3, "r/s"]})"), Map{{"x", {"p/q", "r/s"}}}},
      {"names differing in case: the later in byte order wins",
       json::parse(R"({"Acme": "one/a", "acme": "two/b"})"), Map{{"acme", {"two/b"}}}},
      {"string", json("a/b"), std::nullopt},
      {"number", json(5), std::nullopt},
      {"null", json(nullptr), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_fallback_map(c.body), c.map) << c.name;
}

}  // namespace
}  // namespace sivo::api::providers
