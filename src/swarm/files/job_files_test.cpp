#include "swarm/files/job_files.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <fstream>

#include "core/testing/temp_dir.h"
#include "core/testing/write_file.h"

namespace sivo::swarm {
namespace {

namespace fs = std::filesystem;
using sivo::testing::TempDir;

using sivo::testing::write_file;

std::vector<std::string> zip_names(const std::string& bytes) {
  std::vector<std::string> names;
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  zip_t* archive = source ? zip_open_from_source(source, ZIP_RDONLY, &error) : nullptr;
  if (!archive) return names;
  for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i)
    names.emplace_back(zip_get_name(archive, static_cast<zip_uint64_t>(i), 0));
  zip_close(archive);
  std::sort(names.begin(), names.end());
  return names;
}

TEST(JobLinkToken, OpensOnlyItsJobUntilItExpires) {
  const std::string token = make_job_link_token("secret", 17, 1000);
  EXPECT_TRUE(verify_job_link_token("secret", 17, token, 999));
  EXPECT_TRUE(verify_job_link_token("secret", 17, token, 1000));
  struct Case {
    std::string secret;
    int64_t job;
    std::string token;
    int64_t now;
  };
  for (const auto& c : std::vector<Case>{{"secret", 17, token, 1001},
                                         {"secret", 18, token, 10},
                                         {"other", 17, token, 10},
                                         {"", 17, token, 10},
                                         {"secret", 17, "2000." + token.substr(5), 10},
                                         {"secret", 17, token + "x", 10},
                                         {"secret", 17, "", 10},
                                         {"secret", 17, "eyJhbGciOiJIUzI1NiJ9.e30.sig", 10}})
    EXPECT_FALSE(verify_job_link_token(c.secret, c.job, c.token, c.now)) << c.token << " " << c.job;
}

TEST(JobArtifactFiles, ListedSortedWithinTheirDepthAndReadUnderThePathRule) {
  TempDir dir;
  const fs::path folder = dir.path() / "42";
  write_file(folder / "b.txt", "bb");
  write_file(folder / "A.txt", "a");
  write_file(folder / "a" / "c.txt", "ccc");
  write_file(folder / "1/2/3/4/5/6/7/eight.txt", "x");
  write_file(folder / "1/2/3/4/5/6/7/8/nine.txt", "x");
  write_file(dir.path() / "outside.txt", "secret");
  fs::create_symlink(dir.path() / "outside.txt", folder / "link.txt");
  std::vector<std::string> paths;
  for (const auto& f : list_job_artifact_files(folder))
    paths.push_back(f.path + ":" + std::to_string(f.size));
  EXPECT_EQ(paths,
            (std::vector<std::string>{"1/2/3/4/5/6/7/eight.txt:1", "A.txt:1", "a/c.txt:3", "b.txt:2"}));
  EXPECT_TRUE(list_job_artifact_files(dir.path() / "missing").empty());

  EXPECT_EQ(resolve_job_artifact_file(folder, "/a/c.txt"), fs::canonical(folder / "a" / "c.txt"));
  EXPECT_EQ(resolve_job_artifact_file(folder, "a/%63.txt"), fs::canonical(folder / "a" / "c.txt"));
  for (const char* refused :
       {"../outside.txt", "a/../../outside.txt", "link.txt", "a", "/etc/passwd", "nothing.txt"})
    EXPECT_FALSE(resolve_job_artifact_file(folder, refused)) << refused;
  EXPECT_EQ(media_type_for("x.HTML"), "text/html; charset=utf-8");
  EXPECT_EQ(media_type_for("x"), "application/octet-stream");
}

TEST(JobDownload, SkipRulesAndTheGeneratedReadme) {
  struct Case {
    const char* name;
    bool skipped;
  };
  for (const auto& c : std::vector<Case>{{"index.html", false},
                                         {"node_modules/x.js", true},
                                         {"src/.cache/y", true},
                                         {"target/z", true},
                                         {"src/target/w", false},
                                         {"a.pyc", true},
                                         {"notes.shot.png", true},
                                         {"x.sivo_tmp", true},
                                         {".DS_Store", true},
                                         {"sub/.DS_Store", false},
                                         {"A/.Git/config", true},
                                         {"best.sivo_best", true}})
    EXPECT_EQ(download_skips(c.name), c.skipped) << c.name;

  TempDir dir;
  for (const char* name : {"index.html", "node_modules/x.js", "src/.cache/y", "target/z", "src/target/w",
                           "a.pyc", "notes.shot.png", "x.sivo_tmp", ".DS_Store"})
    write_file(dir.path() / name, "x");
  const auto packed = pack_project_download(dir.path());
  ASSERT_TRUE(packed) << packed.error().message;
  EXPECT_EQ(zip_names(*packed), (std::vector<std::string>{"README.md", "index.html", "src/target/w"}));
  EXPECT_TRUE(generated_project_readme(dir.path()).starts_with("# Static site\n\nBuilt by Sivo."));
  write_file(dir.path() / "main.py", "x");
  EXPECT_TRUE(generated_project_readme(dir.path()).starts_with("# Python app\n"));
  write_file(dir.path() / "package.json", "x");
  EXPECT_TRUE(generated_project_readme(dir.path()).starts_with("# Full-stack app\n"));
  write_file(dir.path() / "README.MD", "mine");
  EXPECT_EQ(zip_names(*pack_project_download(dir.path())).size(), 5u);  // no README of ours beside it

  TempDir only_skipped;
  write_file(only_skipped.path() / "node_modules" / "a.js", "x");
  const auto nothing = pack_project_download(only_skipped.path());
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().message, "no exportable files in project");
}

// The walk stops twelve levels down and each file is capped at 20 MiB (a file of exactly that size
// still goes in); only a top-level README counts as the project's own.
TEST(JobDownload, DepthAndSizeLimitsAndOnlyATopLevelReadmeCounts) {
  TempDir dir;
  fs::path twelve = dir.path();
  for (int level = 1; level < 12; ++level) twelve /= "d";
  write_file(twelve / "deep12.txt", "x");
  write_file(twelve / "d" / "deep13.txt", "x");
  write_file(dir.path() / "docs" / "readme.md", "not the project's");
  constexpr uintmax_t kCap = 20'971'520;
  write_file(dir.path() / "exact.bin", "");
  fs::resize_file(dir.path() / "exact.bin", kCap);
  write_file(dir.path() / "video.mp4", "");
  fs::resize_file(dir.path() / "video.mp4", kCap + 1);
  const auto packed = pack_project_download(dir.path());
  ASSERT_TRUE(packed) << packed.error().message;
  const std::string deep = (twelve / "deep12.txt").lexically_relative(dir.path()).generic_string();
  EXPECT_EQ(zip_names(*packed), (std::vector<std::string>{"README.md", deep, "docs/readme.md", "exact.bin"}));

  TempDir only_video;
  write_file(only_video.path() / "video.mp4", "");
  fs::resize_file(only_video.path() / "video.mp4", 25u << 20);
  const auto nothing = pack_project_download(only_video.path());
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().message, "no exportable files in project");
}

TEST(JobDeploy, CopiesAStaticSiteWholeOrNothing) {
  TempDir dir;
  const fs::path source = dir.path() / "src";
  const fs::path target = dir.path() / "apps" / "5";
  write_file(source / "site" / "index.html", "x");
  EXPECT_EQ(deploy_static_folder(source, target, 1).error().message,
            "Saved project must be a folder containing index.html");
  EXPECT_TRUE(deploy_static_folder(dir.path() / "gone", target, 1)
                  .error()
                  .message.starts_with("Project not found: "));
  write_file(source / "index.html", "<h1>v1</h1>");
  write_file(dir.path() / "secret.txt", "x");
  fs::create_symlink(dir.path() / "secret.txt", source / "leak.txt");
  const auto first = deploy_static_folder(source, target, 2);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(*first, (std::vector<std::string>{"index.html", "site/index.html"}));
  EXPECT_FALSE(fs::exists(target / "leak.txt"));
  // A second deploy replaces the whole folder: files of the first do not survive.
  fs::remove_all(source / "site");
  ASSERT_TRUE(deploy_static_folder(source, target, 3));
  EXPECT_FALSE(fs::exists(target / "site"));
  EXPECT_TRUE(fs::exists(target / "index.html"));
  EXPECT_FALSE(fs::exists(dir.path() / "apps" / "tmp-3"));
}

}  // namespace
}  // namespace sivo::swarm
