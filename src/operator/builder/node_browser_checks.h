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

#include "operator/builder/artifact_build.h"
#include "operator/run/operator_services.h"

namespace sivo::server {
struct AppState;
}

namespace sivo::operator_::builder {

struct NodePageChecks {
  SharedBrowserChecks checks;
  // The same verifier as the run sees it after its build: its page check and probe, its per-run
  // records, the gameplay records of the run's files and the end of its long-lived service.
  std::shared_ptr<PageVerifier> verifier;
};
NodePageChecks node_page_checks(server::AppState& state, const std::filesystem::path& data_dir);

// The node's direct builds: the named Node server project always, and with the browser checks the
// trivial page and the single-file website built over them.
class NodeBuildRoutes final : public NodeRoutes {
 public:
  explicit NodeBuildRoutes(server::AppState& state) : state_(state) {}
  NodeBuildRoutes(server::AppState& state, SharedBrowserChecks pages)
      : state_(state), pages_(std::move(pages)) {}
  bool offers(NodeRoute route) const override;
  boost::asio::awaitable<OperatorResult> build_node_project(NodeProjectRequest request) override;
  boost::asio::awaitable<TrivialPageOutcome> build_trivial_html_page(TrivialPageRequest request) override;
  boost::asio::awaitable<WebsiteOutcome> build_single_file_website(WebsiteRequest request) override;
  boost::asio::awaitable<WebsiteOutcome> build_small_frontend_bundle(FrontendBundleRequest request) override;

 private:
  server::AppState& state_;
  SharedBrowserChecks pages_;
};

// The services that use the checks: the artifact, trivial page and website builds, the run's
// page-quality look and probe, the verifier's records and probes.
void add_node_page_services(server::AppState& state, OperatorServices& services, NodePageChecks checks);

}  // namespace sivo::operator_::builder
