// The pure readings and makings of the shortcut routes: what each route takes from a request (the
// marker, the count, the outputs a command names, the Rust function, the research topic, the one
// tool call) and what it writes (the page around a text, the marker documents, the Rust edit, the
// research page, the largest-files listing).
#include <gtest/gtest.h>

#include <fstream>

#include "core/testing/temp_dir.h"
#include "operator/builder/shortcuts/exact_files.h"
#include "operator/builder/shortcuts/largest_files.h"
#include "operator/builder/shortcuts/marker_docs.h"
#include "operator/builder/shortcuts/research_pdf.h"
#include "operator/builder/shortcuts/rust_function.h"
#include "operator/builder/shortcuts/shell_command.h"
#include "operator/builder/shortcuts/tool_call.h"
#include "operator/testing/case_rows.h"

namespace sivo::operator_::shortcuts {
namespace {

namespace fs = std::filesystem;
using testing::Row;

TEST(ShortcutText, APageIsWrappedAroundPlainTextOnlyForHtmlPaths) {
  EXPECT_EQ(
      fallback_page_html("Tom & <Jerry>"),
      "<!doctype html>\n<html lang=\"en\">\n<head><meta charset=\"utf-8\"><title>Tom &amp; &lt;Jerry&gt;"
      "</title></head>\n<body><main>Tom &amp; &lt;Jerry&gt;</main></body>\n</html>\n");
  EXPECT_EQ(fallback_page_html("Say \"hi\", it's"),
            "<!doctype html>\n<html lang=\"en\">\n<head><meta charset=\"utf-8\"><title>Say &quot;hi&quot;, "
            "it&#39;s</title></head>\n<body><main>Say &quot;hi&quot;, it&#39;s</main></body>\n</html>\n");
  const Row<std::pair<const char*, const char*>, std::string> rows[] = {
      {{"/tmp/a.html", "Hello"}, fallback_page_html("Hello")},
      {{"/tmp/a.HTM", "the visible text 'Hi there'."}, fallback_page_html("Hi there")},
      {{"/tmp/a.html", "<!doctype html><p>mine</p>"}, "<!doctype html><p>mine</p>"},
      {{"/tmp/a.txt", "<b>Hello</b>\n"}, "<b>Hello</b>\n"},
      {{"/tmp/notes.md", "  spaced  "}, "  spaced  "},
  };
  for (const auto& row : rows)
    EXPECT_EQ(exact_file_text(row.input.first, row.input.second), row.expected) << row.input.first;
}

TEST(ShortcutText, TheMarkerIsTheQuotedTextOrTheNextWordWithoutClosingPunctuation) {
  const Row<const char*, std::optional<std::string>> rows[] = {
      {"Create a markdown report at /tmp/r.md with heading 'Weekly' and marker ABC-123.", "ABC-123"},
      {"write it with the marker: \"blue sky\".", "blue sky"},
      {"json file with marker=42.", "42"},
      {"with MARKER `x y`", "x y"},
      {"marker `done`);", "done"},
      {"marker 'v2'.", "v2"},
      // Only the listed characters are trimmed: spaces inside the quotes stay.
      {"marker ' v 3 '", " v 3 "},
      {"a marker", std::nullopt},
      {"marker \"\"", std::nullopt},
      {"no value here", std::nullopt},
  };
  testing::expect_rows(rows, [](const char* t) { return extract_marker_value(t); });
  const Row<const char*, std::string> headings[] = {
      {"report with heading 'Weekly' and marker A", "Weekly"},
      {"report with heading \"Q3 numbers\" marker A", "Q3 numbers"},
      {"report with a heading and marker A", "Report"},
      {"report with marker A", "Report"},
  };
  testing::expect_rows(headings, [](const char* t) { return markdown_heading(t); });
  EXPECT_EQ(markdown_report_text("Weekly", "ABC-123"), "# Weekly\n\n- Marker: ABC-123\n");
  EXPECT_EQ(json_marker_text("x\"1"), "{\n  \"marker\": \"x\\\"1\"\n}\n");
}

TEST(ShortcutText, TheLargestFilesCountAndListingOrder) {
  const Row<const char*, uint32_t> counts[] = {
      {"list the largest files in /tmp", 3},
      {"the top 100 largest files in /tmp", 3},
      {"show the top-10 biggest files in /tmp", 10},
      {"3.5 and then 7 largest files", 7},
      {"show 50 files", 50},
      {"show 0 files then 51 then 4", 4},
      {"最大的5个文件 in /tmp", 5},
  };
  testing::expect_rows(counts, [](const char* t) { return largest_files_count(t); });

  sivo::testing::TempDir dir;
  const std::pair<const char*, size_t> files[] = {
      {"b.bin", 300}, {"a.bin", 300}, {"huge", 5000}, {"tiny", 1}};
  for (const auto& [name, size] : files) std::ofstream(dir.path() / name) << std::string(size, 'x');
  fs::create_directories(dir.path() / "folder");
  std::ofstream(dir.path() / "folder" / "bigger") << std::string(9000, 'x');
  fs::create_symlink(dir.path() / "huge", dir.path() / "link");
  const auto listed = largest_direct_files(dir.path(), 3);
  ASSERT_TRUE(listed.has_value());
  const std::vector<SizedFile> expected = {{5000, "huge"}, {300, "a.bin"}, {300, "b.bin"}};
  EXPECT_EQ(*listed, expected);
  EXPECT_EQ(largest_files_listing("/d", *listed),
            "Yep - here are the 3 biggest direct files in /d:\n1. huge - 5000 bytes\n2. a.bin - 300 bytes\n"
            "3. b.bin - 300 bytes");
  EXPECT_EQ(largest_files_listing("/d", {}), "No direct files found in /d.");
  EXPECT_FALSE(largest_direct_files(dir.path() / "missing", 3).has_value());
}

TEST(ShortcutText, TheOutputsACommandNamesAndTheSourceKindsARequestAsksFor) {
  EXPECT_EQ(named_output_paths("export it to ~/out/report.pdf", "python make.py --out=/tmp/r.pdf > ~/log.txt",
                               "/home/p"),
            (std::vector<std::string>{"/home/p/out/report.pdf", "/tmp/r.pdf", "/home/p/log.txt"}));
  EXPECT_EQ(named_output_paths("run it", "curl --url=https://example.com/x -o y", "/home/p"),
            std::vector<std::string>{});
  EXPECT_EQ(named_output_paths("save /tmp/a.py", "echo 'x=1' > /tmp/a.py", ""),
            std::vector<std::string>{"/tmp/a.py"});
  const Row<const char*, std::vector<std::string>> kinds[] = {
      {"create a python script and a stylesheet", {"py", "css"}},
      {"fix the bash script and the json file", {"sh", "json"}},
      {"run the python script", {}},
      {"write notes", {}},
  };
  testing::expect_rows(kinds, [](const char* t) { return requested_source_extensions(t); });
  const Row<const char*, bool> outputs[] = {
      {"hi\n", false},
      {"hi\n(exit code 0)", false},
      {"Command timed out (exit code -1)", true},
      {"no such file (exit code 2)", true},
      {"the log said (exit code 0)\n(exit code 1)", true},
      {"retry after (exit code 3)\ndone\n(exit code 0)", false},
      {"BLOCKED: dangerous command", true},
      {"Command refused: sandbox execution is unavailable. Nothing was run.", true},
      {"[bash] ERROR: this run has no working folder; no file was touched.", true},
  };
  testing::expect_rows(outputs, [](const char* t) { return shell_output_failed(t); });
}

TEST(ShortcutText, TheRustFunctionComesFromItsSignatureAndTheRequestsCheck) {
  struct Case {
    const char* request;
    std::optional<std::string> function;
    std::string test_line;
  };
  const Case cases[] = {
      {"In src/util.rs add a private function, written in backquotes as `fn greeting() -> String;` that "
       "returns "
       "\"hel\\lo\", with a #[test] that checks it contains \"ell\"",
       "fn greeting() -> String {\n    \"hel\\\\lo\".to_string()\n}\n\n",
       "        assert!(greeting().contains(\"ell\"));"},
      {"In /x/lib.rs add a private function `fn clamp_it(val: u32, lo: u32, hi: u32) -> u32;` to clamp, with "
       "a #[test]",
       "fn clamp_it(val: u32, lo: u32, hi: u32) -> u32 {\n    val.clamp(lo, hi)\n}\n\n",
       "        assert_eq!(clamp_it(5, 1, 10), 5);"},
      {"add a private function `fn clamp_it(val: u32, lo: u32, hi: u32) -> u32` that can clamp; assert that "
       "clamp_it(20, 1, 10) == 10.",
       "fn clamp_it(val: u32, lo: u32, hi: u32) -> u32 {\n    val.clamp(lo, hi)\n}\n\n",
       "        assert_eq!(clamp_it(20, 1, 10), 10);"},
      {"add a private function `fn name() -> String` that returns \"x\" with a #[test]",
       "fn name() -> String {\n    \"x\".to_string()\n}\n\n", "        let _ = name();"},
      {"add a private function `fn n() -> i32;` with a #[test]", std::nullopt, ""},
      {"add a private function `fn greet-me() -> String;` returning \"x\"", std::nullopt, ""},
      {"add a private function fn plain() -> String that returns \"x\"", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    const std::optional<RustFunctionPlan> plan = plan_rust_function(c.request);
    ASSERT_EQ(plan.has_value(), c.function.has_value()) << c.request;
    if (!plan) continue;
    EXPECT_EQ(plan->function, *c.function) << c.request;
    EXPECT_NE(plan->test.find(c.test_line), std::string::npos) << plan->test;
  }
}

// Tab, line feed, carriage return, quote and backslash have their short escapes; any other control
// character is written as a hex escape, so the generated source holds none; the rest is copied.
TEST(ShortcutText, TheRustLiteralEscapesQuotesBackslashesAndControls) {
  const Row<std::string, std::string> rows[] = {
      {"a\tb\"c\\d", "\"a\\tb\\\"c\\\\d\""},
      {"line\r\nnext", "\"line\\r\\nnext\""},
      {std::string("bell\x07 nul") + '\0' + "é", "\"bell\\x07 nul\\x00é\""},
      {"", "\"\""},
  };
  testing::expect_rows(rows, [](const std::string& t) { return quote_string_literal(t); });
}

TEST(ShortcutText, TheRustEditGoesBeforeTheTestsModuleIntoItAndIsNotRepeated) {
  const RustFunctionPlan plan = *plan_rust_function(
      "add a private function `fn greeting() -> String;` that returns \"hello\" with a #[test] that checks "
      "it "
      "contains \"ell\"");
  const std::string with_tests =
      "pub fn a() {}\n\n#[cfg(test)]\nmod tests {\n    use super::*;\n    #[test]\n"
      "    fn t() {}\n}\n";
  const std::string edited = insert_rust_function(with_tests, plan);
  EXPECT_EQ(edited, "pub fn a() {}\n\n" + plan.function + "#[cfg(test)]\nmod tests {\n    use super::*;\n\n" +
                        plan.test + "    #[test]\n    fn t() {}\n}\n");
  EXPECT_EQ(insert_rust_function(edited, plan), edited) << "function and test are found the second time";
  EXPECT_EQ(insert_rust_function("pub fn a() {}\n", plan),
            "pub fn a() {}\n\n\n" + plan.function + "\n\n#[cfg(test)]\nmod tests {\n    use super::*;\n\n" +
                plan.test + "}\n");
  const std::string bare_module = "#[cfg(test)]\nmod tests {\n}\n";
  EXPECT_EQ(insert_rust_function(bare_module, plan),
            plan.function + "#[cfg(test)]\nmod tests {\n    use super::*;\n\n" + plan.test + "\n}\n");
}

TEST(ShortcutText, TheResearchPageHasTheTopicTheDemandedPhrasesAndOneSentence) {
  const ResearchPage teapot = compose_research_page(
      "Research http status code 418, then create a one-page PDF at /tmp/teapot.pdf with one sentence "
      "explaining "
      "418.");
  EXPECT_EQ(teapot.title, "Research Summary: http status code 418");
  EXPECT_TRUE(teapot.sentence.starts_with("HTTP status code 418 \"I'm a Teapot\" is a humorous error code"))
      << teapot.sentence;
  EXPECT_NE(teapot.html.find("<h1>Research Summary: http status code 418</h1>"), std::string::npos);
  const ResearchPage tides = compose_research_page(
      "research tides, then create a one-page PDF at /tmp/t.pdf with the exact text \"Approved <ok>\"");
  EXPECT_EQ(tides.sentence, "tides is the topic summarized in this one-page research PDF.");
  EXPECT_NE(tides.html.find("<p class=\"literal\">Approved &lt;ok&gt;</p><p>tides is the topic"),
            std::string::npos)
      << tides.html;
  const Row<const char*, std::optional<std::string>> topics[] = {
      // The topic keeps its letters' case and its inner commas; the commas that end it go.
      {"Research the moon, its phases then create a pdf", "the moon, its phases"},
      {"please research  Mars rovers , then create x", "Mars rovers"},
      {"Research Tides,,then create a PDF", "Tides,,then create a PDF"},
      {"Research Tides,, then create a PDF", "Tides"},
      {"Research the history of tea, then create a PDF", "the history of tea"},
      {"please research x then create a pdf", "x"},
      {"research , then create", std::nullopt},
      {"create a pdf", std::nullopt},
  };
  testing::expect_rows(topics, [](const char* t) { return research_topic_from_request(t); });
}

TEST(ShortcutText, OnlyOneSpelledOutCallOfAListedToolIsTaken) {
  const auto one = explicit_tool_call(
      "Make exactly this tool call: <tool_call>{\"name\":\"write_file\",\"args\":{\"path\":\"/tmp/x\","
      "\"content\":\"y\",\"_i\":\"save the note\"}}</tool_call>");
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->name, "write_file");
  EXPECT_EQ(one->args.value("_i", ""), "save the note");
  EXPECT_FALSE(explicit_tool_call("<tool_call>{\"name\":\"model_list\",\"args\":{}}</tool_call>"));
  EXPECT_FALSE(
      explicit_tool_call("<tool_call>{\"name\":\"bash\",\"args\":{\"command\":\"a\"}}</tool_call>"
                         "<tool_call>{\"name\":\"bash\",\"args\":{\"command\":\"b\"}}</tool_call>"));
  EXPECT_TRUE(is_explicit_call_tool("computer_click"));
  EXPECT_FALSE(is_explicit_call_tool("Bash"));
}

TEST(ShortcutText, ThePastedChatContextIsCutOff) {
  EXPECT_EQ(strip_recent_chat_context(
                "  what did you build?\n\n[Recent chat context]\nuser: what files did you make"),
            "what did you build?");
  EXPECT_EQ(strip_recent_chat_context("plain request "), "plain request");
}

}  // namespace
}  // namespace sivo::operator_::shortcuts
