// What the code run's no-progress watch counts as a change, over real files: a file of the project
// written, added or removed; never the repository's own .git folder or the run's notes under .sivo.
// And which models have the limit at all.
#include "operator/entry/code_run_watch.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <fstream>

#include "core/env.h"
#include "core/testing/temp_dir.h"
#include "core/time.h"

namespace sivo::operator_ {
namespace {

namespace fs = std::filesystem;

void put(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

TEST(CodeRunWatch, AChangeIsAProjectFileWrittenAddedOrRemovedAndNeverTheRunsOwnNotes) {
  sivo::testing::TempDir dir;
  const fs::path repo = dir.path();
  put(repo / "calc.py", "def add(a, b):\n    return a - b\n");
  put(repo / "tests" / "test_calc.py", "from calc import add\n");
  const FolderStamp start = folder_stamp(repo);
  EXPECT_EQ(start.files, 2u);

  put(repo / ".git" / "index", "a commit's worth of bytes");
  put(repo / ".sivo" / "plan.json", "{}");
  put(repo / "__pycache__" / "calc.cpython-311.pyc", "bytecode");
  EXPECT_EQ(folder_stamp(repo), start) << "the repository's and the run's own files are no change";

  // The same length, a later time: an edit that keeps the size is a change too.
  const auto before = fs::last_write_time(repo / "calc.py");
  put(repo / "calc.py", "def add(a, b):\n    return a + b\n");
  fs::last_write_time(repo / "calc.py", before + std::chrono::seconds(5));
  const FolderStamp edited = folder_stamp(repo);
  EXPECT_NE(edited, start);
  put(repo / "greet.py", "print('hi')\n");
  const FolderStamp added = folder_stamp(repo);
  EXPECT_NE(added, edited);
  fs::remove(repo / "greet.py");
  EXPECT_NE(folder_stamp(repo), added);
}

TEST(CodeRunWatch, OnlyASmallModelHasTheLimitAndTheSettingSetsIt) {
  const MapEnv none({});
  EXPECT_EQ(code_run_no_progress_limit(none, "smollm2-1.7b-instruct-q4_k_m.gguf"), std::chrono::seconds(270));
  EXPECT_EQ(code_run_no_progress_limit(none, "smollm2-135m-instruct-f16.gguf"), std::chrono::seconds(270));
  EXPECT_FALSE(code_run_no_progress_limit(none, "qwen2.5-coder-14b-instruct-q4_k_m.gguf"));
  EXPECT_FALSE(code_run_no_progress_limit(none, "gpt-4o"));
  EXPECT_EQ(code_run_no_progress_limit(none, "smollm3-3b-q4_k_m.gguf"), std::chrono::seconds(270));
  const MapEnv set({{"SIVO_OPERATOR_NO_PROGRESS_BUDGET_SECS", "120"}});
  EXPECT_EQ(code_run_no_progress_limit(set, "smollm2-1.7b-instruct-q4_k_m.gguf"), std::chrono::seconds(120));
}

// The person asked well before the code run began (its reads, the lane's warm-up, the starter):
// the limit counts from the ask, so a run begun after it had passed is stopped at once.
TEST(CodeRunWatch, TheLimitCountsFromWhenThePersonAsked) {
  sivo::testing::TempDir dir;
  put(dir.path() / "calc.py", "def add(a, b):\n    return a - b\n");
  const SystemClock clock;
  const auto now = clock.steady_now();
  auto run = make_run_context(1, "fix calc.py", now - std::chrono::seconds(600));
  boost::asio::io_context io;
  CodeRunWatch watch(io.get_executor(), run, clock, dir.path(), std::chrono::seconds(270), now);
  io.run_for(std::chrono::seconds(5));
  EXPECT_TRUE(watch.stopped_the_run());
  EXPECT_NE(run->progress_due_ns.load(), 0);
}

}  // namespace
}  // namespace sivo::operator_
