// The direct build of a Node server project that the request names by its files. The files are
// written one at a time, package.json first, the modules next and the server entry last, each by
// a model answer that sees the whole deliverable set and the files already there (a second answer
// is told what the first one's check found); a file that
// already passes its local check is kept as it is, so a later run continues from what an earlier
// one left. Once every file passes, the app is booted on an isolated port and checked against the
// route the request declares; a failing check has the file its evidence points to rewritten with
// that evidence, and after two repairs the build gives up. Files already written stay on disk.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "operator/code_checks/backend_verify.h"
#include "operator/run/operator_result.h"
#include "operator/run/operator_services.h"

namespace sivo {
class Env;
}

namespace sivo::server {
struct AppState;
}

namespace sivo::operator_::builder {

// The write order: package.json, then the other files, then the server entry (server, app, main or
// index with .js, .mjs or .cjs); files of one rank keep the request's order.
std::vector<std::string> node_write_order(std::vector<std::string> files);

// The folder the app boots in: the folder of the first listed package.json, else the build folder.
std::filesystem::path node_project_folder(const std::vector<std::string>& files,
                                          const std::filesystem::path& build_dir);

// The file a failed run check's detail points to, for the check that failed (0, then 1); none
// when it points to no listed file.
std::optional<std::string> node_repair_file(std::string_view detail, int attempt,
                                            const std::vector<std::string>& files);

// The local contract of one project file: nothing when it is there and not blank, passes the
// bundle file's own checks (bundles/node_bundle_file.h: parse, package rules, port and local-module
// wiring, node's syntax check with node found on the PATH of `env`), package.json declares the
// server framework the request names and a start script for the project's entry, and the server
// entry creates a server that listens on process.env.PORT; else the defect. Blocking.
std::optional<std::string> validate_node_deliverable(std::string_view core_request,
                                                     const std::vector<std::string>& files, const std::string& file,
                                                     const Env& env);

// The model's request for one file: the request (`core_request`, the run's request after its
// heading, as the run cleaned it), the deliverable set, the file to write, the
// sibling files already written and the file's own current text (each cut to 8000 bytes) and, for
// a repair, the failed check's text (cut to 1200 bytes).
nlohmann::json node_file_body(const std::string& model, std::string_view core_request,
                              const std::vector<std::string>& files, const std::string& file,
                              const std::optional<std::string>& evidence);

// The file's text from the model's answer: a surrounding code fence taken off.
std::string file_text_from_answer(std::string_view answer);

// What the app's boot and route check reported.
struct NodeRunReport {
  bool ran = false;  // a runnable server was found and started
  bool ok = false;   // the check passed
  std::string detail;
};

// What the route does through: write or repair one file until it passes its local contract, with
// one more answer told the first one's defect (nothing on success, else the failure),
// check one file's local contract, boot and check the app (none: the check could not run), and
// the run's panel events.
class NodeProjectPorts {
 public:
  virtual ~NodeProjectPorts() = default;
  virtual boost::asio::awaitable<std::optional<std::string>> write(std::string file,
                                                                   std::optional<std::string> evidence) = 0;
  virtual boost::asio::awaitable<std::optional<std::string>> validate(std::string file) = 0;
  virtual boost::asio::awaitable<std::optional<NodeRunReport>> verify(std::filesystem::path folder) = 0;
  RunEventSender* events = nullptr;
};

// The backend verifier's boot and route check of a project folder in the node's sandbox, against
// the request's route contract (none: the route is not checked); none when it could not run.
// Blocking. The sandbox is that of the node the services reach.
std::optional<NodeRunReport> run_node_project_verifier(
    const OperatorServices& services, const std::shared_ptr<RunContext>& run,
    const std::filesystem::path& folder, const std::optional<code_checks::BackendRouteContract>& contract);

// The route over its ports: the result's summary is the success headline, or the failure's
// headline and note ("Could not produce a fully working, verified Node project: " and the first
// 300 characters of the failure); files_changed the project files written or validated; status
// "done" or "error"; iterations 1.
boost::asio::awaitable<OperatorResult> run_node_project_build(NodeProjectPorts& ports,
                                                              const NodeProjectRequest& request);

// The node's direct Node project build: the run's model writes the files (each write screened as
// the run's own write_file would be), and the backend verifier boots the app in the node's sandbox
// against the request's route contract, on the node the services reach.
boost::asio::awaitable<OperatorResult> build_node_project(std::shared_ptr<OperatorServices> services,
                                                          NodeProjectRequest request);

}  // namespace sivo::operator_::builder
