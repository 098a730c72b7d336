// Two nodes' context caches keep apart: what one measures or files, the other never sees.
#include "context/context_caches.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "context/structured_handoff.h"

namespace sivo::context {
namespace {

TEST(ContextCaches, MeasuredBlocksBelongToOneOwner) {
  ContextCaches first, second;
  const std::string block = "MEASURED SYSTEM BLOCK";
  const uint32_t heuristic = estimate_text_tokens("m", block, &second.measured_blocks);
  first.measured_blocks.record(block, heuristic + 500);
  EXPECT_EQ(estimate_text_tokens("m", block, &first.measured_blocks), heuristic + 500);
  EXPECT_EQ(estimate_text_tokens("m", block, &second.measured_blocks), heuristic);
  EXPECT_TRUE(second.measured_blocks.entries().empty());
}

TEST(ContextCaches, HandoffFilingBelongsToOneOwner) {
  ContextCaches first, second;
  first.handoff_filing.sections.store("Ship the beta by Friday", HandoffSection::goal);
  EXPECT_EQ(first.handoff_filing.sections.lookup("Ship the beta by Friday"), 0);
  EXPECT_EQ(second.handoff_filing.sections.lookup("Ship the beta by Friday"), kHandoffNotFiled);
  EXPECT_EQ(second.handoff_filing.sections.size(), 0u);

  // A filing in flight on one node leaves the other free to start its own.
  std::vector<std::string> started;
  const auto starter = [&](std::vector<std::string> lines) { started.push_back(lines.at(0)); };
  first.handoff_filing.set_starter(starter);
  second.handoff_filing.set_starter(starter);
  compact_to_structured_handoff({{{"role", "user"}, {"content", "first node line"}}}, 8000,
                                &first.handoff_filing);
  compact_to_structured_handoff({{{"role", "user"}, {"content", "second node line"}}}, 8000,
                                &second.handoff_filing);
  EXPECT_EQ(started, (std::vector<std::string>{"first node line", "second node line"}));
  EXPECT_TRUE(first.handoff_filing.in_flight.load());
  EXPECT_TRUE(second.handoff_filing.in_flight.load());
}

}  // namespace
}  // namespace sivo::context
