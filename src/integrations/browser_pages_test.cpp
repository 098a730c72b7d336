#include "integrations/browser_pages.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/testing/temp_dir.h"
#include "core/whole_file.h"

namespace sivo::integrations {
namespace {

using nlohmann::json;

TEST(BrowserPages, ThePageDocumentHoldsTheTitleAndOnlyTheVisibleText) {
  const json doc = page_document(
      "<html><head><title> Fish &amp; Chips </title><style>p{color:red}</style></head><body>"
      "<script>var hidden = 'no';</script><h1>Menu</h1>\n<svg viewBox=\"0 0 9 9\"><text>icon</text></svg>"
      "<p>Cod\t and   chips</p><noscript>off</noscript></body></html>",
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

// With no browser on the machine and none set, the settings' browser is off, and reading a page
// with it is refused; the operator's tools have it on whatever the settings say, so the read is
// tried and fails at the program's start instead.
TEST(BrowserPages, TheToolsBrowserIsOnWhenTheSettingsLeaveItOff) {
  sivo::testing::TempDir dir;
  const MapEnv bare{{"PATH", dir.path().string()}};
  const struct {
    const char* settings;
    bool enabled;
  } cases[] = {
      {"{}", false},
      {R"({"browser_enabled":false})", false},
      {R"({"browser_enabled":true})", true},
      {R"({"chrome_path":"/nowhere/chrome"})", true},
  };
  for (const auto& c : cases) {
    const json settings = json::parse(c.settings);
    EXPECT_EQ(browser_config_from_settings(settings, bare).enabled, c.enabled) << c.settings;
    const BrowserConfig tools = browser_config_for_tools(settings, bare);
    EXPECT_TRUE(tools.enabled) << c.settings;
    EXPECT_EQ(tools.chrome_path, browser_config_from_settings(settings, bare).chrome_path) << c.settings;
  }
  ScreenedUrl page;
  page.url = "http://192.0.2.10/";
  page.host = "192.0.2.10";
  page.address = *parse_ip_address("192.0.2.10");
  page.host_is_literal = true;
  const auto refused =
      read_page_in_browser(browser_config_from_settings(json::object(), bare), page, dir.path(), false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Browser automation not configured");
  const auto tried =
      read_page_in_browser(browser_config_for_tools(json::object(), bare), page, dir.path(), false);
  ASSERT_FALSE(tried);
  EXPECT_NE(tried.error().message, "Browser automation not configured");
}

// A stand-in browser that writes down its switches and the picture it was asked for: the capture
// starts it with the settle switches a screenshot needs, sized, after the browser's own, and
// copies the picture to the asked place.
TEST(BrowserPages, TheScreenshotBrowserIsStartedWithTheSwitchesThatLetThePageSettle) {
  sivo::testing::TempDir dir;
  const std::filesystem::path browser = dir.path() / "browser.sh";
  std::ofstream(browser) << "#!/bin/sh\n"
                            "printf '%s\\n' \"$@\" > \"$(dirname \"$0\")/args\"\n"
                            "for a in \"$@\"; do case \"$a\" in --screenshot=*) printf png > \"${a#--screenshot=}\";; "
                            "esac; done\n";
  std::filesystem::permissions(browser, std::filesystem::perms::owner_all);
  ScreenedUrl page;
  page.url = "http://192.0.2.10/";
  page.host = "192.0.2.10";
  page.address = *parse_ip_address("192.0.2.10");
  page.host_is_literal = true;
  const std::filesystem::path output = dir.path() / "shots" / "page.png";
  const auto shot = capture_page_in_browser(BrowserConfig{browser.string(), 9222, true}, page, dir.path() / "staging",
                                            output, false);
  ASSERT_TRUE(shot) << shot.error().message;
  EXPECT_EQ(read_whole_file(output).value_or(""), "png");
  std::vector<std::string> args;
  std::string line;
  std::ifstream listed(dir.path() / "args");
  while (std::getline(listed, line)) args.push_back(line);
  ASSERT_GE(args.size(), 6u);
  EXPECT_EQ(args.front(), "--headless=new");
  EXPECT_EQ(args.back(), "http://192.0.2.10/");
  const std::vector<std::string> settle = {"--hide-scrollbars", "--run-all-compositor-stages-before-draw",
                                           "--timeout=20000", "--virtual-time-budget=8000",
                                           "--window-size=1920,1080"};
  const auto at = std::ranges::search(args, settle);
  EXPECT_FALSE(at.empty()) << "the settle switches in order";
  EXPECT_TRUE(args[args.size() - 2].starts_with("--screenshot=")) << args[args.size() - 2];

  // Each place that cannot be made says which one: a file stands where a folder must be.
  std::ofstream(dir.path() / "taken") << "a file";
  const BrowserConfig config{browser.string(), 9222, true};
  const auto no_staging =
      capture_page_in_browser(config, page, dir.path() / "taken" / "staging", output, false);
  ASSERT_FALSE(no_staging);
  EXPECT_TRUE(no_staging.error().message.starts_with("Screenshot staging setup failed: "))
      << no_staging.error().message;
  const auto no_folder =
      capture_page_in_browser(config, page, dir.path() / "staging", dir.path() / "taken" / "a.png", false);
  ASSERT_FALSE(no_folder);
  EXPECT_TRUE(no_folder.error().message.starts_with("Screenshot output setup failed: "))
      << no_folder.error().message;
  std::filesystem::create_directories(dir.path() / "shots" / "dir.png");
  const auto no_copy =
      capture_page_in_browser(config, page, dir.path() / "staging", dir.path() / "shots" / "dir.png", false);
  ASSERT_FALSE(no_copy);
  EXPECT_TRUE(no_copy.error().message.starts_with("Screenshot copy failed: ")) << no_copy.error().message;
}

}  // namespace
}  // namespace sivo::integrations
