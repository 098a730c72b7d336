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

}  // namespace
}  // namespace sivo::operator_
