#include "app/desktop/microphone_rule.h"

#include <gtest/gtest.h>

#include "app/desktop/app_origin.h"

namespace sivo::app::desktop {
namespace {

TEST(MicrophoneRule, OnlyTheAppOriginAndTheServersOwnOrigin) {
  struct Case {
    std::string_view uri;
    uint16_t port;
    bool allowed;
  };
  const Case cases[] = {
      {"sivo://localhost/index.html", 18000, true},
      {"sivo://localhost", 0, true},
      {" sivo://localhost/?view=chat ", 18000, true},
      {"http://127.0.0.1:18000/index.html", 18000, true},
      {"http://localhost:18000/", 18000, true},
      {"http://[::1]:18000/", 18000, true},
      {"http://127.0.0.1:18000", 18000, true},
      {"http://127.0.0.1:18001/", 18000, false},   // another local server
      {"http://127.0.0.1:180001/", 18000, false},  // a longer port is another origin
      {"http://127.0.0.1:18000/", 0, false},       // no server bound
      {"sivo://localhost.evil.com/", 18000, false},
      {"sivo://chat?msg=x", 18000, false},
      {"https://app.localhost/", 18000, false},
      {"http://localhost.example.com:18000/", 18000, false},
      {"http://user@127.0.0.1:18000/", 18000, false},
      {"https://example.com/", 18000, false},
      {"file:///tmp/x.html", 18000, false},
      {"data:text/html,hi", 18000, false},
  };
  for (const auto& c : cases) EXPECT_EQ(microphone_allowed(c.uri, c.port), c.allowed) << c.uri << " " << c.port;
}

TEST(AppOrigin, TheWindowStaysOnTheAppOrigin) {
  struct Case {
    std::string_view uri;
    bool app;
    bool navigate;
  };
  const Case cases[] = {
      {"sivo://localhost/index.html", true, true}, {"sivo://localhost", true, true},
      {"sivo://localhost#key=x", true, true},      {"sivo://localhostx/", false, false},
      {"sivo://chat?msg=hi", false, false},        {"http://127.0.0.1:18000/", false, false},
      {"about:blank", false, true},                {"https://example.com/", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_app_origin_uri(c.uri), c.app) << c.uri;
    EXPECT_EQ(window_may_navigate(c.uri), c.navigate) << c.uri;
  }
}

}  // namespace
}  // namespace sivo::app::desktop
