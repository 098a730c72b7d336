#include "app/desktop/page_files.h"

#include <gtest/gtest.h>

namespace sivo::app::desktop {
namespace {

TEST(PageFiles, HeadersCarryThePolicyOnHtmlOnly) {
  const auto html = page_file_headers("/index.html");
  EXPECT_EQ(html.at("Content-Security-Policy"),
            "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline' https:; "
            "style-src-elem 'self' 'unsafe-inline' https:; style-src-attr 'unsafe-inline'; "
            "font-src 'self' https: data:; img-src 'self' data: blob: http://127.0.0.1:* http://localhost:* https:; "
            "media-src 'self' blob: http://127.0.0.1:* http://localhost:* https:; "
            "connect-src 'self' http://127.0.0.1:* http://localhost:* ws://127.0.0.1:* ws://localhost:* https: wss:");
  EXPECT_EQ(html.at("Cross-Origin-Embedder-Policy"), "credentialless");
  EXPECT_EQ(html.at("Cross-Origin-Opener-Policy"), "same-origin");
  EXPECT_TRUE(html.at("Content-Type").starts_with("text/html"));
  const auto script = page_file_headers("/api.js");
  EXPECT_EQ(script.count("Content-Security-Policy"), 0u);
  EXPECT_EQ(script.at("Cross-Origin-Opener-Policy"), "same-origin");
  EXPECT_NE(script.at("Content-Type").find("javascript"), std::string::npos);
}

}  // namespace
}  // namespace sivo::app::desktop
