// Small inspections of one file, each through the path rule: POST /api/lint gives line hints in
// the compiler style, GET /files/read-sheet the first sheet of a spreadsheet (CSV, XLSX, XLS) as an
// HTML table, GET and PUT /api/project/context a project's context file SIVO.md (at most 64000
// characters, replaced atomically). Regular files only, each
// read capped. The owner's alone.
#pragma once

#include <memory>

#include "api/files/files_deps.h"
#include "server/route_table.h"

namespace sivo::api::files {

server::RouteTable inspect_routes(const std::shared_ptr<const FilesDeps>& deps);

}  // namespace sivo::api::files
