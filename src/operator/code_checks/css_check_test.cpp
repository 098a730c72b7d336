#include "operator/code_checks/css_check.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/testing/temp_dir.h"
#include "operator/code_checks/check_report.h"
#include "operator/code_checks/css_tokenizer.h"

namespace sivo::operator_::code_checks {
namespace {

struct CssCase {
  const char* name;
  const char* sheet;
  const char* problem;  // nullptr: the sheet is sound
};

TEST(CssCheck, FirstProblemWithItsPosition) {
  const CssCase cases[] = {
      {"red passes", "a { color: red; }", nullptr},
      {"hex and px pass", "a { color: #ff0000; width: 100px }", nullptr},
      {"misspelt colour", "a { color: reed; }",
       "CSS property `color` uses unknown color keyword `reed` at line 1, column 12 near `a { color: reed`"},
      {"case kept as written", "p{COLOR:Reed}",
       "CSS property `COLOR` uses unknown color keyword `Reed` at line 1, column 9 near `p{COLOR:Reed`"},
      {"max-width auto", "a { max-width: auto }",
       "CSS property `max-width` uses unknown sizing keyword `auto` at line 1, column 16 near `a { "
       "max-width: "
       "auto`"},
      {"width none", "a {\n  width: none;\n}",
       "CSS property `width` uses unknown sizing keyword `none` at line 2, column 10 near `a {`"},
      {"max-width none and width auto", "a { max-width: none; width: auto }", nullptr},
      {"font-weight 1200", "a { font-weight: 1200 }",
       "CSS property `font-weight` uses font-weight number `1200` outside the valid 1-1000 range at line 1, "
       "column 18 near `a { font-weight: 1200`"},
      {"font-weight bounds", "a { font-weight: 400 } b { font-weight: 1000 } i { font-weight: 1 }", nullptr},
      {"important passes", "a { display: flexx !important }", nullptr},
      {"display typo", "a { display: flexx }",
       "CSS property `display` uses unknown display keyword `flexx` at line 1, column 14 near `a { display: "
       "flexx`"},
      {"css-wide keyword", "a { position: revert-layer; opacity: inherit }", nullptr},
      {"ms-user-select element only", "a { -ms-user-select: element } b { user-select: element }",
       "CSS property `user-select` uses unknown user-select keyword `element` at line 1, column 49 near `b { "
       "user-select: element`"},
      {"no value", "a { color: ; }",
       "CSS property `color` has no value at line 1, column 5 near `a { color:`"},
      {"empty property name", "a { : red; }",
       "CSS declaration has an empty property name at line 1, column 5 near `a { : red`"},
      {"missing selector", "{ color: red }", "CSS rule is missing a selector at line 1, column 1 near `{`"},
      {"unclosed block", "a {\n  color: red;\n", "unclosed `{` opened at line 1, column 3"},
      {"unterminated string", "a { content: \"x; } b { }",
       "unterminated string `\"` opened at line 1, column 14"},
      {"mismatched", "a (b}", "mismatched `(` opened at line 1, column 3 and `}` at line 1, column 5"},
      {"unexpected closer", "a { } }", "unexpected closing `}` at line 1, column 7"},
      {"unterminated comment", "a { } /* note", "unterminated comment opened at line 1, column 7"},
      {"paren inside open brace", "a { width: calc(1px", "unclosed `(` opened at line 1, column 16"},
      {"braces in strings and comments", "a::after { content: \"}\"; /* } */ color: blue }", nullptr},
      {"bad url", "a { background: url(a b.png) }",
       "invalid CSS token: bad-url `url(a b.png)` at line 1, column 17 near `a { background: url(a b.png)`"},
      {"bad string", "a { content: \"x\n\"; }",
       "invalid CSS token: bad-string `\"x` at line 1, column 14 near `a { content: \"x`"},
      {"nested rules checked", "main {\n  color: red;\n  .card:hover { color: bleu; }\n}",
       "CSS property `color` uses unknown color keyword `bleu` at line 3, column 24 near `main {`"},
      {"nested at-rule", "a { @media (min-width: 10px) { display: grid } }", nullptr},
      {"at-rules and charset", "@charset \"utf-8\";\n@import url(x.css);\n@media print { a { color: navy } }",
       nullptr},
      {"keyframes", "@keyframes spin { from { opacity: 0 } to { opacity: 1 } }", nullptr},
      {"custom property with braces", ":root { --x: { a: b }; color: rebeccapurple }", nullptr},
      {"columns count characters", "/* é */ a { color: bluee }",
       "CSS property `color` uses unknown color keyword `bluee` at line 1, column 20 near `a { color: "
       "bluee`"},
      {"html comment markers", "<!-- a { color: red } -->", nullptr},
      {"escaped brackets", ".w-\\[10px\\] { width: 10px } a { background: url(x\\)y.png) }", nullptr},
  };
  for (const auto& c : cases) {
    const auto problem = first_css_problem(c.sheet);
    if (c.problem == nullptr) {
      EXPECT_FALSE(problem.has_value()) << c.name << ": " << problem.value_or("");
    } else {
      EXPECT_EQ(problem.value_or("<none>"), c.problem) << c.name;
    }
  }
}

TEST(CssCheck, KeywordTable) {
  EXPECT_EQ(named_css_color_count(), 148u);
  for (const char* color : {"rebeccapurple", "lightgoldenrodyellow", "aliceblue", "yellowgreen", "grey"}) {
    EXPECT_TRUE(is_named_css_color(color)) << color;
  }
  EXPECT_FALSE(is_named_css_color("lightgoldenrodyellowx"));
  for (const char* wide : {"inherit", "initial", "unset", "revert", "revert-layer"}) {
    EXPECT_TRUE(is_css_wide_keyword(wide));
  }
  EXPECT_FALSE(is_css_wide_keyword("auto"));
  EXPECT_EQ(check_css_property_keyword("Cursor", " pointer "), std::nullopt);
  EXPECT_EQ(check_css_property_keyword("cursor", "hand").value_or(""),
            "CSS property `cursor` uses unknown cursor keyword `hand`");
  EXPECT_EQ(check_css_property_keyword("opacity", "half").value_or(""),
            "CSS property `opacity` uses unknown opacity keyword `half`");
  EXPECT_EQ(check_css_property_keyword("color", "red blue"), std::nullopt);
  EXPECT_EQ(check_css_property_keyword("color", "rgb(1,2,3)"), std::nullopt);
  EXPECT_EQ(check_css_property_keyword("margin", "banana"), std::nullopt);
  EXPECT_EQ(check_css_property_keyword("color", "CanvasText"), std::nullopt);
}

TEST(CssTokenizer, KindsAndPositions) {
  const std::string sheet =
      "@media x{a:url( p.png )\n  url(a\"b) 'open\n#id 1.5em 50% -x --y <!-- --> \\41 b}";
  const auto tokens = tokenize_css(sheet);
  std::vector<std::string> shown;
  for (const auto& t : tokens) {
    if (t.kind != CssTokenKind::whitespace) {
      shown.push_back(std::string(css_token_kind_name(t.kind)) + "@" + std::to_string(t.line) + ":" +
                      std::to_string(t.column) + "=" + t.value);
    }
  }
  const std::vector<std::string> expected = {
      "at-keyword@1:1=media", "ident@1:8=x",      "open-curly@1:9=",      "ident@1:10=a", "colon@1:11=",
      "url@1:12=p.png",       "bad-url@2:3=a",    "bad-string@2:12=open", "hash@3:1=id",  "dimension@3:5=em",
      "percentage@3:11=",     "ident@3:15=-x",    "ident@3:18=--y",       "cdo@3:22=",    "cdc@3:27=",
      "ident@3:31=Ab",        "close-curly@3:36="};
  EXPECT_EQ(shown, expected);
}

TEST(CssCheck, ReportsFromTheFile) {
  sivo::testing::TempDir dir;
  const auto good = dir.path() / "good.css";
  const auto bad = dir.path() / "bad.css";
  std::ofstream(good) << "body { margin: 0 }\n";
  std::ofstream(bad) << "body {\n  margin: 0;\n";
  EXPECT_EQ(run_auto_css_structure_check(good), "[auto-css-structure-check] ✓ CSS structure OK. Proceed.");
  const std::string report = run_auto_css_structure_check(bad);
  EXPECT_EQ(report,
            "[auto-css-structure-check] ✗ CSS SYNTAX ERROR — fix before proceeding:\nunclosed `{` opened at "
            "line 1, "
            "column 6\nYou MUST fix the CSS syntax error above.");
  EXPECT_TRUE(output_reports_failure(report));
  EXPECT_TRUE(output_reports_check_ok(run_auto_css_structure_check(good)));
  const std::string missing = run_auto_css_structure_check(dir.path() / "none.css");
  EXPECT_TRUE(missing.starts_with("[auto-css-structure-check] ERROR: could not read ")) << missing;
}

// A sheet cut anywhere (the way a model's output is cut off) is still judged: every cut of a
// sheet with strings, escapes, URLs, comments, nesting and at-rules gets a problem or a pass, and
// the tokens always cover the text in order.
TEST(CssCheck, EveryCutOfASheetIsJudged) {
  const std::string sheet =
      "@charset \"utf-8\";\n@import url( a.css );\n/* c */ .a\\:b, #x > p::after { content: \"q\\\"\\\n\"; "
      "background: url(x\\)y.png) no-repeat; --v: { a: b }; color: RED !important }\n@media (min-width: "
      "1e3px) "
      "{ main { .card:hover { width: calc(100% - 2px); font-weight: 700 } } }\n<!-- x { z-index: -1 } -->";
  ASSERT_EQ(first_css_problem(sheet), std::nullopt) << first_css_problem(sheet).value_or("");
  for (size_t cut = 0; cut <= sheet.size(); ++cut) {
    const std::string_view piece = std::string_view(sheet).substr(0, cut);
    const auto problem = first_css_problem(piece);
    if (problem) {
      EXPECT_FALSE(problem->empty()) << cut;
    }
    size_t covered = 0;
    for (const auto& token : tokenize_css(piece)) {
      EXPECT_EQ(token.begin, covered) << cut;
      EXPECT_GT(token.end, token.begin) << cut;
      covered = token.end;
    }
    EXPECT_EQ(covered, piece.size()) << cut;
  }
}

}  // namespace
}  // namespace sivo::operator_::code_checks
