// The node's operator services: the operator run's own entries with the model call, the tool
// executor, the decision lane, the model choice and the data folder of this node filled in. The
// artifact build and the agent kernel stay as the run folder leaves them.
#pragma once

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "operator/build/artifact_build.h"
#include "operator/run/operator_services.h"

namespace sivo::server {
struct AppState;
}

namespace sivo::app {

operator_::OperatorServices node_operator_services(const std::filesystem::path& data_dir);
// The node's browser checks in Chromium: the kernel's page check and the page build loop's render
// and gameplay checks, sharing one verifier made on the first check.
struct NodePageChecks {
  operator_::build::PageCheck page_check;
  operator_::build::WebChecks web;
  // The gameplay verifier's latest records of the given files, at most four.
  std::function<std::vector<nlohmann::json>(const std::vector<std::string>& files)> gameplay_evidence;
  // The verifier's per-run records of the checks pages went through (none when it cannot be set up).
  std::function<operator_::verify::SiteFinalizeStore*()> finalize_store;
  // Ends the verifier's long-lived service when one runs (false when none did). Blocking.
  std::function<bool()> shutdown_verifier;
};
NodePageChecks node_page_checks(server::AppState& state, const std::filesystem::path& data_dir);
// Installs them into the state, before it serves.
void install_node_operator_services(server::AppState& state, const std::filesystem::path& data_dir);

}  // namespace sivo::app
