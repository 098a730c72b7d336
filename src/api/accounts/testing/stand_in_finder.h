// A discovery finder on a loopback port for the discovery tests: it keeps accounts, signs them in
// with a token and the account's devices, registers devices for a valid token (or refuses every
// registration) and answers lookups with the same devices: this device, a laptop and a phone
// without an endpoint.
#pragma once

#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>

#include "core/testing/stub_http_server.h"

namespace sivo::api::accounts::testing {

constexpr std::string_view kFinderPassword = "finder phrase 12";

struct StandInFinder {
  using json = nlohmann::json;

  std::mutex mutex;
  std::set<std::string> accounts;
  bool refuse_device_registration = false;
  json registered_devices = json::array();
  sivo::testing::StubHttpServer server{
      [this](const sivo::testing::StubRequest& r, sivo::testing::StubConnection& c) { answer(r, c); }};

  std::string url() { return server.url(); }

  // The account's devices, as a sign-in and a lookup list them.
  static json account_devices() {
    return {{{"device_id", "dev-1"}, {"device_name", "Test Box"}, {"endpoint", "https://box.example"}},
            {{"device_id", "laptop-7"},
             {"device_name", "Laptop"},
             {"endpoint", "http://192.168.1.9:18000"},
             {"endpoint_candidates", {"https://laptop.tail9.ts.net"}}},
            {{"device_id", "phone-2"}, {"device_name", "Phone"}}};
  }

  void answer(const sivo::testing::StubRequest& r, sivo::testing::StubConnection& c) {
    std::lock_guard lock(mutex);
    const auto body = json::parse(r.body, nullptr, false);
    const std::string user = body.is_object() ? body.value("username", "") : "";
    const bool bearer_ok = r.header("authorization").starts_with("Bearer tok-");
    if (r.method == "POST" && r.target == "/login") {
      if (accounts.contains(user) && body.value("password", "") == kFinderPassword)
        c.send_response(200, "application/json",
                        json{{"token", "tok-" + user}, {"devices", account_devices()}}.dump());
      else
        c.send_response(401, "application/json", R"({"detail":"Invalid credentials"})");
    } else if (r.method == "POST" && r.target == "/register") {
      if (!accounts.insert(user).second)
        c.send_response(409, "application/json", R"({"error":"account already exists"})");
      else
        c.send_response(200, "application/json", R"({"ok":true})");
    } else if (r.method == "POST" && r.target == "/devices/register") {
      if (refuse_device_registration) {
        c.send_response(500, "application/json", R"({"error":"registry is down"})");
      } else if (!bearer_ok) {
        c.send_response(401, "application/json", R"({"error":"bad token"})");
      } else {
        registered_devices.push_back(body);
        c.send_response(200, "application/json", R"({"ok":true})");
      }
    } else if (r.method == "GET" && r.target.starts_with("/lookup/") && bearer_ok) {
      c.send_response(200, "application/json", json{{"devices", account_devices()}, {"ok", true}}.dump());
    } else {
      c.send_response(404, "application/json", R"({"detail":"Not Found"})");
    }
  }
};

}  // namespace sivo::api::accounts::testing
