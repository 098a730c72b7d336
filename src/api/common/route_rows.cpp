#include "api/common/route_rows.h"

#include <string>

namespace sivo::api::common {

server::RouteTable rows_with_access(server::RouteAccess access, std::span<const PlainRow> rows) {
  server::RouteTable table;
  table.reserve(rows.size());
  for (const PlainRow& row : rows)
    table.push_back({.method = std::string(row.method),
                     .path = std::string(row.path),
                     .handler = row.handler,
                     .access = access});
  return table;
}

}  // namespace sivo::api::common
