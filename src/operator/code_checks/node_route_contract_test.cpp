// The contract a request declares for its Node server: the route, status, body, content type,
// handler module and the status of every other route, read from the request's words alone.
#include "operator/code_checks/node_route_contract.h"

#include <gtest/gtest.h>

namespace sivo::operator_::code_checks {
namespace {

TEST(NodeRouteContract, TheDeclaredRouteAndWhatItMustAnswer) {
  struct Case {
    const char* request;
    const char* route;
    std::optional<uint16_t> status;
    std::optional<std::string> body;
    std::optional<std::string> content_type;
    std::optional<uint16_t> other;
  };
  const Case cases[] = {
      {"Create an express server with package.json and server.js. GET /health returns exactly \"ok\" with "
       "status code 200.",
       "/health", 200, "ok", std::nullopt, std::nullopt},
      {"Build server.js where GET /api/items returns exactly '[]' and every path answers 404 for every other "
       "route",
       "/api/items", std::nullopt, "[]", std::nullopt, 404},
      // Of several three-digit numbers before the phrase the last counts; a four-digit one is no status.
      {"get (/x) answers; errors 500 then 404 or 4040 for every other route", "/x", std::nullopt,
       std::nullopt, std::nullopt, 404},
      // A four-digit number after "status code" gives nothing; the next phrase is tried.
      {"GET /a answers http 201 with a status code 2000", "/a", 201, std::nullopt, std::nullopt,
       std::nullopt},
      {"Serve `GET` \"/v1/ping\": with content-type text/plain; body exactly \"pong\"", "/v1/ping",
       std::nullopt, "pong", "text/plain", std::nullopt},
      // The body bound to the route comes before the keyword forms.
      {"a server for GET /hi exactly hello there. It keeps returning \"nope\"", "/hi", std::nullopt,
       "hello there", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const std::optional<BackendRouteContract> contract = read_node_route_contract(c.request);
    ASSERT_TRUE(contract.has_value()) << c.request;
    EXPECT_EQ(contract->route, c.route) << c.request;
    EXPECT_EQ(contract->status, c.status) << c.request;
    EXPECT_EQ(contract->body, c.body) << c.request;
    EXPECT_EQ(contract->content_type, c.content_type) << c.request;
    EXPECT_EQ(contract->other_status, c.other) << c.request;
  }
}

TEST(NodeRouteContract, NoGetRouteNoContract) {
  for (const char* request : {"Create an express server that answers with status code 200",
                              "forget /tmp/x; target /y", "GET health with status 200", ""})
    EXPECT_FALSE(read_node_route_contract(request).has_value()) << request;
}

TEST(NodeRouteContract, TheModuleThatMustHandleTheRequests) {
  struct Case {
    const char* request;
    std::optional<std::string> handler;
  };
  const Case cases[] = {
      {"GET /api: server.js does require('./routes/api') and delegates requests to routes/api",
       "./routes/api"},
      // Named after the phrase beats a name that only sounds like a handler.
      {"GET /a: require(\"./lib/router.js\") and require('./app/core'); the route handler lives in core.js",
       "./app/core"},
      {"GET /a: require(\"./lib/router.js\") and the request handler is separate", "./lib/router.js"},
      // Without a handler phrase there is no handler module at all.
      {"GET /a: require('./routes/api') for every request", std::nullopt},
      {"GET /a: require('express') and the handler module does it", std::nullopt},
      {"GET /a: require('./util') and the handler module does it", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto contract = read_node_route_contract(c.request);
    ASSERT_TRUE(contract.has_value()) << c.request;
    EXPECT_EQ(contract->handler_module, c.handler) << c.request;
  }
}

TEST(NodeRouteContract, RelativeModulesOfRequireCalls) {
  EXPECT_EQ(
      required_relative_modules("x = require ( './a' ); y = require(\"..\\b\\c\"); require('./a'); "
                                "myrequire('./no'); required('./no2'); require('pkg'); require(`./tick`)"),
      (std::vector<std::string>{"./a", "../b/c"}));
}

}  // namespace
}  // namespace sivo::operator_::code_checks
