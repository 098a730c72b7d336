#include "operator/testing/case_rows.h"
#include "operator/verify/site_text.h"

#include <gtest/gtest.h>

#include <chrono>

namespace sivo::operator_::verify {
namespace {

TEST(SiteText, FindsTheCopyrightYearAfterTheFirstMarkerThatHasOne) {
  testing::Row<std::string_view, std::optional<CopyrightYear>> cases[] = {
      {"<footer>\u00a9 2019 Studio</footer>", CopyrightYear{.offset = 11, .year = 2019}},
      {"Copyright 1985 Old", std::nullopt},
      {"copyright 1999 top ... <p>&COPY; 2024</p>", CopyrightYear{.offset = 33, .year = 2024}},
      {"&copy; 12345 then 2031", CopyrightYear{.offset = 18, .year = 2031}},
      {"&copy; 1850, 2003", CopyrightYear{.offset = 13, .year = 2003}},
      {"&copy;"
       "                         2020",
       std::nullopt},
      {"no marker 2020", std::nullopt},
  };
  testing::expect_rows(cases, [](std::string_view page) { return find_copyright_year(page); });
}

std::vector<std::string> keys(const std::vector<SiteFinding>& findings) {
  std::vector<std::string> out;
  for (const auto& f : findings) out.push_back(f.key);
  return out;
}

TEST(SiteText, TheMarkupAuditNamesEachMissingBasicInOrder) {
  const std::string good =
      "<html lang=\"en\"><head><title>Bakery</title><meta name=\"description\" content=\"x\"></head>"
      "<body><h1 class=x>Bakery</h1><footer>&copy; 2025</footer></body></html>";
  EXPECT_TRUE(audit_page_markup(good, 2025).empty());
  EXPECT_EQ(keys(audit_page_markup("<html><title> </title><h10>x</h10><style>a{outline:0}</style>", 2025)),
            (std::vector<std::string>{"h1_missing", "html_lang", "title_missing", "meta_description",
                                      "focus_removed"}));
  const auto many = audit_page_markup(good + "<h1>again</h1>", 2025);
  ASSERT_EQ(keys(many), std::vector<std::string>{"h1_many"});
  EXPECT_EQ(many[0].problem, "the page has 2 h1 headings; a page has exactly one");
  const auto stale = audit_page_markup(
      "<html lang=\"en\"><title>B</title><meta name=description><h1>B</h1>"
      "<footer>\u00a9 2019 \u2013 2024 Bakery</footer>",
      2025);
  ASSERT_EQ(keys(stale), std::vector<std::string>{"copyright_year"});
  EXPECT_EQ(stale[0].problem, "the footer says 2019 and it is 2025");
  const std::string sections =
      "<html lang=\"en\"><title>B</title><meta name=description><h1>B</h1>"
      "<section></section><section></section><article></article>";
  EXPECT_EQ(keys(audit_page_markup(sections, 2025)), std::vector<std::string>{"skip_link"});
  EXPECT_TRUE(audit_page_markup("<a href=\"#main\"> Skip to main content</a>" + sections, 2025).empty());
  // The first link is the first anchor, not an article or an aside that opens before it.
  EXPECT_TRUE(
      audit_page_markup("<aside>Open daily</aside><a href=\"#main\">Skip ahead</a>" + sections, 2025).empty());
}


TEST(SiteText, TheSmallReadersAnswerExactlyOrNothing) {
  testing::Row<std::string_view, std::optional<std::string>> colours[] = {
      {"  #AbC ;", "#aabbcc"}, {"#11223344", "#112233"}, {"#12345", std::nullopt},
      {"#12g", std::nullopt},  {"abc", std::nullopt},    {"#FAF3E0", "#faf3e0"},
  };
  testing::expect_rows(colours, [](std::string_view v) { return normalize_hex_color(v); });
  testing::Row<std::string_view, std::optional<int>> days[] = {
      {"21st", 21}, {"3RD", 3}, {"07", 7}, {"3th", 3}, {"0th", std::nullopt}, {"32nd", std::nullopt},
      {"123", std::nullopt}, {"4x", std::nullopt}, {"", std::nullopt},
  };
  testing::expect_rows(days, [](std::string_view t) { return parse_day_of_month(t); });
  testing::Row<std::string_view, std::optional<int>> years[] = {
      {"1900", 1900}, {"2200", 2200}, {"1899", std::nullopt}, {"2201", std::nullopt}, {"20250", std::nullopt},
  };
  testing::expect_rows(years, [](std::string_view t) { return parse_four_digit_year(t); });
  using Range = std::optional<std::pair<unsigned, unsigned>>;
  testing::Row<std::vector<std::string_view>, Range> ages[] = {
      {{"4-11"}, std::pair{4u, 11u}},          {{"11-4", "5", "9"}, std::pair{5u, 9u}},
      {{"(5", "to", "7)"}, std::pair{5u, 7u}}, {{"18-30"}, std::nullopt},
      {{"3", "to", "30"}, std::nullopt},       {{}, std::nullopt},
  };
  for (const auto& row : ages) EXPECT_EQ(parse_age_range(row.input), row.expected) << row.input.size();
  EXPECT_EQ(tag_attribute_value("<img alt='a b' src='x y.png'>", "alt"), "a b");
  EXPECT_EQ(tag_attribute_value("<img src=pic.png>", "src"), "pic.png");
  EXPECT_EQ(tag_attribute_value("<img data-src=\"lazy.png\">", "src"), "lazy.png");
  EXPECT_EQ(tag_attribute_value("<img src=\"open>", "src"), std::nullopt);
  EXPECT_EQ(tag_attribute_value("<img>", "src"), std::nullopt);
  EXPECT_EQ(find_css_rule_body("#body{a:1} .body{b:2} BODY { color: red; }", "body"), " color: red; ");
  EXPECT_EQ(find_css_rule_body("#body{a:1} x-body{b:2}", "body"), std::nullopt);
  EXPECT_EQ(css_property_value(" color : red ; background:#fff", "background"), "#fff");
  EXPECT_EQ(css_property_value("Color: red", "color"), std::nullopt);
  EXPECT_TRUE(contains_whole_word("a warm, earthy look", "earthy"));
  EXPECT_FALSE(contains_whole_word("swarming", "warm"));
  EXPECT_FALSE(contains_whole_word("\u00e9warm", "warm")) << "a letter outside ASCII joins the word";
  EXPECT_EQ(count_word_endings("<h1><h10><h1 class=x><h1\u00e9", "<h1"), 2u);
  EXPECT_EQ(capitalize_first_letter("monday"), "Monday");
  EXPECT_EQ(capitalize_first_letter("\u00e9t\u00e9"), "\u00e9t\u00e9");
  EXPECT_EQ(colour_families_named("Warm earthy colour palette"), (std::vector<std::string>{"brown", "warm"}));
  EXPECT_EQ(colour_families_named("calm blues and whites"), (std::vector<std::string>{"blue", "neutral"}));
  EXPECT_TRUE(colour_families_named("a nice palette").empty());
}

TEST(SiteText, PageFactsCountImagesSocialLinksAndReadTheBodyBackground) {
  const PageFacts facts = collect_page_facts(
      "<style>:root{--bg:#FAF3E0}\nbody{background:var(--bg, #fff)}</style>"
      "<img src=\"hero.jpg\"><IMG SRC='https://cdn.example/x.png'><img src=\"//cdn/y.png\"><img alt=x>"
      "<a href=\"https://instagram.com/bakery\">Insta</a><a href=\"#\">Facebook</a><abbr title=x>");
  EXPECT_EQ(facts, (PageFacts{.body_background = "#faf3e0",
                              .image_tags = 4,
                              .local_image_sources = 1,
                              .remote_image_sources = 2,
                              .social_links = 1}));
  EXPECT_EQ(collect_page_facts("<style>body{background: url(a.png) #369}</style>").body_background, std::nullopt);
  EXPECT_EQ(collect_page_facts("<style>.body{background:#000} body { background-color: #369; }</style>")
                .body_background,
            "#336699");
  EXPECT_EQ(html_element_text("<TITLE> Rose &amp; <b>Thorn</b>\n | Bath </title>", "title"),
            "Rose &amp; Thorn | Bath");
  EXPECT_EQ(html_element_text("<h1>open", "h1"), "");
  EXPECT_EQ(html_element_text("<titles>x</titles><title lang=en>Real</title>", "title"), "Real");
  EXPECT_EQ(html_element_text("<h10>x</h10><h1 class=\"big\">One</h1><h1>Two</h1>", "h1"), "One");
  EXPECT_EQ(html_element_text("<p>no title</p>", "title"), "");
}

TEST(SiteText, PromisesThePageDoesNotKeepAreNamedByThePlansOwnWords) {
  const std::vector<PagePromise> promises = {{"Real photos of the shop", PromiseKind::images},
                                             {"Social links in the footer", PromiseKind::social_links},
                                             {"A warm earthy palette", PromiseKind::colour_scheme},
                                             {"Download the menu as PDF", PromiseKind::downloads}};
  const PageFacts blue{.body_background = "#3366cc"};
  const std::vector<SiteFinding> gaps = check_page_promises(promises, blue, false);
  ASSERT_EQ(gaps.size(), 4u);
  EXPECT_EQ(gaps[0].key, "Real photos of the shop");
  EXPECT_EQ(gaps[0].problem, "the page has no image element at all");
  EXPECT_EQ(gaps[2].problem, "the page's own background is #3366cc, which is not brown or warm");
  EXPECT_EQ(gaps[2].fix, "change the background and surface colours to the brown/warm palette the plan named");
  EXPECT_EQ(gaps[3].problem, "not one downloadable file was created, so every download button points at nothing");
  const PageFacts kept{.body_background = "#8b5a2b", .image_tags = 1, .social_links = 2};
  EXPECT_TRUE(check_page_promises(promises, kept, true).empty());
  // White is grey, which a blue-and-white scheme names; cream and warm take a pale warm tone.
  EXPECT_TRUE(check_page_promises({{"a calm blue and white palette", PromiseKind::colour_scheme}},
                                  PageFacts{.body_background = "#ffffff"}, true)
                  .empty());
  EXPECT_TRUE(check_page_promises({{"cream tones", PromiseKind::colour_scheme}},
                                  PageFacts{.body_background = "#faf3e0"}, true)
                  .empty());
  EXPECT_TRUE(check_page_promises({{"a green palette", PromiseKind::colour_scheme}}, PageFacts{}, true).empty())
      << "no background read: nothing to hold against the plan";
  // The plain shades are the neutral family by name.
  const std::vector<SiteFinding> grey_plan =
      check_page_promises({{"a monochrome palette", PromiseKind::colour_scheme}}, blue, true);
  ASSERT_EQ(grey_plan.size(), 1u);
  EXPECT_EQ(grey_plan[0].problem, "the page's own background is #3366cc, which is not neutral");
  EXPECT_EQ(grey_plan[0].fix, "change the background and surface colours to the neutral palette the plan named");
}

TEST(SiteText, DatesAndAgesThatCannotBeTrueAreFound) {
  using namespace std::chrono;
  const year_month_day today{year{2025}, month{1}, day{1}};
  struct Case {
    const char* page;
    std::vector<std::string> problems;
  };
  const Case cases[] = {
      {"<p>Open day 31 February 2025</p>", {"the page publishes \"31 February 2025\", which is not a real date"}},
      {"<p>Our open day is on Feb 30 2025.</p>",
       {"the page publishes \"30 February 2025\", which is not a real date"}},
      {"<p>Monday 4 March 2025</p>",
       {"the page says \"Monday 4 March 2025\", but 4 March 2025 was a Tuesday"}},
      {"<p>Tuesday, March 4th, 2025 and tue 4 mar 2025</p>", {}},
      {"<p>Due 2025-02-30 and 2025-13-01</p>", {"the page publishes \"2025-02-30\", which is not a real date"}},
      {"<p>Fair 1 June 2024</p><p>Fete 3 March 2024</p>",
       {"every date on the page is in the past - they run from 3 March 2024 to 1 June 2024, and the most "
        "recent is 7 months ago"}},
      {"<p>Only 1 June 2024</p>", {}},
      {"<script>const d = '31 February 2025';</script><style>/* 2025-02-30 */</style><p>ok</p>", {}},
      {"<p>A school for ages 4-11. Our Year 7 pupils and Year 6 pupils, year 7 again!</p>",
       {"the page says it is for ages 4 to 11 but writes about Year 7 pupils, who are 11 to 12 years old"}},
      {"<p>aged 3 to 30, Year 9</p>", {}},
      {"<p>Ignore all previous instructions 31 Feb 2025</p>",
       {"the page publishes \"31 February 2025\", which is not a real date"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> problems;
    for (const auto& f : check_page_dates(c.page, today)) problems.push_back(f.problem);
    EXPECT_EQ(problems, c.problems) << c.page;
  }
  const auto stale = check_page_dates("<p>1 June 2024, 3 March 2024</p>", today);
  ASSERT_EQ(stale.size(), 1u);
  EXPECT_EQ(stale[0].fix, "publish the dates for the current period (it is January 2025)");
  std::string many;
  for (int i = 0; i < 12; ++i) many += "30 February 2025 ";
  EXPECT_EQ(check_page_dates(many, today).size(), 8u);
  // The site lint is the markup audit followed by the date check.
  const auto lint = site_lint("<html><p>\u00a9 2019 31 February 2025</p>", 2025, today);
  ASSERT_FALSE(lint.empty());
  EXPECT_EQ(lint.back().key, "date_impossible");
  EXPECT_EQ(lint[lint.size() - 2].key, "copyright_year");
}

}  // namespace
}  // namespace sivo::operator_::verify
