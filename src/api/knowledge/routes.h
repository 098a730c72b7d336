// The knowledge route family: ingestion (text, file, address), queries, related pages and facts,
// documents, wiki pages, statistics and the schema text.
#pragma once

#include "api/knowledge/knowledge_deps.h"
#include "server/route_table.h"

namespace sivo::api::knowledge {

server::RouteTable routes(KnowledgeDeps deps);

}  // namespace sivo::api::knowledge
