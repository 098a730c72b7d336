// The self-extension worker as the node runs it: its sandbox and private temporary root, the
// operator lane (or SIVO_SELF_EXTENSION_BUILDER_PORT) as the tool builder, and the tools folder;
// one tick at a time per node, whether the route or the periodic task asks.
#pragma once

#include <nlohmann/json.hpp>

#include "core/env.h"
#include "self_extension/worker.h"

namespace sivo::server {
struct AppState;
}

namespace sivo::self_extension {

WorkerServices node_worker_services(server::AppState& state, const Env& env);

// Runs one tick (blocking): {"ran": false} when nothing ran (the switch is off, nothing is
// runnable, or a tick is already running), else {"ran": true, "attempt": ...}.
nlohmann::json run_node_self_extension_tick(server::AppState& state, const Env& env);

}  // namespace sivo::self_extension
