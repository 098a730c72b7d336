#include "files/local/file_ops.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "core/testing/temp_dir.h"
#include "core/whole_file.h"

namespace sivo::files {
namespace {

namespace fs = std::filesystem;
using sivo::testing::TempDir;

TEST(FileOps, ListingPutsFoldersFirstInByteOrderAndStopsAt200) {
  TempDir dir;
  for (int i = 0; i < 199; ++i) std::ofstream(dir.path() / ("f" + std::to_string(1000 + i) + ".TAR")) << "x";
  std::ofstream(dir.path() / "Zed") << "";
  std::ofstream(dir.path() / "apple") << "";
  fs::create_directory(dir.path() / "sub");
  fs::create_directory_symlink(dir.path() / "sub", dir.path() / "alink");
  const auto listed = list_directory(dir.path(), dir.path().string());
  const auto& entries = listed["entries"];
  ASSERT_EQ(entries.size(), kListingCap) << "203 entries are cut to 200";
  EXPECT_EQ(entries[0]["name"], "sub");
  EXPECT_TRUE(entries[0]["is_dir"].get<bool>());
  EXPECT_EQ(entries[1]["name"], "Zed") << "a capital sorts before a small letter";
  EXPECT_EQ(entries[2]["name"], "alink");
  EXPECT_FALSE(entries[2]["is_dir"].get<bool>()) << "a link to a folder is not a folder";
  EXPECT_EQ(entries[4]["ext"], ".TAR");
  EXPECT_EQ(list_directory(dir.path() / "apple", "x")["entries"].size(), 0u);
  EXPECT_TRUE(list_directory(dir.path() / "apple", "x").contains("detail"));
}

TEST(FileOps, ReadsOnlyTheHeadOfARegularFile) {
  TempDir dir;
  const fs::path exact = dir.path() / "exact.PY";
  std::ofstream(exact) << std::string(kReadCap, 'a');
  const fs::path longer = dir.path() / "longer.txt";
  std::ofstream(longer) << std::string(kReadCap - 1, 'a') << "\xC3\xA9";
  const fs::path lines = dir.path() / "lines.md";
  std::ofstream(lines) << "a\r\nb\n";
  const fs::path fifo = dir.path() / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto a = read_text_file(exact);
  EXPECT_FALSE(a["truncated"].get<bool>());
  EXPECT_EQ(a["language"], "python");
  auto b = read_text_file(longer);
  EXPECT_TRUE(b["truncated"].get<bool>());
  EXPECT_EQ(b["bytes"], kReadCap + 1);
  EXPECT_TRUE(b["content"].get<std::string>().ends_with("\xEF\xBF\xBD")) << "a character cut at the cap";
  EXPECT_EQ(read_text_file(lines)["lines"], 2);
  EXPECT_EQ(read_text_file(fifo)["detail"], "not a regular file") << "a pipe never blocks the read";
  EXPECT_EQ(read_text_file("/dev/zero")["detail"], "not a regular file");
  EXPECT_EQ(read_text_file(dir.path())["detail"], std::error_code(EISDIR, std::generic_category()).message());
  fs::create_symlink(exact, dir.path() / "link");
  EXPECT_TRUE(read_text_file(dir.path() / "link").contains("detail")) << "a link at the file is not followed";
}

TEST(FileOps, AWriteReplacesWholeAndAMoveNeverReplaces) {
  TempDir dir;
  const fs::path file = dir.path() / "a.sh";
  std::ofstream(file) << "old";
  ::chmod(file.c_str(), 0750);
  ASSERT_TRUE(write_file_atomic(file, "new text").has_value());
  EXPECT_EQ(read_whole_file(file).value_or(""), "new text");
  struct stat st {};
  ::stat(file.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1)
      << "no temporary left";
  EXPECT_FALSE(write_file_atomic(dir.path() / "missing/x", "t").has_value());
  const fs::path other = dir.path() / "b.sh";
  std::ofstream(other) << "b";
  EXPECT_EQ(move_entry(file, other).error().message, "File exists");
  EXPECT_EQ(read_whole_file(other).value_or(""), "b");
  ASSERT_TRUE(move_entry(file, dir.path() / "c.sh").has_value());
  EXPECT_FALSE(fs::exists(file));
}

TEST(FileOps, PiecesLandAtTheirOffsets) {
  TempDir dir;
  const fs::path file = dir.path() / "big.bin";
  struct Piece {
    uint64_t offset;
    size_t size;
    uint64_t length_after;
  };
  const Piece pieces[] = {{4, 2, 6}, {0, 3, 3}, {3, 3, 6}, {10, 1, 11}};
  for (const Piece& p : pieces) {
    auto got = write_piece(file, p.offset, std::string(p.size, 'z'));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, p.length_after) << p.offset;
  }
  EXPECT_EQ(read_whole_file(file).value_or(""), std::string("zzzzzz\0\0\0\0z", 11));
}

TEST(FileOps, SharePathsAreSlashJoined) {
  EXPECT_EQ(normalize_share_path(" \\data\\.\\photos/ "), "/data/photos");
  EXPECT_EQ(normalize_share_path("\\"), "/");
  EXPECT_EQ(join_share_path("/", "a"), "/a");
  EXPECT_EQ(join_share_path("docs/", "/b/"), "/docs/b");
}

}  // namespace
}  // namespace sivo::files
