// The outside skills a request names, the question a self-improvement import needs when it names
// none or several, and which finished runs count against the skill their request matched.
#include "operator/run/run_skills.h"

#include <gtest/gtest.h>

#include "operator/text/request/phrases.h"

namespace sivo::operator_ {
namespace {

std::string ids(const std::vector<SkillImportCandidate>& candidates) {
  std::string out;
  for (const auto& c : candidates) out += (out.empty() ? "" : ",") + c.id;
  return out;
}

TEST(KnownSkillImports, ARequestNamesItsCandidatesInTheListsOrderWithItsAddress) {
  const struct {
    const char* task;
    const char* ids;
  } cases[] = {
      {"Integrate the Frontend Design skill into yourself", "frontend_design"},
      {"please humanize this draft, see https://example.com/slop", "stop_slop"},
      {"build a video studio with ElevenLabs voices", "remotion_video_studio,voice_studio"},
      {"add the CONTEXT ENGINEERING skill", "context_engineering"},
      {"integrate a skill from https://example.com/frontend", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ids(known_skill_imports(c.task)), c.ids) << c.task;

  const auto frontend = known_skill_imports("Integrate the Frontend Design skill into yourself");
  ASSERT_EQ(frontend.size(), 1u);
  EXPECT_EQ(frontend[0].name, "Frontend Design");
  EXPECT_EQ(frontend[0].base_skill, "ui_ux_pro");
  EXPECT_FALSE(frontend[0].source_url);
  EXPECT_EQ(frontend[0].triggers, (std::vector<std::string>{"frontend design", "design power",
                                                             "make it look better", "polish the ui",
                                                             "apple-level"}));
  EXPECT_EQ(frontend[0].guidelines.size(), 3u);
  const auto slop = known_skill_imports("please humanize this draft, see https://example.com/slop");
  ASSERT_EQ(slop.size(), 1u);
  EXPECT_EQ(slop[0].source_url, "https://example.com/slop");
  // The candidate carries its base skill's stages, with the fact check after the intent check.
  EXPECT_EQ(slop[0].steps,
            (std::vector<std::string>{"intent_check", "fact_preservation", "rewrite",
                                      "plain_language_review"}));
  EXPECT_EQ(slop[0].examples.size(), 3u);
}

TEST(SkillImportQuestion, OneKnownSkillOrAnAddressNeedsNoQuestionAndSeveralAreListed) {
  const std::string none =
      "Which skill should I integrate into Sivo? Send the skill name plus the repo or `SKILL.md` URL, and "
      "I’ll import it as a Sivo-native skill package with tests.";
  const std::string several =
      "I found multiple matching skill directions: Remotion Video Studio (`remotion_video_studio`), Voice "
      "Studio (`voice_studio`). Which one should I integrate? Send the skill name or the exact "
      "`SKILL.md`/repo URL and I’ll continue.";
  const struct {
    const char* task;
    bool own_source;
    std::optional<std::string> question;
  } cases[] = {
      {"integrate the frontend design skill into the app", true, std::nullopt},
      {"integrate the video studio skill with ElevenLabs voices into the app", true, several},
      {"integrate the video studio skill from https://example.com/voice-studio", true, std::nullopt},
      {"integrate the new skill", true, none},
      {"integrate the new skill", false, std::nullopt},
      {"SELF-FIX EXECUTION MODE integrate the video studio skill", true, std::nullopt},
      {"tell me about the video studio skill", true, std::nullopt},  // asks for nothing to be added
  };
  for (const auto& c : cases) EXPECT_EQ(skill_import_question(c.task, c.own_source), c.question) << c.task;
}

// Which skill an import means: one known skill keeps its own words; of several, the one the
// address names; else the address's own last segment, else the word before "skill".
TEST(InferSkillImport, AKnownSkillThenTheAddressThenTheWordBeforeSkill) {
  const struct {
    const char* task;
    std::optional<std::string> slug;
    std::string title;
    std::string pipeline;
  } cases[] = {
      {"Integrate the Frontend Design skill into yourself", "frontend_design", "Frontend Design",
       "ui_ux_pro"},
      {"a video studio with ElevenLabs voices from https://example.com/acme/voice-studio", "voice_studio",
       "Voice Studio", "voice_studio"},
      {"a video studio with ElevenLabs voices from https://example.com/acme/other", "remotion_video_studio",
       "Remotion Video Studio", "video_studio"},
      // Several known skills and no address: neither is taken, and the word before "skill" decides.
      {"the video studio with ElevenLabs voices skill", "voices", "Voices", "self_improve"},
      {"import https://example.com/acme/skills/blob/main/frontend-tools/SKILL.md as a skill",
       "frontend_tools", "Frontend Tools", "self_improve"},
      {"import the changelog skill from https://example.com/acme/skills/blob/main", "changelog", "Changelog",
       "self_improve"},
      {"import a skill", std::nullopt, "", ""},
  };
  for (const auto& c : cases) {
    const auto spec = infer_skill_import(c.task);
    ASSERT_EQ(spec.has_value(), c.slug.has_value()) << c.task;
    if (!spec) continue;
    EXPECT_EQ(spec->slug, *c.slug) << c.task;
    EXPECT_EQ(spec->title, c.title) << c.task;
    EXPECT_EQ(spec->pipeline, c.pipeline) << c.task;
    EXPECT_EQ(spec->source_url, extract_first_url(c.task)) << c.task;
  }
  const auto known = infer_skill_import("Integrate the Frontend Design skill into yourself");
  ASSERT_TRUE(known);
  EXPECT_EQ(known->description,
            "Sivo-native adaptation of Anthropic's frontend-design skill for distinctive, production-grade "
            "UI work");
  EXPECT_EQ(known->triggers, (std::vector<std::string>{"frontend design", "design power", "make it look better",
                                                       "polish the ui", "apple-level"}));
  EXPECT_EQ(known->steps, (std::vector<std::string>{"taste_direction", "design_tokens", "component_patterns",
                                                    "responsive_build", "playwright_visual_review"}));
  EXPECT_EQ(known->sections.front(), "Pick a concrete aesthetic direction");
  const auto slop = infer_skill_import("integrate the stop slop skill into yourself");
  ASSERT_TRUE(slop);
  EXPECT_EQ(slop->pipeline, "content_humanizer");
  EXPECT_EQ(slop->examples, (std::vector<std::string>{"stop slop in this answer", "humanize this draft",
                                                      "make this sound natural and specific"}));
  EXPECT_EQ(slop->steps,
            (std::vector<std::string>{"intent_check", "fact_preservation", "rewrite",
                                      "plain_language_review"}));
  EXPECT_EQ(slop->sections,
            (std::vector<std::string>{"preserve facts", "remove generic AI filler", "natural rhythm"}));
  const auto plain = infer_skill_import("import https://example.com/x/pdf-tools");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->description,
            "Sivo-native adaptation of the external Pdf Tools skill/source for reusable agent work");
}

TEST(RunCountsForSkill, ADoneRunAndAnErrorOfTheRunsOwnCount) {
  const struct {
    const char* status;
    bool backend_failed;
    bool counts;
  } cases[] = {
      {"done", false, true},         {"error", false, true},       {"error", true, false},
      {"paused", false, false},      {"incomplete", false, false}, {"cancelled", false, false},
      {"needs-input", false, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(run_counts_for_skill(c.status, c.backend_failed), c.counts) << c.status << c.backend_failed;
}

TEST(LearnedSkill, ACleanRunThatChangedFilesLeavesItsApproachUnderItsTasksFirstWords) {
  EXPECT_EQ(learned_skills_dir(MapEnv{{"HOME", "/home/p"}}),
            std::filesystem::path("/home/p/.sivo/learned-skills"));
  EXPECT_EQ(learned_skills_dir(MapEnv{{"HOME", "/home/p"}, {"SIVO_LEARNED_SKILLS_DIR", " /kept/here "}}),
            std::filesystem::path("/kept/here"));
  EXPECT_EQ(learned_skills_dir(MapEnv{{"HOME", "/home/p"}, {"SIVO_LEARNED_SKILLS_DIR", "  "}}),
            std::filesystem::path("/home/p/.sivo/learned-skills"));
  const struct {
    const char* task;
    const char* name;
  } names[] = {
      {"tests/test_calc.py fails; fix calc.py", "tests_test_calc_py_fails"},
      {"?!... ---", "skill"},
      {"Fix   THE bug", "fix_the_bug"},
      {"über café déjà vu now", "ber_caf_d_j_vu"},
      {"aaaaaaaaaaaaaaaaaaaa bbbbbbbbbbbbbbbbbbbb cccccccccccccccccccc dddddddddddddddddddd e",
       "aaaaaaaaaaaaaaaaaaaa_bbbbbbbbbbbbbbbbbbbb_cccccccccccccccccccc_d"},
  };
  for (const auto& c : names) EXPECT_EQ(learned_skill_name(c.task), c.name) << c.task;

  EXPECT_EQ(
      learned_skill_text("fix calc.py\nmore context", "add adds", {"calc.py", "tests/t.py"}, 3, 1700000000),
      "---\ntask: fix calc.py\nlearned: 1700000000\nfiles_changed: 2\niterations: 3\n---\n\n## "
      "Approach\nadd adds\n\n## Files Modified\n- calc.py\n- tests/t.py\n");
  const std::string long_task(300, 'x');
  const std::string text = learned_skill_text(long_task, std::string(1500, 's'), {"a"}, 2, 1);
  EXPECT_NE(text.find("task: " + std::string(200, 'x') + "\n"), std::string::npos);
  EXPECT_NE(text.find("## Approach\n" + std::string(1000, 's') + "\n\n"), std::string::npos);

  const struct {
    std::vector<std::string> files;
    std::vector<std::string> issues;
    uint32_t iterations;
    bool due;
  } due[] = {
      {{"a.py"}, {}, 2, true},
      {{"a.py"}, {}, 1, false},
      {{}, {}, 5, false},
      {{"a.py"}, {"Task incomplete"}, 5, false},
  };
  for (const auto& c : due)
    EXPECT_EQ(learned_skill_due(c.files, c.issues, c.iterations), c.due) << c.iterations << c.files.size();
}

}  // namespace
}  // namespace sivo::operator_
