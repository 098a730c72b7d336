// Path confinement on a real folder tree with symbolic links, and atomic confined writes.
#include "core/confined_path.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "core/testing/temp_dir.h"

namespace sivo {
namespace {

namespace fs = std::filesystem;
using sivo::testing::read_file;
using sivo::testing::TempDir;

// root/ holds a.txt, sub/b.txt, links inside and outside; outside/ sits beside root.
struct Tree {
  TempDir dir;
  fs::path root = dir.path() / "root";
  Tree() {
    dir.write("root/a.txt", "a");
    dir.write("root/sub/b.txt", "b");
    dir.write("outside/secret.txt", "s");
    fs::create_symlink(root / "a.txt", root / "inner_link");
    fs::create_symlink(dir.path() / "outside" / "secret.txt", root / "out_link");
    fs::create_directory_symlink(dir.path() / "outside", root / "out_dir");
    fs::create_symlink(dir.path() / "outside" / "missing.txt", root / "dangling_out");
  }
};

TEST(ConfinePath, ResolvesInsideAndRefusesEveryWayOut) {
  Tree t;
  struct Case {
    std::string relative;
    PathPresence presence;
    bool ok;
    std::string expected;  // relative to the root when ok
  };
  const Case cases[] = {
      {"a.txt", PathPresence::kMustExist, true, "a.txt"},
      {"sub//./b.txt", PathPresence::kMustExist, true, "sub/b.txt"},
      {"", PathPresence::kMustExist, true, ""},
      {"inner_link", PathPresence::kMustExist, true, "a.txt"},
      {"sub/new/file.md", PathPresence::kMayBeMissing, true, "sub/new/file.md"},
      {"missing.txt", PathPresence::kMustExist, false, ""},
      {"../outside/secret.txt", PathPresence::kMustExist, false, ""},
      {"sub/../a.txt", PathPresence::kMustExist, false, ""},
      {"..", PathPresence::kMayBeMissing, false, ""},
      {"/etc/passwd", PathPresence::kMustExist, false, ""},
      {std::string("a.txt\0.md", 9), PathPresence::kMustExist, false, ""},
      {"out_link", PathPresence::kMustExist, false, ""},
      {"out_dir/secret.txt", PathPresence::kMustExist, false, ""},
      {"out_dir/new.txt", PathPresence::kMayBeMissing, false, ""},
  };
  for (const Case& c : cases) {
    auto got = confine_path(t.root, c.relative, c.presence);
    EXPECT_EQ(got.has_value(), c.ok) << c.relative;
    if (c.ok && got) {
      EXPECT_EQ(*got, c.expected.empty() ? t.root : t.root / c.expected) << c.relative;
    }
  }
  EXPECT_FALSE(confine_path(t.dir.path() / "no_such_root", "a.txt").has_value());
}

TEST(WriteConfinedFile, ReplacesAtomicallyAndNeverWritesThroughALink) {
  Tree t;
  ASSERT_TRUE(write_confined_file(t.root, "sub/record.md", "first"));
  ASSERT_TRUE(write_confined_file(t.root, "sub/record.md", "second"));
  EXPECT_EQ(read_file(t.root / "sub" / "record.md"), "second");
  // No temporary file is left beside it.
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(t.root / "sub")) ++entries;
  EXPECT_EQ(entries, 2u);

  // A link that leads out is refused; a dangling one is replaced by the file, never written through.
  EXPECT_FALSE(write_confined_file(t.root, "out_link", "mine"));
  EXPECT_EQ(read_file(t.dir.path() / "outside" / "secret.txt"), "s");
  ASSERT_TRUE(write_confined_file(t.root, "dangling_out", "mine"));
  EXPECT_FALSE(fs::exists(t.dir.path() / "outside" / "missing.txt"));
  EXPECT_FALSE(fs::is_symlink(t.root / "dangling_out"));
  EXPECT_EQ(read_file(t.root / "dangling_out"), "mine");

  EXPECT_FALSE(write_confined_file(t.root, "out_dir/new.txt", "x"));
  EXPECT_FALSE(fs::exists(t.dir.path() / "outside" / "new.txt"));
  EXPECT_FALSE(write_confined_file(t.root, "../escape.txt", "x"));
  EXPECT_FALSE(write_confined_file(t.root, "no_folder/x.md", "x"));  // folders are not created
  EXPECT_FALSE(write_confined_file(t.root, "sub", "x"));             // a folder is not replaced
}

// A read never follows a link at the file, wherever it points, nor waits on a pipe planted there.
TEST(ReadConfinedFile, ReadsRegularFilesAndRefusesLinksAtTheFile) {
  Tree t;
  ASSERT_EQ(::mkfifo((t.root / "pipe").c_str(), 0600), 0);
  t.dir.write("root/big.txt", std::string(65, 'x'));
  struct Case {
    const char* relative;
    const char* expected;  // none: refused
  };
  const Case cases[] = {
      {"a.txt", "a"},
      {"sub/b.txt", "b"},
      {"./sub//b.txt", "b"},
      {"inner_link", nullptr},
      {"out_link", nullptr},
      {"out_dir/secret.txt", nullptr},
      {"dangling_out", nullptr},
      {"../outside/secret.txt", nullptr},
      {"/etc/hostname", nullptr},
      {"sub", nullptr},
      {"sub/", nullptr},
      {"pipe", nullptr},
      {"missing.txt", nullptr},
      {"big.txt", nullptr},
  };
  for (const auto& c : cases) {
    const auto got = read_confined_file(t.root, c.relative, 64);
    EXPECT_EQ(got.has_value(), c.expected != nullptr) << c.relative;
    if (got && c.expected) {
      EXPECT_EQ(*got, c.expected) << c.relative;
    }
  }
  // A link of a folder inside the root is a folder inside the root; only the file's own name is
  // never a link.
  fs::create_directory_symlink(t.root / "sub", t.root / "sub_link");
  EXPECT_EQ(read_confined_file(t.root, "sub_link/b.txt", 64).value_or(""), "b");
}

}  // namespace
}  // namespace sivo
