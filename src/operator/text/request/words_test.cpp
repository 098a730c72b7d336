#include "operator/text/request/words.h"

#include <gtest/gtest.h>

#include "operator/testing/case_rows.h"

namespace sivo::operator_ {
namespace {

using Words = std::vector<std::string>;

TEST(RequestWords, SplitsAtSpacesNoSpaceScriptsAndFullWidthMarks) {
  EXPECT_EQ(split_request_words("create 笔记.md now"), (Words{"create", ".md", "now"}));
  EXPECT_EQ(split_request_words("a、b。c"), (Words{"a", "b", "c"}));
  EXPECT_EQ(split_words("  one\ttwo \u3000three "), (Words{"one", "two", "three"}));
}

TEST(RequestWords, HeadingAndContextBlocks) {
  const testing::Row<const char*, const char*> cases[] = {
      {"make a page", "make a page"},
      {"ctx\n## Operator request\n  make a page  ", "make a page"},
      {"ctx\n## Operator request\n   ", ""},
  };
  testing::expect_rows(cases, [](const char* text) { return strip_operator_request_heading(text); });
  EXPECT_EQ(extract_core_request("## Operator request\nfix it\n\n[Recent chat context] old"), "fix it");
  EXPECT_EQ(extract_core_request("make index.html\n\n[Files made before this one]\napp.js:\nconsole.log(1)"),
            "make index.html");
}

TEST(RequestWords, TracebackLinesAreDropped) {
  const std::string text =
      "before\nTraceback (most recent call last):\n  File \"/usr/lib/x.py\", line 3, in f\nthe File is "
      "here\nafter";
  EXPECT_EQ(strip_traceback_lines(text), "before\nthe File is here\nafter");
  // Any white space may indent a frame line, a no-break or ideographic space included.
  EXPECT_EQ(strip_traceback_lines("a\n\u00A0 File \"/x.py\" in f\n\u3000File \"y.py\"\nb"), "a\nb");
}

TEST(RequestWords, BareFileNames) {
  const testing::Row<const char*, std::optional<std::string>> cases[] = {
      {"app.js,", "app.js"},        {"index.html.", "index.html"}, {"src/app.js", "src/app.js"},
      {"/abs/a.txt", std::nullopt}, {"~/a.txt", std::nullopt},     {"C:\\a.txt", std::nullopt},
      {"<a.txt", std::nullopt},     {"1.txt", std::nullopt},       {"data.xyz", std::nullopt},
      {"файл.txt", std::nullopt},   {"README.MD", "README.MD"},    {"archive.tar.gz", std::nullopt},
  };
  testing::expect_rows(cases, [](const char* word) { return bare_file_name_of_word(word); });
}

TEST(RequestWords, ListConnectors) {
  const Words words = {"AND", "Plus", "&", ",", "or"};
  EXPECT_TRUE(is_list_connector_word(words, 0));
  EXPECT_TRUE(is_list_connector_word(words, 1));
  EXPECT_TRUE(is_list_connector_word(words, 2));
  EXPECT_TRUE(is_list_connector_word(words, 3));
  EXPECT_FALSE(is_list_connector_word(words, 4));
  EXPECT_FALSE(is_list_connector_word(words, 5));
  EXPECT_FALSE(is_list_connector_word(words, -1));
}

TEST(RequestWords, NumberedFileNames) {
  EXPECT_EQ(parse_numbered_file_name("out/img12.png"), (NumberedFileName{"out", "img", 12, "png"}));
  EXPECT_EQ(parse_numbered_file_name("7.md"), (NumberedFileName{"", "", 7, "md"}));
  EXPECT_EQ(parse_numbered_file_name("file01.txt"), (NumberedFileName{"", "file", 1, "txt"}));
  EXPECT_EQ(parse_numbered_file_name("v2file.txt"), std::nullopt);
  EXPECT_EQ(parse_numbered_file_name("page99999999999.html"), std::nullopt);
  EXPECT_EQ(parse_numbered_file_name("noext"), std::nullopt);
}

TEST(RequestWords, FileTokensLeaveOutAddressesAndRoutes) {
  const std::string text = "see «report.md» and -notes.txt; https://x.example/a.json and /api/items.json";
  EXPECT_EQ(file_tokens_of_text(text), (Words{"report.md", "notes.txt"}));
  EXPECT_EQ(file_tokens_of_text("report.md again report.md"), (Words{"report.md"}));
  // Every route form of a web service is left out, whatever its case; a file under a folder is kept.
  EXPECT_EQ(file_tokens_of_text("serve /v1/users.json, /REST/rows.csv and /ws/feed.json from data/users.json"),
            (Words{"data/users.json"}));
}

}  // namespace
}  // namespace sivo::operator_
