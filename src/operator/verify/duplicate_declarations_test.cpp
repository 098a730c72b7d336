// Duplicate top-level declarations: which later declarations are found and removed, what is never
// counted (nested, loop headers, strings, comments), the name read from a redeclaration error, and
// the rewrite the failure text triggers.
#include "operator/verify/duplicate_declarations.h"

#include <gtest/gtest.h>

#include "operator/verify/web_normalize.h"

namespace sivo::operator_::verify {
namespace {

std::string two_scripts(const std::string& a, const std::string& b) {
  return "<!doctype html>\n<html><body>\n<script>\n" + a + "</script>\n<script>\n" + b +
         "</script>\n</body></html>\n";
}

TEST(DuplicateDeclarations, LaterTopLevelDeclarationsAreRemovedAndTheFirstKept) {
  struct Case {
    const char* name;
    std::string page;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"a second function in a later script",
       two_scripts("function update() { return 1; }\nupdate();\n",
                   "function update() {\n  return 2;\n}\nlet ok = 1;\n"),
       two_scripts("function update() { return 1; }\nupdate();\n", "\nlet ok = 1;\n")},
      {"a later statement naming a duplicate goes whole",
       two_scripts("let score = 0, lives = 3;\n", "var lives;\nlet other = 2;\n"),
       two_scripts("let score = 0, lives = 3;\n", "\nlet other = 2;\n")},
      {"a duplicate class in the same script",
       two_scripts("class Player { constructor() { this.x = 1; } }\nclass Player { }\nconst p = 1;\n",
                   "let q = 2;\n"),
       two_scripts("class Player { constructor() { this.x = 1; } }\n\nconst p = 1;\n", "let q = 2;\n")},
      {"nested and loop-header declarations are not top level",
       two_scripts("let i = 0;\nfunction f() { let i = 1; return i; }\n", "for (let i = 0; i < 2; i++) {}\n"),
       two_scripts("let i = 0;\nfunction f() { let i = 1; return i; }\n",
                   "for (let i = 0; i < 2; i++) {}\n")},
      {"a line comment ends the statement it follows, so the next one stays",
       two_scripts("let a = 1;\n", "let a = 2 // again\nlet b = 3;\n"),
       two_scripts("let a = 1;\n", "let b = 3;\n")},
      {"strings, templates and comments are not seen",
       two_scripts("let label = 'let label = 2';\n",
                   "const t = `function label() {}`; // let label = 3\n/* var label; */\n"),
       two_scripts("let label = 'let label = 2';\n",
                   "const t = `function label() {}`; // let label = 3\n/* var label; */\n")},
  };
  for (const auto& c : cases) EXPECT_EQ(remove_duplicate_declarations(c.page), c.expected) << c.name;
}

TEST(DuplicateDeclarations, TheRedeclaredNameIsReadFromTheError) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"SyntaxError: Identifier 'renderer' has already been declared", "renderer"},
      {"identifier \"scene\" has already been declared", "scene"},
      {"Uncaught: camera has already been declared", std::nullopt},  // a blank before the phrase
      {"Uncaught: camera_has already been declared", "camera_"},
      {"Identifier '1bad' has already been declared", std::nullopt},
      {"TypeError: x is not a function", std::nullopt},
  };
  for (const auto& [failure, name] : cases) EXPECT_EQ(redeclared_name(failure), name) << failure;
  EXPECT_TRUE(is_plain_identifier("$el_2"));
  EXPECT_FALSE(is_plain_identifier("a-b"));
  EXPECT_FALSE(is_plain_identifier(""));
}

TEST(DuplicateDeclarations, TheRewriteRemovesTheNamedDuplicateOnlyWhenTheFailureSaysSo) {
  const std::string page =
      two_scripts("const renderer = 1;\nlet a = renderer;\n", "const renderer = 2;\nlet b = 1;\n");
  const std::string fixed = two_scripts("const renderer = 1;\nlet a = renderer;\n", "\nlet b = 1;\n");
  const NormalizedArtifact out =
      normalize_web_artifact(page, "pageerror: SyntaxError: Identifier 'renderer' has already been declared");
  EXPECT_TRUE(out.changed);
  EXPECT_EQ(out.text, fixed);
  ASSERT_FALSE(out.notes.empty());
  EXPECT_EQ(out.notes[0], "removed duplicate top-level JS declarations found in authored code");
  // Step 5 finds nothing left to remove after step 4.
  EXPECT_EQ(std::count_if(out.notes.begin(), out.notes.end(),
                          [](const std::string& n) { return n.find("for `renderer`") != std::string::npos; }),
            0);
  EXPECT_EQ(normalize_web_artifact(page, "TypeError: x is not a function").text, page);
  EXPECT_EQ(duplicate_declaration_ranges(fixed, "renderer").size(), 0u);
  EXPECT_EQ(duplicate_declaration_ranges(page, "renderer").size(), 1u);
  EXPECT_EQ(remove_named_duplicate_declaration(page, "renderer"), fixed);
}

}  // namespace
}  // namespace sivo::operator_::verify
