#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "operator/verify/deterministic_2d.h"
#include "operator/verify/page_scripts.h"
#include "operator/verify/render_probe.h"
#include "operator/verify/web_normalize.h"

namespace sivo::operator_::verify {
namespace {

struct Code {
  std::string body;
  bool module = false;
  bool operator==(const Code&) const = default;
};

void PrintTo(const Code& c, std::ostream* os) { *os << (c.module ? "module:" : "classic:") << c.body; }

// Pages and the inline code a browser would run from them, in document order. Every block that is
// no code holds text that does not parse as JavaScript, so reading it as code shows.
struct PageCase {
  const char* name;
  std::string page;
  std::vector<Code> code;
};

const std::vector<PageCase>& page_cases() {
  static const std::vector<PageCase> cases = {
      {"other elements named like a script",
       "<scripts>not ( js</scripts>\n<scriptx>nor ( this</scriptx>\n<script-x>( x</script-x>\n"
       "<script>let a = 1;</script>",
       {{"let a = 1;"}}},
      {"data blocks",
       "<script type=\"application/ld+json\">{\"@context\": \"https://schema.org\"}</script>\n"
       "<script type=\"application/json\">{\"a\": 1}</script>\n"
       "<script type=\"importmap\">{\"imports\": {\"x\": \"./x.js\"}}</script>\n"
       "<script type=\"text/template\">Hello ( {{ name }</script>\n"
       "<script type=\"text/javascript; charset=utf-8\">not ( run</script>\n"
       "<script>go();</script>",
       {{"go();"}}},
      {"module scripts",
       "<script type=\"module\">import x from './x.js';</script>\n<script type=module>export {};</script>\n"
       "<script type=' module '>x();</script>",
       {{"import x from './x.js';", true}, {"export {};", true}, {"x();", true}}},
      {"upper-case tags and types",
       "<SCRIPT TYPE=\"TEXT/JAVASCRIPT\">a();</SCRIPT>\n<Script Type=\"Module\">b();</Script>\n"
       "<SCRIPT TYPE=\"APPLICATION/LD+JSON\">{\"a\": 1}</SCRIPT>",
       {{"a();"}, {"b();", true}}},
      {"attributes on several lines",
       "<script\n  defer\n  type=\"module\"\n  data-type=\"json\"\n>\nexport const a = 1;\n</script>\n"
       "<script\n\tdata-src=\"later.js\"\n\tclass=\"json-loader\">\nc();\n</script>",
       {{"\nexport const a = 1;\n", true}, {"\nc();\n"}}},
      {"the other JavaScript types",
       "<script type=\"\">a();</script><script type=\"application/javascript\">b();</script>"
       "<script type=\"text/ecmascript\">c();</script><script type=\"application/x-javascript\">d();</script>"
       "<script type=\"text/javascript1.5\">e();</script>",
       {{"a();"}, {"b();"}, {"c();"}, {"d();"}, {"e();"}}},
      {"sources and empty bodies",
       "<script src=\"a.js\">not ( run</script><script src>nor ( this</script><script>  \n </script>"
       "<script async src='b.js'></script><script>f();</script>",
       {{"f();"}}},
      {"an unterminated script", "<script>let a = 1;</script>\n<script>let b = (\n<script>c();</script",
       {{"let a = 1;"}}},
  };
  return cases;
}

TEST(PageScripts, EveryCallerReadsTheInlineCodeABrowserWouldRun) {
  for (const auto& c : page_cases()) {
    std::vector<Code> normalize, repair;
    for (const auto& s : collect_inline_scripts(c.page)) normalize.push_back({s.body, s.module});
    for (const auto& s : collect_page_scripts(c.page)) repair.push_back({s.body, s.module});
    EXPECT_EQ(normalize, c.code) << "web normalize: " << c.name;
    EXPECT_EQ(repair, c.code) << "2D repair: " << c.name;
    EXPECT_EQ(inline_script_failure(c.page, "check"), std::nullopt) << "render probe: " << c.name;
    EXPECT_EQ(first_inline_script_parse_failure(c.page), std::nullopt) << "2D repair: " << c.name;
  }
}

TEST(PageScripts, TheReaderListsInlineCodeOrEveryCodeElementWithItsPlace) {
  for (const auto& c : page_cases()) {
    std::vector<Code> read;
    for (const auto& e : read_page_scripts(c.page, ScriptElements::inline_code)) {
      read.push_back({std::string(e.body), e.module});
      EXPECT_FALSE(e.external) << c.name;
      EXPECT_EQ(c.page.substr(e.body_start, e.body_end - e.body_start), e.body) << c.name;
      EXPECT_EQ(c.page.substr(e.tag_start, e.body_start - e.tag_start), e.open_tag) << c.name;
      EXPECT_EQ(c.page.substr(e.body_end, e.element_end - e.body_end).size(), 9U) << c.name;
    }
    EXPECT_EQ(read, c.code) << c.name;
  }
  // Every code element: the sources and the empty bodies too, never a data block.
  const std::string page =
      "<p>\n</p>\n<script src=\"a.js\"></script><script type=\"importmap\">{}</script>\n"
      "<SCRIPT>  </SCRIPT><script async\nsrc='b.js' type=module></script>\n<script>go();</script>";
  const auto all = read_page_scripts(page, ScriptElements::all_code);
  ASSERT_EQ(all.size(), 4U);
  EXPECT_TRUE(all[0].external && !all[0].module);
  EXPECT_EQ(all[0].line, 3U);
  EXPECT_EQ(all[1].open_tag, "<SCRIPT>");
  EXPECT_FALSE(all[1].external);
  EXPECT_TRUE(all[2].external && all[2].module);
  EXPECT_EQ(all[2].line, 5U);
  EXPECT_EQ(all[3].body, "go();");
  EXPECT_EQ(all[3].line, 6U);
  EXPECT_EQ(page.substr(all[3].tag_start, all[3].element_end - all[3].tag_start), "<script>go();</script>");
  const auto inline_only = read_page_scripts(page, ScriptElements::inline_code);
  ASSERT_EQ(inline_only.size(), 1U);
  EXPECT_EQ(inline_only[0].tag_start, all[3].tag_start);
}

TEST(PageScripts, AttributesAreReadByWholeNameInAnyCase) {
  struct Case {
    const char* tag;
    const char* name;
    std::optional<std::string> value;
  };
  const std::vector<Case> cases = {
      {"<script type=\"module\">", "type", "module"},
      {"<SCRIPT TYPE='Module'>", "type", "Module"},
      {"<script type=text/javascript>", "type", "text/javascript"},
      {"<script\n  defer\n  type = \"module\"\n>", "type", "module"},
      {"<script data-type=\"json\" type=\"module\">", "type", "module"},
      {"<script data-src=\"a.js\">", "src", std::nullopt},
      {"<script id=\"a src=b.js\">", "src", std::nullopt},
      {"<script src>", "src", ""},
      {"<script async src=a.js/>", "src", "a.js/"},
      {"<script type=\"module\" type=\"importmap\">", "type", "module"},
      {"<script id=\"x\">", "type", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(script_tag_attribute(c.tag, c.name), c.value) << c.tag;
}

TEST(PageScripts, ClosingBracketPassesOverStringsAndOptionallyComments) {
  constexpr size_t npos = std::string_view::npos;
  const struct {
    const char* code;
    size_t from;
    char open, close;
    bool comments;
    size_t end;
  } cases[] = {
      {"f(a, (b), c);", 0, '(', ')', false, 12},
      {"x = 1; { a: { b: 2 } } y", 0, '{', '}', true, 22},
      {"{ s = \"}\"; t = '}'; u = `}`; }", 0, '{', '}', true, 30},
      {"{ s = \"\\\"}\"; }", 0, '{', '}', true, 14},  // an escaped quote does not end the string
      {"{ // }\n }", 0, '{', '}', true, 9},
      {"{ /* } */ }", 0, '{', '}', true, 11},
      {"( /* ) */ )", 0, '(', ')', false, 6},  // comments count when they are not skipped
      {"{ } { { } }", 1, '{', '}', true, 11},  // the first bracket at or after `from`
      {"{ // never closes", 0, '{', '}', true, npos},
      {"{ /* never closes", 0, '{', '}', true, npos},
      {"f(a", 0, '(', ')', false, npos},
      {"no bracket", 0, '(', ')', false, npos},
  };
  for (const auto& c : cases)
    EXPECT_EQ(closing_bracket_end(c.code, c.from, c.open, c.close, c.comments), c.end) << c.code;
}

TEST(PageScripts, NormalizingRewritesOnlyCodeElements) {
  // The import-bearing script becomes a module; the lookalike element and the data block keep
  // their text.
  const std::string hint = "SyntaxError: Cannot use import statement outside a module";
  const std::string page =
      "<html><scripts>import a</scripts>\n<script type=\"application/ld+json\">{\"import \": 1}</script>\n"
      "<SCRIPT>\nimport x from './x.js';\nx();\n</SCRIPT></html>";
  const NormalizedArtifact out = normalize_web_artifact(page, hint);
  EXPECT_EQ(out.text,
            "<html><scripts>import a</scripts>\n<script type=\"application/ld+json\">{\"import \": 1}</script>\n"
            "<script type=\"module\">\nimport x from './x.js';\nx();\n</script></html>");
  // A repeated include is one however its tag is written.
  const NormalizedArtifact includes =
      normalize_web_artifact("<SCRIPT SRC=\"lib/game.js\"></SCRIPT><script src=\"lib/game.js\"></script>", "");
  EXPECT_EQ(includes.text, "<SCRIPT SRC=\"lib/game.js\"></script>");
}

}  // namespace
}  // namespace sivo::operator_::verify
