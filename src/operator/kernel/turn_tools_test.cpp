// The tools a kernel turn offers: each narrowing step works on what the steps before it left, and
// their lines are written in the order of the steps.
#include <gtest/gtest.h>

#include "core/env.h"
#include "core/log.h"
#include "operator/kernel/agent_kernel_loop.h"
#include "operator/run/run_context.h"
#include "operator/text/tool_call_paths.h"

namespace sivo::operator_::kernel::kernel_loop {
namespace {

using nlohmann::json;

std::vector<std::string> names_of(const json& tools) {
  std::vector<std::string> out;
  for (const auto& def : tools) out.push_back(extract_tool_call_name(def));
  return out;
}

struct TurnTools {
  MapEnv env;
  KernelState s;
  TurnTools() {
    s.env = &env;
    s.in.run = make_run_context(1, "make a landing page");
    s.in.model = "big-model";
  }
  bool offers(const json& tools, std::string_view name) {
    const std::vector<std::string> names = names_of(tools);
    return std::ranges::find(names, name) != names.end();
  }
};

TEST(TurnTools, AForcedToolAnEarlierStepRemovedIsNotOffered) {
  // task_complete is held back while a file is owed: forcing it then narrows nothing, so the turn
  // keeps its writers rather than offering no tool at all.
  TurnTools t;
  t.s.write_pending = true;
  t.s.forced_next_tool = "task_complete";
  log::Capture captured;
  const json tools = shape_turn_tools(t.s);
  EXPECT_FALSE(t.offers(tools, "task_complete"));
  EXPECT_TRUE(t.offers(tools, "write_file")) << tools.dump();
  EXPECT_FALSE(captured.contains("steer ENFORCED"));
  EXPECT_FALSE(t.s.forced_next_tool) << "taken for this turn whether or not it narrowed";
}

TEST(TurnTools, TheStepsLogInTheirOrder) {
  TurnTools t;
  t.s.forced_next_tool = "write_file";
  t.s.withheld_tool = "str_replace";
  t.s.last_issue = "the page does not render";
  t.s.perceive_streak = 1;
  log::Capture captured;
  const json tools = shape_turn_tools(t.s);
  EXPECT_TRUE(t.offers(tools, "write_file"));
  EXPECT_FALSE(t.offers(tools, "str_replace"));
  std::vector<std::string> lines;
  for (const auto& l : captured.lines()) lines.push_back(l.text);
  const auto at = [&](std::string_view needle) -> size_t {
    for (size_t i = 0; i < lines.size(); ++i)
      if (lines[i].find(needle) != std::string::npos) return i;
    return std::string::npos;
  };
  const std::string text = json(lines).dump(1);
  const size_t forced = at("steer ENFORCED: tool schema narrowed to write_file + write family");
  const size_t withheld = at("plateau: str_replace withheld this turn");
  const size_t looked = at("verification failed and the last turn only looked");
  const size_t gated = at("force-write tool-gating (stuck_nudges=0, keep_read=true)");
  ASSERT_NE(forced, std::string::npos) << text;
  ASSERT_NE(withheld, std::string::npos) << text;
  ASSERT_NE(looked, std::string::npos) << text;
  ASSERT_NE(gated, std::string::npos) << text;
  EXPECT_LT(forced, withheld);
  EXPECT_LT(withheld, looked);
  EXPECT_LT(looked, gated);
}

}  // namespace
}  // namespace sivo::operator_::kernel::kernel_loop
