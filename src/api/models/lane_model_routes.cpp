#include "api/models/lane_model_routes.h"

#include "api/common/route_deps.h"
#include "api/models/active_model_route.h"
#include "api/models/installed_models.h"
#include "api/models/model_discovery.h"
#include "api/models/model_switch.h"
#include "api/models/ollama_pull_route.h"
#include "api/models/setup_recommendation.h"
#include "api/models/sivolith_release.h"
#include "api/models/sivolith_routes.h"
#include "api/models/store_detail.h"
#include "api/models/store_download_route.h"
#include "api/models/store_image_proxy.h"
#include "api/models/store_search.h"
#include "api/models/tune_feasibility.h"
#include "api/models/tune_job.h"

namespace sivo::api::models {

server::RouteTable lane_model_routes(const std::shared_ptr<const ModelsDeps>& deps) {
  return {
      {.method = "GET",
       .path = "/api/models/installed",
       .handler = common::with_deps(deps, get_installed_models)},
      // The UI polls the active model.
      {.method = "GET",
       .path = "/api/models/active",
       .handler = common::with_deps(deps, get_active_model)},
      // Switching changes what every account's chats run on: the owner's alone.
      {.method = "POST",
       .path = "/api/models/switch",
       .handler = common::with_deps(deps, post_models_switch),
       .access = server::RouteAccess::owner},
      // Downloads fill the device's disk: the owner's alone.
      {.method = "POST",
       .path = "/api/models/store/download",
       .handler = common::with_deps(deps, post_store_download),
       .access = server::RouteAccess::owner},
      {.method = "POST",
       .path = "/api/models/store/download/cancel",
       .handler = common::with_deps(deps, post_store_download_cancel),
       .access = server::RouteAccess::owner},
      // Proposals sized to this device from the hub's public listings; nothing of the account.
      {.method = "GET",
       .path = "/api/models/discover",
       .handler = common::with_deps(deps, get_models_discover),
       .access = server::RouteAccess::public_},
      {.method = "GET", .path = "/api/models/store", .handler = common::with_deps(deps, model_store_search)},
      {.method = "POST",
       .path = "/api/models/pull",
       .aliases = {"/swarm/models/pull"},
       .handler = common::with_deps(deps, post_models_pull),
       .access = server::RouteAccess::owner},
      // Removing a model from the device's model servers is the owner's alone; anyone else gets
      // the shared sign-in answer.
      {.method = "POST",
       .path = "/api/models/delete",
       .aliases = {"/swarm/models/delete"},
       .handler = common::with_deps(deps, post_models_delete),
       .access = server::RouteAccess::owner_sign_in},
      // First-run advice from the device's own figures or the figures a page passes in.
      {.method = "GET",
       .path = "/api/setup/smart-defaults",
       .handler = common::with_deps(deps, get_setup_smart_defaults),
       .access = server::RouteAccess::public_},
      // The handlers admit this machine or a bearer token and answer a refusal as data.
      {.method = "GET",
       .path = "/api/sivolith/device-defaults",
       .handler = common::with_deps(deps, get_sivolith_device_defaults),
       .access = server::RouteAccess::public_},
      {.method = "GET",
       .path = "/api/sivolith/candidates",
       .handler = common::with_deps(deps, get_sivolith_candidates),
       .access = server::RouteAccess::public_},
      {.method = "GET",
       .path = "/api/sivolith/release",
       .handler = common::with_deps(deps, get_sivolith_release),
       .access = server::RouteAccess::public_},
      // The family's published contract: nothing of the device or the account.
      {.method = "GET",
       .path = "/api/sivolith/contract",
       .handler = common::with_deps(deps, get_sivolith_contract),
       .access = server::RouteAccess::public_},
      {.method = "GET",
       .path = "/api/models/tune/status",
       .handler = common::with_deps(deps, get_tune_status)},
      // Tunes run the owner's training scripts on this device and change what an agent loads.
      {.method = "POST",
       .path = "/api/models/tune",
       .handler = common::with_deps(deps, post_tune),
       .access = server::RouteAccess::owner},
      {.method = "POST",
       .path = "/api/models/tune/apply",
       .handler = common::with_deps(deps, post_tune_apply),
       .access = server::RouteAccess::owner},
      {.method = "GET",
       .path = "/api/models/store/detail",
       .handler = common::with_deps(deps, get_store_detail)},
      {.method = "GET",
       .path = "/api/models/store/image",
       .handler = common::with_deps(deps, proxy_store_image),
       .access = server::RouteAccess::public_},
  };
}

}  // namespace sivo::api::models
