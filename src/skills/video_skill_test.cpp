#include "skills/video_skill.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace sivo::skills {
namespace {

using nlohmann::json;

TEST(VideoSkill, TheNarrationIsCutOnACharacterBoundaryAndMarked) {
  EXPECT_EQ(video_narration("  said it  "), "said it");
  EXPECT_EQ(video_narration(" \n "),
            "(no narration transcript was available \xE2\x80\x94 rely on the visual description and "
            "on-screen text)");
  const std::string ascii = video_narration(std::string(9000, 'a'));
  EXPECT_EQ(ascii, std::string(8000, 'a') + " \xE2\x80\xA6[truncated]");
  // Three-byte characters: 8000 is not a multiple of 3, so the cut falls just below it.
  std::string wide;
  for (int i = 0; i < 3000; ++i) wide += "\xE2\x82\xAC";
  const std::string cut = video_narration(wide);
  const std::string marker = " \xE2\x80\xA6[truncated]";
  ASSERT_TRUE(cut.ends_with(marker));
  EXPECT_EQ(cut.size() - marker.size(), 7998u);
  EXPECT_EQ(video_narration(std::string(8000, 'b')), std::string(8000, 'b'));
}

TEST(VideoSkill, ThePromptAndTheRequest) {
  const std::string prompt =
      video_skill_prompt("Fixing a jam", "", "A hand opens the tray.", "Open the tray.");
  EXPECT_TRUE(
      prompt.starts_with("You are turning a how-to video into a REUSABLE SKILL for an AI "
                         "coding/assistant agent.\n\nVIDEO TITLE: Fixing a jam\nSOURCE: \n\n"
                         "WHAT WAS SEEN (vision model, frames sampled in order):\nA hand opens the tray.\n\n"
                         "NARRATION / ON-SCREEN TRANSCRIPT:\nOpen the tray.\n\nTASK: If"))
      << prompt;
  EXPECT_NE(prompt.find("\n  - <another trigger phrase>\nsource: \n---\n"), std::string::npos) << prompt;
  EXPECT_TRUE(prompt.ends_with("write 'not shown in the video' where relevant>\n"));
  const json body = video_skill_request(prompt);
  EXPECT_EQ(body.dump(), json({{"model", "operator"},
                               {"max_tokens", 1600},
                               {"temperature", 0.2},
                               {"messages", {{{"role", "user"}, {"content", prompt}}}}})
                             .dump());
}

TEST(VideoSkill, TheAnswerIsReadWithoutFailingOnAnyShape) {
  const std::vector<std::pair<json, std::string>> cases = {
      {json::parse(R"({"choices":[{"message":{"content":"  ---\nname: a\n "}}]})"), "---\nname: a"},
      {json::parse(R"({"choices":[]})"), ""},
      {json::parse(R"({"choices":{"message":1}})"), ""},
      {json::parse(R"({"choices":[{"message":{"content":7}}]})"), ""},
      {json::parse(R"([1,2])"), ""},
      {json(nullptr), ""},
  };
  for (const auto& [reply, text] : cases) EXPECT_EQ(video_skill_answer_text(reply), text) << reply.dump();
  EXPECT_TRUE(json_member(json::array(), "x").is_null());
  EXPECT_TRUE(json_first_element(json::object()).is_null());
}

TEST(VideoSkill, TheAnswerDeclinesOrGivesTheFileFromItsFrontMatter) {
  const struct {
    std::string answer;
    std::optional<std::string> text;
    std::string error;
  } cases[] = {
      {"", std::nullopt, "the model returned no skill content"},
      {"NOT_A_PROCEDURE", std::nullopt,
       "This video does not teach a reproducible procedure, so no skill was created."},
      {"NOT_A_PROCEDURE\n---\nname: jam\n---", "---\nname: jam\n---", ""},
      {"Here you go:\n---\nname: jam\n", "---\nname: jam\n", ""},
      {"name: jam", std::nullopt, "the model did not produce a valid SKILL.md (no frontmatter)"},
  };
  for (const auto& c : cases) {
    const auto got = distilled_skill_text(c.answer);
    if (c.text) {
      ASSERT_TRUE(got) << c.answer;
      EXPECT_EQ(*got, *c.text);
    } else {
      ASSERT_FALSE(got) << c.answer;
      EXPECT_EQ(got.error().message, c.error);
    }
  }
}

TEST(VideoSkill, TheSkillsNameDescriptionAndIdentifier) {
  EXPECT_EQ(video_skill_identifier("--Fix_The Printer!!"), "fix_the_printer");
  EXPECT_EQ(video_skill_identifier("a  b"), "a__b");
  EXPECT_EQ(video_skill_identifier("!!"), "");
  const struct {
    std::string text;
    std::string id;
    std::string error;
  } cases[] = {
      {"---\nname: --Fix_The Printer!!\ndescription: clears a jam\n---", "fix_the_printer", ""},
      {"---\nname:\nname: late\ndescription: d\n---", "", "distilled skill is missing a name:"},
      {"---\ndescription: d\n---", "", "distilled skill is missing a name:"},
      {"---\nname: jam\ndescription:   \n---", "", "distilled skill is missing a description:"},
      {"---\nname: ???\ndescription: d\n---", "", "distilled skill name is not a usable identifier"},
  };
  for (const auto& c : cases) {
    const auto got = read_video_skill(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.text;
      EXPECT_EQ(got->id, c.id);
      EXPECT_EQ(got->name, "--Fix_The Printer!!");
      EXPECT_EQ(got->description, "clears a jam");
      EXPECT_EQ(got->text, c.text);
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().message, c.error) << c.text;
    }
  }
}

}  // namespace
}  // namespace sivo::skills
