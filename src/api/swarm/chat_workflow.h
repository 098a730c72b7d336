// The chat's "/workflow <task>" command: three default review branches and a synthesis, run in
// the turn itself while every workflow event is relayed to the client, for the turn's account.
#pragma once

namespace sivo::server {
struct AppState;
}

namespace sivo::api::swarm_routes {

// Installs the command for the node's socket turns.
void install_chat_workflow(server::AppState& state);

}  // namespace sivo::api::swarm_routes
