#include "operator/code_checks/auto_checks.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/testing/temp_dir.h"
#include "operator/code_checks/script_checks.h"

namespace sivo::operator_::code_checks {
namespace {

namespace fs = std::filesystem;

// A stand-in for the node's parser that rejects what any parser rejects: a bracket left open or
// closed twice, reported at its line.
std::optional<ScriptSyntaxFinding> bracket_parser(std::string_view source, std::string_view,
                                                  std::chrono::milliseconds) {
  std::vector<std::pair<char, uint64_t>> open;
  uint64_t line = 1;
  for (const char c : source) {
    if (c == '\n') ++line;
    if (c == '(' || c == '{' || c == '[') open.emplace_back(c, line);
    if (c == ')' || c == '}' || c == ']') {
      if (open.empty()) return ScriptSyntaxFinding{"unexpected `" + std::string(1, c) + "`", line, ""};
      open.pop_back();
    }
  }
  if (!open.empty())
    return ScriptSyntaxFinding{"unclosed `" + std::string(1, open.back().first) + "`", open.back().second,
                               ""};
  return std::nullopt;
}

struct AutoChecks : ::testing::Test {
  sivo::testing::TempDir dir;
  CodeCheckServices services{ProcessEnv::instance()};
  AutoChecks() {
    services.script_parser = bracket_parser;
    services.temp_dir = dir.path();
  }
  fs::path put(const std::string& rel, const std::string& text) { return dir.write(rel, text); }
};

TEST_F(AutoChecks, OneCheckChosenByExtension) {
  struct Case {
    const char* file;
    std::string text;
    const char* extension;  // nullptr: no check applies
    const char* report_start;
  };
  const Case cases[] = {
      {"notes.md", "# x", nullptr, ""},
      {"Makefile", "all:\n", nullptr, ""},
      {"data.jsonc", "{}", nullptr, ""},
      {".bashrc", "if", nullptr, ""},
      {"RUN.SH", "echo hi\n", "sh", "[auto-shell-check] ✓"},
      {"types.d.ts", "export interface A { x: number }\n", "ts",
       "[auto-ts-check] ✓ TS/JSX syntax OK. Proceed."},
      {"app.tsx", "const a = (<div>{x</div>);\n", "tsx", "[auto-ts-check] ✗ TS/JSX SYNTAX ERROR"},
      {"main.js", "function f() {\n  return 1;\n", "js", "[auto-node-check] ✗ SYNTAX ERROR"},
      {"main.mjs", "export const a = [1];\n", "mjs", "[auto-node-check] ✓ Syntax OK. Proceed."},
      {"conf.json", "\xEF\xBB\xBF{}", "json", "[auto-json-parse] ✗ JSON SYNTAX ERROR"},
      {"page.html", "<p>x</p><script>go(1;</script>", "html",
       "[auto-html-script-check] ✗ INLINE SCRIPT SYNTAX ERROR"},
      {"plain.htm", "<p>x</p>", "htm", "[auto-html-script-check] ✓ No inline JavaScript blocks"},
      {"site.css", "a { color: red", "css", "[auto-css-structure-check] ✗ CSS SYNTAX ERROR"},
      {"tool.py", "print(\n", "py", "[auto-py-compile] ✗ SYNTAX ERROR"},
      {"lone.rs", "fn f() -> u8 { 0 }\n", "rs", "rust: syntax ok"},
  };
  for (const auto& c : cases) {
    const auto outcome = run_auto_code_checks(services, put(c.file, c.text));
    if (c.extension == nullptr) {
      EXPECT_FALSE(outcome) << c.file;
      continue;
    }
    ASSERT_TRUE(outcome) << c.file;
    EXPECT_EQ(outcome->extension, c.extension) << c.file;
    EXPECT_TRUE(outcome->report.starts_with(c.report_start)) << c.file << ": " << outcome->report;
  }
}

TEST_F(AutoChecks, FilePassesCodeCheck) {
  EXPECT_TRUE(file_passes_code_check(services, put("ok.json", "[1]")));
  EXPECT_FALSE(file_passes_code_check(services, put("bad.py", "def (:\n")));
  EXPECT_FALSE(file_passes_code_check(services, put("notes.md", "# fine")));
  EXPECT_FALSE(file_passes_code_check(services, dir.path() / "missing.json"));
}

TEST_F(AutoChecks, ScriptFindingsCarryTheirLine) {
  const auto js = run_auto_code_checks(services, put("a.js", "const a = 1;\nfoo(a;\n"));
  ASSERT_TRUE(js);
  EXPECT_EQ(
      js->report,
      "[auto-node-check] ✗ SYNTAX ERROR — fix before proceeding:\nline 2: unclosed `(`\nYou MUST fix the "
      "syntax error above.");
  // Without a parser the single check says it could not run, and the write claims nothing.
  services.script_parser = nullptr;
  EXPECT_FALSE(run_auto_code_checks(services, put("b.ts", "let a = 1;\n")));
  EXPECT_TRUE(output_reports_failure(run_auto_script_syntax_check(services, dir.path() / "b.ts")));
  // A parse that outlasts its limit is a time-out, whatever the worker does later.
  services.script_parser = [](std::string_view, std::string_view, std::chrono::milliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return std::optional<ScriptSyntaxFinding>{};
  };
  services.limits.script_parse = std::chrono::milliseconds(1);
  EXPECT_EQ(run_auto_script_syntax_check(services, put("slow.ts", "let a = 1;\n")),
            "[auto-ts-check] TIMEOUT — the TypeScript/JSX parser did not finish in time.");
}

TEST(CheckReports, FailureAndPassMarkers) {
  struct Case {
    const char* report;
    bool failure;
    bool ok;
  };
  const Case cases[] = {
      {"[auto-json-parse] ✓ JSON parses cleanly. Proceed.", false, true},
      {"rust: ✗ standalone rustc type-check TIMEOUT", true, false},
      {"rust: syntax ok (could not verify)", true, false},
      {"[auto-cargo-check] ✓ Compiles clean. Proceed.", false, false},
      {"[auto-css-structure-check] ✓ CSS structure OK. Proceed.", false, true},
      {"[x] error: something", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(output_reports_failure(c.report), c.failure) << c.report;
    EXPECT_EQ(output_reports_check_ok(c.report), c.ok) << c.report;
  }
  EXPECT_EQ(write_check_suffix({"css", "[auto-css-structure-check] ✓ CSS structure OK. Proceed."}),
            " [syntax OK (css)]");
  EXPECT_EQ(
      write_check_suffix({"json",
                          "[auto-json-parse] ✗ JSON SYNTAX ERROR — fix before proceeding:\nat line 2"
                          "\nYou MUST fix the JSON syntax error above."}),
      " [SYNTAX ERROR (json) — fix THIS file before writing others: [auto-json-parse] ✗ JSON SYNTAX ERROR — "
      "fix before proceeding:]\nat line 2\nYou MUST fix the JSON syntax error above.");
}

TEST_F(AutoChecks, BatchAndSourceGate) {
  const fs::path good_js = put("w/a.js", "let a = [1];\n");
  const fs::path bad_json = put("w/b.json", "{");
  const fs::path page = put("w/index.html",
                            "<SCRIPT src=\"x.js\"></SCRIPT><script type=\"application/json\">{</script>"
                            "<script type=\"module\">import x from './x.js';</script><script>f(</script>");
  const fs::path upper = put("w/Main.JS", "f(\n");
  const fs::path text = put("w/notes.txt", "{");
  const auto failures = run_auto_checks_for_files(services, {good_js, bad_json, bad_json, page, upper, text});
  ASSERT_EQ(failures.size(), 2u);
  EXPECT_TRUE(failures[0].starts_with(bad_json.string() + ":\n[auto-json-parse] ✗")) << failures[0];
  EXPECT_TRUE(
      failures[1].starts_with(page.string() + ":\n[auto-html-script-check] ✗ INLINE SCRIPT SYNTAX ERROR in "))
      << failures[1];
  EXPECT_NE(failures[1].find("line 6: unclosed `(`"), std::string::npos) << failures[1];
  EXPECT_EQ(run_auto_html_script_check(services, put("w/data.html", "<script src=a.js></script>")),
            "[auto-html-script-check] ✓ No inline JavaScript blocks to check. Proceed.");
  EXPECT_EQ(run_auto_html_script_check(
                services, put("w/ok.html", "<script>a()</script><script type=module>b()</script>")),
            "[auto-html-script-check] ✓ Inline JavaScript syntax OK across 2 block(s). Proceed.");
  // Only code is checked: a lookalike element and data blocks hold no JavaScript.
  EXPECT_EQ(run_auto_html_script_check(
                services, put("w/data_blocks.html",
                              "<scripts>not ( js</scripts><script type=\"importmap\">{\"imports\": {}}</script>"
                              "<script type=\"text/plain\">not ( js</script><SCRIPT TYPE=\"MODULE\">b()</SCRIPT>")),
            "[auto-html-script-check] ✓ Inline JavaScript syntax OK across 1 block(s). Proceed.");
  EXPECT_FALSE(is_script_check_path("Main.JS"));
  EXPECT_FALSE(is_node_check_path("Main.JS"));
  EXPECT_TRUE(is_script_check_path("widget.TSX"));

  EXPECT_EQ(describe_source_parse_verdict(source_parse_verdict({}, 0)), "NothingToCheck");
  EXPECT_EQ(describe_source_parse_verdict(source_parse_verdict({}, 3)), "Parsed(3)");
  const auto failed = source_parse_verdict(failures, 5);
  ASSERT_TRUE(std::holds_alternative<DoesNotParse>(failed));
  EXPECT_EQ(std::get<DoesNotParse>(failed).first, failures[0].substr(0, 400));
  EXPECT_TRUE(describe_source_parse_verdict(failed).starts_with("DoesNotParse { failures: [\""));
}

}  // namespace
}  // namespace sivo::operator_::code_checks
