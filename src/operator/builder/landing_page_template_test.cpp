// The landing-page starter: which copy set a request gets, where the set's texts stand, the
// demanded-text note (absent, escaped, several phrases in order) and the page's fixed structure.
#include "operator/builder/landing_page_template.h"

#include <gtest/gtest.h>

namespace sivo::operator_::builder {
namespace {

size_t occurrences(std::string_view text, std::string_view part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(LandingPageTemplate, TheCopySetFollowsTheRequestsWordsAndStandsWhereThePageShowsIt) {
  const struct {
    const char* request;
    const char* brand;
    const char* headline;
  } cases[] = {
      {"a landing page for my PRODUCTIVITY app", "OrbitFlow AI",
       "Turn messy work into calm, visible progress."},
      {"a portfolio site for my photographs", "Atelier One",
       "A portfolio that feels crafted, not templated."},
      {"a productivity portfolio page", "OrbitFlow AI", "Turn messy work into calm, visible progress."},
      {"a landing page for my bakery", "Northstar", "A sharper way to present your product online."},
  };
  for (const auto& c : cases) {
    const LandingCopy& copy = landing_copy_for(c.request);
    EXPECT_EQ(copy.brand, c.brand) << c.request;
    const std::string page = render_landing_page_template(c.request);
    const std::string brand(copy.brand), body(copy.body);
    EXPECT_NE(page.find("<title>" + brand + "</title>"), std::string::npos) << c.request;
    EXPECT_NE(page.find("<span class=\"badge\">O</span><span>" + brand + "</span>"), std::string::npos)
        << c.request;
    EXPECT_NE(page.find("<p>" + brand +
                        " helps teams see priorities sooner, align faster, and finish stronger.</p>"),
              std::string::npos)
        << c.request;
    EXPECT_NE(page.find("<meta name=\"description\" content=\"" + body + "\">"), std::string::npos)
        << c.request;
    EXPECT_NE(page.find("<h1>" + std::string(c.headline) + "</h1>\n      <p class=\"lead\">" + body + "</p>"),
              std::string::npos)
        << c.request;
    EXPECT_NE(page.find("<div class=\"eyebrow\">" + std::string(copy.eyebrow) + "</div>"), std::string::npos);
  }
}

TEST(LandingPageTemplate, DemandedTextsStandInOneEscapedNoteBetweenTheEyebrowAndTheHeadline) {
  const std::string none = render_landing_page_template("a landing page for my bakery");
  EXPECT_EQ(none.find("literal-note\">"), std::string::npos);
  EXPECT_EQ(required_text_note("a landing page for my bakery"), "");
  EXPECT_NE(none.find("<div class=\"eyebrow\">Modern product site</div>\n      <h1>"), std::string::npos);

  const std::string request =
      "Make a landing page with the exact text \"Fish & <Chips>\" and the exact phrase `Say \"hi\" to Bo's "
      "team`";
  const std::string page = render_landing_page_template(request);
  const std::string note =
      "<div class=\"literal-note\"><span>Required text</span><strong>Fish &amp; &lt;Chips&gt;</strong><br>"
      "<strong>Say &quot;hi&quot; to Bo&#39;s team</strong></div>";
  EXPECT_EQ(occurrences(page, note), 1u) << required_text_note(request);
  EXPECT_EQ(page.find("<Chips>"), std::string::npos);
  // Eyebrow, note, headline, in that order near the top.
  const size_t eyebrow = page.find("<div class=\"eyebrow\">Modern product site</div>");
  const size_t at_note = page.find(note);
  const size_t h1 = page.find("<h1>");
  EXPECT_LT(eyebrow, at_note);
  EXPECT_LT(at_note, h1);
}

TEST(LandingPageTemplate, ThePageIsOneSelfContainedDocumentWithEverySection) {
  const std::string page = render_landing_page_template("a landing page");
  EXPECT_TRUE(page.starts_with("<!doctype html>\n<html lang=\"en\">"));
  EXPECT_TRUE(page.ends_with("</html>\n"));
  EXPECT_EQ(occurrences(page, "<style>"), 1u);
  EXPECT_EQ(page.find("<script"), std::string::npos);
  EXPECT_EQ(page.find("http"), std::string::npos) << "nothing is loaded from outside";
  EXPECT_EQ(occurrences(page, "<h1>"), 1u);
  for (std::string_view part : {"<section id=\"features\">",
                                "<section id=\"stories\">",
                                "<section id=\"pricing\">",
                                "<section id=\"faq\">",
                                "<section id=\"cta\"",
                                "href=\"#features\">Features<",
                                "href=\"#stories\">Stories<",
                                "href=\"#pricing\">Pricing<",
                                "href=\"#faq\">FAQ<",
                                "href=\"#cta\">Start free<",
                                "href=\"#cta\">Book a live demo<",
                                "href=\"#features\">See what ships faster<",
                                "<strong>32%</strong>",
                                "<strong>4.8/5</strong>",
                                "<strong>1 workspace</strong>",
                                "Daily focus map</span><b>92%</b>",
                                "<i style=\"width: 92%\">",
                                "Ops debt cleared this week</span><b>14 hrs</b>",
                                "<i style=\"width: 74%\">",
                                "Meetings turned into actions</span><b>128</b>",
                                "<h2>Everything important stays visible.</h2>",
                                "<h3>Plan in context</h3>",
                                "<h3>Execute without drift</h3>",
                                "<h3>Measure real momentum</h3>",
                                "<h2>Built for teams that hate busywork.</h2>",
                                "<h2>Start simple. Upgrade when the whole team leans in.</h2>",
                                "$0 / month",
                                "$29 / seat",
                                "<article class=\"price featured\"><h3>Growth</h3>",
                                "<h3>Scale</h3><div class=\"amount\">Custom</div>",
                                "<h2>Questions buyers usually ask before they click.</h2>",
                                "How long does setup take?",
                                "Is this only for large teams?",
                                "Will this replace our other tools immediately?",
                                "What should a visitor do next?",
                                "<div class=\"eyebrow\">Ready to move</div>",
                                "<h2>Launch the clearer, sharper version of your workflow.</h2>",
                                "href=\"mailto:",
                                ">Get started today</a>",
                                "@media (max-width: 980px)",
                                "font-size: clamp(2.8rem, 6vw, 5rem)",
                                "max-width: 11ch",
                                "position: sticky",
                                "\"Space Grotesk\", \"Segoe UI\", sans-serif",
                                "--bg: #07111a",
                                "--mint: #44f0b3",
                                "--sky: #5cbcff",
                                "--gold: #ffd36f",
                                "--radius: 28px"})
    EXPECT_EQ(occurrences(page, part), 1u) << part;
  EXPECT_EQ(occurrences(page, "<figure class=\"quote\">"), 3u);
  EXPECT_EQ(occurrences(page, "<article class=\"faq-item\">"), 4u);
}

}  // namespace
}  // namespace sivo::operator_::builder
