// The route table: each route family describes its routes as rows (method, path and its aliases,
// handler, and what the layers read: access, access-log quietness, repair, body limit); one call
// adds a family's rows to the router.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "server/router.h"

namespace sivo::server {

struct RouteRow {
  std::string method;                // "GET" (which also answers HEAD), "POST", "PUT", "PATCH", "DELETE", ...
  std::string path;                  // a router pattern (see router.h)
  std::vector<std::string> aliases;  // further patterns served by the same row
  RouteHandler handler;
  RouteAccess access = RouteAccess::token;
  bool quiet = false;   // a fast, successful answer leaves no access-log line
  bool repair = false;  // passes while the database runs in memory
  std::optional<uint64_t> body_limit;
};

using RouteTable = std::vector<RouteRow>;

// Adds every row under its path and each alias. Throws std::logic_error as Router::add does.
void add_routes(Router& router, RouteTable table);

}  // namespace sivo::server
