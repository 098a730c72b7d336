// The line a generated picture's review adds to the reply: the words read against the words
// asked for, garbled lettering, a picture off the request, and what is said when nothing looked.
#include "chat/turn/image_review.h"

#include <gtest/gtest.h>

namespace sivo::chat {
namespace {

GeneratedImageReview verdict(std::string seen, bool legible = true, bool matches = true, bool quality = true) {
  GeneratedImageReview r;
  r.text_seen = std::move(seen);
  r.legible = legible;
  r.matches_intent = matches;
  r.quality_ok = quality;
  return r;
}

TEST(ImageReview, LinesForVerdicts) {
  const std::string poster = "a poster with the words \"OPEN LATE\" in neon";
  struct Case {
    const char* name;
    std::string request;
    std::optional<GeneratedImageReview> review;
    std::optional<std::string> line;
  };
  const std::vector<Case> cases = {
      {"punctuation and case ignored", poster, verdict("open late!"), std::nullopt},
      {"a wrong word", poster, verdict("OPEM LATE"), "image check: it reads \"OPEM LATE\" rather than \"OPEN LATE\""},
      {"nothing written", poster, verdict("  "), "image check: the requested text \"OPEN LATE\" does not appear on it at all"},
      {"off the request and rough", "a calm lake", verdict("", true, false, false),
       "image check: it does not match the request"},
      {"only rough", "a calm lake", verdict("", true, true, false), "image check: the quality is rough"},
      {"garbled and off", "a calm lake", verdict("XQZ", false, false, true),
       "image check: the lettering came out garbled (\"XQZ\"), and it does not match the request"},
      {"not looked at", "a calm lake", std::nullopt,
       "image check: this image was not looked at against the request on this run"},
      {"lettering not checked (quote)", poster, std::nullopt,
       "image check: the lettering could not be checked on this run"},
      {"lettering not checked (phrase)", "a sign in big letters", std::nullopt,
       "image check: the lettering could not be checked on this run"},
  };
  for (const Case& c : cases) EXPECT_EQ(image_review_line(c.review, c.request), c.line) << c.name;
}

TEST(ImageReview, ExpectedText) {
  struct Case {
    std::string request;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"a sign that says WELCOME HOME. in big letters", "WELCOME HOME"},
      {"a mug saying Good Morning at sunrise", "Good Morning"},
      {"a poster with the text \"x\" that says Hello there", "Hello there"},  // a 1-byte quote is skipped
      {"a banner reading 'Grand Opening'", "Grand Opening"},
      {"a banner \"" + std::string(61, 'a') + "\"", std::nullopt},
      {"a calm lake", std::nullopt},
      {"a shirt that says \"Go\" in red", "Go"},
  };
  for (const Case& c : cases) EXPECT_EQ(expected_image_text(c.request), c.want) << c.request;
  EXPECT_EQ(normalize_letters("Open-Late! \xC3\x89t\xC3\xA9 \xE2\x80\x94 42"), "openlate\xC3\x89t\xC3\xA9" "42");
}

TEST(ImageReview, VerdictFromTheLaneReply) {
  const auto wrapped = parse_image_review(
      "Sure: {\"text_seen\":\"HI\",\"legible\":true,\"matches_intent\":\"yes\",\"issues\":[\" blur \",\"\",3],"
      "\"quality_ok\":true} done");
  ASSERT_TRUE(wrapped);
  EXPECT_EQ(wrapped->text_seen, "HI");
  EXPECT_TRUE(wrapped->legible);
  EXPECT_FALSE(wrapped->matches_intent);  // not a boolean
  EXPECT_EQ(wrapped->issues, std::vector<std::string>{"blur"});
  EXPECT_FALSE(parse_image_review("no verdict here"));
  EXPECT_FALSE(parse_image_review("} {"));
  const std::string prompt = image_review_prompt("a cat", "");
  EXPECT_NE(prompt.find("Intended text, if any: \"\"\n\n"), std::string::npos);
  EXPECT_TRUE(prompt.starts_with("You are reviewing a GENERATED IMAGE file for this request:\na cat\n\n"));
}

}  // namespace
}  // namespace sivo::chat
