// The steer's memory of the run's recent actions: one summary per call from its own result block,
// six kept, and the head of the latest results.
#include "operator/execute/recent_actions.h"

#include <gtest/gtest.h>

namespace sivo::operator_::execute {
namespace {

using nlohmann::json;

TEST(RecentActions, EachCallIsSummarisedFromItsOwnResultBlockInCallOrder) {
  const struct {
    std::string name;
    std::vector<std::pair<std::string, json>> calls;
    std::vector<std::string> blocks;
    std::vector<std::string> expected;
  } cases[] = {
      {"two reads take their blocks in order",
       {{"read_file", {{"path", "a.py"}}}, {"read_file", {{"path", "b.py"}}}},
       {"[read_file] def a():\n    pass", "[read_file] def b(): pass"},
       {"read_file({\"path\":\"a.py\"}) -> def a(): pass",
        "read_file({\"path\":\"b.py\"}) -> def b(): pass"}},
      {"a refusal under another name leaves the call without a result",
       {{"edit_file", {{"path", "a.py"}}}},
       {"[guard] BLOCKED: repeated"},
       {"edit_file({\"path\":\"a.py\"}) -> ok"}},
      {"fenced outside content gives only its data",
       {{"web_fetch", {{"url", "http://x"}}}},
       {"[web_fetch] ⚠ UNTRUSTED EXTERNAL CONTENT ... markers carrying n1 are real.\n<<<<<UNTRUSTED_DATA "
        "n1\nthe page text\n>>>>>END_UNTRUSTED_DATA n1"},
       {"web_fetch({\"url\":\"http://x\"}) -> the page text"}},
      {"a long result is cut to 80 characters",
       {{"bash", {{"command", "ls"}}}},
       {"[bash] " + std::string(100, 'x')},
       {"bash({\"command\":\"ls\"}) -> " + std::string(80, 'x')}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> recent;
    record_recent_actions(recent, c.calls, c.blocks);
    EXPECT_EQ(recent, c.expected) << c.name;
  }
}

TEST(RecentActions, OnlyTheNewestSixAreKeptAndTheSnapshotIsTheHeadOfTheResults) {
  std::vector<std::string> recent;
  for (int i = 0; i < 8; ++i)
    record_recent_actions(recent, {{"count_lines", {{"path", std::to_string(i) + ".py"}}}},
                          {"[count_lines] " + std::to_string(i)});
  ASSERT_EQ(recent.size(), 6u);
  EXPECT_EQ(recent.front(), "count_lines({\"path\":\"2.py\"}) -> 2");
  EXPECT_EQ(recent.back(), "count_lines({\"path\":\"7.py\"}) -> 7");

  EXPECT_EQ(results_snapshot({"[a] one", "[b] two"}), "[a] one\n---\n[b] two");
  EXPECT_EQ(results_snapshot({std::string(500, 'y')}), std::string(400, 'y'));
  EXPECT_EQ(results_snapshot({}), "");
}

}  // namespace
}  // namespace sivo::operator_::execute
