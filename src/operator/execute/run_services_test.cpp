// The services around the execute phase: the first web address of a text, the issue lines each
// recovery keeps, the phrases a request demands word for word, the recent output files and the
// git readings of a worktree (on a real repository).
#include "operator/execute/run_services.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/testing/run_awaitable.h"
#include "core/testing/temp_dir.h"
#include "gitops/testing/git_fixture.h"

namespace sivo::operator_::execute {
namespace {

namespace fs = std::filesystem;

TEST(RunServices, TheFirstWebAddressIsReadWithoutItsPunctuation) {
  struct Case {
    const char* text;
    std::optional<std::string> url;
  };
  const Case cases[] = {
      {"see https://example.org/docs.", "https://example.org/docs"},
      {"(https://example.org/a) and \"http://b.example\"", "https://example.org/a"},
      {"is it https://example.org/q?", "https://example.org/q"},
      {"HTTPS://EXAMPLE.ORG", std::nullopt},
      {"linkhttps://example.org", std::nullopt},
      {"nothing here", std::nullopt},
      {"first http://a.example then https://b.example", "http://a.example"},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_first_url(c.text), c.url) << c.text;
}

TEST(RunServices, EachRecoveryKeepsItsOwnIssueLines) {
  struct Case {
    const char* issue;
    bool research, self_improvement, light;
  };
  const Case cases[] = {
      {"Execute phase error: stalled", false, false, false},
      {"Mutation progress guard stopped the run", true, false, true},
      {"Task incomplete: expected out.txt", true, true, false},
      {"required literal text missing: hello", true, true, false},
      {"self-improvement requested code or skill changes but none landed", true, false, true},
      {"a page check warning", true, true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(keeps_issue_after_research_recovery(c.issue), c.research) << c.issue;
    EXPECT_EQ(keeps_issue_after_self_improvement_recovery(c.issue), c.self_improvement) << c.issue;
    EXPECT_EQ(keeps_issue_after_light_recovery(c.issue), c.light) << c.issue;
  }
}

TEST(RunServices, ExactPhrasesAreReadAsTheRequestQuotesOrEndsThem) {
  struct Case {
    const char* request;
    std::vector<std::string> phrases;
  };
  const Case cases[] = {
      {"Print the exact phrase: Hello from the operator. Then stop.", {"Hello from the operator"}},
      {"use exact text 'a, b' and again exact text 'a, b'", {"a, b"}},
      {"write the exact words Good morning and include a date", {"Good morning"}},
      {"Reply with the Exact String = `x=1`", {"x=1"}},
      {"ends with the exact text:", {}},
      {"no marker here", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_exact_phrase_requirement(c.request), c.phrases) << c.request;
  EXPECT_EQ(find_first_char_of("a=b;c", ";="), std::optional<size_t>(1));
  EXPECT_EQ(find_first_char_of("abc", ";="), std::nullopt);
  EXPECT_EQ(slash_path_text(fs::path("a\\b/c")), "a/b/c");
}

TEST(RunServices, RecentFilesSkipBuildFoldersAndOldFiles) {
  sivo::testing::TempDir dir;
  const auto since = fs::file_time_type::clock::now() - std::chrono::hours(1);
  gitops::testing::write_text(dir.path() / "a.stl", "x");
  gitops::testing::write_text(dir.path() / "deep" / "b.STL", "x");
  gitops::testing::write_text(dir.path() / "node_modules" / "c.stl", "x");
  gitops::testing::write_text(dir.path() / ".git" / "d.stl", "x");
  gitops::testing::write_text(dir.path() / "e.txt", "x");
  gitops::testing::write_text(dir.path() / "old.stl", "x");
  fs::last_write_time(dir.path() / "old.stl", since - std::chrono::hours(2));
  std::vector<fs::path> found;
  collect_recent_files(dir.path(), RecentFileFilter{{"stl"}, since, 8, true}, 0, found);
  std::ranges::sort(found);
  EXPECT_EQ(found, (std::vector<fs::path>{dir.path() / "a.stl", dir.path() / "deep" / "b.STL"}));
  found.clear();
  collect_recent_files(dir.path() / "node_modules", RecentFileFilter{{"stl"}, since, 8, true}, 0, found);
  EXPECT_TRUE(found.empty()) << "a build folder given as the root is not walked either";
  found.clear();
  collect_recent_files(dir.path(), RecentFileFilter{{"stl"}, since, 0, true}, 0, found);
  EXPECT_EQ(found, std::vector<fs::path>{dir.path() / "a.stl"}) << "depth 0: the folder itself only";
}

TEST(RunServices, GitReadingsOfAWorktree) {
  sivo::testing::TempDir dir;
  const fs::path repo = dir.path() / "repo";
  gitops::testing::write_text(repo / "a.txt", "one\n");
  gitops::testing::run_real_git(repo, {"init", "-q", "-b", "main"});
  gitops::testing::run_real_git(repo, {"add", "-A"});
  gitops::testing::run_real_git(repo, {"commit", "-q", "-m", "one"});
  gitops::testing::write_text(repo / "a.txt", "two\n");
  gitops::testing::write_text(repo / "new file.txt", "x\n");
  std::atomic<http::BlockingPool*> inline_pool{nullptr};
  EXPECT_EQ(sivo::testing::run_awaitable(git_output_text(inline_pool, repo, {"status", "--short"})),
            "M a.txt\n?? new file.txt");
  EXPECT_EQ(
      sivo::testing::run_awaitable(git_nul_list(inline_pool, repo, {"diff", "--name-only", "-z", "HEAD"})),
      std::vector<std::string>{"a.txt"});
  EXPECT_EQ(sivo::testing::run_awaitable(
                git_nul_list(inline_pool, repo, {"ls-files", "--others", "--exclude-standard", "-z"})),
            std::vector<std::string>{"new file.txt"});
  EXPECT_TRUE(sivo::testing::run_awaitable(git_nul_list(inline_pool, dir.path() / "none", {"ls-files", "-z"}))
                  .empty());
}

}  // namespace
}  // namespace sivo::operator_::execute
