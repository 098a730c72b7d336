// The readings of a request and of issue lines the run's closing checks use.
#include "operator/text/request/phrases.h"

#include <gtest/gtest.h>

#include "operator/testing/case_rows.h"

namespace sivo::operator_ {
namespace {

TEST(RequestPhrases, TheFirstWebAddressIsReadWithoutItsPunctuation) {
  const testing::Row<const char*, std::optional<std::string>> cases[] = {
      {"see https://example.org/docs.", "https://example.org/docs"},
      {"(https://example.org/a) and \"http://b.example\"", "https://example.org/a"},
      {"is it https://example.org/q?", "https://example.org/q"},
      {"HTTPS://EXAMPLE.ORG", std::nullopt},
      {"linkhttps://example.org", std::nullopt},
      {"nothing here", std::nullopt},
      {"first http://a.example then https://b.example", "http://a.example"},
  };
  testing::expect_rows(cases, [](const char* text) { return extract_first_url(text); });
}

TEST(RequestPhrases, EachRecoveryKeepsItsOwnIssueLines) {
  struct Case {
    const char* issue;
    bool research, self_improvement, light;
  };
  const Case cases[] = {
      {"Execute phase error: stalled", false, false, false},
      {"Mutation progress guard stopped the run", true, false, true},
      {"Task incomplete: expected out.txt", true, true, false},
      {"required literal text missing: hello", true, true, false},
      {"self-improvement requested code or skill changes but none landed", true, false, true},
      {"a page check warning", true, true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(keeps_issue_after_research_recovery(c.issue), c.research) << c.issue;
    EXPECT_EQ(keeps_issue_after_self_improvement_recovery(c.issue), c.self_improvement) << c.issue;
    EXPECT_EQ(keeps_issue_after_light_recovery(c.issue), c.light) << c.issue;
  }
}

TEST(RequestPhrases, ExactPhrasesAreReadAsTheRequestQuotesOrEndsThem) {
  const testing::Row<const char*, std::vector<std::string>> cases[] = {
      {"Print the exact phrase: Hello from the operator. Then stop.", {"Hello from the operator"}},
      {"use exact text 'a, b' and again exact text 'a, b'", {"a, b"}},
      {"write the exact words Good morning and include a date", {"Good morning"}},
      {"Reply with the Exact String = `x=1`", {"x=1"}},
      // In the order the request gives them, whichever marker each follows.
      {"the exact phrase \"Zebra\" then the exact text \"Apple\" and exact phrase \"Mango\"",
       {"Zebra", "Apple", "Mango"}},
      {"ends with the exact text:", {}},
      {"no marker here", {}},
  };
  testing::expect_rows(cases, [](const char* request) { return extract_exact_phrase_requirement(request); });
}

TEST(RequestPhrases, TheExactShellCommandIsTheFirstLineAfterItsMarker) {
  const testing::Row<const char*, std::optional<std::string>> cases[] = {
      {"Please run this exact shell command: $ cargo test -q\nthen fix src/lib.rs", "cargo test -q"},
      {"Run This Exact Command:\n\n  python3 -m pytest tests/ \nand report", "python3 -m pytest tests/"},
      {"run the exact shell command: make check", "make check"},
      {"run this exact command:   \n", std::nullopt},
      {"run the tests", std::nullopt},
      {"run this exact command:\n\n  $ ls -la\n", "ls -la"},
      {"run this exact command:\n  $$ echo hi", "echo hi"},
      // A marker with only blank lines after it gives way to a later marker that has a command.
      {"run the exact shell command: make all\nthen, at the end, run this exact shell command:\n\n",
       "make all"},
  };
  testing::expect_rows(cases, [](const char* request) { return extract_exact_shell_command(request); });
}

// The formats come in their fixed order, each once; bare names are whole words with the blank their
// phrase asks for, and a kind of document counts only when the request makes something.
TEST(RequestPhrases, OutputFormatsFollowTheirFixedOrderAndWholeWords) {
  using Formats = std::vector<std::string>;
  const std::vector<std::pair<std::string, Formats>> cases = {
      {"Make a PNG and an STL of the bracket", {".stl", ".png"}},
      {"export it as model.GLB", {".glb"}},
      {"stl", {}},
      {"Do it step by step", {}},
      {"write a short reply to the email", {}},
      {"Save it as a TIFF file", {".tiff"}},
      {"save a .tif", {".tif"}},
      {"Create an Excel workbook with the totals", {".xlsx"}},
      {"I like my excel workbook", {}},
      {"an Excel workbook .xlsx", {".xlsx"}},
      {"icon.ico, please", {".ico"}},
      {"ico files", {".ico"}},
      {"a zip file and a blend file", {".blend", ".zip"}},
      {"render an mp4 video of the orbit", {".mp4"}},
      {"save the logo as webp and bmp", {".webp", ".bmp"}},
      // A phrase of several words names its format in the plural too; a bare name does not.
      {"pack the pages into three zip files", {".zip"}},
      {"keep both blend exports", {".blend"}},
      {"the zipper files", {}},
      {"two stls", {}},
      {"", {}},
  };
  for (const auto& [request, formats] : cases) EXPECT_EQ(requested_output_extensions(request), formats) << request;
}

TEST(RequestPhrases, OutputFormatsAreNamedByAFileNameOrAWord) {
  EXPECT_EQ(requested_output_extensions("Export the bracket as STL and save a report.pdf."),
            (std::vector<std::string>{".stl", ".pdf"}));
  EXPECT_EQ(requested_output_extensions("make slides.pptx, then slides.PPTX again"),
            std::vector<std::string>{".pptx"});
  // Source files, web addresses and words that only hold a format's letters name no output format.
  EXPECT_TRUE(requested_output_extensions("fix calc.py and see https://example.com/a.pdf").empty());
  EXPECT_TRUE(requested_output_extensions("the motor moves one step; blend the colours").empty());
  EXPECT_EQ(requested_output_extensions("save it as bracket.step"), std::vector<std::string>{".step"});
  EXPECT_TRUE(requested_output_extensions("pngs and objects").empty());
}

}  // namespace
}  // namespace sivo::operator_
