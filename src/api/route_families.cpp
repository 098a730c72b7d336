#include "api/route_families.h"

#include <string>

#include "api/accounts/domain_record.h"
#include "api/accounts/domain_status_routes.h"
#include "api/agenda/routes.h"
#include "api/accounts/routes.h"
#include "api/agents/routes.h"
#include "api/agents/office_socket_route.h"
#include "api/agents/workflow_routes.h"
#include "api/autonomy/routes.h"
#include "api/chat/routes.h"
#include "api/computer/locator_routes.h"
#include "api/computer/routes.h"
#include "api/conversation_tools/routes.h"
#include "api/device/routes.h"
#include "api/family_deps.h"
#include "api/files/routes.h"
#include "api/health/routes.h"
#include "api/integrations/routes.h"
#include "api/knowledge/routes.h"
#include "api/learning/routes.h"
#include "api/media/routes.h"
#include "api/memory/routes.h"
#include "api/mesh/routes.h"
#include "api/mesh/gpu_request.h"
#include "api/mesh/remote_commands.h"
#include "api/models/routes.h"
#include "api/notes/routes.h"
#include "api/notices/routes.h"
#include "api/operator/routes.h"
#include "api/pages/routes.h"
#include "api/providers/provider_test_call.h"
#include "api/providers/routes.h"
#include "api/skills/routes.h"
#include "api/swarm/chat_workflow.h"
#include "api/swarm/routes.h"
#include "api/sync/routes.h"
#include "api/system/routes.h"
#include "chat/decide/prethink_read.h"
#include "chat/turn/session_web_step.h"
#include "core/log.h"
#include "providers/app_provider_runtime.h"
#include "server/route_table.h"

namespace sivo::api {

namespace {

// Tunnel tokens that an earlier version stored in clear are sealed before the first request: the
// token is read in clear this once and from then on kept only sealed.
void seal_clear_tunnel_tokens(server::AppState& state) {
  if (!state.database) return;
  const auto sealed = accounts::seal_stored_tunnel_tokens(*state.database, state.auth.settings_locks,
                                                          sivo::providers::provider_key_vault(state));
  if (!sealed)
    log::err("[Sivo Server] stored tunnel tokens stay as they are: " + sealed.error().message);
  else if (*sealed > 0)
    log::out("[Sivo Server] sealed " + std::to_string(*sealed) + " stored tunnel token(s)");
}

}  // namespace

void register_route_families(server::Router& router, server::AppState& state,
                             const pages::PageFolders& folders) {
  // In the order of the API's route table: pages, chat, models and providers, accounts.
  pages::PagesDeps pages = pages_deps(state, folders);
  server::add_routes(router, pages::routes(pages));
  // Paths no route serves are the web UI's other files, with the pages' override rule.
  router.set_fallback(pages::ui_fallback(std::move(pages)));
  // The chat turns of this node read each message through the decision lanes before answering.
  sivo::chat::install_prethink_read(state);
  // Their socket turns weigh the web: time and weather, the web-need gate and research.
  sivo::chat::install_session_web_step(state);
  server::add_routes(router, chat::routes(chat_deps(state)));
  server::add_routes(router, health::routes(health_deps(state)));
  models::ModelsDeps models = models_deps(state);
  models.app_source_folder = folders.app_source_folder;
  server::add_routes(router, models::routes(std::move(models)));
  server::add_routes(router, providers::routes(providers_deps(state, providers::provider_test_call(state))));
  server::add_routes(router, accounts::routes(accounts_deps(state)));
  seal_clear_tunnel_tokens(state);
  files::FilesDeps files = files_deps(state);
  files.ui_folder = folders.ui_folder;
  server::add_routes(router, files::routes(std::move(files)));
  server::add_routes(router, knowledge::routes(knowledge_deps(state)));
  server::add_routes(router, notes::routes(notes_deps(state)));
  server::add_routes(router, skills::routes(skills_deps(state)));
  server::add_routes(router, learning::routes(learning_deps(state)));
  server::add_routes(router, memory::routes(memory_deps(state)));
  server::add_routes(router, conversation_tools::routes(conversation_tools_deps(state)));
  server::add_routes(router, sync::routes(sync_deps(state)));
  server::add_routes(router, mesh_routes::routes(mesh_deps(state)));
  server::add_routes(router, mesh_routes::remote_command_routes());
  server::add_routes(router, mesh_routes::gpu_request_routes());
  server::add_routes(router, operator_routes::routes());
  server::add_routes(router, autonomy_routes::routes());
  server::add_routes(router, agents_routes::routes());
  server::add_routes(router, agents_routes::workflow_routes());
  server::add_routes(router, agents_routes::office_socket_routes());
  server::add_routes(router, swarm_routes::routes());
  swarm_routes::install_chat_workflow(state);
  server::add_routes(router, media_routes::routes());
  server::add_routes(router, computer::routes());
  server::add_routes(router, computer::locator_routes());
  // GET /system is the owner's: the domain status in it is the owner's view.
  server::add_routes(router, system::routes({.domain_status = [deps = accounts_deps(state)](const http::Request& r) {
                                               return accounts::request_domain_status(deps, r, true);
                                             }}));
  server::add_routes(router, notices::routes());
  server::add_routes(router, integrations_routes::routes());
  server::add_routes(router, agenda::routes());
  server::add_routes(router, device::routes());
}

void register_route_families(server::Router& router, server::AppState& state) {
  register_route_families(router, state, pages::PageFolders{});
}

server::RouteRegistrar route_families_registrar(pages::PageFolders folders) {
  return [folders = std::move(folders)](server::Router& router, server::AppState& state) {
    register_route_families(router, state, folders);
  };
}

}  // namespace sivo::api
