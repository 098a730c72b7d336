// The learning route family: the helper models' A/B trials judged and recorded in the device-wide
// helper ledger (the owner's alone: a verdict steers every account's work), and the listing of
// what each helper was measured on; the promotion receipts and the learned prompt scaffolds.
#pragma once

#include "api/learning/learning_deps.h"
#include "server/route_table.h"

namespace sivo::api::learning {

server::RouteTable routes(LearningDeps deps);
// The receipt and scaffold rows (scaffold_routes.cpp), part of `routes`.
server::RouteTable scaffold_routes(const std::shared_ptr<const LearningDeps>& deps);

}  // namespace sivo::api::learning
