// The node's browser checks in Chromium: the kernel's page check and the page build loop's render,
// gameplay, behaviour and walk checks, sharing one verifier made on the first check, and the
// operator's services that use them (the builds, the run's page-quality look, the verifier's
// records). A node without its blocking pool checks nothing ("not run").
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

namespace sivo::operator_::build {

struct NodePageChecks {
  PageCheck page_check;
  WebChecks web;
  // The gameplay verifier's latest records of the given files, at most four.
  std::function<std::vector<nlohmann::json>(const std::vector<std::string>& files)> gameplay_evidence;
  // The verifier's per-run records of the checks pages went through (none when it cannot be set up).
  std::function<verify::SiteFinalizeStore*()> finalize_store;
  // Ends the verifier's long-lived service when one runs (false when none did). Blocking.
  std::function<bool()> shutdown_verifier;
};
NodePageChecks node_page_checks(server::AppState& state, const std::filesystem::path& data_dir);

// The services that use the checks: the artifact, trivial page and website builds, the run's
// page-quality look and probe, the verifier's records and probes.
void add_node_page_services(OperatorServices& services, NodePageChecks checks);

}  // namespace sivo::operator_::build
