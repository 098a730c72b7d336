#include "api/mesh_tasks.h"

#include "api/family_deps.h"
#include "api/mesh/discovery_upkeep.h"
#include "api/mesh/handoff_dispatch.h"
#include "api/mesh/same_account.h"
#include "core/env.h"
#include "core/env_table.h"
#include "server/app_state.h"
#include "server/blocking_work.h"

namespace sivo::api {

server::BackgroundTask same_account_pairing_task() {
  return server::BackgroundTask{
      "offer_same_account_pairings", kOwnerAccountId, server::TaskStage::after_listening,
      [](std::shared_ptr<server::AppState> state, server::TaskScope& scope) -> boost::asio::awaitable<void> {
        const auto first = env::seconds(*state->auth.env, "SIVO_MESH_SYNC_START_SECS");
        const auto period = env::seconds(*state->auth.env, "SIVO_MESH_SYNC_INTERVAL_SECS");
        auto deps = std::make_shared<const mesh_routes::MeshDeps>(mesh_deps(*state));
        // Lives as long as the task: the first cycle after a start always registers.
        auto backoff = std::make_shared<mesh_routes::DiscoveryBackoff>();
        bool go_on = co_await scope.sleep(first);
        while (go_on) {
          if (state->database) {
            // This device's registration, then the account's devices and their offers; a renewed
            // token ends the cycle so the next one registers with it.
            auto pass = [deps, backoff] {
              const auto step =
                  mesh_routes::keep_device_registered(*deps, *backoff, deps->auth.now_seconds());
              if (step == mesh_routes::UpkeepStep::token_refreshed) return 0;
              return mesh_routes::offer_account_pairings(*deps);
            };
            co_await server::run_blocking_work(*state, std::move(pass));
          }
          go_on = co_await scope.sleep(period);
        }
      }};
}

server::BackgroundTask resume_followed_handoffs_task() {
  return server::BackgroundTask{
      "resume_followed_handoffs", kOwnerAccountId, server::TaskStage::after_listening,
      [](std::shared_ptr<server::AppState> state, server::TaskScope&) -> boost::asio::awaitable<void> {
        auto deps = std::make_shared<const mesh_routes::MeshDeps>(mesh_deps(*state));
        co_await mesh_routes::resume_followed_handoffs(std::move(deps));
      }};
}

}  // namespace sivo::api
