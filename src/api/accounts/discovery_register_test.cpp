#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "api/accounts/account_import.h"
#include "api/accounts/discovery_client.h"
#include "core/testing/stub_http_server.h"
#include "core/testing/temp_dir.h"
#include "core/text.h"
#include "db/settings_store.h"

namespace sivo::api::accounts {
namespace {

using nlohmann::json;
using sivo::testing::StubConnection;
using sivo::testing::StubHttpServer;
using sivo::testing::StubRequest;

// A discovery service whose answer to each "METHOD path" is set by the test (404 otherwise).
struct ScriptedDiscovery {
  std::map<std::string, int> statuses;
  StubHttpServer server{[this](const StubRequest& r, StubConnection& c) {
    const auto it = statuses.find(r.method + " " + r.target);
    const int status = it == statuses.end() ? 404 : it->second;
    c.send_response(status, "application/json", status < 300 ? R"({"ok":true})" : R"({"error":"no"})");
  }};
  std::vector<std::string> asked() const {
    std::vector<std::string> out;
    for (const StubRequest& r : server.requests()) out.push_back(r.method + " " + r.target);
    return out;
  }
};

DeviceRegistration device_at(std::optional<std::string> endpoint) {
  return {.token = "tok-sam",
          .device_id = "dev-1",
          .device_name = "Desk",
          .port = 18000,
          .canonical_port = 18000,
          .endpoint = std::move(endpoint)};
}

TEST(DeviceRegistration, TheFirstPathThatTakesTheRequestRegistersTheDevice) {
  ScriptedDiscovery discovery;
  discovery.statuses = {{"POST /device", 405}, {"PUT /device", 200}};
  HttpClient client;
  DeviceRegistration device = device_at("https://desk.tail1.ts.net/");
  device.tailscale = "https://desk.tail1.ts.net";
  device.gpus = json::array({{{"name", "RTX 4090"}, {"vram_mb", 24564}, {"index", 0}}});
  auto registered = register_device_with_discovery(client, {discovery.server.url()}, device);
  ASSERT_TRUE(registered) << registered.error().message;
  EXPECT_EQ(*registered, "https://desk.tail1.ts.net");
  EXPECT_EQ(discovery.asked(), (std::vector<std::string>{"POST /device", "PUT /device"}));

  const StubRequest put = discovery.server.requests().back();
  EXPECT_EQ(put.header("authorization"), "Bearer tok-sam");
  const json body = json::parse(put.body);
  EXPECT_EQ(body["device_id"], "dev-1");
  EXPECT_EQ(body["device_name"], "Desk");
  EXPECT_EQ(body["endpoint"], "https://desk.tail1.ts.net");
  ASSERT_TRUE(body["capabilities"].is_string()) << "the capabilities travel as JSON text";
  const json caps = json::parse(body["capabilities"].get<std::string>());
  EXPECT_EQ(caps["port"], 18000);
  EXPECT_EQ(caps["version"], "1.3.2");
  EXPECT_EQ(caps["endpoint_source"], "tailscale");
  EXPECT_EQ(caps["tailscale_endpoint"], "https://desk.tail1.ts.net");
  EXPECT_EQ(caps["gpus"], json::parse(R"([{"name":"RTX 4090","vram_mb":24564}])"));
  EXPECT_EQ(caps["endpoint_candidates"],
            json::parse(R"([{"endpoint":"https://desk.tail1.ts.net","priority":0,"source":"tailscale"}])"))
      << "the same address offered twice is one candidate";
}

TEST(DeviceRegistration, CandidatesRankTheTailscaleAddressTheChosenTunnelAndTheEndpointOnce) {
  DeviceRegistration device = device_at("https://quiet-owl.trycloudflare.com");
  device.tailscale = "https://desk.tail1.ts.net";
  const json tunnel = registration_capabilities(device, "https://quiet-owl.trycloudflare.com");
  EXPECT_EQ(tunnel["endpoint_candidates"], json::parse(R"([
      {"endpoint":"https://desk.tail1.ts.net","priority":0,"source":"tailscale"},
      {"endpoint":"https://quiet-owl.trycloudflare.com","priority":1,"source":"tunnel"}])"));
  // A chosen address that is no tunnel is only the endpoint itself.
  device = device_at("http://192.168.1.5:18000");
  const json lan = registration_capabilities(device, "http://192.168.1.5:18000");
  EXPECT_EQ(lan["tailscale_endpoint"], nullptr);
  EXPECT_EQ(lan["endpoint_candidates"],
            json::parse(R"([{"endpoint":"http://192.168.1.5:18000","priority":3,"source":"lan"}])"));
}

TEST(DeviceRegistration, FailuresSayWhatEveryAddressAnswered) {
  HttpClient client;
  ScriptedDiscovery missing;
  auto none =
      register_device_with_discovery(client, {missing.server.url()}, device_at("http://10.0.0.5:18000"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message,
            "discovery register failed: no compatible registration endpoint (all attempted paths returned "
            "404/405)");
  EXPECT_EQ(missing.asked(),
            (std::vector<std::string>{"POST /device", "POST /devices/register", "POST /register_device"}));

  // A refusal is said once per address and path; an address nobody answers at is tried once.
  ScriptedDiscovery refusing;
  refusing.statuses = {{"POST /device", 401}, {"POST /devices/register", 401}};
  std::string closed;
  {
    StubHttpServer gone{[](const StubRequest&, StubConnection&) {}};
    closed = gone.url();
  }
  auto refused = register_device_with_discovery(client, {refusing.server.url(), closed},
                                                device_at("http://10.0.0.5:18000"));
  ASSERT_FALSE(refused);
  const std::string& why = refused.error().message;
  EXPECT_TRUE(why.starts_with("discovery register failed: " + refusing.server.url("/device") +
                              ": HTTP 401 Unauthorized: {\"error\":\"no\"} | " +
                              refusing.server.url("/devices/register") + ": HTTP 401 Unauthorized"))
      << why;
  EXPECT_NE(why.find(" | " + closed + "/device: "), std::string::npos) << why;
  EXPECT_EQ(why.find(closed + "/devices/register"), std::string::npos) << why;
}

TEST(DeviceRegistration, WithoutAChosenEndpointTheEchoServiceSaysWhereTheDeviceIs) {
  HttpClient client;
  ScriptedDiscovery discovery;
  discovery.statuses = {{"POST /device", 200}};
  StubHttpServer echo{
      [](const StubRequest&, StubConnection& c) { c.send_response(200, "text/plain", " 93.184.216.34\n"); }};

  // A copy of the program on another port than the installation's never registers.
  DeviceRegistration copy = device_at("http://10.0.0.5:18001");
  copy.port = 18001;
  auto refused = register_device_with_discovery(client, {discovery.server.url()}, copy);
  ASSERT_FALSE(refused);
  EXPECT_EQ(
      refused.error().message,
      "not registering: this copy of Sivo is on port 18001, not this install's port 18000. Another Sivo on "
      "this machine owns that port and is the machine's device.");
  EXPECT_EQ(discovery.server.request_count(), 0u);

  // A loopback endpoint is none: without an echo service there is nothing to register.
  auto nothing =
      register_device_with_discovery(client, {discovery.server.url()}, device_at("http://localhost:18000"));
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().message, "could not determine a valid public endpoint");

  DeviceRegistration echoed = device_at("http://127.0.0.1:18000/");
  echoed.public_ip_url = echo.url("/ip");
  auto registered = register_device_with_discovery(client, {discovery.server.url()}, echoed);
  ASSERT_TRUE(registered) << registered.error().message;
  EXPECT_EQ(*registered, "http://93.184.216.34:18000");
  EXPECT_EQ(json::parse(discovery.server.requests().back().body)["endpoint"], "http://93.184.216.34:18000");

  std::string closed;
  {
    StubHttpServer gone{[](const StubRequest&, StubConnection&) {}};
    closed = gone.url("/ip");
  }
  echoed.public_ip_url = closed;
  auto unreachable = register_device_with_discovery(client, {discovery.server.url()}, echoed);
  ASSERT_FALSE(unreachable);
  EXPECT_TRUE(unreachable.error().message.starts_with("ipify request failed: "))
      << unreachable.error().message;
}

// The public endpoint: Tailscale first, then a running tunnel, then a tunnel started only where
// the owner allowed it, then what was saved; each found one is recorded with its source.
TEST(PublicEndpoint, TailscaleThenTheTunnelThenWhatWasSaved) {
  sivo::testing::TempDir dir;
  auto opened = db::Database::open(dir.file("sivora.db"));
  ASSERT_TRUE(opened.has_value()) << opened.error().message;
  db::Database& db = **opened;
  const auto program = dir.path() / "cloudflared";
  std::ofstream(program) << "#!/bin/sh\n[ \"$1\" = --version ] && exit 0\n"
                            "echo 'INF |  https://owl-lake.trycloudflare.com  |' >&2\nexec sleep 60\n";
  ::chmod(program.c_str(), 0700);
  mesh::TunnelState tunnel({.programs = {program}, .url_wait = std::chrono::seconds(10)});
  const auto setting = [&](const char* key) {
    return db::get_setting(db, nullptr, kOwnerAccountId, key).value_or("");
  };

  // Not allowed to start: the saved endpoint, then the one known at start; no tunnel opened.
  EXPECT_EQ(ensure_public_endpoint(db, std::nullopt, "http://seen.example:18000",
                                   {.tunnel = &tunnel, .origin_port = 4000, .may_start = false}),
            "http://seen.example:18000");
  EXPECT_FALSE(mesh::tunnel_is_running(tunnel));

  // Allowed: a tunnel opens and becomes the public endpoint.
  EXPECT_EQ(ensure_public_endpoint(db, std::nullopt, std::nullopt,
                                   {.tunnel = &tunnel, .origin_port = 4000, .may_start = true}),
            "https://owl-lake.trycloudflare.com");
  EXPECT_EQ(setting("public_endpoint_source"), "tunnel");
  EXPECT_EQ(setting("tunnel_endpoint"), "https://owl-lake.trycloudflare.com");
  // A running one is found again without a second start, even by a search that may not start.
  EXPECT_EQ(ensure_public_endpoint(db, std::nullopt, std::nullopt, {.tunnel = &tunnel}),
            "https://owl-lake.trycloudflare.com");

  // Tailscale wins over the tunnel.
  EXPECT_EQ(ensure_public_endpoint(db, "http://desk.tail.ts.net:18000", std::nullopt,
                                   {.tunnel = &tunnel, .origin_port = 4000, .may_start = true}),
            "http://desk.tail.ts.net:18000");
  EXPECT_EQ(setting("public_endpoint_source"), "tailscale");

  mesh::stop_tunnel_process(tunnel);
  EXPECT_EQ(ensure_public_endpoint(db, std::nullopt, std::nullopt, {.tunnel = &tunnel}),
            "http://desk.tail.ts.net:18000")
      << "the saved endpoint, with no tunnel running and none allowed";
}

// The node opens a tunnel by itself only when the owner chose it and a password exists.
TEST(PublicEndpoint, ATunnelStartNeedsTheOwnersChoiceAndAPassword) {
  sivo::testing::TempDir dir;
  auto opened = db::Database::open(dir.file("sivora.db"));
  ASSERT_TRUE(opened.has_value()) << opened.error().message;
  db::Database& db = **opened;
  const auto put = [&](int64_t user, const char* key, const char* value) {
    ASSERT_TRUE(db::upsert_setting(db, nullptr, user, key, value).has_value());
  };
  EXPECT_FALSE(tunnel_start_allowed(db));
  put(1, "domain_settings", R"({"method":"cloudflare"})");
  EXPECT_FALSE(tunnel_start_allowed(db)) << "no password yet";
  put(1, "username", "robin");
  put(1, "local_password_sam", "$argon2id$hash");
  EXPECT_FALSE(tunnel_start_allowed(db)) << "another account's password is not the device's";
  put(1, "local_password_robin", "$argon2id$hash");
  EXPECT_TRUE(tunnel_start_allowed(db));
  put(1, "domain_settings", R"({"method":"tailscale"})");
  EXPECT_FALSE(tunnel_start_allowed(db));
}

}  // namespace
}  // namespace sivo::api::accounts

namespace sivo::api::accounts {
namespace {

// A service that answers every request with one status and body.
struct FixedAnswer {
  int status;
  std::string body;
  StubHttpServer server{
      [this](const StubRequest&, StubConnection& c) { c.send_response(status, "application/json", body); }};
};

TEST(DiscoveryLookup, EachAnswerIsReadAsTheServiceMeantIt) {
  struct Case {
    int status;
    std::string body;
    std::string failure;  // after "<url>: "; empty: the lookup succeeds
  };
  const Case cases[] = {
      {200, R"({"devices":[{"device_id":"d1","device_name":"Desk","endpoint":"http://10.0.0.5:18000"}]})",
       ""},
      {200, R"({"ok":true,"devices":[]})", ""},
      {200, R"({"ok":false})", "HTTP 200: the server answered ok=false without saying why"},
      {200, R"({"ok":false,"error":"account locked"})", "HTTP 200: account locked"},
      {403, R"({"error":"bad token"})",
       "HTTP 403: the discovery server did not accept this device token, so this is not an empty account - "
       "sign "
       "in again to fix it"},
      {500, R"({"error":"registry is down"})", "HTTP 500: registry is down"},
      {500, R"({})", "HTTP 500: no reason given"},
      {502, "<html>bad gateway</html>", "HTTP 502 Bad Gateway: parse failed: "},
  };
  HttpClient client;
  for (const Case& c : cases) {
    FixedAnswer service{c.status, c.body};
    auto found = lookup_discovery_devices(client, {service.server.url()}, "sam", "tok-sam");
    if (c.failure.empty()) {
      ASSERT_TRUE(found) << c.body << ": " << found.error().message;
      EXPECT_TRUE(found->is_array()) << c.body;
      continue;
    }
    ASSERT_FALSE(found) << c.body;
    EXPECT_TRUE(found.error().message.starts_with(
        "discovery lookup failed: " + service.server.url("/lookup/sam") + ": " + c.failure))
        << found.error().message;
  }
}

TEST(DiscoveryLookup, TheTokenGoesAsItIsAndOnlyRecordsWithAUsableEndpointAreRead) {
  const std::string answer =
      R"({"devices":[{"device_id":"d0","device_name":"Self","endpoint":"http://127.0.0.1:18000"},)"
      R"({"device_id":"d1","device_name":"Desk","endpoint":"http://10.0.0.5:18000"}]})";
  HttpClient client;
  FixedAnswer service{200, answer};
  auto found = lookup_discovery_devices(client, {service.server.url()}, "sam", "tok-sam");
  ASSERT_TRUE(found) << found.error().message;
  ASSERT_EQ(found->size(), 1u) << found->dump();
  EXPECT_EQ((*found)[0]["device_id"], "d1");
  EXPECT_EQ(service.server.requests().back().header("authorization"), "Bearer tok-sam");
  // A blank token is sent as it is: the service says whether it will do.
  ASSERT_TRUE(lookup_discovery_devices(client, {service.server.url()}, "sam", ""));
  EXPECT_EQ(text::trim(service.server.requests().back().header("authorization")), "Bearer");
  // No address: every address failed, and there was none.
  auto none = lookup_discovery_devices(client, {}, "sam", "tok-sam");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "discovery lookup failed: ");

  // The sign-in reads its device records the same way.
  FixedAnswer sign_in{200, R"({"token":"tok-new",)" + answer.substr(1)};
  auto signed_in = discovery_login_with(client, {sign_in.server.url()}, "sam", "pw", nullptr);
  ASSERT_TRUE(signed_in) << signed_in.error().message;
  EXPECT_EQ(signed_in->discovery_token, "tok-new");
  ASSERT_EQ(signed_in->devices.size(), 1u) << signed_in->devices.dump();
  EXPECT_EQ(signed_in->devices[0]["device_id"], "d1");
}

TEST(DiscoveryAccount, EveryPathIsTriedAndAnAccountThatExistsIsASuccess) {
  HttpClient client;
  ScriptedDiscovery missing;
  auto none = register_discovery_account(client, {missing.server.url()}, "sam", "pw", "sam@example.com");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message,
            "no compatible account register endpoint (all attempted paths returned 404/405)");

  // A refusal on one path does not stop the next.
  ScriptedDiscovery refusing;
  refusing.statuses = {{"POST /register", 500}, {"POST /auth/register", 200}};
  EXPECT_TRUE(register_discovery_account(client, {refusing.server.url()}, "sam", "pw", "sam@example.com"));
  EXPECT_EQ(refusing.asked(),
            (std::vector<std::string>{"POST /register", "POST /signup", "POST /auth/register"}));

  FixedAnswer exists{409, R"({"error":"account already exists"})"};
  EXPECT_TRUE(register_discovery_account(client, {exists.server.url()}, "sam", "pw", "sam@example.com"));
  FixedAnswer registered{400, R"({"detail":"already registered"})"};
  EXPECT_TRUE(register_discovery_account(client, {registered.server.url()}, "sam", "pw", "sam@example.com"));
  // The words are read as written: another spelling is a refusal like any other.
  FixedAnswer shouted{409, R"({"error":"Account Already Exists"})"};
  auto refused = register_discovery_account(client, {shouted.server.url()}, "sam", "pw", "sam@example.com");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find(": HTTP 409 Conflict: {\"error\":\"Account Already Exists\"}"),
            std::string::npos)
      << refused.error().message;
}

}  // namespace
}  // namespace sivo::api::accounts
