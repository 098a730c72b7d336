#include "server/auth/local_key.h"

#include <gtest/gtest.h>

namespace sivo::server::auth {
namespace {

constexpr std::string_view kKey = "0123456789abcdef";

TEST(LocalKey, OnlyADirectLoopbackRequestWithTheKeyIsTheLocalOwner) {
  struct Case {
    const char* name;
    const char* peer;
    std::vector<std::pair<std::string, std::string>> headers;
    bool owner;
  } cases[] = {
      {"loopback with key", "127.0.0.1", {{"x-sivo-local-key", std::string(kKey)}}, true},
      {"key between blanks", "::1", {{"x-sivo-local-key", "  " + std::string(kKey) + " "}}, true},
      {"loopback without key", "127.0.0.1", {}, false},
      {"wrong key", "127.0.0.1", {{"x-sivo-local-key", "0123456789abcdeX"}}, false},
      {"key prefix", "127.0.0.1", {{"x-sivo-local-key", "0123456789abcde"}}, false},
      {"remote with key", "192.168.1.30", {{"x-sivo-local-key", std::string(kKey)}}, false},
      {"mapped loopback", "::ffff:127.0.0.1", {{"x-sivo-local-key", std::string(kKey)}}, false},
      {"through a proxy",
       "127.0.0.1",
       {{"x-sivo-local-key", std::string(kKey)}, {"x-real-ip", "127.0.0.1"}},
       false},
      {"foreign host name",
       "127.0.0.1",
       {{"x-sivo-local-key", std::string(kKey)}, {"host", "192.168.1.20:18000"}},
       false},
  };
  for (const auto& c : cases) {
    http::Request request;
    request.peer = {c.peer, 40000};
    for (const auto& [name, value] : c.headers) request.headers.add(name, value);
    EXPECT_EQ(is_local_owner_request(request, kKey), c.owner) << c.name;
  }

  http::Request keyless;
  keyless.peer = {"127.0.0.1", 40000};
  keyless.headers.add("x-sivo-local-key", "");
  EXPECT_FALSE(is_local_owner_request(keyless, "")) << "an empty local key proves nothing";
}

}  // namespace
}  // namespace sivo::server::auth
