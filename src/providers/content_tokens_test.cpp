// The token estimate of a message content under the provider layer's name: null is free, and an
// array of parts costs the estimates of the parts' JSON texts, quotes and keys included.
#include "providers/content_tokens.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace sivo::providers {
namespace {

using nlohmann::json;

TEST(EstimateContentTokens, NullTextAndParts) {
  EXPECT_EQ(estimate_content_tokens("m", json()), 0u);
  const json part1 = {{"type", "text"}, {"text", "first part"}};
  const json part2 = {{"type", "text"}, {"text", "second"}};
  EXPECT_EQ(
      estimate_content_tokens("m", json::array({part1, part2})),
      context::estimate_text_tokens("m", part1.dump()) + context::estimate_text_tokens("m", part2.dump()));
  EXPECT_EQ(estimate_content_tokens("m", json("hello world")),
            context::estimate_text_tokens("m", "hello world"));
  EXPECT_EQ(estimate_content_tokens("m", json{{"k", 1}}), context::estimate_text_tokens("m", R"({"k":1})"));
  // The parts' JSON text costs more than their bare words.
  EXPECT_GT(estimate_content_tokens("m", json::array({part1})),
            context::estimate_text_tokens("m", "first part"));
}

}  // namespace
}  // namespace sivo::providers
