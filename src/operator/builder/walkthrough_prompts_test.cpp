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

}  // namespace
}  // namespace sivo::operator_::builder
