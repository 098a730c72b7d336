// The node's one adaptive locator store, loaded on first use from the node's environment.
#pragma once

#include "adaptive_locator/locator_store.h"
#include "server/app_state.h"

namespace sivo::adaptive_locator {

std::shared_ptr<LocatorStore> node_locator_store(server::AppState& state);

}  // namespace sivo::adaptive_locator
