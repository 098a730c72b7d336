// The slugify check: the file it takes from the request, its probe with the names written as
// literals, the deterministic fallback, and the whole check over real files in the sandbox (a node
// without a one-file fix, so only the fallback repairs): kept when the probe then passes, put back
// byte for byte when it does not.
#include "core/testing/installed.h"
#include "operator/contracts/slugify_contract.h"

#include <gtest/gtest.h>

#include "core/testing/run_awaitable.h"
#include "core/whole_file.h"
#include "operator/contracts/contract_phases.h"
#include "operator/contracts/contract_test_node.h"
#include "operator/contracts/python_run.h"
#include "operator/contracts/quoting.h"

namespace sivo::operator_::contracts {
namespace {

namespace fs = std::filesystem;
using testing::put;

TEST(SlugifyContract, TheFileNamedInTheRequest) {
  EXPECT_EQ(slugify_file_name("write a slugify function in src/utils/slug.py"), "slug.py");
  EXPECT_EQ(slugify_file_name("write a slugify function in `slug.py`."), "slug.py");
  EXPECT_EQ(slugify_file_name("write a slugify function in src\\slug.py"), std::nullopt);
  EXPECT_EQ(slugify_file_name("in dir/SLUG.PY"), std::nullopt) << "the name must end .py as written";
  EXPECT_EQ(slugify_file_name("no file"), std::nullopt);
}

TEST(SlugifyContract, LiteralsCarryAnyTextAsData) {
  // The probe names its file and function as double-quoted literals.
  const std::string probe = slugify_probe_script("my \"slug\".py", "slugify");
  EXPECT_NE(probe.find("path = pathlib.Path(\"my \\\"slug\\\".py\")\n"), std::string::npos) << probe;
  EXPECT_NE(probe.find("fn = getattr(mod, \"slugify\", None)\n"), std::string::npos) << probe;
  EXPECT_EQ(python_single_quoted(""), "''");
  EXPECT_EQ(python_single_quoted("it's"), "'it\\'s'");
  EXPECT_EQ(python_single_quoted("C:\\dir\\a.py"), "'C:\\\\dir\\\\a.py'");
  EXPECT_EQ(python_single_quoted("a\tb\nc\rd\"e"), "'a\\tb\\nc\\rd\"e'");
  SIVO_SKIP_UNLESS_INSTALLED(python_available()) << "no python3";
  // The interpreter reads each back as the very text, however it is quoted or broken.
  for (const std::string text : {"plain", "it's", "x'); __import__('os').system('touch PWNED'); ('",
                                 "back\\slash\\", "two\nlines\r\n\ttab", "\"double\""}) {
    const PythonRunOutcome ran =
        run_python_process({"-c", "import sys; sys.stdout.write(" + python_single_quoted(text) + ")"});
    const auto* out = std::get_if<PythonRunOutput>(&ran);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->stdout_text, text);
  }
}

TEST(SlugifyContract, TheFallbackMendsTheUsualMistakes) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> mended;
  };
  const std::vector<Case> cases = {
      {"underscores and no lower-casing",
       "def slugify(t):\n    slug = t.strip().replace(' ', '_')\n    slug = slug.strip('_')\n    return slug\n",
       "def slugify(t):\n    slug = t.strip().replace(' ', '-')\n    slug = slug.strip('-')\n"
       "    slug = slug.lower()\n    return slug\n"},
      {"double quotes, no final line feed", "s = t.replace(\" \", \"_\").strip(\"_\")\nreturn slug",
       "s = t.replace(\" \", \"-\").strip(\"-\")\nslug = slug.lower()\nreturn slug"},
      {"lower-cased somewhere already", "x = t.LOWER()\n    return slug\n", std::nullopt},
      {"nothing to mend", "def slugify(t):\n    return t\n", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(slugify_fallback(c.text), c.mended);
  }
}

constexpr const char* kTask = "Write a slugify function in slug.py that turns a title into a URL slug.";

TEST(SlugifyContract, TheCheckKeepsOnlyARepairItsProbePasses) {
  if (!testing::sandbox_runs_here()) GTEST_SKIP() << "bubblewrap or python3 cannot run here";
  struct Case {
    const char* name;
    std::string file;
    bool kept_changed;
    std::string ends;
  };
  const std::vector<Case> cases = {
      {"already right", "import re\n\ndef slugify(t):\n    return re.sub(r'[^a-z0-9]+', '-', t.lower()).strip('-')\n",
       false, "done"},
      // The fallback lower-cases it; the rest already collapses separators: the probe passes.
      {"mended by the fallback",
       "import re\n\ndef slugify(t):\n    slug = re.sub(r'[^A-Za-z0-9]+', '-', t).strip('-')\n    return slug\n", true,
       "done"},
      // Lower-cased, but runs of blanks stay two hyphens: the probe still fails, the file goes back.
      {"beyond the fallback", "def slugify(t):\n    slug = t.strip().replace(' ', '_')\n    return slug\n", false,
       "error"},
      {"not callable", "slugify = 3\n", false, "error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::SandboxNode n;
    const fs::path work = n.dir.path() / "project";
    put(work / "slug.py", c.file);
    n.run->request = kTask;
    n.run->project_folder = work;
    n.run->events = std::make_shared<RunEventSender>();
    n.result.status = "error";
    n.result.files_changed = {(work / "slug.py").string()};
    ContractRun contract = n.contract();
    sivo::testing::run_awaitable(run_contract_phases(contract, contract_phase_table()));
    const std::string now = read_whole_file(work / "slug.py").value_or("");
    EXPECT_EQ(now != c.file, c.kept_changed) << now;
    EXPECT_EQ(n.result.status, c.ends);
    bool fallback_label = false;
    for (const auto& event : n.run->events->drain())
      fallback_label = fallback_label || event.value("label", "").starts_with("Slugify contract fallback:");
    EXPECT_EQ(fallback_label, c.kept_changed);
  }
}

}  // namespace
}  // namespace sivo::operator_::contracts
