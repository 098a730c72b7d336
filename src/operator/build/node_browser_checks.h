// The node's browser checks in Chromium: the kernel's page check and the page build loop's render,
// gameplay, behaviour and walk checks, sharing one verifier made on the first check, and the
// operator's services that use them (the builds, the run's page-quality look, the verifier's
// records). A node without its blocking pool checks nothing ("not run").
#pragma once

#include <filesystem>
#include <memory>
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
  // The same verifier as the run sees it after its build: its page check and probe, its per-run
  // records, the gameplay records of the run's files and the end of its long-lived service.
  std::shared_ptr<PageVerifier> verifier;
};
NodePageChecks node_page_checks(server::AppState& state, const std::filesystem::path& data_dir);

// The services that use the checks: the artifact, trivial page and website builds, the run's
// page-quality look and probe, the verifier's records and probes.
void add_node_page_services(OperatorServices& services, NodePageChecks checks);

}  // namespace sivo::operator_::build
