// The first start's chat model: a node that has none yet takes the set-up's converted chat model
// (from the engine cache), else downloads the registry's smallest chat model for this machine from
// the model hub on the store's download job, and starts its chat lane on it. SIVO_FIRST_START_CHAT_MODEL
// (on unless an off word) switches it; test nodes switch it off so each does not start a real lane.
#pragma once

#include <memory>

#include "core/env.h"

namespace sivo::server {
struct AppState;
}
namespace sivo::lanes {
class LaneSupervisor;
}

namespace sivo::app {

// Starts the adoption in the lanes' background when the setting is on; `env` outlives the node.
void adopt_first_chat_model(lanes::LaneSupervisor& lanes, std::shared_ptr<server::AppState> state,
                            const Env& env);

}  // namespace sivo::app
