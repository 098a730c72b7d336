#include "server/route_table.h"

#include <utility>

namespace sivo::server {
namespace {

RouteMeta meta_of(const RouteRow& row) {
  return RouteMeta{
      .access = row.access, .quiet = row.quiet, .repair = row.repair, .body_limit = row.body_limit};
}

}  // namespace

void add_routes(Router& router, RouteTable table) {
  for (auto& row : table) {
    const RouteMeta meta = meta_of(row);
    RouteHandler handler = std::move(row.handler);
    for (const auto& alias : row.aliases)
      router.add(alias, MethodRouter().on(row.method, handler).meta(meta));
    router.add(row.path, MethodRouter().on(row.method, std::move(handler)).meta(meta));
  }
}

}  // namespace sivo::server
