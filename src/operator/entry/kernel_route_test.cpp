#include "operator/entry/kernel_route.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/testing/temp_dir.h"

namespace sivo::operator_ {
namespace {

namespace fs = std::filesystem;

TEST(KernelRoute, TheSwitchTakesOnlyItsExactWords) {
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {std::nullopt, false}, {"1", true},   {"true", true}, {"on", true},
      {"TRUE", false},       {" 1", false}, {"0", false}};
  for (const auto& [value, on] : cases) {
    MapEnv env;
    if (value) env.set("SIVO_KERNEL_ALL_BUILDS", *value);
    EXPECT_EQ(kernel_all_builds_enabled(env), on) << value.value_or("<unset>");
  }
}

TEST(KernelRoute, TheOutputIsTheFirstNamedFileStillToBeMade) {
  sivo::testing::TempDir dir;
  std::ofstream(dir.path() / "old.py") << "x = 1\n";
  std::ofstream(dir.path() / "index.html") << "<html></html>\n";
  std::ofstream(dir.path() / "a.txt") << "a\n";
  fs::create_directories(dir.path() / "lib");
  std::ofstream(dir.path() / "lib" / "keep.py") << "y = 2\n";
  fs::create_directories(dir.path() / "out.md");
  struct Case {
    std::vector<std::string> named;
    const char* request;
    std::optional<fs::path> output;
  };
  const Case cases[] = {
      // Files still to be made are candidates; the first one wins.
      {{"notes.md", "app.js"}, "Make notes.md and app.js", dir.path() / "notes.md"},
      {{"old.py", "new.py"}, "Use old.py to write new.py", dir.path() / "new.py"},
      // An existing file is the output when the request writes it (any case) ...
      {{"index.html"}, "Fix index.html so the title shows", dir.path() / "index.html"},
      {{"old.py"}, "Update OLD.PY please", dir.path() / "old.py"},
      {{"old.py"}, "Tidy old.py, keeping its tests green", dir.path() / "old.py"},
      // ... and never when the request only reads it, even by its name.
      {{"a.txt"}, "Summarise a.txt in three lines", std::nullopt},
      {{"lib/keep.py"}, "Describe the library", std::nullopt},
      // A folder is no file: a folder of the name is still to be made as a file.
      {{"out.md"}, "Read it and report in out.md", dir.path() / "out.md"},
      {{"/abs/tool.py"}, "Write /abs/tool.py", fs::path("/abs/tool.py")},
      {{}, "Write something", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(select_kernel_target_path(c.named, c.request, dir.path()), c.output) << c.request;
}

TEST(KernelRoute, ATargetPathIsResolvedAgainstANonBlankRoot) {
  struct Case {
    const char* path;
    const char* root;
    std::string resolved;
  };
  const Case cases[] = {
      {"out/x.txt", "   ", "out/x.txt"},
      {"out/x.txt", "", "out/x.txt"},
      {"out/x.txt", "/w/run", "/w/run/out/x.txt"},
      {"/tmp/page.html", "/w/run", "/tmp/page.html"},
      {"a\xff" "b.txt", "/w", "/w/a\xef\xbf\xbd" "b.txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_target_path(c.path, c.root), c.resolved) << c.path << " in " << c.root;
}

}  // namespace
}  // namespace sivo::operator_
