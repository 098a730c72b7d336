#include "api/media/phone_profile.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace sivo::api::media_routes {
namespace {

using nlohmann::json;

// The body a request would render with, after the phone hints for its headers.
json hinted(const std::vector<std::pair<std::string, std::string>>& headers, json body) {
  http::Request request;
  for (const auto& [name, value] : headers) request.headers.add(name, value);
  apply_mobile_device_profile(request, body);
  return body;
}

TEST(PhoneProfile, APhoneGetsTheProfileAndTierTheBodyLeavesOut) {
  const std::string iphone = "Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X)";
  const std::string desktop = "Mozilla/5.0 (X11; Linux x86_64) Chrome/120";
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    json body;
    json expected;
  };
  const std::vector<Case> cases = {
      {{{"User-Agent", iphone}},
       json{{"prompt", "p"}},
       json{{"prompt", "p"}, {"device_profile", "phone"}, {"quality_tier", "quality"}}},
      // An explicit size keeps the tier out; presence, not value, decides.
      {{{"User-Agent", iphone}}, json{{"width", 640}}, json{{"width", 640}, {"device_profile", "phone"}}},
      {{{"User-Agent", "Mozilla/5.0 (iPad; CPU OS 17_0)"}},
       json{{"device_profile", nullptr}},
       json{{"device_profile", nullptr}, {"quality_tier", "quality"}}},
      {{{"User-Agent", desktop}, {"Sec-CH-UA-Mobile", "?1"}},
       json{{"tier", "fast"}},
       json{{"tier", "fast"}, {"device_profile", "phone"}}},
      {{{"User-Agent", desktop}, {"Sec-CH-UA-Mobile", "?0"}}, json{{"prompt", "p"}}, json{{"prompt", "p"}}},
      // A header that is not visible ASCII counts as absent.
      {{{"User-Agent", "Android\x01"}}, json::object(), json::object()},
      {{{"User-Agent", "android"}}, json::array({1}), json::array({1})},
  };
  for (const Case& c : cases) EXPECT_EQ(hinted(c.headers, c.body), c.expected) << c.body.dump();
}

}  // namespace
}  // namespace sivo::api::media_routes
