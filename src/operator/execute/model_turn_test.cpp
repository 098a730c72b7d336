// The model turn's memory of the task: the run memory block only while the task has goal or ledger
// rows, and the decision a narration states only when its turn writes a file and it says enough.
#include "operator/execute/model_turn.h"

#include <gtest/gtest.h>

#include "core/testing/temp_dir.h"
#include "core/text.h"
#include "db/testing/db_fixtures.h"
#include "operator/run/build_support.h"

namespace sivo::operator_::execute {
namespace {

TEST(ModelTurnMemory, TheRunMemoryBlockComesOnlyWithTheTasksRows) {
  sivo::testing::TempDir dir;
  auto db = db::testing::open_or_die(dir.file("t.db"));
  EXPECT_EQ(goal_progress_turn_block(*db, "h1"), "") << "no rows yet";
  EXPECT_EQ(goal_progress_turn_block(*db, "  "), "");
  record_ledger_entry(*db, "h1", "decision", "keep the public signature of add", std::nullopt, std::nullopt,
                      std::nullopt);
  const std::string block = goal_progress_turn_block(*db, "h1");
  EXPECT_NE(block.find("RUN MEMORY"), std::string::npos) << block;
  EXPECT_NE(block.find("keep the public signature of add"), std::string::npos) << block;
  EXPECT_EQ(goal_progress_turn_block(*db, "h2"), "") << "another task's rows are not this one's";
}

TEST(ModelTurnMemory, ADecisionIsANarrationOfEnoughBytesBeforeAFileWrite) {
  struct Case {
    const char* narration;
    std::vector<std::string> calls;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"  I will make add return a + b  ", {"read_file", "edit_file"}, true},
      {"Writing the new helper file now.", {"write_file"}, true},
      {"Swapping the operator in place", {"str_replace"}, true},
      {"12345678901234567890", {"edit_file"}, false},  // 20 bytes
      {"123456789012345678901", {"edit_file"}, true},  // 21 bytes
      {"I will read the file and its test first", {"read_file", "bash"}, false},
  };
  for (const auto& c : cases) {
    const auto decision = narrated_decision(c.narration, c.calls);
    EXPECT_EQ(decision.has_value(), c.kept) << c.narration;
    if (decision) {
      EXPECT_EQ(*decision, std::string(text::trim(c.narration)));
    }
  }
}

}  // namespace
}  // namespace sivo::operator_::execute
