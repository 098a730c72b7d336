// The test-step and CSV phases over a node state with a real sandbox and python3, without a model:
// the remedies that need none, and the mutation check itself.
#include "operator/contracts/test_step_phases.h"

#include <gtest/gtest.h>

#include "core/testing/run_awaitable.h"
#include "core/whole_file.h"
#include "operator/contracts/contract_test_node.h"

namespace sivo::operator_::contracts {
namespace {

namespace fs = std::filesystem;
using testing::put;

std::vector<std::string> labels_of(testing::SandboxNode& n) {
  std::vector<std::string> labels;
  for (const auto& event : n.run->events->drain())
    if (event.value("type", "") == "op_thinking") labels.push_back(event.value("label", ""));
  return labels;
}

constexpr const char* kCsvTask = "read people.csv and write people_out.csv with the name column in upper case";
constexpr const char* kPeople = "id,name\n1,alice\n2,bob\n";

struct CsvRun {
  testing::SandboxNode n;
  fs::path work = n.dir.path() / "project";
  CsvRun(const std::vector<std::pair<std::string, std::string>>& files, std::vector<std::string> changed) {
    put(work / "people.csv", kPeople);
    for (const auto& [name, text] : files) put(work / name, text);
    n.run->request = kCsvTask + std::string(" in ") + work.string();
    n.run->project_folder = work;
    n.run->events = std::make_shared<RunEventSender>();
    for (const auto& name : changed) n.result.files_changed.push_back((work / name).string());
  }
  std::vector<std::string> check() {
    ContractRun contract = n.contract();
    sivo::testing::run_awaitable(check_csv_transform(contract));
    return labels_of(n);
  }
  std::string read(const std::string& name) const { return read_whole_file(work / name).value_or("<missing>"); }
};

TEST(CsvTransformPhase, TheHeaderFixAndTheRunsOwnPipelineNeedNoModel) {
  if (!testing::sandbox_runs_here()) GTEST_SKIP() << "bubblewrap or python3 cannot run here";
  {
    SCOPED_TRACE("already right: nothing happens");
    CsvRun r({{"people_out.csv", "id,name\n1,ALICE\n2,BOB\n"}}, {"people_out.csv"});
    EXPECT_TRUE(r.check().empty());
    EXPECT_EQ(r.n.result.files_changed.size(), 1u);
  }
  {
    SCOPED_TRACE("only the header is wrong");
    CsvRun r({{"people_out.csv", "ID,NAME\n1,ALICE\n2,BOB\n"}}, {"people_out.csv"});
    EXPECT_EQ(r.check(), std::vector<std::string>{"CSV contract header normalized: people_out.csv keeps the input "
                                                  "header while values satisfy the transform."});
    EXPECT_EQ(r.read("people_out.csv"), "id,name\n1,ALICE\n2,BOB\n");
  }
  {
    SCOPED_TRACE("the run wrote main.py and never ran it");
    const std::string main =
        "rows = [l.split(',') for l in open('people.csv').read().split()]\n"
        "out = [rows[0]] + [[r[0], r[1].upper()] for r in rows[1:]]\n"
        "open('people_out.csv', 'w').write(''.join(','.join(r) + '\\n' for r in out))\n";
    CsvRun r({{"main.py", main}}, {"main.py"});
    EXPECT_EQ(r.check(), std::vector<std::string>{"CSV contract satisfied after running the model-authored main.py "
                                                  "(dropped execution step completed)."});
    EXPECT_EQ(r.read("people_out.csv"), "id,name\n1,ALICE\n2,BOB\n");
    EXPECT_EQ(r.n.result.files_changed,
              (std::vector<std::string>{(r.work / "main.py").string(), (r.work / "people_out.csv").string()}));
  }
}

TEST(CsvTransformPhase, APersonsMainIsNeitherRunNorReplacedAndAFailedRedriveIsTakenBack) {
  if (!testing::sandbox_runs_here()) GTEST_SKIP() << "bubblewrap or python3 cannot run here";
  // The person's main.py would write a right output if it ran; it is not this run's, so it does
  // not run. This node has no one-file fix: the re-drive leaves the placeholder, which writes
  // nothing, and everything is put back.
  const std::string persons = "open('people_out.csv', 'w').write('id,name\\n1,ALICE\\n2,BOB\\n')\n";
  CsvRun r({{"main.py", persons}, {"people_out.csv", kPeople}}, {"people_out.csv"});
  const std::vector<std::string> labels = r.check();
  ASSERT_EQ(labels.size(), 2u);
  EXPECT_EQ(labels[0], "Deliverable contract unmet (people_out.csv missing/incorrect). Re-driving the model to "
                       "author a pipeline that reads people.csv and writes people_out.csv (uppercase of `name`).");
  EXPECT_EQ(labels[1], "Deliverable re-drive did not satisfy the contract for people_out.csv - reverted (honest "
                       "fail).");
  EXPECT_EQ(r.read("main.py"), persons);
  EXPECT_EQ(r.read("people_out.csv"), kPeople);
  EXPECT_FALSE(fs::exists(r.work / "csv_pipeline.py"));
}

TEST(SeparateTestPhase, OnlyATestThatFailsAgainstBothMutantsDiscriminates) {
  if (!testing::sandbox_runs_here()) GTEST_SKIP() << "bubblewrap or python3 cannot run here";
  struct Case {
    const char* name;
    std::string test;
    bool discriminates;
  };
  const Case cases[] = {
      {"checks both answers", "import parity\nassert parity.is_even(4)\nassert not parity.is_even(5)\n", true},
      {"accepts only", "import parity\nassert parity.is_even(4)\n", false},    // True passes it
      {"rejects only", "import parity\nassert not parity.is_even(5)\n", false},  // False passes it
      {"asserts nothing", "import parity\nparity.is_even(4)\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::SandboxNode n;
    const fs::path work = n.dir.path() / "project";
    put(work / "parity.py", "def is_even(n):\n    return n % 2 == 0\n");
    put(work / "test_parity.py", c.test);
    ContractRun contract = n.contract();
    EXPECT_EQ(sivo::testing::run_awaitable(
                  test_discriminates(contract, work, DroppedTestStep{"parity", "is_even", "test_parity.py"})),
              c.discriminates);
    // The folder is as it was and no scratch copy is left in the private temporary folder.
    EXPECT_EQ(read_whole_file(work / "parity.py").value_or(""), "def is_even(n):\n    return n % 2 == 0\n");
    const fs::path tmp = n.dir.path() / "data" / "tmp";
    ASSERT_TRUE(fs::is_directory(tmp));
    for (const auto& entry : fs::directory_iterator(tmp)) {
      EXPECT_FALSE(entry.path().filename().string().starts_with("sivo_mut_")) << entry.path();
    }
  }
}

}  // namespace
}  // namespace sivo::operator_::contracts
