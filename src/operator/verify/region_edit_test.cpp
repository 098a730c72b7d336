#include "operator/verify/region_edit.h"

#include <gtest/gtest.h>

#include <optional>
#include <variant>

#include "operator/testing/snake_pages.h"

namespace sivo::operator_::verify {
namespace {

FailureRegion region_of(std::string_view text, std::string_view needle) {
  const size_t at = text.find(needle);
  EXPECT_NE(at, std::string_view::npos) << needle;
  return *make_region(text, "/tmp/p.html", "failure-window", at, at + needle.size(), "m");
}

// The answer applied to the region. A case that expects an edit checks its replacement here; a
// case that expects a refusal gets the error back for its own checks.
std::optional<std::string> edit_or_error(const std::string& answer, const FailureRegion& region, bool ok,
                                         const std::string& expected) {
  auto got = apply_search_replace_edit(answer, region);
  if (ok) {
    EXPECT_TRUE(std::holds_alternative<RegionEdit>(got))
        << answer << " -> " << (std::holds_alternative<std::string>(got) ? std::get<std::string>(got) : "");
    if (std::holds_alternative<RegionEdit>(got)) {
      EXPECT_EQ(std::get<RegionEdit>(got).replacement, expected);
    }
    return std::nullopt;
  }
  EXPECT_TRUE(std::holds_alternative<std::string>(got)) << answer;
  if (!std::holds_alternative<std::string>(got)) return std::nullopt;
  return std::get<std::string>(got);
}

constexpr std::string_view kFile =
    "line1\n"
    "function update() {\n"
    "  x += 1;\n"
    "  draw();\n"
    "}\n"
    "line6\n";

TEST(RegionEdit, RegionJsonAnswersAreReadAndCheckedAgainstTheRegion) {
  const FailureRegion region = region_of(kFile, "function update() {\n  x += 1;\n  draw();\n}\n");
  ASSERT_EQ(region.start_line, 2u);
  ASSERT_EQ(region.end_line, 6u);
  struct Case {
    std::string answer;
    std::string expected;  // the replacement, or the start of the error
    bool ok;
  };
  const std::vector<Case> cases = {
      {R"({"line_start":2,"line_end":6,"replacement":"function update() { x += 2; }\n"})",
       "function update() { x += 2; }\n", true},
      {"Here is the fix:\n```json\n{\"line_start\":2,\"line_end\":6,\"replacement\":\"A\"}\n```\nDone.", "A",
       true},
      {"42", "region repair JSON must contain integer line_start and line_end fields", false},
      {R"({"line_start":2.0,"line_end":6,"replacement":"A"})",
       "region repair JSON must contain integer line_start and line_end fields", false},
      {R"({"line_start":1,"line_end":6,"replacement":"A"})",
       "region repair JSON referenced lines 1-6, but the selected region is lines 2-6", false},
      {R"({"line_start":2,"line_end":6,"replacement":7})",
       "region repair JSON must contain a string replacement field", false},
      {R"({"line_start":2,"line_end":6,"replacement":"  // EXISTING CODE\n"})",
       "region repair replacement contained placeholder-shaped text (`// existing code`)", false},
      {"{\"line_start\":2,\"line_end\":6,\"replacement\":\"\xE2\x80\xA6rest unchanged\xE2\x80\xA6\"}",
       "region repair replacement contained placeholder-shaped text (`...rest unchanged...`)", false},
  };
  for (const auto& c : cases) {
    if (const auto err = edit_or_error(c.answer, region, c.ok, c.expected)) {
      EXPECT_TRUE(err->starts_with(c.expected)) << *err;
      // A JSON answer with bad fields never falls back to SEARCH/REPLACE.
      EXPECT_EQ(err->find("SEARCH/REPLACE fallback"), std::string::npos);
    }
  }
}

TEST(RegionEdit, SearchReplaceBlocksApplyExactlyOrIgnoringIndentation) {
  const std::string region_text = "  a();\n  b();\n  a();\n";
  const std::string file = "x\n" + region_text + "y\n";
  const FailureRegion region = region_of(file, region_text);
  struct Case {
    std::string answer;
    std::string expected;  // the new region, or the error's tail
    bool ok;
  };
  const std::vector<Case> cases = {
      // The exact tier replaces only the first occurrence.
      {"<<<<<<< SEARCH\n  a();\n=======\n  c();\n>>>>>>> REPLACE\n", "  c();\n  b();\n  a();\n", true},
      // Surrounding white space differs: the flexible tier.
      {"<<<<<<< SEARCH\nb();  \n=======\n  d();\n>>>>>>> REPLACE", "  a();\n  d();\n  a();\n", true},
      // Markers with blanks and a carriage return.
      {"  <<<<<<< SEARCH \r\n  b();\r\n=======\r\n  e();\r\n>>>>>>> REPLACE\r\n", "  a();\n  e();\n  a();\n",
       true},
      {"<<<<<<< SEARCH\n  z();\n=======\n  c();\n>>>>>>> REPLACE\n",
       "SEARCH text not found in the selected region (tried exact + whitespace-flexible matching)", false},
      {"<<<<<<< SEARCH\nb();\n=======\nx\n=======\ny\n>>>>>>> REPLACE\n",
       "expected exactly one ======= separator between SEARCH and REPLACE, found 2", false},
      {">>>>>>> REPLACE\n=======\n<<<<<<< SEARCH\n",
       "expected exactly one ======= separator between SEARCH and REPLACE, found 0", false},
      {"<<<<<<< SEARCH\n   \n=======\nq\n>>>>>>> REPLACE\n",
       "SEARCH/REPLACE block had an empty SEARCH section", false},
      {"no edit at all", "expected exactly one <<<<<<< SEARCH marker, found 0", false},
  };
  for (const auto& c : cases) {
    if (const auto err = edit_or_error(c.answer, region, c.ok, c.expected)) {
      EXPECT_TRUE(
          err->starts_with("no parseable edit JSON found in model output; SEARCH/REPLACE fallback failed: "))
          << *err;
      EXPECT_TRUE(err->ends_with(c.expected)) << *err;
    }
  }
  // The same lines twice in the region: the flexible tier refuses.
  const std::string twice = "x\n  a();\n  a();\n";
  const FailureRegion r2 = region_of(twice, twice);
  auto got = apply_search_replace_edit("<<<<<<< SEARCH\na();  \n=======\nb();\n>>>>>>> REPLACE\n", r2);
  ASSERT_TRUE(std::holds_alternative<std::string>(got));
  EXPECT_TRUE(
      std::get<std::string>(got).ends_with("SEARCH text not found in the selected region (tried exact + "
                                           "whitespace-flexible matching)"));
}

TEST(RegionEdit, SplicingRefusesAStaleOrMisplacedRegionAndNamesWhereTheTextWent) {
  const FailureRegion region = region_of(kFile, "  x += 1;\n");
  auto spliced = validate_repair_region(kFile, region, "  x += 5;\r\n");
  ASSERT_TRUE(std::holds_alternative<std::string>(spliced));
  EXPECT_EQ(std::get<std::string>(spliced), "line1\nfunction update() {\n  x += 5;\n  draw();\n}\nline6\n");

  const std::string moved = std::string("// a new first line\n") + std::string(kFile);
  auto stale = validate_repair_region(moved, region, "y");
  ASSERT_TRUE(std::holds_alternative<RegionEditFailure>(stale));
  const auto& failure = std::get<RegionEditFailure>(stale);
  EXPECT_EQ(failure.message, "repair region is stale; current file no longer matches the selected text");
  ASSERT_EQ(failure.candidates.size(), 1u);
  EXPECT_EQ(failure.candidates[0].line, 4u);
  EXPECT_EQ(failure.candidates[0].snippet, "  x += 1;");

  FailureRegion outside = region;
  outside.end = 10'000;
  EXPECT_EQ(std::get<RegionEditFailure>(validate_repair_region(kFile, outside, "y")).message,
            "repair region byte range is outside the current file");
  const std::string wide = "a\xC3\xA9z";  // é is two bytes
  FailureRegion inside{.text = "\xA9", .start = 2, .end = 3};
  EXPECT_EQ(std::get<RegionEditFailure>(validate_repair_region(wide, inside, "y")).message,
            "repair region byte range does not fall on UTF-8 character boundaries");
}

TEST(RegionEdit, AContractIsInsertedInFrontOfTheLastScriptEndOnly) {
  const std::string page =
      "<html><body>\n<script src=\"a.js\"></script>\n<script>\nlet score = 0;\n</script>\n</body></html>\n";
  auto anchor = select_contract_insertion_anchor(page, "index.html", "behavior contract missing");
  ASSERT_TRUE(anchor);
  EXPECT_EQ(anchor->line, 5u) << "the last </script>, not the first";
  EXPECT_EQ(page.substr(anchor->start, anchor->end - anchor->start), "</script>");
  EXPECT_EQ(anchor->context, page) << "a short page is shown whole";
  EXPECT_EQ(anchor->message, "behavior contract missing");
  EXPECT_FALSE(select_contract_insertion_anchor("<html><body>no scripts</body></html>", "x.html", "m"));

  const std::string block = "window.__sivoState = () => ({ score });\r\n";
  auto inserted = apply_contract_insertion(page, *anchor, block);
  ASSERT_TRUE(std::holds_alternative<std::string>(inserted));
  EXPECT_EQ(std::get<std::string>(inserted),
            "<html><body>\n<script src=\"a.js\"></script>\n<script>\nlet score = 0;\n"
            "window.__sivoState = () => ({ score });\n</script>\n</body></html>\n");

  // The page changed since the anchor was cut: refused, and the candidates say where the anchor
  // text now stands.
  const std::string moved = "<!-- banner -->\n" + page;
  auto stale = apply_contract_insertion(moved, *anchor, block);
  ASSERT_TRUE(std::holds_alternative<RegionEditFailure>(stale));
  EXPECT_EQ(std::get<RegionEditFailure>(stale).message,
            "insertion anchor is stale; current file no longer matches the selected text");
  EXPECT_EQ(std::get<RegionEditFailure>(stale).candidates.size(), 2u);
  InsertionAnchor outside = *anchor;
  outside.end = 10'000;
  EXPECT_EQ(std::get<RegionEditFailure>(apply_contract_insertion(page, outside, block)).message,
            "insertion anchor byte range is outside the current file");

  const struct {
    const char* answer;
    const char* expected;  // the block, or the start of the error
    bool ok;
  } answers[] = {
      {R"({"insertion":"window.__sivoActions = {};"})", "window.__sivoActions = {};", true},
      {"Sure:\n```json\n{\"contract\":\"A\"}\n```", "A", true},
      {R"({"code":"B"})", "B", true},
      {R"({"insertion":7})", "contract insertion JSON must contain a string insertion field", false},
      {R"({"other":"x"})", "contract insertion JSON must contain a string insertion field", false},
      {R"({"insertion":"<hook block only>"})",
       "region insertion contained placeholder-shaped text (`<hook block only>`)", false},
      {"no json here", "no parseable edit JSON found in model output", false},
  };
  for (const auto& c : answers) {
    auto got = parse_contract_insertion(c.answer);
    if (c.ok) {
      ASSERT_TRUE(std::holds_alternative<ContractInsertion>(got)) << c.answer;
      EXPECT_EQ(std::get<ContractInsertion>(got).insertion, c.expected);
    } else {
      ASSERT_TRUE(std::holds_alternative<std::string>(got)) << c.answer;
      EXPECT_TRUE(std::get<std::string>(got).starts_with(c.expected)) << std::get<std::string>(got);
    }
  }
}

TEST(RegionEdit, AGameplayFailureLocatesTheLoopDeclaration) {
  const std::string page = testing::faulty_snake_page();
  const FailureRegion region = locate_failure_region(
      page, "/tmp/snake.html",
      "instant_terminal: severity=hard; confidence=high; probe=started the game; observed={...}; expected=a "
      "real-time game remains in a non-terminal playable state");
  EXPECT_EQ(region.label, "gameplay-terminal");
  EXPECT_EQ(region.text, testing::kSnakeUnthrottledLoop);
  EXPECT_EQ(page.substr(region.start, region.end - region.start), region.text);
  EXPECT_EQ(region.start_line, line_number_at_offset(page, page.find("function gameLoop")));

  // A named symbol: the region is its declaration.
  const FailureRegion symbol =
      locate_failure_region(page, "/tmp/snake.html", "ReferenceError: step is not defined");
  EXPECT_EQ(symbol.label, "symbol-step");
  EXPECT_TRUE(symbol.text.starts_with("function step() {")) << symbol.text;
  EXPECT_TRUE(symbol.text.ends_with("}\n")) << symbol.text;

  // The model's answer for the loop region applies and splices into the page.
  auto edit = apply_search_replace_edit(testing::snake_loop_search_replace(), region);
  ASSERT_TRUE(std::holds_alternative<RegionEdit>(edit)) << std::get<std::string>(edit);
  auto spliced = validate_repair_region(page, region, std::get<RegionEdit>(edit).replacement);
  ASSERT_TRUE(std::holds_alternative<std::string>(spliced));
  EXPECT_EQ(
      std::get<std::string>(spliced),
      testing::snake_page(testing::kSnakeThrottledLoop, "window.__actions && window.__actions.start()"));
}

// The targeted repair's region grows over the definitions it uses: at once for a named symbol,
// from the second attempt on for a gameplay failure (taking the behaviour contract with it), and
// never to 321 lines or more.
TEST(RegionEdit, TheTargetedRegionIsWidenedOverItsDefinitions) {
  const std::string page = testing::faulty_snake_page();
  const std::string gameplay = "instant_terminal: severity=hard; confidence=high; probe=started the game";
  const FailureRegion first = select_targeted_repair_region(page, "/tmp/snake.html", gameplay, 1);
  EXPECT_EQ(first.label, "gameplay-terminal");
  EXPECT_EQ(first.text, testing::kSnakeUnthrottledLoop);
  const FailureRegion second = select_targeted_repair_region(page, "/tmp/snake.html", gameplay, 2);
  EXPECT_EQ(second.label, "gameplay-terminal+definitions");
  for (const char* part : {testing::kSnakeUnthrottledLoop, "function step() {", "function draw() {",
                           "window.__sivoState = () => ("})
    EXPECT_NE(second.text.find(part), std::string::npos) << part << "\n" << second.text;
  EXPECT_EQ(page.substr(second.start, second.end - second.start), second.text);
  EXPECT_EQ(second.start_line, line_number_at_offset(page, second.start));
  EXPECT_LT(second.start, first.start);

  const FailureRegion symbol =
      select_targeted_repair_region(page, "/tmp/snake.html", "ReferenceError: step is not defined", 1);
  EXPECT_EQ(symbol.label, "symbol-step+definitions");
  EXPECT_NE(symbol.text.find("const state = {"), std::string::npos) << symbol.text;
  EXPECT_NE(symbol.text.find("function step() {"), std::string::npos) << symbol.text;

  // Neither a symbol nor a gameplay failure: the located region, whatever the attempt.
  const FailureRegion plain =
      select_targeted_repair_region(page, "/tmp/snake.html", "the page looks plain", 3);
  EXPECT_EQ(plain.label, locate_failure_region(page, "/tmp/snake.html", "the page looks plain").label);
  EXPECT_EQ(plain.label.find("+definitions"), std::string::npos);

  // A definition 400 lines away would make the region too large: the declaration alone.
  std::string far = "function farAway() { return 1; }\n";
  for (int i = 0; i < 400; ++i) far += "// filler\n";
  far += "function nearBy() { return farAway(); }\n";
  const FailureRegion near =
      select_targeted_repair_region(far, "/tmp/far.js", "ReferenceError: nearBy is not defined", 1);
  EXPECT_EQ(near.label, "symbol-nearBy");
  EXPECT_TRUE(near.text.starts_with("function nearBy()")) << near.text;
}

TEST(RegionEdit, SymbolsAndLinesAreReadFromFailureTexts) {
  EXPECT_EQ(symbol_from_error_message("ReferenceError: foo is not defined"), "foo");
  EXPECT_EQ(symbol_from_error_message("TypeError: game.player.jump is not a function"), "jump");
  EXPECT_EQ(symbol_from_error_message("Cannot read properties of undefined (reading 'x')"), "x");
  EXPECT_EQ(symbol_from_error_message("nothing here"), std::nullopt);
  const std::pair<const char*, std::optional<size_t>> lines[] = {
      {"pageerror: boom at line 42:7", 42},
      {"at http://127.0.0.1:1/index.html:17:3", 17},
      {"at http://127.0.0.1:4000/js/game.js:23:9", 23},
      {"SyntaxError at line 0", 1},
      {"console.error: bad at x.js:0:4", 1},
      {"no location", std::nullopt},
      {"at 12:30 the board froze", std::nullopt},
  };
  for (const auto& [message, line] : lines) EXPECT_EQ(line_number_from_message(message), line) << message;
  EXPECT_TRUE(is_gameplay_failure_message("visible_control_no_effect: severity=hard"));
  EXPECT_FALSE(is_gameplay_failure_message("the page is essentially blank"));
}

// The contract block runs from the state hook's line to the line closing the actions object, also
// when the state hook is not written as a property of window; without the actions object there is
// no block.
TEST(RegionEdit, TheContractBlockRunsFromTheStateHookToTheActionsObjectsEnd) {
  const std::string page =
      "const state = { over: false };\n"
      "window['__sivoState'] = () => state;\n"
      "window.__sivoActions = {\n"
      "  step() { requestAnimationFrame(loop); },\n"
      "};\n"
      "function loop() {\n"
      "  requestAnimationFrame(loop);\n"
      "}\n";
  const FailureRegion block =
      locate_failure_region(page, "/tmp/g.html", "behavior contract: reset is missing");
  EXPECT_EQ(block.label, "behavior-contract");
  EXPECT_EQ(block.text,
            "window['__sivoState'] = () => state;\nwindow.__sivoActions = {\n"
            "  step() { requestAnimationFrame(loop); },\n};\n");
  // The timing anchor inside the block is passed over for the loop's own.
  const FailureRegion timing =
      locate_failure_region(page, "/tmp/g.html", "game_not_sustained_playable: severity=hard");
  EXPECT_EQ(timing.label, "gameplay-loop-timing");
  EXPECT_TRUE(timing.text.starts_with("function loop() {")) << timing.text;

  const std::string no_actions =
      "let state = { n: 0 };\nwindow.__sivoState = () => ({ n: state.n });\nfunction tick() {\n"
      "  state.n += 1;\n}\n";
  const FailureRegion none =
      locate_failure_region(no_actions, "/tmp/g.html", "behavior contract: __sivoActions missing");
  EXPECT_EQ(none.label, "behavior-contract");
  EXPECT_EQ(none.text, no_actions) << "no block: the lines around the state hook";
}

TEST(RegionEdit, ContextListsDeclarationsOutsideTheRegion) {
  const std::string page = testing::faulty_snake_page();
  const FailureRegion region = locate_failure_region(page, "/tmp/snake.html", "instant_terminal: terminal");
  const std::string context = collect_region_symbol_context(page, region, "");
  EXPECT_NE(context.find("--- definition/context for `state` around lines"), std::string::npos) << context;
  EXPECT_NE(context.find("function step() {"), std::string::npos) << context;
  EXPECT_NE(context.find("function draw() {"), std::string::npos) << context;
  const FailureRegion none = *make_region("abc", "/p", "failure-window", 0, 3, "");
  EXPECT_EQ(collect_region_symbol_context("abc", none, ""),
            "No referenced symbol declarations were found outside the editable region.");
}

}  // namespace
}  // namespace sivo::operator_::verify

namespace sivo::operator_::verify {
namespace {

// A region prompt asks for the JSON answer the reader takes, with the region's own line numbers.
TEST(RegionEdit, TheAnswerFormatNamesTheRegionsLinesAndAsksForJsonOnly) {
  FailureRegion region;
  region.start_line = 12;
  region.end_line = 30;
  EXPECT_EQ(format_region_repair_instructions(region),
            "Return ONLY JSON with these fields:\n- \"line_start\": 12\n- \"line_end\": 30\n- \"replacement\": "
            "a JSON string containing the ACTUAL code to write for exactly those selected lines.\nDo not return "
            "placeholders, ellipses, descriptions, comments like `// existing code`, or any unchanged text "
            "outside the selected region.");
}

}  // namespace
}  // namespace sivo::operator_::verify
