// The headless node: the process without any window, serving the local API for the device mesh.
#pragma once

#include "core/env.h"

namespace sivo::app {

// Starts the node in the order the start-up requires (data folder, instance lock, database,
// identity, device row, UI folder, ports, server) and prints the running line. On success the
// node runs until SIGTERM, SIGINT or SIGHUP, then stops its lanes and its server and ends the
// process with 0; a failed start prints "[Sivo] headless server failed: ..." and returns 1.
int run_headless_node(const Env& env);

}  // namespace sivo::app
