// The word-count command-line check: which requests and outputs it takes, how a print line is
// reduced to the count, and the whole check over a real script in the sandbox: a count printed
// with the file's name is rewritten and verified, a plain count is met at once, and a rewrite
// that cannot hold is put back byte for byte.
#include "operator/contracts/word_count_contract.h"

#include <gtest/gtest.h>

#include "core/testing/run_awaitable.h"
#include "core/whole_file.h"
#include "operator/contracts/contract_phases.h"
#include "operator/contracts/contract_test_node.h"

namespace sivo::operator_::contracts {
namespace {

namespace fs = std::filesystem;
using testing::put;

TEST(WordCountContract, RequestsItTakes) {
  EXPECT_TRUE(asks_word_count_cli("write wc.py that counts the words of the file given as its first "
                                  "command-line argument and prints the count"));
  EXPECT_TRUE(asks_word_count_cli("print the word count of argv[1]"));
  EXPECT_FALSE(asks_word_count_cli("print the word count of a file"));
  EXPECT_FALSE(asks_word_count_cli("count the lines of the first cli argument and print them"));
  EXPECT_EQ(word_count_script_name("Write (wc.py). counting"), "wc.py");
  EXPECT_EQ(word_count_script_name("Write dir/wc.py or `Count.PY`"), "Count.PY");
  EXPECT_EQ(word_count_script_name("no script"), std::nullopt);
}

TEST(WordCountContract, OutputsItTakes) {
  struct Case {
    const char* output;
    bool plain;
    bool count_and_path;
  };
  const Case cases[] = {
      {"42\n", true, false},           {"42 sample.txt\n", false, true}, {"3 /w/notes.md", false, true},
      {"42 (sample.log),", false, true}, {"hello 42", false, false},     {"42 17 sample.txt", false, false},
      {"42 words", false, false},      {"-", false, false},              {"", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_plain_integer_output(c.output), c.plain) << c.output;
    EXPECT_EQ(output_is_count_and_path(c.output), c.count_and_path) << c.output;
  }
}

TEST(WordCountContract, APrintLineOfTheCountAndThePathPrintsOnlyTheCount) {
  struct Case {
    const char* name;
    std::string script;
    std::optional<std::string> rewritten;
  };
  const std::vector<Case> cases = {
      {"count first", "def main():\n    print(count, path)\n", "def main():\n    print(count)\n"},
      {"no final line feed", "print(n, sys.argv[1])", "print(n)"},
      {"an f-string", "print(f'{count} {path}')\n", "print(count)\n"},
      {"a comma inside brackets", "print(len(text.split(',')), file)\n", std::nullopt},
      {"the path first, no known name", "print(path, n_words)\n", std::nullopt},
      {"the path first, a known name inside", "print(path, word_count)\n", "print(word_count)\n"},
      {"no path in it", "print(count)\n", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(print_only_the_count(c.script), c.rewritten);
  }
}

constexpr const char* kTask =
    "Write wc.py that counts the words of the file given as its first command-line argument and prints the "
    "count.";

TEST(WordCountContract, TheCheckRewritesVerifiesOrPutsBackTheScript) {
  if (!testing::sandbox_runs_here()) GTEST_SKIP() << "bubblewrap or python3 cannot run here";
  struct Case {
    const char* name;
    std::string script;
    std::string status;
    bool rewritten;    // the script ends changed
    std::string ends;  // the status at the end
    bool tried = false;  // a rewrite was written (and announced) on the way
  };
  const std::string reads = "import sys\ntext = open(sys.argv[1]).read()\ncount = len(text.split())\n";
  const std::vector<Case> cases = {
      {"count and name", reads + "path = sys.argv[1]\nprint(count, path)\n", "incomplete", true, "done", true},
      {"already plain", reads + "print(count)\n", "error", false, "done"},
      {"a partial run stays partial", reads + "print(count)\n", "partial", false, "partial"},
      // The rewritten line loses the bracket its statement closes: it no longer compiles, so it is put back.
      {"the rewrite breaks compiling", reads + "path = sys.argv[1]\n_ = (\nprint(count, path))\n", "error", false,
       "error", true},
      // The rewritten script still prints the name on a line of its own: put back.
      {"still not plain", reads + "path = sys.argv[1]\nprint(count, path)\nprint(path)\n", "error", false,
       "error", true},
      // The script crashes on the sample: nothing is rewritten.
      {"a crash", reads + "print(count, path)\n", "error", false, "error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::SandboxNode n;
    const fs::path work = n.dir.path() / "project";
    put(work / "wc.py", c.script);
    put(work / "sample.txt", "one two three\n");
    n.run->request = kTask;
    n.run->project_folder = work;
    n.run->events = std::make_shared<RunEventSender>();
    n.result.status = c.status;
    n.result.summary = "wrote wc.py";
    n.result.files_changed = {(work / "wc.py").string()};
    ContractRun contract = n.contract();
    sivo::testing::run_awaitable(run_contract_phases(contract, contract_phase_table()));
    const std::string now = read_whole_file(work / "wc.py").value_or("");
    EXPECT_EQ(now != c.script, c.rewritten) << now;
    EXPECT_EQ(n.result.status, c.ends);
    if (c.ends == "done" && c.status != "done") {
      EXPECT_TRUE(n.result.summary.starts_with(std::string(kWordCountVerifiedLine) + "\n\nwrote wc.py"));
    }
    if (c.rewritten) {
      EXPECT_NE(now.find("\nprint(count)\n"), std::string::npos) << now;
    }
    bool announced = false;
    for (const auto& event : n.run->events->drain())
      announced = announced || event.value("label", "").starts_with(
                                   "Word-count CLI format check: output was \"3 sample.txt");
    EXPECT_EQ(announced, c.tried);
  }
}

TEST(WordCountContract, WithoutSampleTxtTheFoldersNotesAreTheSample) {
  if (!testing::sandbox_runs_here()) GTEST_SKIP() << "bubblewrap or python3 cannot run here";
  testing::SandboxNode n;
  const fs::path work = n.dir.path() / "project";
  put(work / "wc.py", "import sys\nprint(len(open(sys.argv[1]).read().split()), sys.argv[1])\n");
  put(work / "notes.md", "a b\n");
  n.run->request = kTask;
  n.run->project_folder = work;
  n.result.status = "incomplete";
  n.result.files_changed = {(work / "wc.py").string()};
  ContractRun contract = n.contract();
  sivo::testing::run_awaitable(check_word_count_cli(contract));
  // The print line has no count name: nothing is rewritten and the check is not met.
  EXPECT_FALSE(contract.contract_met);
  put(work / "wc.py", "import sys\ncount = len(open(sys.argv[1]).read().split())\nprint(count, sys.argv[1])\n");
  sivo::testing::run_awaitable(check_word_count_cli(contract));
  EXPECT_TRUE(contract.contract_met);
  EXPECT_EQ(n.result.files_changed, std::vector<std::string>{(work / "wc.py").string()});
}

}  // namespace
}  // namespace sivo::operator_::contracts
