#include "server/layered_router.h"

#include <gtest/gtest.h>

#include "server/server_test_support.h"

namespace sivo::server {
namespace {

boost::asio::awaitable<http::Response> long_text(http::Request&, AppState&) {
  co_return http::Response::text(200, std::string(2000, 'a'));
}

boost::asio::awaitable<http::Response> picture(http::Request&, AppState&) {
  co_return http::Response::text(200, std::string(2000, 'p'), "image/png");
}

TEST(LayeredRouter, CompressesAnswersAsTheClientAccepts) {
  testing::TempDir ui;
  ui.write("big.css", std::string(4000, 'c'));
  Router router;
  router.add("/text", MethodRouter().get(long_text));
  router.add("/picture", MethodRouter().get(picture));
  router.set_fallback(ui.path());
  testing::TestServer server(std::move(router), testing::make_state(nullptr));

  http::Headers gzip;
  gzip.set("accept-encoding", "gzip");
  struct Case {
    const char* target;
    bool accept;
    std::optional<std::string_view> encoding;
  };
  const Case cases[] = {
      {"/text", true, "gzip"},
      {"/text", false, std::nullopt},
      {"/picture", true, std::nullopt},  // images other than SVG stay as they are
      {"/big.css", true, "gzip"},        // the fallback's answers pass the layers too
  };
  for (const auto& c : cases) {
    auto r = server.send("GET", c.target, c.accept ? gzip : http::Headers{});
    EXPECT_EQ(r.status, 200) << c.target;
    EXPECT_EQ(r.headers.get("content-encoding"), c.encoding) << c.target << " accept=" << c.accept;
    if (!c.encoding) {
      EXPECT_EQ(r.body.size(), c.target == std::string_view("/big.css") ? 4000u : 2000u);
    }
  }
}

TEST(LayeredRouter, CarriesTheRouteBodyLimit) {
  Router router;
  router.add("/files/upload", MethodRouter().post(long_text).body_limit(kUploadBodyLimit));
  router.add("/text", MethodRouter().get(long_text));
  auto layered = build_layered_router(std::move(router), testing::make_state(nullptr), 18000);
  EXPECT_EQ(layered->body_limit("POST", "/files/upload"), kUploadBodyLimit);
  EXPECT_EQ(layered->body_limit("GET", "/text"), std::nullopt);
}

}  // namespace
}  // namespace sivo::server
