// The route table: each route family describes its routes as rows (method, path and its aliases,
// handler, where the handler runs, and what the layers read: access, repair, body limit); one
// call adds a family's rows to the router.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "server/router.h"

namespace sivo::server {

// Where a row's handler runs.
//
// A blocking row's handler runs to its end on a blocking-pool thread (on a small io_context of its
// own there) while the request's io thread serves other requests; it is for handlers whose work is
// bounded local blocking work (SQLite statements). The rules of a blocking row:
// - pool work the handler awaits itself (`run_blocking_work`, `http::run_blocking`) runs on the
//   thread it already holds, so a request never holds one pool thread while waiting for another
//   and no pool size can deadlock;
// - it holds its pool thread for its whole run, so a handler that waits on the network or on
//   another task stays inline;
// - it answers with a body or a file, never an event stream or a WebSocket takeover (their
//   producers would outlive the io_context the handler ran on): such an answer becomes a 500.
// Served without a blocking pool (a state without a runtime), a blocking row runs inline.
enum class RouteRuns {
  inline_,   // on the io thread that serves the request
  blocking,  // on the state's blocking pool
};

struct RouteRow {
  std::string method;                // "GET" (which also answers HEAD), "POST", "PUT", "PATCH", "DELETE", ...
  std::string path;                  // a router pattern (see router.h)
  std::vector<std::string> aliases;  // further patterns served by the same row
  RouteHandler handler;
  RouteRuns runs = RouteRuns::inline_;
  RouteAccess access = RouteAccess::token;
  bool repair = false;  // passes while the database runs in memory
  std::optional<uint64_t> body_limit;
  std::shared_ptr<const SignedLink> link;  // how a `RouteAccess::signed_link` row's link is read and checked
};

using RouteTable = std::vector<RouteRow>;

// Adds every row under its path and each alias; a blocking row's handler is wrapped to run on the
// blocking pool. Throws std::logic_error as Router::add does.
void add_routes(Router& router, RouteTable table);

}  // namespace sivo::server
