#include "files/paths/path_rule.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

namespace sivo::files {
namespace {

namespace fs = std::filesystem;

// A home folder, a temporary folder and a node data folder inside it, all under /var/tmp (no root
// of any mode), so only what the environment names is reachable.
class PathRuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = "/var/tmp/sivo-path-rule-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    base_ = tmpl;
    home_ = base_ / "home";
    temp_ = base_ / "tmp";
    data_ = temp_ / "node-data";
    env_ = MapEnv{{"HOME", home_.string()},
                  {"XDG_DATA_HOME", (home_ / ".local/share").string()},
                  {"TMPDIR", temp_.string()}};
    for (const fs::path& d :
         {home_ / "SivoProjects/notes", home_ / "SivoProjects/work", home_ / "SivoProjects/work2",
          home_ / ".ssh", home_ / "Documents", home_ / ".config/chromium/Default", data_ / "uploads",
          base_ / "outside", home_ / "Sivo"})
      fs::create_directories(d);
    for (const fs::path& f :
         {home_ / ".ssh/id_ed25519", data_ / "sivora.db", data_ / "sivora.db-wal", data_ / "uploads/a.png",
          home_ / "Documents/cv.txt", base_ / "outside/secret.txt", home_ / "SivoProjects/notes/todo.md"})
      std::ofstream(f) << "x";
    fs::create_directory_symlink(home_ / ".ssh", home_ / "SivoProjects/keys");
    fs::create_directory_symlink(base_ / "outside", home_ / "SivoProjects/out");
    fs::create_symlink(base_ / "outside/new.txt", home_ / "SivoProjects/dangling");
    fs::create_symlink(data_ / "sivora.db", home_ / "SivoProjects/db-link");
    rule_ = PathRule{&env_, data_};
  }
  void TearDown() override { fs::remove_all(base_); }

  fs::path canon(const fs::path& p) { return fs::weakly_canonical(p); }

  fs::path base_, home_, temp_, data_;
  MapEnv env_;
  PathRule rule_;
};

TEST_F(PathRuleTest, RefusesEveryWayOutAndEveryPrivateLocation) {
  using A = WorkspaceAccess;
  struct Case {
    std::string text;
    A access;
    std::string refusal;  // the start of the refusal; empty: accepted
  };
  const std::string outside = "path is outside the allowed SIVO workspace roots: ";
  const std::string priv = "path is a private location of this device: ";
  const Case cases[] = {
      {"", A::read, "path is required"},
      {"   ", A::read, "path is required"},
      {std::string("notes\0/x", 8), A::read, "path contains a NUL byte"},
      {"../x", A::read, "path traversal is not allowed"},
      {"notes/../notes/todo.md", A::read, "path traversal is not allowed"},
      {"/etc/passwd", A::read, outside},
      {"/etc/../etc/passwd", A::read, "path traversal is not allowed"},
      {"%2e%2e/%2e%2e/etc/passwd", A::read, "path holds an encoded dot, slash or NUL"},
      {"notes%2Ftodo.md", A::read, "path holds an encoded dot, slash or NUL"},
      {"notes%5c..", A::read, "path holds an encoded dot, slash or NUL"},
      {"a%00b", A::read, "path holds an encoded dot, slash or NUL"},
      {"\xC0\xAE\xC0\xAE/etc", A::read, "path is not valid UTF-8"},
      {"out/secret.txt", A::read, outside},                  // a link in a root to a folder outside
      {"dangling", A::write, "cannot canonicalize path: "},  // a write would follow it out
      {"keys/id_ed25519", A::read, priv},                    // a link to ~/.ssh
      {"~/.ssh/id_ed25519", A::read, priv},
      {"~/.ssh", A::read, priv},
      {"~/.config/chromium/Default", A::read, priv},
      {"~/.gnupg/secring.gpg", A::read, priv},  // private even before it exists
      {"db-link", A::read, priv},               // a link to the database
      {(data_ / "sivora.db").string(), A::read, priv},
      {(data_ / "sivora.db-wal").string(), A::read, priv},
      {(data_ / "node.key").string(), A::write, priv},  // a new file in the data folder
      {data_.string(), A::read, priv},
      {(data_ / "uploads/a.png").string(), A::read, ""},
      {(data_ / "uploads/b.png").string(), A::upload, ""},
      {temp_.string(), A::write, priv},  // moving it would carry the database along
      {temp_.string(), A::read, ""},
      {"~/Documents/cv.txt", A::read, ""},
      {"~/Documents/cv.txt", A::write, outside},
      {"~/Documents", A::upload, outside},
      {"~", A::read, ""},
      {"~", A::write, outside},
      {"~", A::remove, outside},
      {"  notes/todo.md ", A::read, ""},
      {"./notes/./todo.md", A::write, ""},
      {"notes/new/deeper.md", A::write, ""},
      {"~/Sivo/app.js", A::write, ""},
      {"~/Sivo/app.js", A::remove, outside},
      {"/no-such-top/x", A::read, outside},
  };
  for (const Case& c : cases) {
    auto got = resolve_workspace_path(c.text, c.access, rule_);
    if (c.refusal.empty()) {
      EXPECT_TRUE(got.has_value()) << c.text << ": " << (got ? "" : got.error().message);
    } else {
      ASSERT_FALSE(got.has_value()) << c.text << " was accepted as " << got->text();
      EXPECT_TRUE(got.error().message.starts_with(c.refusal)) << c.text << ": " << got.error().message;
    }
  }
}

TEST_F(PathRuleTest, AcceptedPathsAreCanonicalAndComparedByWholeComponents) {
  auto rel = resolve_workspace_path(" notes/todo.md ", WorkspaceAccess::read, rule_);
  ASSERT_TRUE(rel.has_value());
  EXPECT_EQ(rel->path(), canon(home_ / "SivoProjects/notes/todo.md"));
  auto missing = resolve_workspace_path("notes/a/b.md", WorkspaceAccess::write, rule_);
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->path(), canon(home_ / "SivoProjects/notes") / "a/b.md");
  auto tilde = resolve_workspace_path("~", WorkspaceAccess::read, rule_);
  ASSERT_TRUE(tilde.has_value());
  EXPECT_EQ(tilde->path(), canon(home_));
  // A folder whose name begins with a root's name is not inside it: the refusal names the folder.
  const PathRule narrow{&env_, data_};
  auto beside = resolve_workspace_path((home_ / "Sivo2/x").string(), WorkspaceAccess::write, narrow);
  ASSERT_FALSE(beside.has_value());
  EXPECT_EQ(beside.error().message,
            "path is outside the allowed SIVO workspace roots: " + (canon(home_) / "Sivo2/x").string());
}

TEST_F(PathRuleTest, TheRootsThemselvesAndTheHomeFolderAreProtectedFromDelete) {
  auto projects = resolve_workspace_path("~/SivoProjects", WorkspaceAccess::remove, rule_);
  ASSERT_TRUE(projects.has_value());
  EXPECT_TRUE(is_protected_folder(*projects, rule_));
  auto temp = resolve_workspace_path(temp_.string() + "/", WorkspaceAccess::remove, rule_);
  ASSERT_FALSE(temp.has_value()) << "the temporary folder holds the data folder";
  auto file = resolve_workspace_path("notes/todo.md", WorkspaceAccess::remove, rule_);
  ASSERT_TRUE(file.has_value());
  EXPECT_FALSE(is_protected_folder(*file, rule_));
  auto upload_root =
      resolve_workspace_path((temp_ / "sivora-uploads").string(), WorkspaceAccess::remove, rule_);
  ASSERT_TRUE(upload_root.has_value());
  EXPECT_TRUE(is_protected_folder(*upload_root, rule_));
}

TEST(PathRuleText, NormalizingDropsDotsAndRefusesDotDotWherever) {
  EXPECT_EQ(*normalize_workspace_path("a/./b", "/r"), fs::path("/r/a/b"));
  EXPECT_EQ(*normalize_workspace_path("/x//y/", "/r"), fs::path("/x/y"));
  EXPECT_EQ(normalize_workspace_path("/a/b/..", "/r").error().message, "path traversal is not allowed");
  EXPECT_EQ(normalize_workspace_path("/./", "/r").error().message, "path is empty");
}

}  // namespace
}  // namespace sivo::files
