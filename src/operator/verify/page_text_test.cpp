#include "operator/verify/page_text.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/text.h"
#include "operator/testing/case_rows.h"

namespace sivo::operator_::verify {
namespace {

TEST(PageText, AttributesAreFoundOnlyAsWholeNames) {
  EXPECT_EQ(find_attribute_name("<a name=\"x\">", "name"), 3u);
  EXPECT_EQ(find_attribute_name("<a data-name=\"x\">", "name"), std::nullopt) << "a hyphen before it";
  EXPECT_EQ(find_attribute_name("<a title=\"name\">", "name"), std::nullopt) << "inside another value";
  EXPECT_EQ(find_attribute_name("<a title=\"x\"name=y>", "name"), 12u) << "right after a closing quote";
  EXPECT_EQ(find_attribute_name("name=x", "name"), std::nullopt) << "at position 0";
  EXPECT_EQ(find_attribute_name("<a name", "name"), std::nullopt) << "ending the text";
  EXPECT_FALSE(has_attribute("<a NAME=x>", "name"));
  const struct {
    const char* tag;
    const char* name;
    std::optional<std::string> value;
  } cases[] = {
      {"<input disabled>", "disabled", std::nullopt},
      {"<a href = \"x y\" >", "href", "x y"},
      {"<a href='q'>", "href", "q"},
      {"<a href=\"open to the end", "href", "open to the end"},
      {"<a href=a/b>", "href", "a"},
      {"<a href=>", "href", ""},
      {"<a href= ", "href", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(attribute_value(c.tag, c.name), c.value) << c.tag;
}

TEST(PageText, ElementTextStripsMarkupAndDecodesEntities) {
  const std::string html = "<TITLE data-x=\"a>b\">Bread &amp;  <b>Butter</b>\n</title><p>x</p>";
  EXPECT_EQ(element_text(html, text::ascii_lower(html), "title"), "Bread & Butter");
  EXPECT_EQ(element_text("<titles>x</titles>", "<titles>x</titles>", "title"), std::nullopt);
  EXPECT_EQ(element_text("<h1>open", "<h1>open", "h1"), std::nullopt);
  EXPECT_EQ(strip_tags_and_unescape("<p>one <b>two</b> three</p>"), "one two three");
  EXPECT_EQ(strip_tags_and_unescape("&amp;gt; a>b <unclosed rest"), "> ab ");
  EXPECT_EQ(escape_html_text("a & <b> c"), "a &amp; &lt;b&gt; c");
}

TEST(PageText, SummariesCutAtAWordWhenOneIsNearTheEnd) {
  EXPECT_EQ(summarize_text("  short   text ", 60), "short text");
  const std::string words =
      "alpha beta gamma delta epsilon zeta eta theta iota kappa lambda mu nu xi omicron";
  const std::string cut = summarize_text(words, 60);
  EXPECT_LE(cut.size(), 60u);
  EXPECT_EQ(cut, "alpha beta gamma delta epsilon zeta eta theta iota kappa");
  EXPECT_EQ(summarize_text(std::string(80, 'w'), 60), std::string(60, 'w')) << "one long word";
}

TEST(PageText, CssColoursParseAsTheContrastFiguresNeedThem) {
  const testing::Row<const char*, std::optional<Rgb>> cases[] = {
      {"#fff", Rgb{255, 255, 255}},
      {" # 102030 ", Rgb{16, 32, 48}},
      {"#10203080", Rgb{16, 32, 48}},
      {"#1020", std::nullopt},
      {"#ggg", std::nullopt},
      {"rgba(10, 20, 30, 0.5)", Rgb{10, 20, 30}},
      {"RGB(300 -5 12.6)", Rgb{255, 0, 13}},
      {"rgb(50%, 10, 20)", Rgb{50, 10, 20}},
      {"rgb(1, 2)", std::nullopt},
      {"rgb 1 2 3", std::nullopt},
      {"red", std::nullopt},
  };
  testing::expect_rows(cases, [](const char* value) { return parse_css_rgb(value); });
  EXPECT_EQ(hex_digit_times_17('a'), 170);
  EXPECT_EQ(hex_digit_times_17('x'), std::nullopt);
}

TEST(PageText, ReportShapeAndFieldReaders) {
  EXPECT_TRUE(is_page_quality_report(nlohmann::json::parse(R"({"ok": 0})")));
  EXPECT_TRUE(is_page_quality_report(nlohmann::json::parse(R"({"unavailable": "x"})")));
  EXPECT_FALSE(is_page_quality_report(nlohmann::json::parse(R"({"pages": []})")));
  EXPECT_FALSE(is_page_quality_report(nlohmann::json::parse(R"([1])")));
  const auto report = unavailable_page_quality_report("no result");
  EXPECT_EQ(report.unavailable, "no result");
  EXPECT_TRUE(report.defects.empty());
  EXPECT_EQ(report.pages, 0u);
  const auto o = nlohmann::json::parse(R"({"s": "t", "b": true, "n": 2.5, "x": null})");
  EXPECT_EQ(report_string(o, "s"), "t");
  EXPECT_EQ(report_string(o, "b"), "");
  EXPECT_EQ(report_bool(o, "b"), true);
  EXPECT_EQ(report_bool(o, "x"), std::nullopt);
  EXPECT_EQ(report_number(o, "n"), 2.5);
  EXPECT_EQ(report_number(o, "s"), std::nullopt);
}

}  // namespace
}  // namespace sivo::operator_::verify
