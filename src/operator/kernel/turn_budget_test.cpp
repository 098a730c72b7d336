#include "operator/kernel/turn_budget.h"

#include <gtest/gtest.h>

namespace sivo::operator_::kernel {
namespace {

TEST(TurnBudget, BaseDerivedAndPreflight) {
  struct Case {
    const char* name;
    BudgetInputs in;
    uint64_t requested;
    uint64_t cap;
    bool capped;
  };
  const Case cases[] = {
      {"small request fits", {.input_tokens_est = 1000}, 6000, 6000, false},
      {"too big: budget minus input", {.input_tokens_est = 5000}, 6000, 6000, false},
      {"room below the floor is raised to 900", {.input_tokens_est = 12000}, 6000, 900, true},
      {"room above the floor", {.input_tokens_est = 9000}, 6000, 3800, true},
      // A primary artifact no longer lets the request outgrow the lane.
      {"artifact runs are capped too",
       {.has_primary_artifact = true, .input_tokens_est = 12000},
       8000,
       900,
       true},
      {"override zero is the base", {.turn_output_tokens = 0, .output_multiplier = 4}, 6000, 6000, false},
      {"override times multiplier", {.turn_output_tokens = 500, .output_multiplier = 4}, 2000, 2000, false},
      {"big artifact keeps the base",
       {.has_primary_artifact = true, .artifact_bytes = 40000, .output_multiplier = 2},
       8000,
       8000,
       false},
      {"runaway cap tightens", {.has_primary_artifact = true, .runaway_cap = 2048}, 2048, 2048, false},
      {"lane context sets the base",
       {.lane_context_length = 32768, .input_tokens_est = 100},
       16384,
       16384,
       false},
  };
  for (const auto& c : cases) {
    const TurnBudget b = compute_turn_budget(c.in);
    EXPECT_EQ(b.requested_max_tokens, c.requested) << c.name;
    EXPECT_EQ(b.output_cap, c.cap) << c.name;
    EXPECT_EQ(b.capped, c.capped) << c.name;
  }
  EXPECT_EQ(compute_turn_budget({.lane_context_length = 32768}).context_budget, 30146u);
}

TEST(TurnBudget, RequestBodyCarriesTheCallServiceKeys) {
  const nlohmann::json body =
      kernel_request_body("m", nlohmann::json::array(), nlohmann::json::array(), false, 900);
  EXPECT_EQ(body["tool_choice"], nlohmann::json({{"type", "any"}}));
  EXPECT_EQ(body["max_tokens"], 900);
  EXPECT_EQ(body["options"]["num_predict"], 900);
  EXPECT_EQ(body["_stream_output_char_budget"], 3600);
  EXPECT_EQ(body["think"], false);
  EXPECT_EQ(kernel_request_body("m", {}, {}, true, uint64_t{1} << 62)["_stream_output_char_budget"],
            std::numeric_limits<uint64_t>::max());
}

}  // namespace
}  // namespace sivo::operator_::kernel
