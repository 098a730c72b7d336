#include "api/health/health_routes.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "api/route_families.h"
#include "core/log.h"
#include "db/database.h"
#include "http/loopback_client.h"
#include "server/server_start.h"

namespace sivo::api::health {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// The whole server start with the real route families on a free port and a temp database.
TEST(HealthRoutes, ServedEndToEnd) {
  std::string pattern = (fs::temp_directory_path() / "sivo_api_XXXXXX").string();
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  const fs::path dir = pattern;
  auto db = db::Database::open((dir / "sivora.db").string());
  ASSERT_TRUE(db.has_value()) << db.error().message;
  MapEnv env{{"SIVO_BIND_TAILSCALE", "0"}};
  log::Capture capture;

  server::ServerStartArgs args;
  args.database = *db;
  args.ui_folder = dir / "ui";
  args.preferred_port = 0;
  args.device_id = "dev-h";
  args.device_name = "Health Node";
  args.register_routes = route_families_registrar({});
  args.env = &env;
  args.local_key = "health-test-local-key";
  auto started = server::bind_server_listener(std::move(args));
  ASSERT_TRUE(started.has_value()) << started.error().message;
  const uint16_t port = started->port;

  // The open row says the node is up; the report is a credential's.
  auto open = http::loopback_request(port, {"GET", "/health", {}, ""});
  ASSERT_TRUE(open.has_value()) << open.error().message;
  EXPECT_EQ(open->status, 200);
  EXPECT_EQ(open->headers.get("content-type"), "application/json");
  EXPECT_EQ(json::parse(open->body), json({{"ok", true}, {"status", "up"}}));
  auto unproven = http::loopback_request(port, {"GET", "/api/health", {}, ""});
  ASSERT_TRUE(unproven.has_value());
  EXPECT_EQ(unproven->status, 401);
  http::Headers keyed;
  keyed.add("x-sivo-local-key", "health-test-local-key");
  auto r = http::loopback_request(port, {"GET", "/api/health", keyed, ""});
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->headers.get("content-type"), "application/json");
  const json body = json::parse(r->body);
  EXPECT_EQ(body["status"], "healthy");
  EXPECT_EQ(body["ok"], true);
  EXPECT_EQ(body["device_id"], "dev-h");
  EXPECT_EQ(body["server_port"], port);
  EXPECT_EQ(body["database"]["ephemeral"], false);
  auto head = http::loopback_request(port, {"HEAD", "/health", {}, ""});
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->body, "");
  auto del = http::loopback_request(port, {"DELETE", "/health", {}, ""});
  ASSERT_TRUE(del.has_value());
  EXPECT_EQ(del->status, 405);
  EXPECT_EQ(del->headers.get("allow"), "GET,HEAD");
  auto missing = http::loopback_request(port, {"GET", "/health/", {}, ""});
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->status, 404);
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace sivo::api::health
