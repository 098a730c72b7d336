#include "operator/jobs/job_artifacts.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/testing/temp_dir.h"
#include "operator/testing/case_rows.h"
#include "operator/testing/put_file.h"

namespace sivo::operator_ {
namespace {

using sivo::operator_::testing::put_file;

namespace fs = std::filesystem;

TEST(JobArtifacts, RequestPathsAreReadAsRelativeNamesOrRefused) {
  const testing::Row<const char*, std::optional<std::string>> cases[] = {
      {"/", "index.html"},           {"", "index.html"},
      {"a/./b.png", "a/b.png"},      {"%2E%2E/secret", std::nullopt},
      {"a/../b", std::nullopt},      {"my%20page.html", "my page.html"},
      {"C:/x", std::nullopt},        {"%FF", std::nullopt},
      {"//js//app.js", "js/app.js"},
  };
  testing::expect_rows(cases, [](const char* request) { return resolve_preview_index_html(request); });
  EXPECT_EQ(resolve_preview_entry_file({"rel/index.html", "/w/site/js/app.js", "/w/site/INDEX.HTML"}),
            fs::path("/w/site"));
  EXPECT_EQ(resolve_preview_entry_file({"rel/a.js"}), std::nullopt);
}

class JobArtifactsFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    places_.artifacts_root = dir_.path() / "share" / "swarm_artifacts";
    places_.allowed_roots = {dir_.path() / "work"};
    places_.data_dir = dir_.path() / "work" / "data";
    site_ = dir_.path() / "work" / "site";
    put_file(site_ / "index.html", "<h1>hi</h1>");
    put_file(site_ / "js" / "app.js", "let n = 0;");
    put_file(site_ / "assets" / "logo.svg", "<svg/>");
    put_file(site_ / "media" / "clip.txt", "small");
    put_file(site_ / "private" / "notes.md", "not part of the page");
    put_file(dir_.path() / "work" / "notes.txt", "outside the root");
    fs::create_directories(site_ / "media");
    std::ofstream(site_ / "media" / "big.bin").close();
    fs::resize_file(site_ / "media" / "big.bin", 30 * 1024 * 1024);
    fs::create_symlink(dir_.path() / "work" / "notes.txt", site_ / "assets" / "link.txt");
  }
  sivo::testing::TempDir dir_;
  ArtifactPlaces places_;
  fs::path site_;
};

TEST_F(JobArtifactsFixture, TheDeliverableIsCopiedWithItsAssetFoldersAndNothingElse) {
  const auto names =
      snapshot_job_artifacts(places_, 7,
                             {(site_ / "index.html").string(), (site_ / "js" / "app.js").string(),
                              (dir_.path() / "work" / "notes.txt").string()});
  EXPECT_EQ(names,
            (std::vector<std::string>{"assets/logo.svg", "index.html", "js/app.js", "media/clip.txt"}));
  const fs::path job = swarm_artifacts_dir(places_.artifacts_root, 7);
  EXPECT_TRUE(fs::exists(job / "index.html"));
  EXPECT_FALSE(fs::exists(job / "media" / "big.bin")) << "a file over 25 MiB is not copied";
  EXPECT_FALSE(fs::exists(job / "assets" / "link.txt")) << "a link is not followed";
  EXPECT_FALSE(fs::exists(job / "private" / "notes.md"));

  // A snapshot that copies nothing leaves the earlier one as it was.
  fs::create_directories(site_ / "blank");
  EXPECT_TRUE(snapshot_job_artifacts(places_, 7, {(site_ / "blank" / "gone.html").string()}).empty());
  EXPECT_TRUE(fs::exists(job / "index.html"));
  EXPECT_TRUE(snapshot_job_artifacts(places_, 8, {"relative/index.html"}).empty());
}

TEST_F(JobArtifactsFixture, ARootOutsideTheWorkspaceOrAtTheDataFolderIsNotCopied) {
  put_file(places_.data_dir / "index.html", "the node's own folder");
  put_file(places_.data_dir / "sivora.db", "keys and rows");
  EXPECT_TRUE(snapshot_job_artifacts(places_, 9, {(places_.data_dir / "sivora.db").string()}).empty());
  EXPECT_TRUE(snapshot_job_artifacts(places_, 9, {(dir_.path() / "work" / "notes.txt").string()}).empty())
      << "the allowed folder itself is no root";
  put_file(dir_.path() / "elsewhere" / "index.html", "outside");
  EXPECT_TRUE(
      snapshot_job_artifacts(places_, 9, {(dir_.path() / "elsewhere" / "index.html").string()}).empty());
  EXPECT_FALSE(fs::exists(swarm_artifacts_dir(places_.artifacts_root, 9)));
  // The data folder's private temporary folder, where builds run, may hold one.
  places_.allowed_roots.push_back(places_.data_dir / "tmp");
  put_file(places_.data_dir / "tmp" / "build-1" / "index.html", "<p>built</p>");
  EXPECT_EQ(
      snapshot_job_artifacts(places_, 10, {(places_.data_dir / "tmp" / "build-1" / "index.html").string()}),
      std::vector<std::string>{"index.html"});
}

// The newest page, script or style sheet under the worktrees is a short run's file when it named
// none; a backup copy is not a page, a script in capitals is a script, and a finished run or one
// that named its files keeps what it had.
TEST(JobArtifactsFallback, AShortRunWithoutFilesGetsTheNewestWebFile) {
  sivo::testing::TempDir dir;
  const auto at = [](const std::filesystem::path& p, int secs) {
    std::filesystem::last_write_time(
        p, std::filesystem::file_time_type::clock::now() + std::chrono::seconds(secs));
  };
  at(dir.write("a/index.html", "<p>old</p>"), -100);
  at(dir.write("b/deep/Main.JS", "let x;"), -50);
  at(dir.write("b/page.HTML.bak", "backup"), 0);
  at(dir.write("c/notes.txt", "text"), 10);
  std::filesystem::path deep = "d";
  for (int i = 0; i < 9; ++i) deep /= "x";
  at(dir.write((deep / "late.css").string(), "p{}"), 20);
  EXPECT_EQ(newest_web_file(dir.path()), dir.path() / "b/deep/Main.JS") << "nine levels down is out of reach";
  EXPECT_EQ(newest_web_file(dir.path() / "missing"), std::nullopt);

  const struct {
    std::string status;
    bool filled;
  } cases[] = {{"timeout", true},    {"Partial", true}, {"error", true},     {"failed", true},
               {"incomplete", true}, {"done", false},   {"cancelled", false}};
  for (const auto& c : cases) {
    OperatorResult result;
    result.status = c.status;
    fill_fallback_changed_file(result, dir.path());
    EXPECT_EQ(result.files_changed, c.filled
                                        ? std::vector<std::string>{(dir.path() / "b/deep/Main.JS").string()}
                                        : std::vector<std::string>{})
        << c.status;
  }
  OperatorResult named;
  named.status = "error";
  named.files_changed = {"/w/app.py"};
  fill_fallback_changed_file(named, dir.path());
  EXPECT_EQ(named.files_changed, std::vector<std::string>{"/w/app.py"});
}

}  // namespace
}  // namespace sivo::operator_
