#include "operator/tools/edit_text.h"

#include <gtest/gtest.h>

#include "core/line_anchor.h"
#include "core/process.h"

namespace sivo::operator_ {
namespace {

TEST(EditTextGuards, ShrinkGuardThresholds) {
  struct Case {
    uint64_t old_len, new_len;
    std::optional<std::string> pct;  // the share named in the refusal; none: passes
  };
  const Case cases[] = {
      {8193, 2048, "76"}, {8192, 0, std::nullopt},    {40000, 10000, std::nullopt}, {40000, 9999, "76"},
      {9000, 2000, "78"}, {9000, 2250, std::nullopt}, {100, 200, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto refusal = refuse_shrinking_rewrite("a.txt", c.old_len, c.new_len);
    ASSERT_EQ(refusal.has_value(), c.pct.has_value()) << c.old_len << " -> " << c.new_len;
    if (c.pct) {
      EXPECT_NE(refusal->find("from " + std::to_string(c.old_len) + " to " + std::to_string(c.new_len) +
                              " bytes (" + *c.pct + "% removed)"),
                std::string::npos)
          << *refusal;
    }
  }
}

TEST(EditTextGuards, SyntaxRegressionOnlyBlocksNewBreakage) {
  EXPECT_EQ(check_edit_syntax_regression("a.json", "{\"a\": 1}", "{\"a\": 2}"), std::nullopt);
  const auto broken = check_edit_syntax_regression("conf/A.JSON", "{\"a\": 1}", "{\"a\": 1,}");
  ASSERT_TRUE(broken.has_value());
  EXPECT_TRUE(broken->starts_with("ERROR: this edit introduces a SYNTAX ERROR into conf/A.JSON ("))
      << *broken;
  EXPECT_EQ(check_edit_syntax_regression("a.json", "{\"a\": ", "{\"a\": 1,}"), std::nullopt)
      << "broken before";
  EXPECT_EQ(check_edit_syntax_regression("page.html", "<p>", "<p"), std::nullopt);
  EXPECT_EQ(check_edit_syntax_regression("Makefile", "a", "{"), std::nullopt);
  // Scripts: the extension picks the grammar; the refusal names the line of the first error.
  const auto js = check_edit_syntax_regression("src/app.js", "const a = 1;\nconst b = 2;\n",
                                               "const a = 1;\nconst b = ;\n");
  ASSERT_TRUE(js.has_value());
  EXPECT_NE(js->find("(line 2: "), std::string::npos) << *js;
  EXPECT_EQ(check_edit_syntax_regression("a.ts", "let n = 1;", "let n: number = 2;"), std::nullopt);
  EXPECT_TRUE(check_edit_syntax_regression("a.js", "let n = 1;", "let n: number = 2;").has_value())
      << "a type annotation is not JavaScript";
  EXPECT_EQ(check_edit_syntax_regression("v.tsx", "const v = <b>1</b>;", "const v = <b>{1 as number}</b>;"),
            std::nullopt);
  EXPECT_EQ(check_edit_syntax_regression("old.mjs", "let x = (;", "let y = (;"), std::nullopt)
      << "broken before";
  if (find_program("python3") || find_program("python")) {
    const auto py =
        check_edit_syntax_regression("m.py", "def f():\n    return 1\n", "def f(:\n    return 1\n");
    ASSERT_TRUE(py.has_value());
    EXPECT_NE(py->find("SyntaxError"), std::string::npos) << *py;
    EXPECT_EQ(check_edit_syntax_regression("m.py", "x = 1\n", "x = 2\n"), std::nullopt);
  }
}

TEST(EditTextLines, LineEditsByNumber) {
  struct Case {
    std::string text, op;
    uint64_t first, last;
    std::string content;
    std::optional<std::string> result;  // none: refused
    std::string error_start;
  };
  const Case cases[] = {
      {"a\nb\nc\nd\ne", "delete", 2, 3, "", "a\nd\ne", ""},
      {"a\nb\n", "insert_after", 0, 0, "top", "top\na\nb\n", ""},
      {"a\nb\n", "insert_after", 3, 3, "end", "a\nb\n\nend", ""},
      {"a\nb\n", "insert_after", 4, 4, "x", std::nullopt,
       "ERROR: insert_after line 4 is beyond the file (3 lines)"},
      {"a\nb\nc", "replace", 2, 2, "B1\nB2", "a\nB1\nB2\nc", ""},
      {"a\nb\nc", "replace", 0, 1, "x", std::nullopt,
       "ERROR: line range 0-1 is invalid for this 3-line file."},
      {"a\nb\nc", "replace", 3, 2, "x", std::nullopt, "ERROR: line range 3-2 is invalid"},
      {"a\nb\nc", "replace", 2, 9, "x", std::nullopt, "ERROR: line range 2-9 is invalid"},
      {"a", "move", 1, 1, "x", std::nullopt, "ERROR: unknown line edit op 'move'"},
  };
  for (const auto& c : cases) {
    const auto out = apply_line_edit(c.text, c.op, c.first, c.last, c.content);
    EXPECT_EQ(out.text, c.result) << c.op << " " << c.first << "-" << c.last;
    if (!c.result) {
      EXPECT_TRUE(out.error.starts_with(c.error_start)) << out.error;
    }
  }
  const auto refused = apply_line_edit("a\nb\nc", "replace", 0, 1, "x");
  EXPECT_NE(refused.error.find("    1| a\n    2| b\n    3| c"), std::string::npos) << refused.error;
}

TEST(EditTextHelpers, AnchorsModulesNotesAndQuotes) {
  EXPECT_EQ(parse_line_anchor("12#KP"), (std::pair<uint64_t, std::string>{12, "KP"}));
  EXPECT_EQ(parse_line_anchor("x#KP"), std::nullopt);
  EXPECT_EQ(parse_line_anchor("12#K#P"), std::nullopt);
  const std::string file = "one\r\ntwo\n";
  EXPECT_TRUE(line_anchor_matches(file, 1, line_anchor_tag(1, "one")));
  EXPECT_FALSE(line_anchor_matches(file, 3, line_anchor_tag(3, "")));
  // A line's tag is its content's: trailing white space of any kind is left out, and a line with
  // no letter or digit is seeded with its number.
  EXPECT_EQ(line_anchor_tag(4, "let x = 1;  \t"), line_anchor_tag(9, "let x = 1;"));
  EXPECT_EQ(line_anchor_tag(4, "let x = 1;\xC2\xA0"), line_anchor_tag(4, "let x = 1;"));
  EXPECT_EQ(line_anchor_tag(5, "  let x"), line_anchor_tag(6, "  let x"));
  EXPECT_NE(line_anchor_tag(1, ""), line_anchor_tag(2, ""));
  EXPECT_NE(line_anchor_tag(1, "};"), line_anchor_tag(2, "};"));
  EXPECT_EQ(strip_line_anchor("12#ZP:let x = 1;"), "let x = 1;");
  EXPECT_EQ(strip_line_anchor("#ZP:x"), "x");
  EXPECT_EQ(strip_line_anchor("a12#ZP:x"), "a12#ZP:x");
  EXPECT_EQ(strip_line_anchor("12#TOOLONGTAG:x"), "12#TOOLONGTAG:x");

  EXPECT_EQ(insert_rust_module_declaration("mod a;\nmod tests;\nfn main() {}\n", "mod b;"),
            "mod a;\nmod b;\nmod tests;\nfn main() {}\n");
  EXPECT_EQ(insert_rust_module_declaration("fn main() {}\n", "mod b;"), std::nullopt);
  EXPECT_EQ(insert_rust_module_declaration("mod tests;\n", "mod b;"), std::nullopt);
  EXPECT_EQ(insert_rust_module_declaration("mod b;\n", "mod b;"), "mod b;\n");
  EXPECT_EQ(module_anchor_hint("mod a;\nmod tests;\n  mod c;\nmod d;"),
            " Usable module anchors from this file include: mod a; | mod d;");
  EXPECT_EQ(module_anchor_hint("fn x() {}"), "");

  EXPECT_EQ(prepend_tool_note("BLOCKED: x", "note"), "BLOCKED: x");
  EXPECT_EQ(prepend_tool_note("Error: y", "note"), "Error: y");
  EXPECT_EQ(prepend_tool_note("ok", "note"), "note\nok");
  EXPECT_EQ(prepend_tool_note("ok", std::nullopt), "ok");

  EXPECT_EQ(normalize_typographic_punctuation("\u201Cq\u201D \u2018s\u2019 a\u2013b c\u2014d \u2026"),
            "\"q\" 's' a-b c--d \u2026");
  EXPECT_TRUE(is_module_declaration_line("mod retry_backoff;"));
  EXPECT_FALSE(is_module_declaration_line("mod ;"));
  EXPECT_FALSE(is_module_declaration_line("mod a-b;"));
}

TEST(EditTextStrReplace, MatchKindsAndRefusals) {
  const std::string text = "<div>\n    <p>hi</p>\n  </div>\n";
  auto exact = apply_str_replace(text, "<p>hi</p>", "<p>yo</p>", "index.html");
  ASSERT_TRUE(exact.text) << exact.error;
  EXPECT_EQ(*exact.text, "<div>\n    <p>yo</p>\n  </div>\n");
  EXPECT_EQ(exact.match_kind, "exact-unique");

  // Indentation and trailing blanks aside, and trailing line feeds dropped, the lines match once.
  auto flexible =
      apply_str_replace(text, "  <div>  \n<p>hi</p>\n\n", "<section>\n  <p>x</p>\n", "index.html");
  ASSERT_TRUE(flexible.text) << flexible.error;
  EXPECT_EQ(*flexible.text, "<section>\n  <p>x</p>\n  </div>\n");
  EXPECT_EQ(flexible.match_kind, "whitespace-flexible-unique");

  struct Case {
    std::string text, old_string;
    const char* starts;
  } const refusals[] = {
      {text, "  \n ",
       "ERROR: old_string is empty; copy the exact current text for index.html.\nCURRENT CONTENT of "
       "index.html"},
      {"a\nx\nx\n", "x",
       "ERROR: old_string matched 2 times; include more surrounding context so it matches exactly once."},
      {"  a\nb\na\n", "a\n",
       "ERROR: old_string matched 2 times; include more surrounding context so it matches exactly once."},
      {"  k\n    k\n", " k ", "ERROR: old_string matched 2 times with whitespace-flexible matching"},
      {text, "<p>missing</p>",
       "ERROR: old_string not found in index.html. Do NOT retry str_replace with guessed text."},
  };
  for (const auto& c : refusals) {
    const auto out = apply_str_replace(c.text, c.old_string, "z", "index.html");
    EXPECT_FALSE(out.text) << c.old_string;
    EXPECT_TRUE(out.error.starts_with(c.starts)) << out.error;
    EXPECT_NE(out.error.find("CURRENT CONTENT of index.html"), std::string::npos);
  }

  // Shrinking a large file: 9000 bytes left with 2000 is refused (78%), with 2250 accepted.
  const std::string big = std::string(8999, 'a') + "\n";
  EXPECT_TRUE(refuse_shrinking_str_replace(big, "a", "big.txt", 2000)
                  ->starts_with(
                      "ERROR: that str_replace would shrink big.txt from 9000 to 2000 bytes (78% removed)"));
  EXPECT_FALSE(refuse_shrinking_str_replace(big, "a", "big.txt", 2250));
  EXPECT_FALSE(refuse_shrinking_str_replace(std::string(8192, 'a'), "a", "x", 0))
      << "8192 bytes is never refused";
}

TEST(EditTextStrReplace, ExcerptCentresOnTheAnchorAndNamesWhatWasLeftOut) {
  std::string text;
  for (int i = 1; i <= 400; ++i) text += "line " + std::to_string(i) + "\n";
  const std::string hint = current_content_hint(text, "  x\nline 300\n", "f.txt");
  EXPECT_TRUE(hint.starts_with("\nCURRENT CONTENT of f.txt (line numbers shown for orientation"));
  EXPECT_NE(hint.find("\n  220| line 220\n"), std::string::npos) << "80 lines before the anchor";
  EXPECT_EQ(hint.find("  219| "), std::string::npos);
  EXPECT_NE(hint.find("  379| line 379\n"), std::string::npos) << "160 lines shown";
  EXPECT_TRUE(hint.ends_with("\n... (160 of 400 lines shown, 219 before, 21 after)"))
      << hint.substr(hint.size() - 80);
  // A short file is shown whole, without a tail.
  EXPECT_TRUE(current_content_hint("a\r\nb\n", "", "s.txt").ends_with("    1| a\n    2| b\n"));
  // Long lines stop the excerpt near 6000 bytes.
  const std::string wide = std::string(100, 'w') + "\n";
  std::string many;
  for (int i = 0; i < 100; ++i) many += wide;
  const std::string cut = current_content_hint(many, "", "w.txt");
  EXPECT_NE(cut.find("(55 of 100 lines shown, 45 after)"), std::string::npos) << cut.substr(cut.size() - 60);
}

}  // namespace
}  // namespace sivo::operator_
