#include "adaptive_locator/node_locators.h"

namespace sivo::adaptive_locator {

std::shared_ptr<LocatorStore> node_locator_store(server::AppState& state) {
  return state.locator_store.write([](std::shared_ptr<LocatorStore>& held) {
    if (!held) held = std::make_shared<LocatorStore>(adaptive_locator_path(ProcessEnv::instance()));
    return held;
  });
}

}  // namespace sivo::adaptive_locator
