// An image turn's subject from the message's wording, and its replies.
#include "chat/turn/image_turn.h"

#include <gtest/gtest.h>

#include <vector>

namespace sivo::chat {
namespace {

TEST(ImageTurn, SubjectFromTheWording) {
  struct Case {
    const char* text;
    const char* subject;
  };
  const std::vector<Case> cases{
      {"make me an image of: a red fox.", "a red fox"},
      {"  Please GENERATE an Image of a Castle at dawn!  ", "a Castle at dawn!"},
      {"could you paint a picture of; the sea -", "the sea"},
      // A phrase that leaves nothing gives way to a later one, then to the whole text.
      {"draw a picture of a cat, make an image of", "a cat, make an image of"},
      {"make an image of.", "make an image of."},
      {"draw a lighthouse", "a lighthouse"},
      {"Illustrate   the moon", "the moon"},
      {"a quiet harbour", "a quiet harbour"},
  };
  for (const Case& c : cases) EXPECT_EQ(image_request_subject(c.text), c.subject) << c.text;
}

TEST(ImageTurn, QuotedWordsAskForLettering) {
  const std::vector<std::pair<const char*, bool>> cases{
      {"a shop sign that says \"OPEN\"", true},
      {"a poster reading \u201cSALE today\u201d", true},
      {"a blank \"  \" sign", false},
      {"one \" quote only", false},
      {"don't forget the cat's hat", false},
  };
  for (const auto& [text, quoted] : cases) EXPECT_EQ(contains_quoted_text(text), quoted) << text;
}

TEST(ImageTurn, RepliesShowThePictureOrSayWhyNot) {
  EXPECT_EQ(image_turn_reply("/media/outputs/a.png", "make me an image of a fox", false),
            "Done \u2014 here's your image.\n\n![Generated image](/media/outputs/a.png)\n\nPrompt: make me an "
            "image of a fox");
  EXPECT_TRUE(image_turn_reply("/media/outputs/b.png", "x", true)
                  .starts_with("Done \u2014 here's your reference-based image.\n\n"));
  EXPECT_EQ(image_turn_failure("no runtime"),
            "Native Stable Diffusion image generation failed before any optional expert bridge was used: no "
            "runtime");
  const std::string engine =
      "Native Stable Diffusion image generation failed before any optional media bridge was used: bad PNG";
  EXPECT_EQ(image_turn_failure(engine), engine);
}

}  // namespace
}  // namespace sivo::chat
