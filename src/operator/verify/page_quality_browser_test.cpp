// The page-quality probe in the machine's Chromium on small sites that each show one finding.
#include <gtest/gtest.h>

#include <algorithm>

#include "core/testing/temp_dir.h"
#include "operator/verify/browser_test_config.h"
#include "operator/verify/page_quality.h"

namespace sivo::operator_::verify {
namespace {

const char* kHead =
    "<head><meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
    "<meta name=\"description\" content=\"A small page.\">";

class PageQualityProbeTest : public ::testing::Test {
 protected:
  sivo::testing::TempDir data_, site_;
  BrowserProbes probes_{browser_test_config(data_, std::chrono::milliseconds(0))};

  // The probe's report on `html` written as the site's index page, which the probe must be able
  // to give.
  void probe_index(const std::string& html, PageQualityReport& report) {
    report = run_page_quality_probe(probes_, site_.write("index.html", html));
    ASSERT_EQ(report.unavailable, std::nullopt);
  }
  std::vector<PageDefect> with_code(const PageQualityReport& report, std::string_view code) {
    std::vector<PageDefect> out;
    std::copy_if(report.defects.begin(), report.defects.end(), std::back_inserter(out),
                 [&](const PageDefect& d) { return d.code == code; });
    return out;
  }
};

TEST_F(PageQualityProbeTest, FollowsLocalLinksAndComparesTitlesAcrossPages) {
  site_.write("about.html", std::string("<html lang=en>") + kHead +
                                "<title>Home</title></head><body><h1>About</h1>"
                                "<a href=\"index.html\">back home</a></body></html>");
  const auto index =
      site_.write("index.html", std::string("<html lang=en>") + kHead +
                                    "<title>Home</title></head><body><h1>Welcome</h1>"
                                    "<a href=\"about.html\">About us</a> <a href=\"missing.html\">Gone</a>"
                                    "</body></html>");
  const auto report = run_page_quality_probe(probes_, index);
  ASSERT_EQ(report.unavailable, std::nullopt);
  EXPECT_EQ(report.pages, 2u);
  const auto dead = with_code(report, "dead_link");
  ASSERT_EQ(dead.size(), 1u);
  EXPECT_EQ(dead[0].detail, "href=\"missing.html\" does not resolve to a file here");
  const auto duplicate = with_code(report, "title_duplicate");
  ASSERT_EQ(duplicate.size(), 1u);
  EXPECT_EQ(duplicate[0].path, "about.html");
  EXPECT_EQ(duplicate[0].detail, "its <title> is the same as index.html's");
}

TEST_F(PageQualityProbeTest, FindsWhatAReviewerWouldOnOnePage) {
  PageQualityReport report;
  ASSERT_NO_FATAL_FAILURE(
      probe_index("<html><head><title>Shop</title></head><body style=\"background:#fff\">"
                  "<p style=\"color:#fff\">White words on white</p><p>Lorem ipsum dolor sit amet</p>"
                  "<img src=\"photo.png\"><button id=\"buy\">Buy now</button></body></html>",
                  report));
  const auto contrast = with_code(report, "contrast");
  ASSERT_EQ(contrast.size(), 1u);
  EXPECT_EQ(contrast[0].detail, "#ffffff text on #ffffff is 1.00:1 and needs 4.5:1 (16px)");
  ASSERT_TRUE(contrast[0].contrast.has_value());
  EXPECT_EQ(contrast[0].contrast->source.kind, "inline_style");
  EXPECT_EQ(with_code(report, "placeholder_text").size(), 1u) << "one per family";
  EXPECT_EQ(with_code(report, "image_alt").size(), 1u);
  EXPECT_EQ(with_code(report, "image_broken").size(), 1u);
  EXPECT_EQ(with_code(report, "html_lang").size(), 1u);
  EXPECT_EQ(with_code(report, "meta_description").size(), 1u);
  EXPECT_EQ(with_code(report, "viewport_meta").size(), 1u);
  EXPECT_TRUE(with_code(report, "tap_target").empty()) << "no viewport: heights are not measured as taps";
  const auto dead = with_code(report, "dead_button");
  ASSERT_EQ(dead.size(), 1u);
  EXPECT_TRUE(dead[0].detail.ends_with("; clicking it at 390px changed neither the text nor the DOM"))
      << dead[0].detail;
}

TEST_F(PageQualityProbeTest, ThePhonePassFindsWhatOnlyAPhoneShows) {
  PageQualityReport report;
  ASSERT_NO_FATAL_FAILURE(probe_index(
      std::string("<html lang=en>") + kHead +
          "<title>Phone</title><style>.burger{display:none}"
          "@media (max-width: 600px){.burger{display:block;height:48px}} "
          ".panel{display:block}</style></head><body>"
          "<div class=\"panel\" hidden>Thanks for booking</div>"
          "<a href=\"#top\" id=\"top\" style=\"display:block;height:48px\">Book a table</a>"
          "<button class=\"burger\">Menu</button><div style=\"width:900px\">wide banner</div></body></html>",
      report));
  const auto dead = with_code(report, "dead_button");
  ASSERT_EQ(dead.size(), 1u);
  EXPECT_TRUE(
      dead[0].detail.ends_with(" (seen at 390px); clicking it at 390px changed neither the text nor the DOM"))
      << dead[0].detail;
  const auto wide = with_code(report, "phone_overflow");
  ASSERT_EQ(wide.size(), 1u);
  EXPECT_TRUE(wide[0].detail.starts_with("at 390px, on the first paint, the page is ")) << wide[0].detail;
  EXPECT_NE(wide[0].detail.find("div \"wide banner\" runs to "), std::string::npos) << wide[0].detail;
  const auto shown = with_code(report, "hidden_visible");
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_NE(shown[0].detail.find("display:block on it"), std::string::npos) << shown[0].detail;
  EXPECT_NE(shown[0].detail.find("\"Thanks for booking\" is on screen"), std::string::npos)
      << shown[0].detail;
  EXPECT_NE(shown[0].detail.find("; the rule that beats it is .panel"), std::string::npos) << shown[0].detail;
}

TEST_F(PageQualityProbeTest, AControlThatDoesSomethingWhenClickedIsNoDefect) {
  PageQualityReport report;
  ASSERT_NO_FATAL_FAILURE(probe_index(std::string("<html lang=en>") + kHead +
                                          "<title>Menu</title></head><body><h1>Bakery</h1>"
                                          "<button class=\"open\">Open the menu</button><ul id=\"menu\" "
                                          "style=\"display:none\"><li>Bread</li></ul>"
                                          "<script>document.addEventListener('click', (e) => {"
                                          " if (e.target.closest('.open')) "
                                          "document.getElementById('menu').style.display = 'block'; });</script>"
                                          "</body></html>",
                                      report));
  EXPECT_TRUE(with_code(report, "dead_button").empty());
}

TEST_F(PageQualityProbeTest, WithoutChromiumThereIsNoVerdict) {
  auto config = browser_test_config(data_, std::chrono::milliseconds(0));
  config.chromium = site_.path() / "no-chromium";
  BrowserProbes probes(config);
  const auto page = site_.write("index.html", "<p>x</p>");
  const auto report = run_page_quality_probe(probes, page);
  ASSERT_TRUE(report.unavailable.has_value());
  EXPECT_TRUE(report.unavailable->starts_with("chromium could not launch: ")) << *report.unavailable;
  EXPECT_TRUE(report.defects.empty());
}

TEST_F(PageQualityProbeTest, ThePageCheckFixesThePageBeforeTheProbeLooks) {
  const auto page =
      site_.write("index.html", "<html><head></head><body><h1>Fresh Bread Daily</h1></body></html>");
  const auto check = check_page_quality(probes_, page, "");
  EXPECT_EQ(check.fixes,
            (std::vector<std::string>{"html lang", "title \"Fresh Bread Daily\"",
                                      "viewport meta so the page lays out at the phone's own width"}));
  ASSERT_EQ(check.report.unavailable, std::nullopt);
  EXPECT_TRUE(with_code(check.report, "html_lang").empty());
  EXPECT_TRUE(with_code(check.report, "title_missing").empty());
  EXPECT_EQ(with_code(check.report, "meta_description").size(), 1u) << "no paragraph to describe it from";
}

}  // namespace
}  // namespace sivo::operator_::verify
