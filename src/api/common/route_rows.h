// A route family's rows that differ only in method, path and handler: written as a short list
// under the one access rule they share.
#pragma once

#include <span>
#include <string_view>

#include "server/route_table.h"

namespace sivo::api::common {

struct PlainRow {
  std::string_view method;
  std::string_view path;
  server::RouteHandler handler;
};

// Each row as a route table row with `access`, served inline, with no alias.
server::RouteTable rows_with_access(server::RouteAccess access, std::span<const PlainRow> rows);

}  // namespace sivo::api::common
