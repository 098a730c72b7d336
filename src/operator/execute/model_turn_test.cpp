// The model turn's memory of the task: the run memory block only while the task has goal or ledger
// rows, and the decision a narration states only when its turn writes a file and it says enough.
#include "operator/execute/model_turn.h"

#include <gtest/gtest.h>

#include "core/testing/temp_dir.h"
#include "core/text.h"
#include "db/testing/db_fixtures.h"
#include "operator/execute/execute_phase_loop.h"
#include "operator/run/build_support.h"

namespace sivo::operator_::execute {
namespace {

// The reply is read as its text (the content, else the first reasoning field that says anything)
// and its calls: the native ones when the wire carried any, else the calls written in that text.
TEST(ModelTurnReply, TheReplysTextAndCallsAreReadFromContentThenReasoning) {
  const std::string written =
      "<tool_call>{\"name\": \"read_file\", \"arguments\": {\"path\": \"a.txt\"}}</tool_call>";
  struct Case {
    const char* name;
    json message;
    std::string text;
    std::vector<std::string> calls;
    bool native;
  };
  const std::vector<Case> cases = {
      {"content only", {{"content", "plain answer"}}, "plain answer", {}, false},
      {"a call written in the content", {{"content", written}}, written, {"read_file"}, false},
      {"empty content falls to thinking first",
       {{"content", ""}, {"thinking", "t"}, {"reasoning", "r"}, {"reasoning_content", "rc"}},
       "t",
       {},
       false},
      {"then reasoning, then reasoning_content",
       {{"content", ""}, {"reasoning", ""}, {"reasoning_content", written}},
       written,
       {"read_file"},
       false},
      {"native calls are the calls, the content only text",
       {{"content", written},
        {"tool_calls",
         json::array({{{"id", "n1"}, {"function", {{"name", "list_dir"}, {"arguments", "{}"}}}}})}},
       written,
       {"list_dir"},
       true},
      {"an empty native list reads the text",
       {{"content", written}, {"tool_calls", json::array()}},
       written,
       {"read_file"},
       false},
      {"nothing said", {{"content", ""}}, "", {}, false},
  };
  for (const auto& c : cases) {
    const json reply = {{"message", c.message}};
    bool native = !c.native;
    std::vector<std::string> names;
    for (const auto& call : phase_loop::reply_calls(reply, native)) names.push_back(call.name);
    EXPECT_EQ(phase_loop::reply_text(reply), c.text) << c.name;
    EXPECT_EQ(names, c.calls) << c.name;
    EXPECT_EQ(native, c.native) << c.name;
  }
}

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
