// The access decision and the access-log reading of every route of the route families, as the
// layers read them from the route rows: a request without a credential gets through the account
// layer exactly where the table says, and a fast, successful answer is left out of the access log
// exactly where the table says. The table names every route the families register.
#include "api/route_families.h"

#include <gtest/gtest.h>

#include <set>

#include "server/app_state.h"
#include "server/route_policy.h"

namespace sivo::api {
namespace {

struct RouteCase {
  const char* method;
  const char* path;
  bool open;   // reachable without a credential
  bool quiet;  // a fast, successful answer leaves no access-log line
};

constexpr RouteCase kRoutes[] = {
    // accounts
    {"POST", "/auth/login", true, true},
    {"POST", "/auth/register", true, true},
    {"GET", "/auth/auto", true, true},
    {"GET", "/api/auth/auto", true, false},
    {"GET", "/auth/me", true, true},
    {"GET", "/api/auth/me", false, false},
    {"GET", "/auth/providers", true, true},
    {"GET", "/api/auth/providers", false, false},
    {"PUT", "/auth/email", false, true},
    {"POST", "/auth/change-password", false, true},
    {"POST", "/auth/logout-all", false, true},
    {"POST", "/auth/change-username", false, true},
    {"POST", "/auth/create-user", false, true},
    {"GET", "/auth/users", true, true},
    {"GET", "/accounts/sub", false, true},
    {"GET", "/accounts/sub/7", false, true},
    {"GET", "/accounts/me", false, true},
    // models, providers, health
    {"GET", "/health", true, true},
    {"GET", "/api/health", true, false},
    {"GET", "/api/models/installed", false, false},
    {"GET", "/api/models/active", false, true},
    {"POST", "/api/models/switch", false, false},
    {"GET", "/api/providers", false, false},
    {"POST", "/api/providers", false, false},
    {"DELETE", "/api/providers/3", false, false},
    {"POST", "/api/providers/3/test", false, false},
    {"GET", "/api/providers/3/models", false, false},
    {"GET", "/api/providers/fallbacks", false, false},
    {"POST", "/api/providers/fallbacks", false, false},
    // chat
    {"GET", "/api/conversations", false, false},
    {"POST", "/api/conversations", false, false},
    {"GET", "/api/conversations/5", false, false},
    {"PUT", "/api/conversations/5", false, false},
    {"PATCH", "/api/conversations/5", false, false},
    {"DELETE", "/api/conversations/5", false, false},
    {"GET", "/api/conversations/5/messages", false, false},
    {"POST", "/api/conversations/5/messages", false, false},
    {"GET", "/api/conversations/search", false, false},
    {"GET", "/chat/conversations", false, false},
    {"POST", "/chat/conversations", false, false},
    {"PUT", "/chat/conversations/5", false, false},
    {"PATCH", "/chat/conversations/5", false, false},
    {"DELETE", "/chat/conversations/5", false, false},
    {"GET", "/chat/conversations/5/messages", false, false},
    {"POST", "/chat/conversations/5/messages", false, false},
    {"GET", "/chat/conversations/search", false, false},
    {"GET", "/api/session_search", false, false},
    {"GET", "/chat/search", false, false},
    {"POST", "/api/chat/stream", false, false},
    {"GET", "/api/chat/ws", true, false},
    {"GET", "/chat/ws", true, false},
    {"POST", "/api/chat", false, false},
    {"POST", "/api/chat/admit", false, false},
    {"POST", "/api/chat/prewarm", false, false},
    {"POST", "/api/intent/preflight", false, false},
    {"POST", "/v1/chat/completions", false, true},
    // files
    {"POST", "/api/undo/snapshot", false, false},
    {"POST", "/api/undo", false, false},
    {"POST", "/api/redo", false, false},
    {"GET", "/api/undo/status", false, true},
};

TEST(RouteFamilies, AccessAndLoggingOfEveryRoute) {
  server::AppState state{server::AppStateInit{}};
  server::Router router;
  register_route_families(router, state);
  std::set<const server::RouteMeta*> seen;
  for (const auto& c : kRoutes) {
    const server::RouteLookup route = router.lookup(c.method, c.path);
    ASSERT_NE(route.route, nullptr) << c.method << " " << c.path;
    EXPECT_TRUE(seen.insert(route.route).second) << "listed twice: " << c.method << " " << c.path;
    EXPECT_EQ(server::admits_without_credential(c.method, c.path, route), c.open)
        << c.method << " " << c.path;
    EXPECT_EQ(!server::logs_fast_success(c.path, route), c.quiet) << c.method << " " << c.path;
  }
  EXPECT_EQ(router.handler_count(), std::size(kRoutes)) << "a route the table does not list";
}

}  // namespace
}  // namespace sivo::api
