#include "operator/contracts/route_contract.h"

#include <gtest/gtest.h>

namespace sivo::operator_::contracts {
namespace {

constexpr std::string_view kHealth =
    "Add a route '/health' declared in server.py with @route so that it returns (\"ok\", 200).";

TEST(RouteContract, ReadsPathFileAppAndValue) {
  EXPECT_EQ(check_route_contract(kHealth),
            (RouteContract{"server.py", "app", "/health", "(\"ok\", 200)", "route"}));
  const auto api = check_route_contract(
      "Add a route `/items` declared in api_routes.py using @route; api.handle('/items') returns ('x', 1)");
  ASSERT_TRUE(api);
  EXPECT_EQ(api->app, "api");
  EXPECT_EQ(api->route, "/items");
  EXPECT_EQ(api->file, "api_routes.py");
}

TEST(RouteContract, RequestsThatAreNotTheShape) {
  const std::vector<std::string_view> none = {
      // no at-sign decorator word
      "Add a route '/health' declared in server.py so that it returns ('ok', 200).",
      // no tuple, a tuple without a comma, a tuple with a brace
      "Add a route '/health' declared in server.py with @route that returns 200.",
      "Add a route '/health' declared in server.py with @route that returns (200).",
      "Add a route '/health' declared in server.py with @route that returns ({}, 200).",
      // a slash alone and a path with a space are no routes, and nothing else is quoted
      "Add a route '/' declared in server.py with @route that returns ('ok', 200).",
      "Add a route '/a b' declared in server.py with @route that returns ('ok', 200).",
      // src/app.py is no bare file name; APP.PY does not end with .py
      "Add a route '/health' declared in src/app.py with @route that returns ('ok', 200).",
      "Add a route '/health' declared in APP.PY with @route that returns ('ok', 200).",
  };
  for (std::string_view request : none) EXPECT_EQ(check_route_contract(request), std::nullopt) << request;
}

TEST(RouteContract, LaterQuotedPathAndFileAfterIn) {
  const auto c = check_route_contract(
      "A route: skip '/' and \"/a b\" but add `/ping` in main.py via @route; returns ('pong', 1)");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->route, "/ping");
  EXPECT_EQ(c->file, "main.py");
  // "in" inside a longer word counts: the first .py word after "ping" is taken.
  EXPECT_EQ(file_after_phrase("the thing (app.py) and b.py", "in"), "app.py");
  EXPECT_EQ(file_after_phrase("declared in \"handlers.py\",", "declared in"), "handlers.py");
  EXPECT_EQ(file_after_phrase("declared in nothing", "declared in"), std::nullopt);
}

TEST(RouteContract, HandlerNamesFromSegments) {
  RouteSegments segments("/api/items/user-stats");
  EXPECT_EQ(segments.next(), "api");
  EXPECT_EQ(segments.next(), "items");
  EXPECT_EQ(segments.next(), "user_stats");
  EXPECT_EQ(segments.next(), std::nullopt);
  EXPECT_EQ(route_handler_name("/api/v1/users"), "api_v1_users");
  EXPECT_EQ(route_handler_name("/2fa"), "_2fa");
  EXPECT_EQ(route_handler_name("/Health/"), "health");
  EXPECT_EQ(route_handler_name("//"), std::nullopt);
}

TEST(RouteContract, ValuesThatRunCodeGetNoProbeAndNoHandler) {
  // The request's character rule lets a call through; the literal reader does not.
  const auto pwned =
      check_route_contract("Add a route '/x' declared in h.py with @route; it returns "
                           "(__import__('os').system('touch PWNED'), 1)");
  ASSERT_TRUE(pwned);
  EXPECT_FALSE(is_literal_tuple(pwned->returns));
  EXPECT_EQ(route_probe_script(*pwned), std::nullopt);
  for (std::string_view bad : {"(a, 1)", "(1, 2) + (3,)", "('a', 1).count", "(1,, 2)", "(1, 2", "(.5, 1)",
                               "(1e3, 1)"})
    EXPECT_FALSE(is_literal_tuple(bad)) << bad;
  for (std::string_view good : {"('ok', 200)", "(\"a\", -1.5, True, None)", "((1, 2), 'x',)", "(1,)"})
    EXPECT_TRUE(is_literal_tuple(good)) << good;
  // A module stem or app name that is no identifier gets no probe either.
  RouteContract c{"my-app.py", "app", "/x", "('a', 1)", "route"};
  EXPECT_EQ(route_probe_script(c), std::nullopt);
  c.file = "h.py";
  c.app = "os;x";
  EXPECT_EQ(route_probe_script(c), std::nullopt);
}

TEST(RouteContract, ProbeAndHandlerText) {
  const RouteContract c{"handlers.py", "app", "/health", "('ok', 200)", "route"};
  const auto probe = route_probe_script(c);
  ASSERT_TRUE(probe);
  EXPECT_NE(probe->find("_want = ast.literal_eval('(\\'ok\\', 200)')"), std::string::npos) << *probe;
  EXPECT_NE(probe->find("import handlers\nimport app\nres = app.handle(\"/health\")\n"), std::string::npos);
  EXPECT_EQ(text_with_route_handler("import app\nroute = app.route\n\n\n", c, "health"),
            "import app\nroute = app.route\n\n@route(\"/health\")\ndef health():\n    return ('ok', 200)\n");
  EXPECT_EQ(text_with_route_handler("  \n", c, "health"), "@route(\"/health\")\ndef health():\n    return ('ok', 200)\n");
  EXPECT_TRUE(declares_route("@route('/health')\ndef h(): ...", c));
  EXPECT_TRUE(declares_route("@route(\"/health\")\ndef h(): ...", c));
  EXPECT_FALSE(declares_route("@route(\"/healthz\")", c));
}

}  // namespace
}  // namespace sivo::operator_::contracts
