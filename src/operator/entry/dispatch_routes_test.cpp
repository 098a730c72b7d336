#include "operator/entry/dispatch_routes.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/testing/temp_dir.h"
#include "operator/entry/late_routes.h"
#include "operator/run/dispatch.h"

namespace sivo::operator_ {
namespace {

namespace fs = std::filesystem;

TEST(VideoSkillRoute, TheCueNeedsSkillAndOneLearningWord) {
  const std::pair<const char*, bool> cases[] = {
      {"Learn the skill shown in https://v.example/a", true},
      {"watch this and keep the SKILL", true},
      {"teach yourself this skill", true},
      {"make a skill card from this video", true},
      {"make a video about skills", false},  // "skill" but none of the cue words
      {"learn French from the video", false},
  };
  for (const auto& [request, asks] : cases)
    EXPECT_EQ(asks_to_learn_skill_from_video(request), asks) << request;
}

TEST(VideoSkillRoute, TheSourceIsTheFirstAddressElseAVideoFileThatExistsInTheRunsFolder) {
  sivo::testing::TempDir dir;
  std::ofstream(dir.path() / "clip.MP4") << "not really a video";
  std::ofstream(dir.path() / "lesson.ts") << "ts";
  const std::string clip = (dir.path() / "clip.MP4").string();
  struct Case {
    const char* request;
    std::optional<std::string> source;
  };
  const Case cases[] = {
      // An address wins wherever it stands, brackets, quotes and commas trimmed.
      {"learn the skill from clip.MP4 or (https://v.example/how-to)", "https://v.example/how-to"},
      {"learn the skill from \"https://v.example/x\", thanks", "https://v.example/x"},
      // A scheme in capitals is no address; the existing file is taken, found in the run's folder.
      {"learn the skill from HTTPS://v.example/x clip.MP4", clip},
      {"learn the skill in lesson.ts", (dir.path() / "lesson.ts").string()},
      // A named clip that does not exist, or a .ts file that is not there, is no source.
      {"learn the skill from clip.mp4x missing.mp4", std::nullopt},
      {"learn the skill from types.ts", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(find_video_source(c.request, dir.path()), c.source) << c.request;
  // The file is looked for where the run builds, not in the node's own working folder.
  EXPECT_EQ(find_video_source("learn the skill from clip.MP4", dir.path() / "elsewhere"), std::nullopt);
  EXPECT_EQ(find_video_source("learn the skill from " + clip, dir.path() / "elsewhere"), clip);
}

TEST(SimpleReply, OnlyAMessageTheReadSaysNeedsNoToolsAndAnswersAloneTakesIt) {
  RequestRead plain;
  plain.makes = "words";
  plain.needs_tools = Tristate::no;
  plain.answerable_from_the_message_alone = Tristate::yes;
  plain.changes_files = Tristate::no;
  DispatchFacts facts;
  EXPECT_TRUE(takes_simple_reply("hello there, how are you?", plain, facts));
  // A read that only says no tools is too weak a ground; one that says tools are needed refuses.
  RequestRead weak = plain;
  weak.answerable_from_the_message_alone = Tristate::unknown;
  EXPECT_FALSE(takes_simple_reply("hello there, how are you?", weak, facts));
  RequestRead tools = plain;
  tools.needs_tools = Tristate::yes;
  tools.answerable_from_the_message_alone = Tristate::no;
  EXPECT_FALSE(takes_simple_reply("hello there, how are you?", tools, facts));
  // Named outputs, a named file or an app command always take the tool road.
  DispatchFacts named;
  named.names_its_outputs = true;
  EXPECT_FALSE(takes_simple_reply("hello there", plain, named));
  EXPECT_FALSE(takes_simple_reply("what does notes.txt say", plain, facts));
  EXPECT_FALSE(takes_simple_reply("switch to dark mode", plain, facts));
}

}  // namespace
}  // namespace sivo::operator_
