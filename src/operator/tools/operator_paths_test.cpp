// Path mapping before a file tool runs: worktree remaps and refused traversals, the workspace
// anchoring of relative paths, re-anchoring of earlier runs' temporary workspaces and of paths
// into this program's own checkout, the private workspace that replaces an own-source project,
// and the small path helpers.
#include "operator/tools/operator_paths.h"

#include <gtest/gtest.h>

#include "core/log.h"
#include "core/testing/temp_dir.h"
#include "operator/text/request/aims.h"

namespace sivo::operator_ {
namespace {

namespace fs = std::filesystem;

TEST(OperatorPaths, Helpers) {
  EXPECT_EQ(strip_verbatim_path_prefix("\\\\?\\C:\\work"), "C:\\work");
  EXPECT_EQ(strip_verbatim_path_prefix("\\\\?\\UNC\\server\\share\\x"), "\\\\server\\share\\x");
  EXPECT_EQ(strip_verbatim_path_prefix("\\\\?\\Volume{1}\\x"), "\\\\?\\Volume{1}\\x");
  EXPECT_EQ(join_path_native_separator("C:\\work\\", "a/b"), "C:\\work\\a\\b");
  EXPECT_EQ(join_path_native_separator("/srv/app", "a\\b"), "/srv/app/a/b");
  EXPECT_EQ(resolve_path_in_base("  ./notes.md  ", std::string("/srv/app"), "/home/u"), "/srv/app/notes.md");
  EXPECT_EQ(resolve_path_in_base("   ", std::string("/srv/app"), "/home/u"), "");
  EXPECT_EQ(resolve_path_in_base("~/x", std::string("/srv/app"), "/home/u"), "/home/u/x");
  EXPECT_EQ(expand_home_path("~/x", ""), "./x");
  EXPECT_TRUE(is_absolute_path("/a") && is_absolute_path("C:\\a") && is_absolute_path("\\\\srv\\x"));
  EXPECT_FALSE(is_absolute_path("C:dir") || is_absolute_path("a/b"));
  EXPECT_EQ(
      strip_temp_workspace_prefixes("see /tmp/sivo-code-task-00ff/src/a.js and /tmp/sivo-artifacts-1/b"),
      "see src/a.js and b");
  EXPECT_EQ(lower_file_extension("a.b/C.Tar.GZ"), "gz");
  EXPECT_EQ(lower_file_extension("dir.d\\.env"), "");
  EXPECT_EQ(lower_file_extension("dir.d/name"), "");
  EXPECT_EQ(path_segments("/a//b/c.txt/"), (std::vector<std::string>{"a", "b", "c.txt"}));
  EXPECT_EQ(path_segments("a"), (std::vector<std::string>{"a"}));
  EXPECT_TRUE(path_segments("//").empty());
  const struct {
    const char* path;
    const char* name;
  } names[] = {
      {"a/b/c.txt", "c.txt"}, {"C:\\x\\y.html", "y.html"}, {"a\\b/c", "c"}, {"plain", "plain"}, {"dir/", ""}};
  for (const auto& c : names) EXPECT_EQ(last_path_component(c.path), c.name) << c.path;
  EXPECT_TRUE(has_html_or_htm_extension("site/INDEX.HTML") && has_html_or_htm_extension("a.htm"));
  EXPECT_FALSE(has_html_or_htm_extension("a.xhtml") || has_html_or_htm_extension("html") ||
               has_html_or_htm_extension("a.html.txt"));
  EXPECT_EQ(request_workspace_name("x"), request_workspace_name("x"));
  EXPECT_NE(request_workspace_name("x"), request_workspace_name("y"));
  EXPECT_EQ(request_workspace_name("x").size(), std::string("sivo-code-task-").size() + 16);
}

TEST(OperatorPaths, NormalizeAbsolutePath) {
  sivo::testing::TempDir dir;
  const fs::path real = fs::canonical(dir.path());
  fs::create_directories(real / "a");
  fs::create_directory_symlink(real / "a", real / "link");
  const std::string here = fs::current_path().string();
  struct Case {
    std::string in;
    std::string out;
  } const cases[] = {
      {"", ""},
      {(real / "link").string(), (real / "a").string()},  // an existing path is resolved
      {(real / "a" / ".." / "a").string(), (real / "a").string()},
      {(real / "missing" / "x").string(),
       (real / "missing" / "x").string()},                       // a missing one stays as joined
      {"not/here", here + "/not/here"},                          // relative: the working folder
      {real.string() + "\\nope\\y", real.string() + "/nope/y"},  // backslashes become "/"
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_absolute_path(c.in), c.out) << c.in;
}

TEST(OperatorPaths, WorktreeMapping) {
  const WorktreeIsolation wt{"/wt/run1", "run1", "/src/proj"};
  struct Case {
    const char* in;
    const char* out;
    const char* note;
  } const cases[] = {
      {"/src/proj/src/a.txt", "/wt/run1/src/a.txt",
       "WORKTREE REMAP: /src/proj/src/a.txt -> /wt/run1/src/a.txt"},
      {"/elsewhere/b.txt", "/elsewhere/b.txt", ""},
      {"../x", "/wt/run1/__blocked_path_traversal__",
       "WORKTREE PATH BLOCKED: refused path traversal ../x; using /wt/run1/__blocked_path_traversal__"},
      {"src/c.txt", "/wt/run1/src/c.txt", "WORKTREE REMAP: src/c.txt -> /wt/run1/src/c.txt"},
  };
  for (const auto& c : cases) {
    const auto m = map_operator_path(c.in, ProjectContext{}, wt);
    EXPECT_EQ(m.path, c.out) << c.in;
    EXPECT_EQ(m.note.value_or(""), c.note) << c.in;
  }
  EXPECT_EQ(map_path_into_worktree("a", std::nullopt).path, "a");
}

// Every note the mappings make comes back off the front of a result as the executor writes it
// (the note on a line of its own); a result without one keeps its first line.
TEST(OperatorPaths, APathNoteSplitsOffTheResult) {
  const WorktreeIsolation wt{"/wt/run1", "run1", "/src/proj"};
  for (const char* path : {"/src/proj/src/a.txt", "../x", "src/c.txt"}) {
    const auto note = map_operator_path(path, ProjectContext{}, wt).note;
    ASSERT_TRUE(note) << path;
    const std::string result = *note + "\nOK - wrote 3 bytes";
    const auto [split, own] = split_path_note(result);
    EXPECT_EQ(split, *note);
    EXPECT_EQ(own, "OK - wrote 3 bytes");
  }
  EXPECT_EQ(split_path_note("OK - wrote 3 bytes\nmore").second, "OK - wrote 3 bytes\nmore");
  EXPECT_TRUE(split_path_note("OK - wrote 3 bytes\nmore").first.empty());
  EXPECT_EQ(split_path_note("WORKTREE REMAP: a -> b").second, "WORKTREE REMAP: a -> b")
      << "a note needs its result";
}

TEST(OperatorPaths, WorkspaceMapping) {
  sivo::testing::TempDir dir;
  const fs::path project = dir.path() / "proj";
  const fs::path temp_root = dir.path() / "private-tmp";
  fs::create_directories(project);
  fs::create_directories(temp_root / "sivo-code-task-0011223344556677" / "src");
  ProjectContext ctx{project, "tidy the notes", {}, temp_root, "/home/u"};
  struct Case {
    std::string in;
    std::string out;
    std::string note;
  } const cases[] = {
      {"src/app.js", (project / "src/app.js").string(),
       "PROJECT REMAP: src/app.js -> " + (project / "src/app.js").string()},
      {"a/../../b", (project / "__blocked_path_traversal__").string(),
       "PROJECT PATH BLOCKED: refused relative traversal a/../../b; using " +
           (project / "__blocked_path_traversal__").string()},
      {(project / "in.txt").string(), (project / "in.txt").string(), ""},
      {(temp_root / "sivo-code-task-0011223344556677/src/x.js").string(), (project / "src/x.js").string(),
       "PROJECT REMAP: " + (temp_root / "sivo-code-task-0011223344556677/src/x.js").string() +
           " re-anchored into the workspace at " + (project / "src/x.js").string()},
      // In the shared temporary folder only an earlier run's folder is re-anchored.
      {(fs::temp_directory_path() / "sivo-code-task-ab12/lib/u.js").string(), (project / "lib/u.js").string(),
       "PROJECT REMAP: " + (fs::temp_directory_path() / "sivo-code-task-ab12/lib/u.js").string() +
           " re-anchored into the workspace at " + (project / "lib/u.js").string()},
      {(fs::temp_directory_path() / "other/u.js").string(),
       (fs::temp_directory_path() / "other/u.js").string(), ""},
      // Another place outside the workspace is left for the file tools to refuse.
      {"/home/u/.ssh/id_rsa", "/home/u/.ssh/id_rsa", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    const auto m = map_path_with_fallback(c.in, ctx);
    EXPECT_EQ(m.path, c.out) << c.in;
    EXPECT_EQ(m.note.value_or(""), c.note) << c.in;
  }
  EXPECT_EQ(map_path_with_fallback("a.txt", ProjectContext{}).path, "a.txt") << "no project: unchanged";

  // A path into this program's own checkout is re-anchored by its file name.
  const auto own = find_app_source_root();
  ASSERT_TRUE(own);
  const std::string inside_own = (*own / "src/operator/tools/tool_executor.cpp").string();
  EXPECT_EQ(map_path_with_fallback(inside_own, ctx).path, (project / "tool_executor.cpp").string());
}

TEST(OperatorPaths, OwnSourceProjectGetsAPrivateWorkspace) {
  log::Capture capture;
  sivo::testing::TempDir dir;
  const auto own = find_app_source_root();
  ASSERT_TRUE(own);
  ProjectContext ctx{*own, "write a poem into poem.txt", {}, dir.path(), ""};
  const auto workspace = choose_run_workspace(ctx);
  ASSERT_TRUE(workspace);
  EXPECT_EQ(*workspace, dir.path() / request_workspace_name(ctx.request));
  EXPECT_TRUE(fs::is_directory(*workspace));
  EXPECT_TRUE(capture.contains("[SandboxDbg] with_fallback ctx_len=26 -> " + workspace->string()));
  EXPECT_EQ(map_path_with_fallback("poem.txt", ctx).path, (*workspace / "poem.txt").string());
  // A request about the program's own source keeps its checkout.
  ctx.request = "fix the bug in src/operator/tools";
  EXPECT_EQ(choose_run_workspace(ctx), *own);
  // Without a private temporary root the project stays the workspace.
  ctx.request = "write a poem";
  ctx.temp_root.clear();
  EXPECT_EQ(choose_run_workspace(ctx), *own);
}

}  // namespace
}  // namespace sivo::operator_
