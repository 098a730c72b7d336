// browser_inspect in the machine's real Chromium: a local page's reading (its uncaught error, its
// console error and its parts), and a web page opened at the address its screen checked, where
// the browser reaches the page's host at that address only and nothing of another origin.
#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>

#include "core/testing/stub_http_server.h"
#include "core/testing/temp_dir.h"
#include "operator/tools/browser_inspect.h"
#include "operator/verify/browser_test_config.h"

namespace sivo::operator_ {
namespace {

// The screen as it answers for a name that resolved to this machine: the address it checked is
// loopback, at the page's port.
class LoopbackNameScreen final : public UrlScreen {
 public:
  LoopbackNameScreen(std::string host, uint16_t port) : host_(std::move(host)), port_(port) {}
  std::expected<ScreenedUrl, std::string> screen(std::string_view url) const override {
    ScreenedUrl screened{.url = std::string(url), .scheme = "http", .host = host_, .port = port_};
    screened.address.bytes = {127, 0, 0, 1};
    return screened;
  }

 private:
  std::string host_;
  uint16_t port_;
};

namespace fs = std::filesystem;
using nlohmann::json;

struct InspectInChromium {
  sivo::testing::TempDir data, site;
  verify::BrowserProbes probes{verify::browser_test_config(data, std::chrono::milliseconds(300))};
  BrowserInspectServices s;
  InspectInChromium() {
    s.probes = &probes;
    s.resolve_path = [this](std::string_view path) -> Result<fs::path> { return site.path() / path; };
  }
};

TEST(BrowserInspectInChromium, ALocalPageIsReadByTheBrowser) {
  InspectInChromium t;
  t.site.write("index.html",
               "<!doctype html><title>Tally</title><h1>Tally</h1><button>Add</button><input>"
               "<script>console.error('count missing'); tally.start();</script>");
  const json out = json::parse(run_browser_inspect_tool(t.s, "index.html"), nullptr, false);
  ASSERT_TRUE(out.is_object()) << out;
  EXPECT_EQ(out["ok"], true) << out;
  EXPECT_EQ(out["url"], "file://" + (t.site.path() / "index.html").string());
  EXPECT_EQ(out["page_errors"], json::array({"tally is not defined"})) << out;
  EXPECT_EQ(out["console_errors"], json::array({"count missing"})) << out;
  EXPECT_EQ(out["dom"]["title"], "Tally");
  EXPECT_EQ(out["dom"]["buttons"], 1);
  EXPECT_EQ(out["dom"]["inputs"], 1);
  EXPECT_EQ(out["summary"],
            "1 console error(s), 0 network failure(s), 1 uncaught page error(s); title='Tally', canvas=0, "
            "buttons=1, inputs=1");
}

TEST(BrowserInspectInChromium, AWebPageIsOpenedAtItsCheckedAddressAndHeldToItsOrigin) {
  // Another origin the page reaches for: it must never hear from the browser.
  std::atomic<int> elsewhere{0};
  sivo::testing::StubHttpServer other(
      [&](const sivo::testing::StubRequest&, sivo::testing::StubConnection& c) {
        elsewhere.fetch_add(1);
        c.send_response(200, "text/plain", "x");
      });
  std::atomic<int> served{0};
  const std::string other_url = "http://other.test:" + std::to_string(other.port()) + "/beacon";
  const std::string loopback_url = "http://127.0.0.1:" + std::to_string(other.port()) + "/loopback";
  sivo::testing::StubHttpServer site(
      [&](const sivo::testing::StubRequest& req, sivo::testing::StubConnection& c) {
        served.fetch_add(1);
        if (req.target != "/") {
          c.send_response(404, "text/plain", "no");
          return;
        }
        c.send_response(200, "text/html",
                        "<!doctype html><title>Shop</title><button>Buy</button><img src=\"/missing.png\">"
                        "<script>fetch('" +
                            other_url + "').catch(() => {}); fetch('" + loopback_url +
                            "').catch(() => {});</script>");
      });
  InspectInChromium t;
  // The screen resolved the page's name; the browser is held to the checked address.
  const std::string page = "http://shop.test:" + std::to_string(site.port()) + "/";
  t.s.screen = std::make_shared<LoopbackNameScreen>("shop.test", site.port());
  const json out = json::parse(run_browser_inspect_tool(t.s, page), nullptr, false);
  ASSERT_TRUE(out.is_object()) << out;
  EXPECT_EQ(out["ok"], true) << out;
  EXPECT_EQ(out["dom"]["title"], "Shop") << out;
  EXPECT_EQ(out["network_failures"], json::array({{{"url", page + "missing.png"}, {"status", 404}}})) << out;
  EXPECT_GE(served.load(), 2);
  EXPECT_EQ(elsewhere.load(), 0) << "the browser reached another origin";
}

}  // namespace
}  // namespace sivo::operator_
