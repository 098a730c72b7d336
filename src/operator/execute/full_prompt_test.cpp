#include "operator/execute/full_prompt.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/testing/temp_dir.h"

namespace sivo::operator_::execute {
namespace {

bool has(const std::string& text, std::string_view piece) { return text.find(piece) != std::string::npos; }

const std::set<std::string> kFileTools = {"read_file",  "write_file",     "edit_file",
                                          "list_files", "search_content", "bash"};

FullPromptFacts facts(std::string request) {
  FullPromptFacts f;
  f.request = std::move(request);
  f.offered = kFileTools;
  return f;
}

// Which blocks a run's facts bring into the prompt, and which they keep out.
TEST(FullPrompt, TheRunsFactsChooseItsBlocks) {
  const struct {
    const char* name;
    FullPromptFacts f;
    std::vector<std::string_view> present, absent;
  } cases[] = {
      {"a plain request: the fixed blocks only",
       facts("Summarise the notes in this folder"),
       {"## Built-in engineering rules",
        "REAL EXECUTION ENVIRONMENT:", "PROGRAMMATIC COMPUTE RULE:", "You are Sivo Operator in EXECUTE phase",
        "Tool choice rule: when a dedicated Sivo tool exists", "## Sivo Operator tool manifest"},
       {"STANDALONE_ARTIFACT_BUILD_HARD_ROUTE", "CREATIVE_ARTIFACT", "HIGH-COMPLEXITY MODE",
        "USER TOOL CONSTRAINT", "## Sivo self-improvement mode", "## External tool autonomy",
        "CONTEXTUAL DESIGN PIPELINE", "What parallel checks already established",
        "<recently_synthesised_skills>"}},
      {"a deliverable that is a playable voxel game",
       [] {
         auto f = facts("Build a voxel game I can play in the browser");
         f.makes_deliverable = f.creative_artifact = f.makes_game = true;
         return f;
       }(),
       {"STANDALONE_ARTIFACT_BUILD_HARD_ROUTE\nBuild the requested deliverable directly.",
        "PLAYABLE_GAME_BUILD_ROUTE", "## Simple 3D Game Three.js Loading", "three@0.149.0"},
       {"This is a creative artifact build."}},
      {"a voxel game that asks for an importmap gets no pinned loading",
       [] {
         auto f = facts("Build a voxel game using an importmap");
         f.makes_deliverable = f.creative_artifact = f.makes_game = true;
         return f;
       }(),
       {"PLAYABLE_GAME_BUILD_ROUTE"},
       {"Three.js Loading"}},
      {"a creative asset that is no game",
       [] {
         auto f = facts("Make me an icon set");
         f.makes_deliverable = f.creative_artifact = true;
         return f;
       }(),
       {"This is a creative artifact build.",
        "CREATIVE ARTIFACT BUILD TOOL SET:", "Unavailable for this creative build"},
       {"PLAYABLE_GAME_BUILD_ROUTE", "FILE TOOLS:"}},
      {"a desktop task: its catalogue and autonomy, no design blocks even for a website",
       [] {
         auto f = facts("Open the website builder app and export my page");
         f.desktop_task = true;
         return f;
       }(),
       {"Desktop autonomy rules:", "## External tool autonomy"},
       {"CONTEXTUAL DESIGN PIPELINE", "FILE TOOLS:"}},
      {"the shell forbidden, one look at the screen, a large task",
       [] {
         auto f = facts("Look at the screen once, without bash");
         f.forbids_bash = f.screen_look_only = true;
         f.size_class = 4;
         return f;
       }(),
       {"The user explicitly forbids Bash/shell use", "The user requested exactly one computer_capture",
        "HIGH-COMPLEXITY MODE"},
       {}},
      {"a change of the app itself about its voice and ui",
       [] {
         auto f = facts("Add a voice mode to the settings ui");
         f.aims_at_own_source = true;
         f.own_source_map = "source root: /src/sivora";
         return f;
       }(),
       {"## Sivo self-improvement mode",
        "\nVerified edit targets for this self-improvement run:\nsource root: /src/sivora\n",
        "- For voice work,", "- For UI/design work,"},
       {"- For Remotion-style work", "- For writing-humanization work"}},
      {"prefix blocks in order, each with its separator",
       [] {
         auto f = facts("Tidy the docs");
         f.security_contract = "CONTRACT";
         f.extra_guidance = "GUIDANCE";
         f.local_policy = "[Local Policy]";
         f.parallel_findings = "  tests pass  ";
         f.prior_experience = "LESSONS";
         f.recently_learned = {"csv-cleanup"};
         return f;
       }(),
       {"CONTRACT\n\n---\n\nGUIDANCE\n\n---\n\n[Local Policy]\n\n---\n\nWhat parallel checks already "
        "established "
        "for this goal:\ntests pass\n\n",
        "LESSONS\n---\n\n", "<recently_synthesised_skills>\n", "  - csv-cleanup\n"},
       {}},
  };
  for (const auto& c : cases) {
    const std::string prompt = full_execute_prompt(c.f);
    for (const auto piece : c.present) EXPECT_TRUE(has(prompt, piece)) << c.name << ": " << piece;
    for (const auto piece : c.absent) EXPECT_FALSE(has(prompt, piece)) << c.name << ": " << piece;
  }
}

// The design direction comes from the first row whose words the request holds; the blocks apply
// only to a web or design request that is neither desktop nor code work.
TEST(FullPrompt, TheDesignDirectionTakesTheFirstMatchingRow) {
  const struct {
    const char* request;
    std::string_view category;
  } cases[] = {{"A coffee shop website", "hospitality / food"},
               {"A SaaS dashboard for a bakery", "hospitality / food"},
               {"An admin dashboard", "operational tool / SaaS"},
               {"A fashion portfolio", "portfolio / editorial"},
               {"A scroll-linked 3d page", "interactive 3D / cinematic"},
               {"A university tracker page", "research artifact / data product"},
               {"A landing page for my plumber", "general product website"}};
  for (const auto& c : cases) EXPECT_EQ(design_direction(c.request).category, c.category) << c.request;

  auto f = facts("A coffee shop website");
  f.design_document = "TOKENS";
  const std::string blocks = design_blocks(f);
  EXPECT_TRUE(has(blocks, "--- DESIGN SYSTEM ---\n")) << blocks;
  EXPECT_TRUE(has(blocks, "TOKENS\n--- END DESIGN SYSTEM ---")) << blocks;
  EXPECT_TRUE(has(blocks, "Category: hospitality / food\nPalette: warm neutrals")) << blocks;
  EXPECT_TRUE(blocks.ends_with("--- END CONTEXTUAL DESIGN PIPELINE ---\n")) << blocks;
  f.design_document.reset();
  EXPECT_FALSE(has(design_blocks(f), "DESIGN SYSTEM ---")) << "an unreadable design document leaves it out";
  f.code_task = true;
  EXPECT_EQ(design_blocks(f), "");
  EXPECT_EQ(design_blocks(facts("Sort these numbers")), "");
}

TEST(FullPrompt, AMechanismBlockNeedsARealActuatorOrARobotThatMoves) {
  const struct {
    const char* request;
    bool mechanism;
  } cases[] = {{"Design a robot arm page with a servo", true},
               {"Design a robot that folds flat", true},
               {"Design a robot mascot page", false},
               {"A page about a 3d printable linkage", true}};
  for (const auto& c : cases) {
    EXPECT_EQ(request_describes_mechanism(c.request), c.mechanism) << c.request;
    EXPECT_EQ(has(design_blocks(facts(c.request)), "--- PHYSICAL / CONTROLLABLE MECHANISM ---"), c.mechanism)
        << c.request;
  }
}

// Only the tools the phase offers are shown, with their advice lines and group headings; a group
// without an offered tool disappears.
TEST(FullPrompt, TheCatalogueShowsOnlyTheOfferedTools) {
  const std::string catalogue =
      "Intro line\n\nFILE TOOLS:\n- read_file(path) → text\n  Read before edit.\n- apply_patch(patch) → "
      "applied\n"
      "  Unified diffs only.\n\nWEB:\n- web_search(query) → results\n\nRules:\n- Do things.\n";
  const std::string shown = offered_catalogue(catalogue, {"read_file"});
  EXPECT_EQ(
      shown,
      "Intro line\n\nFILE TOOLS:\n- read_file(path) → text\n  Read before edit.\n\nRules:\n- Do things.");
  const std::string prompt = full_execute_prompt(facts("Summarise the notes"));
  EXPECT_TRUE(has(prompt, "- read_file(")) << prompt;
  EXPECT_FALSE(has(prompt, "- web_search(")) << "not offered";
  EXPECT_FALSE(has(prompt, "**web_search**")) << "the manifest names only offered tools";
  EXPECT_TRUE(has(prompt, "**bash**"));
  EXPECT_FALSE(has(prompt, "task_complete")) << "the full prompt finishes with a summary reply";
  EXPECT_TRUE(has(prompt, "answer without tool_call tags, with a summary"));
}

TEST(FullPrompt, SkillsAreListedOnceUnderTheirFirstSourceWithTheirDescriptions) {
  const struct {
    std::string text;
    std::string description;
  } descriptions[] = {
      {"---\nname: x\ndescription: \"Cleans CSV files\"\n---\nbody", "Cleans CSV files"},
      {"---\ndescription: 'quoted'\n---\n", "quoted"},
      {"no front matter\ndescription: ignored", ""},
      {"---\ndescription: " + std::string(80, 'a') + "\n---\n", std::string(80, 'a')},
      {"---\ndescription: " + std::string(81, 'b') + "\n---\n", std::string(77, 'b') + "..."}};
  for (const auto& d : descriptions) EXPECT_EQ(skill_description(d.text), d.description) << d.text;

  testing::TempDir dir;
  const auto built_in = dir.path() / "built";
  const auto learned = dir.path() / "learned";
  std::filesystem::create_directories(built_in / "csv-clean");
  std::filesystem::create_directories(learned / "csv-clean");
  std::filesystem::create_directories(learned / "empty-folder");
  std::ofstream(built_in / "csv-clean" / "SKILL.md") << "---\ndescription: built-in one\n---\n";
  std::ofstream(learned / "csv-clean" / "SKILL.md") << "---\ndescription: learned copy\n---\n";
  std::ofstream(learned / "deploy.md") << "plain notes";
  const std::string block =
      format_skills_block({{"built-in", {built_in, dir.path() / "missing"}}, {"learned", {learned}}});
  EXPECT_TRUE(has(block,
                  "<available_skills>\n  built-in:\n    - csv-clean: built-in one\n  learned:\n    - deploy\n"
                  "</available_skills>\n"))
      << block;
  EXPECT_FALSE(has(block, "learned copy")) << block;
  EXPECT_FALSE(has(block, "empty-folder")) << block;
  const std::string none = format_skills_block({{"built-in", {dir.path() / "missing"}}});
  EXPECT_TRUE(has(none, "## Skills — use and maintain")) << none;
  EXPECT_FALSE(has(none, "<available_skills>")) << none;
}

}  // namespace
}  // namespace sivo::operator_::execute
