// One tool result on its way to the model: a huge output moved to a file with its preview, an
// over-long read_file range cut at a whole line with where to carry on, other output cut head and
// tail; the breaker for a failure that repeats, and the step-limit hint.
#include "operator/execute/tool_results.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/log.h"
#include "core/testing/temp_dir.h"
#include "core/time.h"

namespace sivo::operator_::execute {
namespace {

namespace fs = std::filesystem;

TEST(ToolResults, AHugeOutputGoesToAFileWithItsPreview) {
  sivo::testing::TempDir dir;
  const fs::path folder = dir.path() / ".sivo" / "tool-output-offload";
  const std::string output(70000, 'x');
  // The file is named on the node's clock (here 2024-01-01 00:00:00 UTC, in milliseconds).
  const ManualClock clock;
  const std::string text = prepare_tool_result_text("read_file", output, folder, clock);
  ASSERT_TRUE(text.starts_with("[large tool output offloaded]\npath: " + folder.string() +
                               "/read_file-1704067200000.txt\n"))
      << text.substr(0, 200);
  EXPECT_NE(text.find("\nraw_bytes: 70000\n"), std::string::npos);
  EXPECT_TRUE(text.ends_with("\npreview:\n" + std::string(4000, 'x')));
  const std::string path =
      text.substr(text.find("path: ") + 6, text.find('\n', text.find("path: ")) - text.find("path: ") - 6);
  std::ifstream in(path, std::ios::binary);
  std::stringstream whole;
  whole << in.rdbuf();
  EXPECT_EQ(whole.str(), output) << "the whole output is in the file";
  // A folder that cannot be made: the general cut stands in.
  const std::string fallback = prepare_tool_result_text("read_file", output, "/proc/no-such-place", clock);
  EXPECT_LT(fallback.size(), 10000u);
  EXPECT_NE(fallback.find("[truncated"), std::string::npos) << fallback.substr(0, 100);
}

TEST(ToolResults, AnOverLongRangeIsCutAtAWholeLine) {
  std::string output = "[read_file big.py: lines 1-400 of 400]\n";
  for (int i = 1; i <= 400; ++i) output += std::to_string(i) + ": " + std::string(40, 'a') + "\n";
  const std::string text = prepare_tool_result_text("read_file", output, {}, SystemClock::instance());
  EXPECT_LE(text.find("\n\n[The range you asked for"), 9680u);
  const size_t note =
      text.find("[The range you asked for did not fit in one tool result. You are seeing the FIRST ");
  ASSERT_NE(note, std::string::npos);
  // 9,680 bytes hold the header and 211 numbered lines; the rest were not sent.
  EXPECT_NE(text.find("FIRST 212 line(s)"), std::string::npos) << text.substr(note);
  EXPECT_NE(text.find("the last 189 line(s) of the range were not sent"), std::string::npos)
      << text.substr(note);
  EXPECT_TRUE(text.ends_with("The next line is 212: call read_file again with offset=212 to carry on.]"))
      << text.substr(note);
  const std::string small = "[read_file a.py: lines 1-2 of 2]\n1: a\n2: b";
  EXPECT_EQ(prepare_tool_result_text("read_file", small, {}, SystemClock::instance()), small);
}

TEST(ToolResults, ARepeatedFailureGetsTheStopNoteOnItsThirdTime) {
  log::Capture quiet;
  FailureRepeat state;
  std::vector<std::string> notes;
  track_repeated_tool_failure(state, "read_file", "Error: no such file notes.txt", notes);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_TRUE(notes[0].starts_with("[system] 'read_file' failed because that file DOES NOT EXIST yet"))
      << notes[0];
  notes.clear();
  track_repeated_tool_failure(state, "bash", "error: exit 1 at line 3", notes);
  track_repeated_tool_failure(state, "bash", "error: exit 1 at line 7", notes);  // digits do not count
  EXPECT_TRUE(notes.empty());
  track_repeated_tool_failure(state, "bash", "error: exit 1 at line 9", notes);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(
      notes[0],
      "[system] STOP repeating 'bash' - it has failed the same way 3 times and will keep failing. Take a "
      "genuinely different action, or finish honestly reporting the blocker.");
  EXPECT_EQ(state.count, 0u) << "a new series starts";
  track_repeated_tool_failure(state, "bash", "error: exit 1 at line 9", notes);
  track_repeated_tool_failure(state, "bash", "ok", notes);
  EXPECT_EQ(state.count, 0u) << "a success resets the series";
}

TEST(ToolResults, TheStepLimitHintWarnsFromHalfTheLimit) {
  EXPECT_EQ(step_limit_hint(12, 25),
            " [no fixed limit, BUT no verified progress for 12 steps — make concrete progress now or this "
            "run stops "
            "honest-incomplete in ~13 steps]");
  EXPECT_EQ(step_limit_hint(11, 25),
            " [no fixed iteration limit while you keep making verified progress — keep building]");
}

}  // namespace
}  // namespace sivo::operator_::execute
