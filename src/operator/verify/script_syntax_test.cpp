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

}  // namespace
}  // namespace sivo::operator_::verify
