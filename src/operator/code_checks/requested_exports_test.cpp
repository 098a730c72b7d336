// The requested-exports check of a finished run: found, missing, broken and partly broken exports,
// the summary said once, and exports the run left in the person's usual folders.
#include "operator/code_checks/requested_exports.h"

#include <gtest/gtest.h>

#include <chrono>

#include "core/testing/temp_dir.h"

namespace sivo::operator_::code_checks {
namespace {

using sivo::testing::TempDir;
namespace fs = std::filesystem;

// An ASCII STL a real exporter would write, and a placeholder that only claims to be one.
const std::string kStl =
    "solid part\n facet normal 0 0 1\n  outer loop\n   vertex 0 0 0\n   vertex 1 0 0\n   vertex 0 1 0\n  "
    "endloop\n endfacet\nendsolid part\n";
const std::string kPlaceholder = "placeholder: the STL export goes here";

// A moment after every file of the test, so the folder search adds nothing of its own.
fs::file_time_type later() { return fs::file_time_type::clock::now() + std::chrono::hours(1); }

TEST(FailedArtifactValidations, NamesEachFailingFileWithItsMessage) {
  TempDir dir;
  const std::string good = dir.write("good.stl", kStl).string();
  const std::string bad = dir.write("bad.STL", kPlaceholder).string();
  const std::string other = dir.write("notes.txt", "x").string();
  EXPECT_EQ(failed_artifact_validations({good, bad, other}, {"stl"}),
            std::vector<std::string>{bad + ": STL is too small to contain geometry"});
  EXPECT_TRUE(failed_artifact_validations({other}, {"stl"}).empty());
}

TEST(CheckRequestedExports, JudgesTheRunByItsExports) {
  TempDir dir;
  const std::string good = dir.write("good.stl", kStl).string();
  const std::string good2 = dir.write("good2.stl", kStl).string();
  const std::string bad = dir.write("bad.stl", kPlaceholder).string();
  const std::string bad2 = dir.write("bad2.stl", std::string(84, '\0')).string();
  const std::string script = dir.write("make_part.py", "print(1)\n").string();
  const struct {
    std::string name;
    std::vector<std::string> changed;
    std::string summary;
    std::string status;
    std::string issue;        // empty: no issue added
    std::string summary_out;  // the summary afterwards
  } cases[] = {
      {"valid export", {script, good}, "Made the part.", "done", "", "Made the part."},
      {"nothing exported",
       {script},
       "Made the part.",
       "error",
       "Task incomplete: no requested output artifact found for extension(s): stl.",
       "Could not complete the requested export: no verified output artifact was created for extension(s): "
       "stl.\n\nMade the part."},
      {"every export broken",
       {bad, bad2},
       "Made the part.",
       "error",
       "Task incomplete: requested output artifact(s) failed validation: " + bad +
           ": STL is too small to contain geometry; " + bad2 + ": binary STL reports zero triangles",
       "Could not complete the requested export: output artifact validation failed.\n\nMade the part."},
      {"summary already says so",
       {bad},
       "Could Not Complete the part.",
       "error",
       "Task incomplete: requested output artifact(s) failed validation: " + bad +
           ": STL is too small to contain geometry",
       "Could Not Complete the part."},
      {"two of three broken",
       {good, bad, bad2},
       "Made the parts.",
       "done",
       "Some requested output artifact(s) failed validation: " + bad +
           ": STL is too small to contain geometry; " + bad2 + ": binary STL reports zero triangles",
       "Made the parts."},
      {"one of two fine",
       {good2, bad},
       "Made.",
       "done",
       "Some requested output artifact(s) failed validation: " + bad +
           ": STL is too small to contain geometry",
       "Made."},
  };
  for (const auto& c : cases) {
    PipelineState st{.summary = c.summary, .final_status = "done", .files_changed = c.changed};
    check_requested_exports({"stl"}, later(), (dir.path() / "home").string(), (dir.path() / "tmp").string(),
                            st);
    EXPECT_EQ(st.final_status, c.status) << c.name;
    EXPECT_EQ(st.summary, c.summary_out) << c.name;
    if (c.issue.empty())
      EXPECT_TRUE(st.issues.empty()) << c.name << ": " << st.issues.front();
    else
      EXPECT_EQ(st.issues, std::vector<std::string>{c.issue}) << c.name;
  }
}

TEST(CheckRequestedExports, ListsEveryExtensionWhenNoneWasMade) {
  TempDir dir;
  PipelineState st{.summary = "", .final_status = "done"};
  check_requested_exports({"stl", "3mf"}, later(), "", dir.path().string(), st);
  EXPECT_EQ(st.issues,
            std::vector<std::string>{
                "Task incomplete: no requested output artifact found for extension(s): stl, 3mf."});
  EXPECT_EQ(st.final_status, "error");
  EXPECT_EQ(
      st.summary,
      "Could not complete the requested export: no verified output artifact was created for extension(s): "
      "stl, 3mf.\n\n");
}

TEST(CheckRequestedExports, TakesInTheExportsLeftInTheUsualFolders) {
  TempDir dir;
  const fs::path home = dir.path() / "home";
  const fs::path shared = dir.path() / "shared";
  const auto since = fs::file_time_type::clock::now() - std::chrono::minutes(1);
  // An extension nothing else on the machine writes, so the search finds only these files.
  const std::string downloaded = dir.write("home/Downloads/part.qzxexport", "made").string();
  const std::string left_in_tmp = dir.write("shared/run/out/part.qzxexport", "made").string();
  // Outside the named shared folder (though under the system's /tmp): another run's, not taken.
  dir.write("elsewhere/part.qzxexport", "made");
  PipelineState st{.summary = "Made.", .final_status = "done"};
  check_requested_exports({"qzxexport"}, since, home.string(), shared.string(), st);
  std::vector<std::string> found = st.files_changed;
  std::ranges::sort(found);
  std::vector<std::string> expected = {downloaded, left_in_tmp};
  std::ranges::sort(expected);
  EXPECT_EQ(found, expected);
  EXPECT_EQ(st.final_status, "done");
  EXPECT_TRUE(st.issues.empty());
  // Found once: a file already among the changed ones is not added again.
  check_requested_exports({"qzxexport"}, since, home.string(), shared.string(), st);
  EXPECT_EQ(st.files_changed.size(), 2u);
}

}  // namespace
}  // namespace sivo::operator_::code_checks
