// The node's operator services: the operator run's own entries with the model call, the tool
// executor, the decision lane, the model choice and the data folder of this node filled in. The
// artifact build and the agent kernel stay as the run folder leaves them.
#pragma once

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "operator/door/run.h"
#include "operator/door/seams.h"

namespace sivo::server {
struct AppState;
}

namespace sivo::app {

operator_::OperatorServices node_operator_services(server::AppState& state,
                                                   const std::filesystem::path& data_dir);
// The node's browser checks in Chromium (the build folder makes them).
using operator_::builder::node_page_checks;
using operator_::builder::NodePageChecks;
// Installs them into the state, before it serves.
void install_node_operator_services(server::AppState& state, const std::filesystem::path& data_dir);

}  // namespace sivo::app
