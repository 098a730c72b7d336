#include "app/operator_wiring.h"

#include "app/operator_seams.h"
#include "chat/state/chat_state.h"
#include "core/env.h"
#include "core/log.h"
#include "core/user_folders.h"
#include "operator/door/seams.h"
#include "server/app_state.h"

namespace sivo::app {

operator_::OperatorServices node_operator_services(server::AppState& state,
                                                   const std::filesystem::path& data_dir) {
  operator_::OperatorServices services = operator_::operator_entry_services();
  services.data_dir = data_dir;
  services.profile_dir = profile_dir(ProcessEnv::instance()).value_or(std::filesystem::path());
  services.calls = std::make_shared<NodeRunCalls>(state);
  services.models = std::make_shared<NodeModelChoice>(state, data_dir);
  // Of the direct builds, the Node server project; the page builds come with the browser checks.
  services.routes = std::make_shared<operator_::builder::NodeBuildRoutes>(state);
  services.web = std::make_shared<NodeWebReach>(state);
  services.decisions = std::make_shared<NodeDecisionLane>(state);
  services.stores = std::make_shared<NodeRunStores>(state, data_dir);
  services.code_checks = std::make_shared<NodeNavChecks>();
  services.reports = std::make_shared<NodeRunReports>(data_dir);
  services.fix_single_file = std::make_shared<operator_::builder::NodeSingleFileFixer>();
  // Reports read back from stored jobs and events are written again in their own key order.
  operator_::run_gates::keep_report_key_order();
  return services;
}

void install_node_operator_services(server::AppState& state, const std::filesystem::path& data_dir) {
  operator_::OperatorServices services = node_operator_services(state, data_dir);
  operator_::builder::add_node_page_services(state, services,
                                             operator_::builder::node_page_checks(state, data_dir));
  services.code_checks = std::make_shared<NodeCodeChecks>(state, data_dir);
  operator_::install_operator_services(state, std::move(services));
  // Background model calls whose main lane fails fall back to a local Ollama server, found on the
  // node's Ollama ports each time one is needed.
  chat::chat_state(state).set_ollama_fallback(
      [&state]() -> std::optional<std::pair<uint16_t, std::string>> {
        if (!state.http_client) return std::nullopt;
        Result<operator_::OllamaBackend> found = operator_::find_ollama_backend(*state.http_client, state.service_ports.ollama);
        if (!found) {
          log::out("[WorkAdmission] " + found.error().message);
          return std::nullopt;
        }
        return std::pair<uint16_t, std::string>{found->port, found->model};
      });
}

}  // namespace sivo::app
