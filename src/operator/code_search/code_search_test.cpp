#include "operator/code_search/code_search.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "core/process.h"
#include "core/testing/installed.h"
#include "core/testing/temp_dir.h"
#include "core/text.h"
#include "operator/code_search/glob_filter.h"
#include "operator/testing/put_file.h"
#include "operator/tools/search_tools.h"

namespace sivo::operator_ {
namespace {

using sivo::operator_::testing::put_file;

namespace fs = std::filesystem;
using nlohmann::json;

void codesearch_set_mtime(const fs::path& p, time_t seconds) {
  const timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

std::vector<std::string> text_lines_of(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= s.size()) {
    size_t end = s.find('\n', start);
    if (end == std::string::npos) end = s.size();
    out.push_back(s.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

TEST(GlobFilter, MatchesLikeAGlob) {
  struct Case {
    const char* pattern;
    bool anchored;
    const char* path;
    bool matches;
  };
  const Case cases[] = {
      {"*.rs", false, "src/main.rs", true},
      {"*.rs", true, "src/main.rs", false},
      {"*.rs", true, "main.rs", true},
      {"src/**/*.rs", false, "src/a/b/c.rs", true},
      {"src/**/*.rs", false, "src/c.rs", true},
      {"src/**/*.rs", false, "lib/c.rs", false},
      {"*.{yml,yaml}", false, "ci/x.yaml", true},
      {"*.{yml,yaml}", false, "ci/x.json", false},
      {"file?.txt", false, "file1.txt", true},
      {"file?.txt", false, "file10.txt", false},
      {"[ab]*.md", false, "b-notes.md", true},
      {"[!ab]*.md", false, "b-notes.md", false},
      {"./build", true, "build", true},
      {"**/*.test.ts", false, "a/b.test.ts", true},
  };
  for (const auto& c : cases) {
    const auto filter = compile_glob_filter(c.pattern, c.anchored);
    ASSERT_TRUE(filter) << c.pattern;
    EXPECT_EQ(glob_filter_matches(*filter, c.path), c.matches) << c.pattern << " vs " << c.path;
  }
  EXPECT_FALSE(compile_glob_filter("  ", false));
}

// The file-finding tools' patterns: ASCII letters in either case, at most 64 brace alternatives,
// and braces or a bracket that never close taken as plain characters.
TEST(GlobFilter, ToolPatternsIgnoreLetterCaseAndKeepUnclosedGroupsLiterally) {
  struct Case {
    std::string pattern;
    std::string path;
    bool tool;    // ASCII letters in either case
    bool exact;   // as .gitignore rules match
  };
  std::string many = "f{";
  for (int i = 0; i < 70; ++i) many += (i ? "," : "") + std::to_string(i);
  many += "}.txt";
  const Case cases[] = {
      {"*.{yml,yaml}", "config/app.YAML", true, false},
      {"*.yml", "ci.yml", true, true},
      {"SRC/**/*.RS", "src/a/main.rs", true, false},
      {"[A-C]*.md", "b.md", false, false},  // a range compares code points
      {"[ab]x", "Bx", true, false},
      {"{a,b", "{a,b", true, true},
      {"{a,b", "a", false, false},
      {"file[1", "file[1", true, true},
      {"file[1", "file1", false, false},
      {many, "f63.txt", true, true},
      {many, "f64.txt", false, false},
  };
  for (const auto& c : cases) {
    const auto tool = compile_glob_filter(c.pattern, false, GlobCase::ascii_insensitive);
    const auto exact = compile_glob_filter(c.pattern, false);
    ASSERT_TRUE(tool && exact) << c.pattern;
    EXPECT_EQ(glob_filter_matches(*tool, c.path), c.tool) << c.pattern << " vs " << c.path;
    EXPECT_EQ(glob_filter_matches(*exact, c.path), c.exact) << c.pattern << " vs " << c.path;
  }
}

TEST(GlobFilter, IgnoreRulesLastMatchWins) {
  const std::vector<IgnoreRuleSet> stack = {
      {"", parse_ignore_rules("# c\nbuild/\n!build/keep.txt\n*.log\n!important.log\n")},
      {"sub", parse_ignore_rules("/only-top.txt\n")}};
  EXPECT_EQ(ignore_rules_verdict(stack, "build", true), IgnoreVerdict::ignored);
  EXPECT_EQ(ignore_rules_verdict(stack, "build", false), IgnoreVerdict::no_match)
      << "folder-only rules skip files";
  EXPECT_EQ(ignore_rules_verdict(stack, "x/debug.log", false), IgnoreVerdict::ignored);
  EXPECT_EQ(ignore_rules_verdict(stack, "important.log", false), IgnoreVerdict::not_ignored);
  EXPECT_EQ(ignore_rules_verdict(stack, "sub/only-top.txt", false), IgnoreVerdict::ignored);
  EXPECT_EQ(ignore_rules_verdict(stack, "sub/deeper/only-top.txt", false), IgnoreVerdict::no_match);
}

TEST(CodeSearch, RipgrepArgumentsFollowTheOptions) {
  const auto request = content_search_request(json{
      {"pattern", "x"}, {"context", 50}, {"max_depth", 100}, {"case", "Insensitive"}, {"glob", " *.rs "}});
  EXPECT_EQ(request.case_mode, SearchCase::smart) << "the case words compare exactly";
  const auto args = content_search_arguments(ContentSearchRequest{request.pattern, "/p", request.case_mode,
                                                                  false, request.glob, request.mode,
                                                                  request.max_depth, request.context});
  const std::vector<std::string> expected = {"--no-heading",
                                             "--line-number",
                                             "--max-count",
                                             "200",
                                             "-S",
                                             "--max-depth",
                                             "64",
                                             "--glob",
                                             "!.git",
                                             "--glob",
                                             "!node_modules",
                                             "--glob",
                                             "!target",
                                             "--glob",
                                             "!.venv",
                                             "--glob",
                                             "!__pycache__",
                                             "--glob",
                                             "*.rs",
                                             "-C",
                                             "20",
                                             "-e",
                                             "x",
                                             "/p"};
  EXPECT_EQ(args, expected);
  const auto files = content_search_request(json{
      {"pattern", "x"}, {"mode", "names"}, {"context", 3}, {"case_sensitive", false}, {"case", "exact"}});
  EXPECT_EQ(files.mode, SearchMode::files);
  EXPECT_EQ(files.case_mode, SearchCase::insensitive);
  const auto files_args = content_search_arguments(files);
  EXPECT_NE(std::find(files_args.begin(), files_args.end(), "--files-with-matches"), files_args.end());
  EXPECT_EQ(std::find(files_args.begin(), files_args.end(), "-C"), files_args.end());
}

struct SearchTreeFixture : ::testing::Test {
  sivo::testing::TempDir dir;
  fs::path root = dir.path() / "repo";
  MapEnv with_rg{{"PATH", "/usr/bin:/bin"}};
  MapEnv without_rg{{"PATH", "/nonexistent"}};
  FileToolScope scope;

  void SetUp() override {
    for (int i = 0; i < 150; ++i) {
      const fs::path p = root / "src" / ("m" + std::to_string(i) + ".rs");
      put_file(p, "fn f" + std::to_string(i) + "() {}\n");
      codesearch_set_mtime(p, 1'600'000'000 + i * 10);
    }
    fs::create_directories(root / ".git");  // ripgrep reads .gitignore inside a repository
    put_file(root / ".gitignore", "build/\n!build/keep.txt\n*.log\n!important.log\n");
    put_file(root / "build" / "keep.txt", "Permission denied here\n");
    put_file(root / "debug.log", "x");
    put_file(root / "important.log", "x");
    put_file(root / "notes.txt", "the Permission line\nabc and a.c\n");
    put_file(root / "node_modules" / "dep" / "index.rs", "fn hidden() {}\n");
    fs::create_directory_symlink(root, root / "src" / "loop");  // a link cycle
    scope = FileToolScope{root, dir.path() / "data", "", ""};
  }
};

TEST_F(SearchTreeFixture, GlobNewestFirstWithAndWithoutRipgrep) {
  for (const Env* env : {static_cast<const Env*>(&with_rg), static_cast<const Env*>(&without_rg)}) {
    if (env == &with_rg && !find_program("rg", *env)) continue;
    SCOPED_TRACE(env == &with_rg ? "ripgrep" : "built-in walk");
    const std::string out =
        run_search_tool("glob", json{{"pattern", "*.rs"}}, scope, SystemClock::instance(), *env);
    const auto lines = text_lines_of(out);
    ASSERT_EQ(lines.size(), 101u) << out;
    EXPECT_EQ(lines[0],
              "150 file(s) matching '*.rs' under " + root.string() +
                  ", most recently changed first - showing 100 of them, ask for a bigger limit or a narrower "
                  "pattern for the rest:");
    EXPECT_EQ(lines[1], "src/m149.rs");
    EXPECT_EQ(lines[100], "src/m50.rs");

    const std::string logs = run_search_tool("glob", json{{"pattern", "*.{log,txt}"}, {"limit", 0}}, scope,
                                             SystemClock::instance(), *env);
    EXPECT_EQ(text_lines_of(logs).size(), 2u) << logs;
    // Letters match in either case; a brace group that never closes names no file here.
    const std::string upper =
        run_search_tool("glob", json{{"pattern", "*.RS"}}, scope, SystemClock::instance(), *env);
    EXPECT_TRUE(upper.starts_with("150 file(s) matching '*.RS'")) << upper;
    const std::string unclosed =
        run_search_tool("glob", json{{"pattern", "{notes.txt"}}, scope, SystemClock::instance(), *env);
    EXPECT_TRUE(unclosed.starts_with("No file matching '{notes.txt'")) << unclosed;
    const std::string all_txt =
        run_search_tool("glob", json{{"pattern", "*.txt"}}, scope, SystemClock::instance(), *env);
    EXPECT_EQ(all_txt.find("keep.txt"), std::string::npos) << "an ignored folder is never entered";
    const std::string kept =
        run_search_tool("glob", json{{"pattern", "*.log"}}, scope, SystemClock::instance(), *env);
    EXPECT_NE(kept.find("important.log"), std::string::npos) << kept;
    EXPECT_EQ(kept.find("debug.log"), std::string::npos) << kept;
  }
}

TEST_F(SearchTreeFixture, GlobRefusals) {
  EXPECT_EQ(run_search_tool("glob", json{{"pattern", "  "}}, scope, SystemClock::instance(), with_rg),
            "glob needs a pattern, for example **/*.test.ts");
  EXPECT_EQ(run_search_tool("glob", json{{"pattern", "!*.log"}}, scope, SystemClock::instance(), with_rg),
            "'!*.log' starts with '!', which means EXCLUDE rather than find. Drop the '!' and pass the names "
            "you want.");
  EXPECT_EQ(run_search_tool("glob", json{{"pattern", "*"}, {"path", "notes.txt"}}, scope,
                            SystemClock::instance(), with_rg),
            "Cannot search " + (root / "notes.txt").string() + ": it is not a directory that exists.");
  EXPECT_EQ(run_search_tool("glob", json{{"pattern", "*.zzz"}}, scope, SystemClock::instance(), without_rg),
            "No file matching '*.zzz' under " + root.string() +
                " - searched with built-in walk (.gitignore respected, .git/node_modules/target skipped). "
                "Check the "
                "spelling, or widen the pattern.");
}

// A search that outlasts its limit is told as unfinished, never as "No match".
TEST_F(SearchTreeFixture, AContentSearchCutOffAtItsLimitIsNoNoMatch) {
  const fs::path bin = dir.path() / "bin";
  put_file(bin / "rg", "#!/bin/sh\nexec sleep 5\n");
  fs::permissions(bin / "rg", fs::perms::owner_all);
  MapEnv slow{{"PATH", bin.string() + ":/usr/bin:/bin"}};
  ContentSearchRequest request{.pattern = "anything", .path = root};
  request.time_limit = std::chrono::milliseconds(100);
  EXPECT_EQ(run_content_search(request, slow),
            "Cannot search for 'anything': the search did not finish within its time limit");
}

TEST_F(SearchTreeFixture, ContentSearchBothEngines) {
  const std::string fallback =
      run_search_tool("search_content", json{{"pattern", "a.c"}}, scope, SystemClock::instance(), without_rg);
  EXPECT_EQ(fallback, "notes.txt:2:abc and a.c") << "plain text: 'abc' does not match 'a.c'";
  const std::string smart = run_search_tool("search_content", json{{"pattern", "permission"}}, scope,
                                            SystemClock::instance(), without_rg);
  EXPECT_NE(smart.find("notes.txt:1:the Permission line"), std::string::npos) << smart;
  const std::string none = run_search_tool("search_content", json{{"pattern", "PERMISSION"}}, scope,
                                           SystemClock::instance(), without_rg);
  EXPECT_EQ(
      none,
      "No match for 'PERMISSION' in " + root.string() +
          " (ripgrep is not installed here, so this was a plain text search, not a regular expression).");
  SIVO_SKIP_UNLESS_INSTALLED(find_program("rg", with_rg)) << "no ripgrep";
  const std::string regex =
      run_search_tool("search_content", json{{"pattern", "a.c"}}, scope, SystemClock::instance(), with_rg);
  EXPECT_NE(regex.find("notes.txt:2:abc and a.c"), std::string::npos) << regex;
  const std::string files =
      run_search_tool("search_content", json{{"pattern", "fn f14[0-9]"}, {"mode", "files"}}, scope,
                      SystemClock::instance(), with_rg);
  EXPECT_EQ(text_lines_of(std::string(text::trim(files))).size(), 10u) << files;
  EXPECT_EQ(
      run_search_tool("search_content", json{{"pattern", "hidden"}}, scope, SystemClock::instance(), with_rg),
      "No match for 'hidden' in " + root.string() + " (searched with ripgrep).");
  const std::string bad =
      run_search_tool("search_content", json{{"pattern", "("}}, scope, SystemClock::instance(), with_rg);
  EXPECT_TRUE(bad.starts_with("Cannot search for '(': ")) << bad;
}

}  // namespace
}  // namespace sivo::operator_
