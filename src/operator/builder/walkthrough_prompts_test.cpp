// The rule blocks a step-by-step build picks for what it builds: each kind gets its own game,
// contract and page texts and none of the others'.
#include "operator/builder/walkthrough_prompts.h"

#include <gtest/gtest.h>

#include <vector>

namespace sivo::operator_::builder {
namespace {

struct KindCase {
  const char* name;
  const char* target;
  const char* request;
  bool game, realtime_3d, game_3d, verified_2d, interactive;
  std::vector<const char*> plan_has, plan_lacks, step_has, step_lacks;
};

TEST(WalkthroughPrompts, EachKindGetsItsOwnBlocks) {
  const std::vector<KindCase> cases = {
      {"plain landing page",
       "site/index.HTM",
       "a landing page for a bakery",
       false,
       false,
       false,
       false,
       false,
       {"This is a plain web artifact. Do not add Three.js", "This is a plain web artifact: use normal DOM"},
       {"PLAYABLE"},
       {"This is a plain web artifact. Do not add Three.js", "PLAIN WEB INTERACTION", "JS RUNTIME RULES"},
       {"STATEFUL CONTRACT INVITATION", "GAME REQUIREMENTS", "BEHAVIOR CONTRACT"}},
      {"expense tracker",
       "index.html",
       "an expense tracker",
       false,
       false,
       false,
       false,
       true,
       {"This is a plain web artifact: use normal DOM"},
       {"PLAYABLE"},
       {"addItem/updateItem/deleteItem", "STATEFUL CONTRACT INVITATION", "JS RUNTIME RULES"},
       {"PLAIN WEB INTERACTION", "GAME REQUIREMENTS"}},
      {"2D game on the verified path",
       "index.html",
       "a snake game",
       true,
       false,
       false,
       true,
       false,
       {"This is a PLAYABLE browser game", "For 2D canvas games, plan around the verified plumbing",
        "tiny machine-testable behavior contract"},
       {"This is a plain web artifact"},
       {"GAME REQUIREMENTS", "VERIFIED 2D GAME PRIMITIVES", "Plumbing-only usage pattern: `const input",
        "selectSquare/makeMove", "STATEFUL CONTRACT INVITATION"},
       {"plain web artifact", "PLAIN WEB INTERACTION", "CANONICAL STATE REQUIREMENT"}},
      {"3D arena game",
       "index.html",
       "a 3D arena fighter",
       true,
       true,
       true,
       false,
       false,
       {"This is a real-time GAME - plan it as a PLAYABLE game, not just a scene"},
       {"This is a real-time 3D GAME", "This is a PLAYABLE browser game", "plain web artifact. Do not"},
       {"triggerPlayerAttack()", "CANONICAL STATE REQUIREMENT"},
       {"breakBlock", "VERIFIED 2D"}},
      {"3D world game",
       "index.html",
       "a voxel world to explore",
       true,
       true,
       true,
       false,
       false,
       {"This is a real-time 3D GAME - plan it as a PLAYABLE game"},
       {"This is a real-time GAME - plan it"},
       {"breakBlock, placeBlock", "CANONICAL STATE REQUIREMENT"},
       {"triggerPlayerAttack()"}},
      {"source file",
       "tool.py",
       "a snake game in the terminal",
       true,
       false,
       false,
       false,
       false,
       {"This is a PLAYABLE browser game"},
       {"behavior contract", "plain web artifact"},
       {"one complete source file", "GO THE EXTRA MILE", "GAME REQUIREMENTS"},
       {"BEHAVIOR CONTRACT", "JS RUNTIME RULES", "PLAIN WEB", "plain web artifact"}},
  };
  for (const auto& c : cases) {
    const WalkthroughKind kind =
        walkthrough_kind(c.target, c.game, c.realtime_3d, c.game_3d, c.verified_2d, c.interactive, c.request);
    const std::string plan = walkthrough_plan_system(kind);
    const std::string step = walkthrough_step_system(walkthrough_rules(kind, c.target), "f");
    for (const char* text : c.plan_has)
      EXPECT_NE(plan.find(text), std::string::npos) << c.name << ": " << text;
    for (const char* text : c.plan_lacks)
      EXPECT_EQ(plan.find(text), std::string::npos) << c.name << ": " << text;
    for (const char* text : c.step_has)
      EXPECT_NE(step.find(text), std::string::npos) << c.name << ": " << text;
    for (const char* text : c.step_lacks)
      EXPECT_EQ(step.find(text), std::string::npos) << c.name << ": " << text;
    EXPECT_TRUE(plan.ends_with("when the request implies a richer experience.")) << c.name;
  }
  EXPECT_EQ(walkthrough_rules(walkthrough_kind("page.svg", false, false, false, false, false, ""), "page.svg")
                .token_limit,
            32000);
  EXPECT_EQ(walkthrough_rules(walkthrough_kind("tool.py", false, false, false, false, false, ""), "tool.py")
                .token_limit,
            8192);
}

TEST(WalkthroughPrompts, ARenderFailureNoteAsksForTheLiveCanvasAndDropsAFailingShader) {
  EXPECT_EQ(
      step_render_failure_note("pageerror: boom", false),
      "the page did not render correctly in a browser: pageerror: boom. Return a corrected COMPLETE page "
      "that runs with no JavaScript errors.");
  const std::string live = step_render_failure_note("THREE.WebGLProgram: Shader Error 0", true);
  EXPECT_NE(live.find("no JavaScript errors and shows the live 3D/canvas. The failure is a GLSL shader"),
            std::string::npos)
      << live;
  EXPECT_NE(step_render_failure_note("ERROR: 0:12: syntax", false).find("REMOVE the custom shader"),
            std::string::npos);
  EXPECT_NE(step_render_failure_note("fragment SHADER did not compile", false).find("GLSL"),
            std::string::npos);
}

// A real-time 3D build plans from the UMD base, whatever the model planned: its first step is the
// base step, its default steps are the kind's, and the step-1 rule and the import rule each go to
// their own steps, naming the script element they are given.
TEST(WalkthroughPrompts, ARealTime3DBuildStartsFromTheUmdBaseAndItsRulesNameTheGivenScript) {
  constexpr const char* kScript = "<script src=\"https://cdn.example.test/npm/three@0.149.0/build/three.min.js\" "
                                  "integrity=\"sha384-x\" crossorigin=\"anonymous\"></script>";
  WalkthroughKind page3d = walkthrough_kind("index.html", false, true, false, false, false, "a galaxy");
  page3d.three_umd_script = kScript;
  WalkthroughKind game3d = walkthrough_kind("index.html", true, true, true, false, false, "a voxel world");
  game3d.three_umd_script = kScript;
  const WalkthroughKind plain = walkthrough_kind("index.html", false, false, false, false, false, "a bakery");

  struct PlanCase {
    const char* name;
    const WalkthroughKind& kind;
    std::string reply;
    size_t count;
    std::string second;
  };
  const std::vector<PlanCase> plans = {
      {"the model's plan keeps its count and loses its first step", page3d,
       R"({"steps":["Write a shader galaxy","Add bloom","Add a HUD"]})", 3, "Add bloom"},
      {"a 3D page without a plan", page3d, "no plan", 4, "Add the main 3D subject the page is about"},
      {"a 3D game without a plan", game3d, R"({"steps":["one"]})", 5, "Build the playable 3D game world"},
      {"a plain page keeps its model's first step", plain, R"({"steps":["Hero","Menu"]})", 2, "Menu"},
      {"a plan wrapped in sentences is read from its first brace to its last", plain,
       R"(Sure, here it is: {"steps":["Hero","Menu","Footer"]} Hope that helps!)", 3, "Menu"},
      {"a plan of nine steps keeps its first six", plain,
       R"({"steps":["Hero"," Menu ","c","d","e","f","g","h","i"]})", 6, "Menu"},
  };
  for (const PlanCase& c : plans) {
    const std::vector<std::string> steps = walkthrough_plan_steps(c.reply, c.kind);
    ASSERT_EQ(steps.size(), c.count) << c.name;
    EXPECT_TRUE(steps[1].starts_with(c.second)) << c.name << ": " << steps[1];
    if (c.kind.realtime_3d) {
      EXPECT_EQ(steps[0], three_base_step(c.kind)) << c.name;
      EXPECT_NE(steps[0].find(std::string("`") + kScript + "`"), std::string::npos) << c.name;
    } else {
      EXPECT_EQ(steps[0], "Hero") << c.name;
    }
  }

  // One usable step, or only blanks and numbers, is no plan: the kind's default list stands.
  for (const char* reply : {R"({"steps":["Hero"]})", R"({"steps":["  ", 3, "", 7]})"}) {
    const std::vector<std::string> steps = walkthrough_plan_steps(reply, plain);
    ASSERT_EQ(steps.size(), 4u) << reply;
    EXPECT_TRUE(steps[0].starts_with("Create a minimal complete version of the file")) << steps[0];
    EXPECT_EQ(steps[3], "Style and polish it.");
  }

  const std::string plan = walkthrough_plan_system(page3d);
  EXPECT_NE(plan.find("pinned UMD global Three.js from https://cdn.example.test/npm/three@0.149.0/build/three.min.js, "),
            std::string::npos)
      << plan;
  EXPECT_EQ(walkthrough_plan_system(plain).find("UMD"), std::string::npos);

  const WalkthroughRules rules = walkthrough_rules(page3d, "index.html");
  const std::string first = walkthrough_step_system(rules, "index.html", rules.three_step1);
  const std::string later = walkthrough_step_system(rules, "index.html", rules.three_import);
  EXPECT_NE(first.find("STEP-1 3D BASE RULE"), std::string::npos);
  EXPECT_EQ(first.find("IMPORTANT for the 3D"), std::string::npos);
  EXPECT_NE(later.find("IMPORTANT for the 3D: load Three.js as the pinned UMD global build `" + std::string(kScript)),
            std::string::npos);
  EXPECT_EQ(later.find("STEP-1 3D BASE RULE"), std::string::npos);
  const std::string user = walkthrough_step_user("a galaxy", "", 1, 3, "base", "", "index.html", "", rules.three_step1);
  EXPECT_TRUE(user.ends_with(rules.three_step1)) << user;
  EXPECT_TRUE(walkthrough_rules(plain, "index.html").three_step1.empty());

  // A 3D game's requirements name the pinned build; the arena rule only for a fight.
  const std::string world = walkthrough_rules(game3d, "index.html").game_requirements;
  EXPECT_TRUE(world.starts_with(" 3D/voxel/Three.js games: load Three.js as the PINNED UMD GLOBAL build - " +
                                std::string(kScript)));
  EXPECT_NE(world.find("Do not invent combat/opponents"), std::string::npos);
  WalkthroughKind arena = walkthrough_kind("index.html", true, true, true, false, false, "an arena battle");
  arena.three_umd_script = kScript;
  EXPECT_NE(walkthrough_rules(arena, "index.html").game_requirements.find("at least one ENEMY fighter"),
            std::string::npos);

  const std::string alternative = walkthrough_alternative_system(rules, "index.html");
  EXPECT_NE(alternative.find("Return ONLY the exact, complete contents of index.html"), std::string::npos);
  EXPECT_NE(alternative.find("STEP-1 3D BASE RULE"), std::string::npos);
  EXPECT_EQ(alternative.find("JS RUNTIME RULES"), std::string::npos);
  EXPECT_TRUE(walkthrough_alternative_user(rules, "a galaxy", "", 3, "base", "index.html")
                  .ends_with("Return the complete contents of index.html. " + rules.three_step1));
}

}  // namespace
}  // namespace sivo::operator_::builder
