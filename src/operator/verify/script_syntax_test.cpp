#include "operator/verify/script_syntax.h"

#include <gtest/gtest.h>

namespace sivo::operator_::verify {
namespace {

TEST(FirstScriptSyntaxError, ScriptsThatParseGiveNothing) {
  const struct {
    const char* source;
    const char* name;
  } cases[] = {
      {"const a = 1;\nfunction f(x) { return x * 2; }\n", "app.js"},
      {"import { x } from './x.js';\nexport default x;\n", "mod.mjs"},
      {"const el = <div className=\"a\">{1 + 2}</div>;\n", "view.jsx"},
      {"function f(a: number): string { return String(a); }\n", "f.ts"},
      {"interface P { n: number }\nconst v = <b>{(1 as number)}</b>;\n", "v.tsx"},
      {"", "empty.js"},
      // Early errors are the browser's to report: the grammar accepts a name declared twice.
      {"let a = 1;\nlet a = 2;\n", "dup.js"},
  };
  for (const auto& c : cases) EXPECT_EQ(first_script_syntax_error(c.source, c.name), std::nullopt) << c.name;
}

TEST(FirstScriptSyntaxError, FirstErrorGivesItsLineAndThatLinesText) {
  const struct {
    const char* source;
    const char* name;
    uint64_t line;
    const char* line_text;
  } cases[] = {
      {"const a = 1;\nconst b = 2;\nconst c = ;   \nconst d = 4;\n", "a.js", 3, "const c = ;"},
      {"let x = (1 + ;\n", "b.mjs", 1, "let x = (1 + ;"},
      // Type annotations are TypeScript: a .js file with one fails where a .ts file parses.
      {"let ok = 1;\nfunction f(a: number) { return a; }\n", "types.js", 2,
       "function f(a: number) { return a; }"},
      {"function f(a: number) {\n  return a;\n\nconst z = 1 +;\n", "broken.ts", 4, "const z = 1 +;"},
      // Any other name is parsed as a JavaScript module.
      {"a b c d\n", "page.html", 1, "a b c d"},
  };
  for (const auto& c : cases) {
    const auto error = first_script_syntax_error(c.source, c.name);
    ASSERT_TRUE(error.has_value()) << c.name;
    EXPECT_EQ(error->line, c.line) << c.name << ": " << error->message;
    EXPECT_EQ(error->line_text, c.line_text) << c.name;
    EXPECT_FALSE(error->message.empty()) << c.name;
  }
}

TEST(FirstScriptSyntaxError, AnUnclosedBlockIsReportedAsMissing) {
  const auto error = first_script_syntax_error("function f() {\n  return 1;\n", "open.js");
  ASSERT_TRUE(error.has_value());
  EXPECT_NE(error->message.find("missing"), std::string::npos) << error->message;
}

// A check whose silence means "clean" must not pass a text the parser gave up on.
TEST(ScriptSyntaxErrors, AParseThatGivesUpIsAnErrorNotAPass) {
  std::string large;
  for (int i = 0; i < 5000; ++i) large += "const v" + std::to_string(i) + " = [1, 2, 3].map((x) => x * 2);\n";
  EXPECT_EQ(first_script_syntax_error(large, "big.js", 1), std::nullopt);
  const auto gave_up = script_syntax_errors(large, "big.js", 1, 5);
  ASSERT_EQ(gave_up.size(), 1u);
  EXPECT_EQ(gave_up[0].message, kScriptParseGaveUpMessage);
  EXPECT_EQ(gave_up[0].line, 1u);
  // Within its limit a clean text has no error.
  EXPECT_TRUE(script_syntax_errors(large, "big.js", kScriptParseTimeLimitMicros, 5).empty());
}

TEST(ScriptSyntaxErrors, TheFirstErrorsInDocumentOrderUpToTheLimit) {
  std::string seven;
  for (int i = 1; i <= 7; ++i) seven += "let ok" + std::to_string(i) + " = 1;\nconst c" + std::to_string(i) + " = ;\n";
  const auto five = script_syntax_errors(seven, "many.js", kScriptParseTimeLimitMicros, 5);
  ASSERT_EQ(five.size(), 5u);
  for (size_t i = 0; i < five.size(); ++i) {
    EXPECT_EQ(five[i].line, 2 * i + 2) << five[i].message;
    EXPECT_EQ(five[i].line_text, "const c" + std::to_string(i + 1) + " = ;");
  }
  // The first is the one the single-error reader reports.
  const auto first = first_script_syntax_error(seven, "many.js");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->line, five[0].line);
  EXPECT_EQ(first->message, five[0].message);
  EXPECT_EQ(script_syntax_errors(seven, "many.js", kScriptParseTimeLimitMicros, 2).size(), 2u);
}

}  // namespace
}  // namespace sivo::operator_::verify
