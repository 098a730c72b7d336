#include "operator/tools/image_self_review.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "core/testing/temp_dir.h"
#include "core/text.h"
#include "operator/run/run_context.h"
#include "operator/text/request/words.h"

namespace sivo::operator_ {
namespace {

namespace fs = std::filesystem;
using sivo::testing::TempDir;

constexpr std::string_view kAdvice =
    ". If required text is garbled, misspelled, cut off, or wrong, DO NOT retry the same prompt. Shorten and "
    "quote the EXACT text, add 'clear legible correctly-spelled typography', reduce competing detail, or "
    "compose the text as a clean overlay; then regenerate.";
constexpr std::string_view kExhausted =
    "\n\n[image_self_review] critique_budget_exhausted=true; The operator already used the bounded vision "
    "review budget for this task. Stop blind diffusion retries. If text is still not reliably legible, keep "
    "converging with deterministic text as an overlay/composition step instead of asking SDXL to spell it "
    "again.";

TEST(ImageSelfReviewCues, TheWordsATaskWantsInItsPicture) {
  struct Case {
    std::string task;
    std::optional<std::string> expected;
    bool names_a_picture;
  };
  const std::string long_words(130, 'W');
  const Case cases[] = {
      {"a poster with the words 'GRAND OPENING'", "GRAND OPENING", true},
      // Double quotes are tried before single ones, whichever comes first in the text.
      {"a banner for Ana's cafe that says \"Summer Sale\"", "Summer Sale", true},
      {"a photo of a cat", std::nullopt, false},
      // A quote that never closes runs to the end.
      {"a sticker reading \"HELLO THERE", "HELLO THERE", true},
      {"a logo reading `ACME`", "ACME", true},
      // A quoted piece with no letter, or an address, is no lettering: the cues come next.
      {"a flyer \"42\" that says Fresh Bread, daily", "Fresh Bread", true},
      {"an icon \"http://icons.example/a\"", std::nullopt, true},
      // Blanks, dashes and colons after a cue are skipped; the words end at ",", ".", ";" or a line.
      {"a sign with the text - Open Late, in neon", "Open Late", false},
      {"a page with the title : Harbour Days. And a map", "Harbour Days", false},
            {"headline Big News; then a chart", "Big News", false},
      {"make lettering X\nbelow", std::nullopt, false},
      // At most 120 characters of what was asked.
      {"a banner saying " + long_words, std::string(120, 'W'), true},
      // Only the person's own request counts, not the chat pasted after it.
      {"## Operator request\nmake a photo of a dog\n\n[Recent chat context]\nuser: a poster saying 'OLD'",
       std::nullopt, false},
      {"imagine a road trip", std::nullopt, true},  // "ad " is a picture word wherever it stands
      {"imagine a dog", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.task);
    const std::string core = extract_core_request(c.task);
    EXPECT_EQ(expected_picture_text(core), c.expected);
    EXPECT_EQ(names_picture_kind(text::ascii_lower(core)), c.names_a_picture);
  }
}

TEST(ImageSelfReviewCues, PlausibleLettering) {
  struct Case {
    std::string text;
    bool plausible;
  };
  const Case cases[] = {
      {"OK", true},          {" A ", false},  {"12345", false},         {std::string(140, 'a'), true},
      {std::string(141, 'a'), false}, {"see HTTPS now", false}, {"  Go  ", true}, {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(is_plausible_expected_text(c.text), c.plausible);
  }
}

TEST(ImageSelfReviewNote, TheRecordAndItsAdviceWhateverTheVerdict) {
  const ImageReviewRecord garbled{.text_seen = "GRAND OPENNG \"now\"",
                                  .legible = false,
                                  .matches_intent = true,
                                  .quality_ok = true,
                                  .issues = {"misspelled OPENING", "cut off at the right"}};
  EXPECT_EQ(image_self_review_note(garbled),
            "\n\n[image_self_review] text_seen=\"GRAND OPENNG \\\"now\\\"\"; legible=false; matches_intent=true; "
            "quality_ok=true; issues=[\"misspelled OPENING\",\"cut off at the right\"]" +
                std::string(kAdvice));
  EXPECT_EQ(image_self_review_note(ImageReviewRecord{
                .text_seen = "", .legible = true, .matches_intent = true, .quality_ok = true, .issues = {}}),
            "\n\n[image_self_review] text_seen=\"\"; legible=true; matches_intent=true; quality_ok=true; issues=[]" +
                std::string(kAdvice));
}

// The vision lane as the self-review meets it: what it was asked, and the verdict it gives.
struct Eyes : ToolNode {
  struct Ask {
    std::string file;
    std::optional<std::string> expected;
    std::string request;
  };
  std::vector<Ask> asked;
  std::optional<ImageReviewRecord> verdict;
  std::optional<ImageReviewRecord> request_vision_image_review(const fs::path& file,
                                                               const std::optional<std::string>& expected,
                                                               const std::string& request) override {
    asked.push_back({file.string(), expected, request});
    return verdict;
  }
};

// The review as a run's tool makes it: the person's words are those the run cut from its request
// where it started.
void review(ToolNode& node, ImageReviewBudget& budget, std::string& result, const fs::path& image,
            const std::string& task) {
  append_image_self_review(node, budget, result, image, task, make_run_context(1, task)->bare_request);
}

TEST(ImageSelfReview, APictureIsReviewedOnlyWhenItsTaskWantsWordsOrNamesAPicture) {
  TempDir dir;
  const fs::path picture = dir.path() / "pic.png";
  std::ofstream(picture) << "picture";
  Eyes eyes;
  eyes.verdict = ImageReviewRecord{
      .text_seen = "GRAND OPENING", .legible = true, .matches_intent = false, .quality_ok = true, .issues = {"dark"}};
  ImageReviewBudget budget;

  std::string cat = "OK generated image asset: pic.png";
  review(eyes, budget, cat, picture, "a photo of a cat");
  EXPECT_EQ(cat, "OK generated image asset: pic.png");
  EXPECT_TRUE(eyes.asked.empty());

  const std::string task = "## Operator request\na poster with the words 'GRAND OPENING'\n\n[Recent path hints]\n/x";
  std::string poster = "OK generated image asset: pic.png";
  review(eyes, budget, poster, picture, task);
  ASSERT_EQ(eyes.asked.size(), 1u);
  EXPECT_EQ(eyes.asked[0].file, picture.string());
  EXPECT_EQ(eyes.asked[0].expected, std::optional<std::string>("GRAND OPENING"));
  EXPECT_EQ(eyes.asked[0].request, task);  // the whole task, as the vision prompt quotes it
  EXPECT_EQ(poster, "OK generated image asset: pic.png" + image_self_review_note(*eyes.verdict));

  // A picture word alone asks for a look with no lettering expected.
  const fs::path logo = dir.path() / "logo.png";
  std::ofstream(logo) << "logo";
  std::string plain = "made";
  review(eyes, budget, plain, logo, "a LOGO for a bakery");
  ASSERT_EQ(eyes.asked.size(), 2u);
  EXPECT_EQ(eyes.asked[1].expected, std::nullopt);

  // No verdict (no lane, an unreadable answer): the result stands as it was.
  eyes.verdict.reset();
  const fs::path other = dir.path() / "other.png";
  std::ofstream(other) << "other";
  std::string unread = "made";
  review(eyes, budget, unread, other, "a banner saying HI");
  EXPECT_EQ(eyes.asked.size(), 3u);
  EXPECT_EQ(unread, "made");
}

// A run looks at each picture once (by its normal path) and at no more than three in all; the
// fourth new picture is told the budget is used up, a task that wants no look spends nothing, and
// a later run starts afresh.
TEST(ImageSelfReview, ARunReviewsEachPictureOnceAndAtMostThree) {
  TempDir dir;
  Eyes eyes;
  eyes.verdict = ImageReviewRecord{};
  const fs::path a = dir.path() / "a.png", b = dir.path() / "b.png", c = dir.path() / "c.png",
                 d = dir.path() / "d.png";
  for (const fs::path& p : {a, b, c, d}) std::ofstream(p) << "picture";
  struct Step {
    fs::path target;
    const char* task;
    const char* ending;  // what the result gains
  };
  const char* poster = "a poster that says HARBOUR DAYS";
  const Step steps[] = {{a, poster, "review"},
                        {b, "a photo of the harbour", "none"},
                        {b, poster, "review"},
                        {dir.path() / "." / "a.png", poster, "none"},
                        {c, poster, "review"},
                        {d, "a photo of the harbour", "none"},
                        {d, poster, "exhausted"},
                        {d, poster, "none"}};
  ImageReviewBudget run_budget;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.target.string() + " " + step.task);
    std::string result = "OK";
    review(eyes, run_budget, result, step.target, step.task);
    const std::string_view ending = step.ending;
    if (ending == "review")
      EXPECT_EQ(result, "OK" + image_self_review_note(ImageReviewRecord{}));
    else if (ending == "exhausted")
      EXPECT_EQ(result, "OK" + std::string(kExhausted));
    else
      EXPECT_EQ(result, "OK");
  }
  std::vector<std::string> files;
  for (const Eyes::Ask& ask : eyes.asked) files.push_back(ask.file);
  EXPECT_EQ(files, (std::vector<std::string>{a.string(), b.string(), c.string()}));
  ImageReviewBudget next_run;
  std::string again = "OK";
  review(eyes, next_run, again, a, poster);
  EXPECT_EQ(eyes.asked.size(), 4u);
}

}  // namespace
}  // namespace sivo::operator_
