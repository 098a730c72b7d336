// The self-update install is one of the ways out of a database that runs in memory: the guard
// that refuses writes then must let it through, and only it of the self-update rows.
#include "api/operator/self_update_routes.h"

#include <gtest/gtest.h>

#include "server/route_policy.h"
#include "server/route_table.h"
#include "server/router.h"

namespace sivo::api::operator_routes {
namespace {

TEST(SelfUpdateRoutes, InstallPassesTheInMemoryDatabaseGuard) {
  server::Router router;
  server::add_routes(router, self_update_routes());
  const struct {
    const char* method;
    const char* path;
    bool passes;
  } cases[] = {
      {"POST", "/api/self_update/install", true},
      {"GET", "/api/self_update", true},      // a read passes anyway
      {"DELETE", "/api/self_update", false},  // no repair row: refused, not answered 405
  };
  for (const auto& c : cases) {
    const server::RouteLookup found = router.lookup(c.method, c.path);
    EXPECT_TRUE(found.path_known) << c.method << " " << c.path;
    EXPECT_EQ(server::passes_while_database_ephemeral(c.method, c.path, found), c.passes)
        << c.method << " " << c.path;
  }
}

}  // namespace
}  // namespace sivo::api::operator_routes
