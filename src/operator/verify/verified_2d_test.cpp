#include "operator/verify/verified_2d.h"

#include <gtest/gtest.h>

namespace sivo::operator_::verify {
namespace {

constexpr std::string_view kComposed =
    "<script>\nconst input = makeInput();\nconst { canvas, ctx } = getCanvas2D('#gameCanvas');\n"
    "const createState = () => ({ x: 0 });\nlet gameState = createState();\n"
    "const assignState = (next) => { gameState = next; };\n"
    "function update(dt) { if (input.down('ArrowRight')) gameState.x += 60 * dt; }\n"
    "function draw(c) { clearCanvas(c, canvas, '#000'); c.fillRect(gameState.x, 10, 8, 8); }\n"
    "const loop = startLoop({ ctx, update, draw });\n"
    "document.getElementById('restart').onclick = () => resetState(createState, assignState, "
    "loop);\n</script>";

std::string page_with(std::string_view body) {
  return "<!doctype html>\n<html><head><title>g</title></head><body><canvas id=\"gameCanvas\"></canvas>" +
         std::string(body) + "</body></html>\n";
}

TEST(Verified2D, ThePreludeIsInjectedOnceWhereTheHeadIs) {
  const auto injected = inject_verified_2d_prelude(page_with(kComposed));
  ASSERT_TRUE(injected);
  EXPECT_NE(injected->find("<head>\n" + std::string(kVerified2DStart)), std::string::npos);
  EXPECT_NE(injected->find("<script id=\"sivoVerified2DGamePrimitives\">(function () {"), std::string::npos);
  EXPECT_EQ(inject_verified_2d_prelude(*injected), std::nullopt);
  // The older marker pair counts as a prelude too.
  EXPECT_EQ(inject_verified_2d_prelude("<!-- sivoVerified2DGamePrimitives:start --><html></html>"),
            std::nullopt);

  const auto headless = inject_verified_2d_prelude("<html lang=\"en\"><body></body></html>");
  ASSERT_TRUE(headless);
  EXPECT_TRUE(headless->starts_with("<html lang=\"en\">\n<head>\n" + std::string(kVerified2DStart)))
      << *headless;
  EXPECT_NE(headless->find(std::string(kVerified2DEnd) + "\n</head><body>"), std::string::npos);
  const auto fragment = inject_verified_2d_prelude("<canvas></canvas>");
  ASSERT_TRUE(fragment);
  EXPECT_TRUE(fragment->starts_with(kVerified2DStart));
  EXPECT_TRUE(fragment->ends_with(std::string(kVerified2DEnd) + "\n<canvas></canvas>"));
}

TEST(Verified2D, ThePageMustComposeFromTheHelpersWithoutItsOwnPlumbing) {
  const std::string composed = *inject_verified_2d_prelude(page_with(kComposed));
  EXPECT_EQ(verified_2d_composition_issue(composed), std::nullopt);

  const std::string redefines = composed + "<script>function makeInput() { return {}; }</script>";
  const auto redefined = verified_2d_composition_issue(redefines);
  ASSERT_TRUE(redefined);
  EXPECT_TRUE(
      redefined->starts_with("2D canvas game must use the injected verified plumbing helpers instead of "
                             "redefining them; remove authored re-definitions of makeInput. "
                             "Plumbing-only usage pattern: `const input = makeInput();"))
      << *redefined;
  // The same definition inside a prelude region is the prelude's own.
  EXPECT_EQ(
      verified_2d_composition_issue(composed + std::string(kVerified2DStart) +
                                    "<script>function makeInput() {}</script>" + std::string(kVerified2DEnd)),
      std::nullopt);

  std::string no_reset(kComposed);
  no_reset.replace(no_reset.find("resetState("), 11, "restart(");
  const auto missing = verified_2d_composition_issue(page_with(no_reset));
  ASSERT_TRUE(missing);
  EXPECT_TRUE(
      missing->starts_with("2D canvas game must compose from the verified plumbing helpers already in the "
                           "page; missing usage of `resetState(...)`. "))
      << *missing;

  const auto raw = verified_2d_composition_issue(
      composed + "<script>requestAnimationFrame(tick); document.addEventListener('keyup', f);</script>");
  ASSERT_TRUE(raw);
  EXPECT_TRUE(
      raw->starts_with("2D canvas game still re-implements raw loop/input/canvas plumbing outside the "
                       "verified prelude (requestAnimationFrame/cancelAnimationFrame, keydown/keyup "
                       "listeners). "))
      << *raw;
}

}  // namespace
}  // namespace sivo::operator_::verify
