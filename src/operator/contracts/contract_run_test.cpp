// The frame the contract checks share: the success and changed-files rules, where a check may work
// (the request's folder only inside the run's own folders and holding a change of the run), the
// ordered table with its gates, rounds and stops, and the kept file put back byte for byte.
#include "operator/contracts/contract_run.h"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fstream>
#include <thread>

#include "core/testing/run_awaitable.h"
#include "core/testing/temp_dir.h"
#include "core/whole_file.h"
#include "operator/contracts/contract_phases.h"
#include "operator/contracts/contract_test_node.h"
#include "operator/run/operator_services.h"
#include "operator/run/single_file_fixer.h"
#include "server/app_state.h"

namespace sivo::operator_::contracts {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testing::put;

TEST(ContractRules, TheSuccessRuleLiftsOnlyTheStatusesOfAnUnfinishedClaim) {
  struct Case {
    const char* status;
    bool lifted;
  };
  const Case cases[] = {{"error", true},  {"needs-input", true}, {"incomplete", true}, {"timeout", true},
                        {"done", false},  {"partial", false},    {"failed", false},     {"Error", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    OperatorResult result;
    result.status = c.status;
    result.summary = "  ran out of turns\n";
    apply_success_rule(result, "Verified.");
    EXPECT_EQ(result.status, c.lifted ? "done" : c.status);
    EXPECT_EQ(result.summary, c.lifted ? "Verified.\n\nran out of turns" : "  ran out of turns\n");
  }
}

TEST(ContractRules, AChangedFileIsListedOnce) {
  OperatorResult result;
  result.files_changed = {"/p/a.py"};
  note_changed_file(result, "/p/a.py");
  note_changed_file(result, "/p/b.py");
  EXPECT_EQ(result.files_changed, (std::vector<std::string>{"/p/a.py", "/p/b.py"}));
}

TEST(ContractRules, TheWorkFolderComesFromTheFirstPythonFileThenFromTheRequest) {
  sivo::testing::TempDir dir;
  const fs::path proj = dir.path() / "proj";
  fs::create_directories(proj);
  fs::create_directories(dir.path() / "other");
  const std::string missing = (dir.path() / "out" / "wc.py").string();
  // The first .py file's folder is missing: later files are not tried, the request decides.
  EXPECT_EQ(find_work_dir("write it in " + proj.string(), {"notes.md", missing, (dir.path() / "other/x.py").string()}),
            proj);
  // A token is trimmed of quotes, brackets and periods.
  EXPECT_EQ(find_work_dir("put it in (" + proj.string() + ").", {}), proj);
  EXPECT_EQ(find_work_dir("in `" + proj.string() + "`, please", {}), proj);
  // A bare file name has no folder of its own.
  EXPECT_EQ(find_work_dir("nothing here", {"wc.py"}), std::nullopt);
  EXPECT_EQ(find_work_dir("x", {(dir.path() / "other/x.py").string()}), dir.path() / "other");
}

TEST(ContractRules, ACheckWorksOnlyInsideTheRunsFolderAndWhereTheRunChangedSomething) {
  sivo::testing::TempDir dir;
  const fs::path project = dir.path() / "project";
  const fs::path worktree = dir.path() / "worktree";
  put(project / "wc.py", "print(1)\n");
  put(project / "sub" / "notes.txt", "x");
  put(worktree / "slug.py", "x");
  put(dir.path() / "outside" / "x.py", "x");
  server::AppState state{server::AppStateInit{}};
  struct Case {
    const char* name;
    std::string request;
    std::vector<std::string> changed;
    std::vector<std::string> written;
    std::optional<fs::path> folder;
  };
  const std::vector<Case> cases = {
      {"the run's changed file", "x", {(project / "wc.py").string()}, {}, project},
      {"a file the run wrote", "in " + project.string(), {}, {(project / "wc.py").string()}, project},
      {"the root folder named", "work in / please", {(dir.path() / "none.txt").string()}, {}, std::nullopt},
      {"a folder outside the run's", "x", {(dir.path() / "outside" / "x.py").string()}, {}, std::nullopt},
      {"the project with nothing changed", "in " + project.string(), {}, {}, std::nullopt},
      {"a sub-folder holding no change", "in " + (project / "sub").string(), {(project / "top.txt").string()}, {},
       std::nullopt},
      {"the run's worktree", "x", {(worktree / "slug.py").string()}, {}, worktree},
      {"a climb out with ..", "x", {(project / ".." / "outside" / "x.py").string()}, {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = std::make_shared<RunContext>();
    run->request = c.request;
    run->project_folder = project;
    run->worktree = WorktreeIsolation{.folder = worktree, .branch = "b"};
    for (const auto& w : c.written) run->written_files.add(w);
    OperatorResult result;
    result.files_changed = c.changed;
    ContractRun contract{.state = state, .run = run, .result = result};
    const auto found = work_folder(contract);
    ASSERT_EQ(found.has_value(), c.folder.has_value());
    if (found) {
      EXPECT_EQ(fs::weakly_canonical(*found), fs::weakly_canonical(*c.folder));
    }
  }
}

TEST(ContractRules, AKeptFileIsPutBackByteForByteAndANewOneRemoved) {
  sivo::testing::TempDir dir;
  const fs::path file = dir.path() / "wc.py";
  const std::string bytes = "print(count, path)\r\n\xef\xbb\xbf tail";
  put(file, bytes);
  const KeptFile kept = keep_file(file);
  const KeptFile absent = keep_file(dir.path() / "new.py");
  ASSERT_TRUE(write_text_file(file, "print(count)\n"));
  ASSERT_TRUE(write_text_file(dir.path() / "new.py", "x"));
  EXPECT_TRUE(restore_file(kept));
  EXPECT_TRUE(restore_file(absent));
  EXPECT_EQ(read_whole_file(file), bytes);
  EXPECT_FALSE(fs::exists(dir.path() / "new.py"));
  // A check never writes through a link to a file outside the file's folder.
  put(dir.path() / "elsewhere" / "kept.py", "kept\n");
  put(dir.path() / "work" / "main.py", "x");
  fs::create_symlink(dir.path() / "elsewhere" / "kept.py", dir.path() / "work" / "linked.py");
  EXPECT_FALSE(write_text_file(dir.path() / "work" / "linked.py", "changed\n"));
  EXPECT_EQ(read_whole_file(dir.path() / "elsewhere" / "kept.py"), "kept\n");
  // A file that is not valid UTF-8 is not text to a check.
  put(dir.path() / "bin.py", std::string("\xff\xfe", 2));
  EXPECT_EQ(read_text_file(dir.path() / "bin.py"), std::nullopt);
}

// The checks a table test runs: each records its name and what it saw.
std::vector<std::string>* g_seen = nullptr;

boost::asio::awaitable<void> meets(ContractRun& run) {
  g_seen->push_back("meets");
  run.contract_met = true;
  co_return;
}
boost::asio::awaitable<void> throws(ContractRun&) {
  g_seen->push_back("throws");
  throw std::runtime_error("boom");
  co_return;
}
boost::asio::awaitable<void> three_rounds(ContractRun& run) {
  g_seen->push_back("round");
  run.another_round = true;
  co_return;
}
boost::asio::awaitable<void> cancels(ContractRun& run) {
  g_seen->push_back("cancels");
  run.run->cancel();
  co_return;
}
boost::asio::awaitable<void> code_only(ContractRun&) {
  g_seen->push_back("code");
  co_return;
}

TEST(ContractTable, RowsRunInOrderUnderTheirGatesRoundsAndStops) {
  server::AppState state{server::AppStateInit{}};
  ManualClock clock;
  const ContractPhaseRow rows[] = {
      {.name = "code", .enters = &code_task_only, .phase = &code_only},
      {.name = "throws", .phase = &throws, .verified_line = "never"},
      {.name = "rounds", .phase = &three_rounds, .rounds = 3},
      {.name = "meets", .phase = &meets, .verified_line = "Verified it."},
      {.name = "cancels", .phase = &cancels},
      {.name = "after the cancel", .phase = &meets},
  };
  std::vector<std::string> seen;
  g_seen = &seen;
  auto run = std::make_shared<RunContext>();
  OperatorResult result;
  result.status = "incomplete";
  result.summary = "said";
  ContractRun contract{.state = state, .run = run, .result = result, .clock = &clock,
                       .deadline = clock.steady_now() + 60s};
  sivo::testing::run_awaitable(run_contract_phases(contract, rows));
  EXPECT_EQ(seen, (std::vector<std::string>{"throws", "round", "round", "round", "meets", "cancels"}));
  EXPECT_EQ(result.status, "done");
  EXPECT_EQ(result.summary, "Verified it.\n\nsaid");

  // A spent budget starts nothing; a code task enters the code-only row.
  seen.clear();
  auto second = std::make_shared<RunContext>();
  OperatorResult other;
  ContractRun spent{.state = state, .run = second, .result = other, .clock = &clock,
                    .deadline = clock.steady_now() + 1s, .code_task = true};
  clock.advance(2s);
  sivo::testing::run_awaitable(run_contract_phases(spent, rows));
  EXPECT_TRUE(seen.empty());
  ContractRun fresh{.state = state, .run = second, .result = other, .clock = &clock,
                    .deadline = clock.steady_now() + 1s, .code_task = true};
  sivo::testing::run_awaitable(run_contract_phases(fresh, std::span(rows, 1)));
  EXPECT_EQ(seen, std::vector<std::string>{"code"});
  EXPECT_EQ(fresh.within_budget(5s), 1s);
  g_seen = nullptr;
}


// A one-file fix that hangs as a model call that never answers does: it writes a partial edit,
// then waits until its run is cancelled.
class HangingFixer final : public SingleFileFixer {
 public:
  std::atomic<bool> ended{false};
  boost::asio::awaitable<SingleFileFixOutcome> fix_single_file(std::shared_ptr<OperatorServices>,
                                                               SingleFileFixRequest request) override {
    std::ofstream(request.path, std::ios::binary) << "partial edit\n";
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    for (int i = 0; i < 3000 && !request.run->is_cancelled(); ++i) {
      timer.expires_after(10ms);
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
    ended = true;
    co_return SingleFileFixOutcome{};
  }
};

TEST(ContractRedrive, AReDrivePastItsLimitOrTheRunsCancelIsCancelledAndJoined) {
  for (const bool cancel_run : {false, true}) {
    SCOPED_TRACE(cancel_run ? "the run is cancelled" : "the limit passes");
    sivo::testing::TempDir dir;
    server::AppState state{server::AppStateInit{}};
    auto fixer = std::make_shared<HangingFixer>();
    OperatorServices services = default_operator_services();
    services.fix_single_file = fixer;
    install_operator_services(state, std::move(services));
    put(dir.path() / "slug.py", "before\n");
    auto run = std::make_shared<RunContext>();
    OperatorResult result;
    ContractRun contract{.state = state, .run = run, .result = result,
                         .deadline = SystemClock::instance().steady_now() + 60s};
    std::thread canceller;
    if (cancel_run)
      canceller = std::thread([run] {
        std::this_thread::sleep_for(200ms);
        run->cancel();
      });
    const auto began = std::chrono::steady_clock::now();
    sivo::testing::run_awaitable(redrive_file(contract, "fix it", dir.path() / "slug.py", 1s));
    const auto took = std::chrono::steady_clock::now() - began;
    if (canceller.joinable()) canceller.join();
    // Nothing of the re-drive still runs when the check goes on; its partial edit is left for the
    // check to judge (and put back).
    EXPECT_TRUE(fixer->ended.load());
    EXPECT_LT(took, 5s);
    EXPECT_GE(took, cancel_run ? 150ms : 950ms);
    EXPECT_EQ(read_whole_file(dir.path() / "slug.py"), "partial edit\n");
    EXPECT_EQ(run->is_cancelled(), cancel_run) << "the re-drive's own cancel never reaches the run";
  }
}

}  // namespace
}  // namespace sivo::operator_::contracts
