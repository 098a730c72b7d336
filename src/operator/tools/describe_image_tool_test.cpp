#include "operator/tools/describe_image_tool.h"

#include <gtest/gtest.h>

#include "core/testing/temp_dir.h"

namespace sivo::operator_ {
namespace {

using sivo::testing::TempDir;

TEST(DescribeImage, WhatTheModelSawIsToldApartFromWhyNothingWasSeen) {
  EXPECT_EQ(
      seen_text(
          "[the local vision model looked at /u/shot.png and was asked: What is it?]\n  A bakery page.\n"),
      "A bakery page.");
  // The node's own answers when nothing could look at the picture.
  TempDir dir;
  const auto picture = dir.write("shot.png", std::string(200, 'x'));
  ToolNode node;
  for (const std::string& unseen : {see_image(node, nullptr, "shot.png", picture, ""),
                                    see_image(node, nullptr, "notes.txt", dir.write("notes.txt", "x"), ""),
                                    see_image(node, nullptr, "gone.png", dir.path() / "gone.png", "")})
    EXPECT_FALSE(seen_text(unseen).has_value()) << unseen;
  EXPECT_FALSE(seen_text("[the local vision model looked at /u/shot.png and was asked: What?]\n   "));
  EXPECT_FALSE(seen_text("A plain sentence."));
}

// Why nothing could be seen, said plainly for each reason: a file kind the lane does not read, a
// missing file or a folder, a picture too large or too small, and no vision lane, told apart from a
// render holding the lane's slot.
TEST(DescribeImage, EachReasonNothingCouldBeSeenIsSaidPlainly) {
  struct Busy final : ToolNode {
    bool render_active() override { return true; }
  };
  TempDir dir;
  const auto picture = dir.write("shot.png", std::string(200, 'x'));
  const auto tiny = dir.write("tiny.png", std::string(99, 'x'));
  const auto edge = dir.write("edge.png", "x");
  std::filesystem::resize_file(edge, kDescribeImageMaxBytes);
  const auto big = dir.write("big.png", "x");
  std::filesystem::resize_file(big, kDescribeImageMaxBytes + 1);
  std::filesystem::create_directories(dir.path() / "folder.png");
  // A file whose stat passes and whose read fails: the process's own memory, read from address 0.
  std::filesystem::create_symlink("/proc/self/mem", dir.path() / "unread.png");
  ToolNode idle;
  Busy busy;
  const struct {
    ToolNode& node;
    std::string shown;
    std::filesystem::path path;
    std::string start;
  } cases[] = {
      {idle, "notes.txt", dir.write("notes.txt", "x"),
       "read_file cannot read notes.txt: it is not a picture format the vision lane reads, not text."},
      {idle, "gone.png", dir.path() / "gone.png", "Cannot look at gone.png: "},
      {idle, "folder.png", dir.path() / "folder.png", "Cannot look at folder.png: it is not a file."},
      {idle, "unread.png", dir.path() / "unread.png", "Cannot look at unread.png: Input/output error"},
      {idle, "big.png", big, "Cannot look at big.png: it is 16777217 bytes, over the 16777216-byte limit"},
      {idle, "tiny.png", tiny, "Cannot look at tiny.png: the file is 99 bytes, too small to be a real picture."},
      {idle, "edge.png", edge, "Cannot look at edge.png: no vision model is installed on this device"},
      {idle, "shot.png", picture, "Cannot look at shot.png: no vision model is installed on this device"},
      {busy, "shot.png", picture,
       "Cannot look at shot.png right now: the vision model shares its slot with the media pipeline"},
  };
  for (const auto& c : cases) {
    const std::string answer = see_image(c.node, nullptr, c.shown, c.path, "");
    EXPECT_TRUE(answer.starts_with(c.start)) << answer;
  }
}

}  // namespace
}  // namespace sivo::operator_
