// Whole files read from a real folder: a regular file's bytes, a read that says why it failed, and
// the bounded UTF-8 read that refuses what is too large, not text, or not a regular file (a pipe is
// never opened, so the read cannot wait for a writer).
#include "core/whole_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

#include "core/testing/temp_dir.h"

namespace sivo {
namespace {

namespace fs = std::filesystem;
using sivo::testing::TempDir;

TEST(WholeFile, ARegularFileReadsWholeAndAnythingElseReadsAsNothing) {
  TempDir dir;
  dir.write("a.bin", std::string("x\0y", 3));
  fs::create_directory(dir.path() / "folder");
  EXPECT_EQ(read_whole_file(dir.path() / "a.bin"), std::string("x\0y", 3));
  for (const char* name : {"folder", "missing"})
    EXPECT_EQ(read_whole_file(dir.path() / name), std::nullopt) << name;
}

TEST(WholeFile, AUtf8ReadKeepsToItsLimitAndToText) {
  TempDir dir;
  dir.write("text.txt", "héllo");  // six bytes
  dir.write("latin1.txt", std::string("caf\xe9", 4));
  dir.write("empty.txt", "");
  fs::create_directory(dir.path() / "folder");
  ASSERT_EQ(::mkfifo((dir.path() / "pipe").c_str(), 0600), 0);
  fs::create_symlink(dir.path() / "text.txt", dir.path() / "link");
  struct Case {
    const char* name;
    uintmax_t limit;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"text.txt", 6, "héllo"},      {"text.txt", 100, "héllo"},  {"text.txt", 5, std::nullopt},
      {"link", 6, "héllo"},          {"empty.txt", 0, ""},        {"latin1.txt", 100, std::nullopt},
      {"folder", 100, std::nullopt}, {"pipe", 100, std::nullopt}, {"missing", 100, std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(read_utf8_file(dir.path() / c.name, c.limit), c.expected) << c.name << " at " << c.limit;
}

TEST(WholeFile, AReadWithItsReasonGivesTheBytesOrWhyNot) {
  TempDir dir;
  dir.write("a.bin", std::string("x\0y", 3));
  fs::create_directory(dir.path() / "folder");
  EXPECT_EQ(read_file_or_reason(dir.path() / "a.bin"), std::string("x\0y", 3));
  struct Case {
    const char* name;
    const char* reason;
  };
  for (const Case& c : {Case{"folder", "Is a directory"}, Case{"missing", "No such file or directory"}}) {
    const auto read = read_file_or_reason(dir.path() / c.name);
    ASSERT_FALSE(read.has_value()) << c.name;
    EXPECT_EQ(read.error(), c.reason) << c.name;
  }
}

// A new file is written whole; a name already taken (a file or a link) or a missing folder is
// refused with the system's reason, and what was there is left alone.
TEST(WholeFile, ANewFileIsWrittenOrTheReasonIsGiven) {
  TempDir dir;
  ASSERT_TRUE(write_new_file_or_reason(dir.path() / "new.bin", std::string("p\0q", 3)).has_value());
  EXPECT_EQ(read_whole_file(dir.path() / "new.bin"), std::string("p\0q", 3));
  dir.write("taken.txt", "old");
  fs::create_symlink(dir.path() / "elsewhere.txt", dir.path() / "link.txt");
  struct Case {
    const char* name;
    const char* reason;
  };
  for (const Case& c : {Case{"taken.txt", "File exists"}, Case{"link.txt", "File exists"},
                        Case{"missing/new.bin", "No such file or directory"}}) {
    const auto written = write_new_file_or_reason(dir.path() / c.name, "new");
    ASSERT_FALSE(written.has_value()) << c.name;
    EXPECT_EQ(written.error(), c.reason) << c.name;
  }
  EXPECT_EQ(read_whole_file(dir.path() / "taken.txt"), "old");
  EXPECT_FALSE(fs::exists(dir.path() / "elsewhere.txt"));
}

// A write over a file replaces its bytes whole; a folder, a link or a missing folder is refused
// with the system's reason, and what the link names is left alone.
TEST(WholeFile, AWriteOverAFileReplacesItOrTheReasonIsGiven) {
  TempDir dir;
  dir.write("page.html", "a much longer old text");
  ASSERT_TRUE(write_file_or_reason(dir.path() / "page.html", "new").has_value());
  EXPECT_EQ(read_whole_file(dir.path() / "page.html"), "new");
  ASSERT_TRUE(write_file_or_reason(dir.path() / "fresh.html", "made").has_value());
  EXPECT_EQ(read_whole_file(dir.path() / "fresh.html"), "made");
  fs::create_directories(dir.path() / "folder");
  dir.write("target.txt", "kept");
  fs::create_symlink(dir.path() / "target.txt", dir.path() / "link.txt");
  struct Case {
    const char* name;
    const char* reason;
  };
  for (const Case& c : {Case{"folder", "Is a directory"}, Case{"link.txt", "Too many levels of symbolic links"},
                        Case{"missing/page.html", "No such file or directory"}}) {
    const auto written = write_file_or_reason(dir.path() / c.name, "new");
    ASSERT_FALSE(written.has_value()) << c.name;
    EXPECT_EQ(written.error(), c.reason) << c.name;
  }
  EXPECT_EQ(read_whole_file(dir.path() / "target.txt"), "kept");
}

}  // namespace
}  // namespace sivo
