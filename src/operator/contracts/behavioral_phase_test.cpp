#include "operator/contracts/behavioral_phase.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>

#include "core/testing/run_awaitable.h"
#include "core/testing/temp_dir.h"
#include "core/whole_file.h"
#include "operator/contracts/contract_test_node.h"
#include "operator/run/operator_services.h"
#include "operator/run/single_file_fixer.h"
#include "server/app_state.h"

namespace sivo::operator_::contracts {
namespace {

namespace fs = std::filesystem;

void put(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::set<std::string> stems(const std::vector<SourceFile>& modules) {
  std::set<std::string> out;
  for (const SourceFile& m : modules) out.insert(m.path);
  return out;
}

TEST(SourceModules, PythonFilesBelowTheFolderWithoutHiddenEnvironmentOrBuildFolders) {
  sivo::testing::TempDir dir;
  const fs::path root = dir.path();
  put(root / "app.py", "x = 1\n");
  put(root / "pkg" / "models.py", "class User:\n    pass\n");
  put(root / "notes.txt", "not python\n");
  put(root / "binary.py", std::string("\xff\xfe\x00", 3));
  for (const char* skipped : {".git", ".hidden", "node_modules", "__pycache__", "venv", ".venv", "site-packages",
                              "target"})
    put(root / skipped / "inside.py", "y = 2\n");
  const std::vector<SourceFile> modules = collect_source_modules(root);
  EXPECT_EQ(stems(modules), (std::set<std::string>{"app", "models"}));
  const auto models = std::ranges::find(modules, std::string("models"), &SourceFile::path);
  ASSERT_NE(models, modules.end());
  EXPECT_EQ(models->text, "class User:\n    pass\n");
}

TEST(SourceModules, AtMostSixtyFiles) {
  sivo::testing::TempDir dir;
  for (int i = 0; i < 70; ++i) put(dir.path() / ("m" + std::to_string(i) + ".py"), "pass\n");
  EXPECT_EQ(collect_source_modules(dir.path()).size(), 60u);
  EXPECT_TRUE(collect_source_modules(dir.path() / "missing").empty());
}

// A one-file fix that answers as the model's repairs would, one step per call: it writes the
// step's text and reports success or an error, with the files it touched.
class ScriptedFixer final : public SingleFileFixer {
 public:
  struct Step {
    std::string text;
    bool ok;
  };
  explicit ScriptedFixer(std::vector<Step> steps, fs::path also_touched)
      : steps_(std::move(steps)), also_touched_(std::move(also_touched)) {}
  size_t calls = 0;
  boost::asio::awaitable<SingleFileFixOutcome> fix_single_file(std::shared_ptr<OperatorServices>,
                                                               SingleFileFixRequest request) override {
    const Step step = calls < steps_.size() ? steps_[calls] : Step{"", false};
    ++calls;
    put(request.path, step.text);
    co_return SingleFileFixOutcome{
        .ok = step.ok, .message = step.ok ? "" : "model error", .changed = {request.path, also_touched_.string()}};
  }

 private:
  std::vector<Step> steps_;
  fs::path also_touched_;
};

constexpr const char* kLoose = "def is_code_ok(code):\n    return len(code) == 4\n";
constexpr const char* kRight =
    "def is_code_ok(code):\n    return len(code) == 4 and code[:2].isupper() and code[2:].isdigit()\n";
constexpr const char* kStillWrong = "def is_code_ok(code):\n    return code.isupper()\n";

// A repair stays only after a re-drive that ended cleanly; a re-drive's error ends the attempts,
// even when the file it left happens to pass.
TEST(BehavioralRepair, AnErringReDriveEndsTheAttemptsAndNeverCountsAsTheRepair) {
  if (!testing::sandbox_runs_here()) GTEST_SKIP() << "bubblewrap or python3 cannot run here";
  struct Case {
    const char* name;
    std::vector<ScriptedFixer::Step> steps;
    size_t calls;
    std::string kept;
    bool applied;
  };
  const std::vector<Case> cases = {
      {"a clean repair", {{kRight, true}}, 1, kRight, true},
      {"a clean miss, then a clean repair", {{kStillWrong, true}, {kRight, true}}, 2, kRight, true},
      {"an erring re-drive that leaves a passing file", {{kRight, false}}, 1, kLoose, false},
      {"an error ends the attempts", {{kStillWrong, false}, {kRight, true}}, 1, kLoose, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::SandboxNode n;
    const fs::path work = n.dir.path() / "project";
    const fs::path module = work / "checks.py";
    put(module, kLoose);
    auto fixer = std::make_shared<ScriptedFixer>(c.steps, work / "notes.txt");
    OperatorServices services = default_operator_services();
    services.fix_single_file = fixer;
    install_operator_services(*n.state, std::move(services));
    n.run->request = "Write checks.py with is_code_ok(code): it accepts 'AB12' and 'ZZ99' and rejects 'ab12' and 'A1'.";
    n.run->project_folder = work;
    n.run->events = std::make_shared<RunEventSender>();
    n.result.files_changed = {module.string()};
    ContractRun contract = n.contract();
    sivo::testing::run_awaitable(check_behavioral_promises(contract));
    EXPECT_EQ(fixer->calls, c.calls);
    EXPECT_EQ(read_whole_file(module).value_or(""), c.kept);
    std::vector<std::string> labels;
    for (const auto& event : n.run->events->drain()) labels.push_back(event.value("label", ""));
    const std::string what = "predicate `is_code_ok` honors the spec's accept/reject examples";
    EXPECT_NE(std::ranges::find(labels, "Behavioral spec check failed (" + what + "). Repairing checks.py."),
              labels.end());
    const std::string ending = c.applied ? "Behavioral repair applied: " + what + " now passes."
                                         : "Behavioral repair reverted (no net improvement) for " + what + ".";
    EXPECT_NE(std::ranges::find(labels, ending), labels.end()) << ending;
    // The paths the kept repair reported join the changed files; a reverted one's do not.
    const auto& changed = n.result.files_changed;
    EXPECT_EQ(std::ranges::find(changed, (work / "notes.txt").string()) != changed.end(), c.applied);
  }
}

}  // namespace
}  // namespace sivo::operator_::contracts
