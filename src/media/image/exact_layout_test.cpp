#include "media/image/exact_layout.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace sivo::media {
namespace {

using nlohmann::json;

size_t count_of(const std::string& text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

TEST(ExactLayout, TheRequestAndThePromptChooseTheRoad) {
  const std::vector<std::pair<json, bool>> requests{
      {{{"exact_layout", true}}, true},
      {{{"browser_layout", true}}, true},
      {{{"exact_layout", "true"}}, false},
      {{{"engine", " Browser Layout"}}, true},
      {{{"engine", "chromium-layout"}}, true},
      {{{"engine", "browser"}}, false},
      {{{"layout_engine", "html_layout"}}, true},
      {{{"engine", 3}, {"renderer", "exact_layout"}}, false},  // the present key decides
      {json::object(), false},
  };
  for (const auto& [body, want] : requests) EXPECT_EQ(exact_layout_requested(body), want) << body.dump();

  const std::vector<std::pair<std::string, bool>> prompts{
      {"a landing page with the headline \"Ship faster\"", true},
      {"a SaaS dashboard with a revenue screen", true},
      {"a SaaS dashboard showing revenue labels", false},  // whole words: "labels" is not "label"
      {"a poster for a jazz night", true},  // "poster" names the layout and wants words
      {"a poster of a mountain without text", false},
      {"a sunset over the sea", false},
      {"an interface", true},
  };
  for (const auto& [prompt, want] : prompts) EXPECT_EQ(prompt_wants_exact_layout(prompt), want) << prompt;
}

TEST(ExactLayout, PlansComeFromTheLayoutWordsAndTheQuotedTexts) {
  const auto auth = plan_exact_layout("a sign in page titled \"Welcome to Orbit\" \"Your notes, everywhere\" \"Email\" \"Token\"");
  ASSERT_TRUE(auth);
  EXPECT_EQ(auth->kind, "auth");
  EXPECT_EQ(auth->title, "Welcome to Orbit");
  EXPECT_EQ(auth->subtitle, "Your notes, everywhere");
  EXPECT_EQ(auth->items, (std::vector<std::string>{"Email", "Token"}));
  const auto landing = plan_exact_layout("a landing page for a coffee subscription, warm light");
  ASSERT_TRUE(landing);
  EXPECT_EQ(landing->kind, "landing");
  EXPECT_EQ(landing->title, "Coffee Subscription");
  EXPECT_EQ(plan_exact_layout("a dark neon analytics dashboard")->kind, "dashboard");
  EXPECT_EQ(plan_exact_layout("a pitch deck title slide")->kind, "slide");
  EXPECT_FALSE(plan_exact_layout("a quiet forest at dawn"));
}

TEST(ExactLayout, DocumentsFillTheTemplatesWithEscapedTexts) {
  ExactLayoutPlan landing{.kind = "brochure",  // unknown kinds are landing pages
                          .title = "<b>Bold</b> & bright",
                          .subtitle = "s",
                          .items = {},
                          .primary_action = "Go",
                          .navigation = {"Home"},
                          .cards = {"A", "B", "C", "D"},
                          .secondary_action = std::nullopt};
  const std::string page = exact_layout_document("a dark neon dashboard for a bank", landing);
  EXPECT_NE(page.find("<body class=\"dark\">"), std::string::npos);  // dark is tested before finance
  EXPECT_NE(page.find("--bg:#07111f;"), std::string::npos);
  EXPECT_NE(page.find("landing-shell"), std::string::npos);
  EXPECT_NE(page.find("&lt;b&gt;Bold&lt;/b&gt; &amp; bright"), std::string::npos);
  EXPECT_EQ(page.find("<b>Bold</b>"), std::string::npos);
  EXPECT_NE(page.find("<button class=\"ghost-btn\"></button>"), std::string::npos);  // no secondary action
  EXPECT_EQ(count_of(page, "Custom"), 2u);  // the third and the fourth card
  EXPECT_NE(page.find("Product Design"), std::string::npos);
  // The head holds the charset, the viewport and the one style element, nothing else.
  const std::string head = page.substr(0, page.find("<style>"));
  EXPECT_EQ(head,
            "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\"><meta name=\"viewport\" "
            "content=\"width=device-width, initial-scale=1\">");
  EXPECT_EQ(count_of(page, "<style>"), 1u);

  ExactLayoutPlan dashboard = landing;
  dashboard.kind = "dashboard";
  dashboard.items = {"a", "b", "c", "d"};
  const std::string board = exact_layout_document("An AI-powered analytics board, clean", dashboard);
  EXPECT_NE(board.find("<body class=\"light\">"), std::string::npos);
  EXPECT_NE(board.find("--accent:#059669;"), std::string::npos);  // the finance palette
  EXPECT_EQ(count_of(board, "94.2%"), 2u);
  EXPECT_EQ(count_of(board, ">27%<"), 2u);
  EXPECT_NE(board.find("AI Workflow"), std::string::npos);
  EXPECT_NE(exact_layout_document("a clean page", landing).find("Clean systems, premium clarity"), std::string::npos);
  EXPECT_NE(exact_layout_document("a detailed page", dashboard).find("Product Design"), std::string::npos);

  ExactLayoutPlan slide = landing;
  slide.kind = "slide";
  EXPECT_NE(exact_layout_document("", slide).find("<button class=\"ghost-btn\">Demo</button>"), std::string::npos);

  EXPECT_EQ(exact_layout_data_url("<a b=\"c\">é~(x)</a>"),
            "data:text/html;charset=utf-8,%3Ca%20b=%22c%22%3E%C3%A9~(x)%3C/a%3E");
}

}  // namespace
}  // namespace sivo::media
