#include "integrations/browser_pages.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sivo::integrations {
namespace {

using nlohmann::json;

TEST(BrowserPages, ThePageDocumentHoldsTheTitleAndOnlyTheVisibleText) {
  const json doc = page_document(
      "<html><head><title> Fish &amp; Chips </title><style>p{color:red}</style></head><body>"
      "<script>var hidden = 'no';</script><h1>Menu</h1>\n<p>Cod\t and   chips</p><noscript>off</noscript></body></html>",
      "https://example.org/menu");
  EXPECT_EQ(doc["title"], "Fish & Chips");
  EXPECT_EQ(doc["text"], "Menu Cod and chips");
  EXPECT_EQ(doc["text_chars"], 18);
  EXPECT_EQ(doc["browser_backend"], "chrome-headless-dump-dom");
  EXPECT_EQ(doc["url"], "https://example.org/menu");
  EXPECT_EQ(doc["ok"], true);
  EXPECT_EQ(page_document("<p>no title</p>", "u")["title"], "");

  // The text is cut to 12,000 characters, counted as characters, not bytes.
  std::string long_page = "<p>";
  for (int i = 0; i < 7000; ++i) long_page += "\xC3\xA9 ";
  long_page += "</p>";
  const json cut = page_document(long_page, "u");
  EXPECT_EQ(cut["text_chars"], 12000);
  EXPECT_EQ(cut["html_bytes"], long_page.size());
}

TEST(BrowserPages, ABodysConfigParsesOnlyInItsTwoForms) {
  struct Case {
    json value;
    bool parses;
  };
  const std::vector<Case> cases = {
      {{{"chrome_path", "/usr/bin/chromium"}, {"cdp_port", 9333}, {"enabled", true}}, true},
      {json::array({"chromium", 0, false}), true},
      {nullptr, false},
      {{{"chrome_path", "x"}, {"enabled", true}}, false},
      {{{"chrome_path", "x"}, {"cdp_port", 70000}, {"enabled", true}}, false},
      {{{"chrome_path", "x"}, {"cdp_port", 1}, {"enabled", "yes"}}, false},
      {json::array({"x", 1}), false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_browser_config(c.value).has_value(), c.parses) << c.value;
  const auto parsed = parse_browser_config({{"chrome_path", "/usr/bin/chromium"}, {"cdp_port", 9333}, {"enabled", true}});
  EXPECT_EQ(parsed->cdp_port, 9333);
  EXPECT_TRUE(parsed->enabled);
}

TEST(BrowserPages, TheBrowserIsHeldToThePagesCheckedAddress) {
  ScreenedUrl named;
  named.url = "https://news.example/a";
  named.host = "news.example";
  named.address = *parse_ip_address("192.0.2.10");
  EXPECT_EQ(held_to_page_switches(named),
            (std::vector<std::string>{"--host-resolver-rules=MAP news.example 192.0.2.10",
                                      "--proxy-server=http://127.0.0.1:9",
                                      "--proxy-bypass-list=<-loopback>;news.example"}));
  ScreenedUrl literal = named;
  literal.host = "192.0.2.10";
  literal.host_is_literal = true;
  EXPECT_EQ(held_to_page_switches(literal),
            (std::vector<std::string>{"--proxy-server=http://127.0.0.1:9", "--proxy-bypass-list=<-loopback>;192.0.2.10"}));
}

}  // namespace
}  // namespace sivo::integrations
