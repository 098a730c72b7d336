#include "operator/entry/early_routes.h"

#include "core/log.h"
#include "core/model_ref.h"
#include "lanes/lane_ports.h"
#include "lanes/lane_runtime_state.h"
#include "operator/branches/read_routes.h"
#include "operator/entry/cross_system_route.h"
#include "operator/entry/operator_run.h"
#include "operator/entry/read_shortcut.h"
#include "operator/run/operator_services.h"
#include "operator/run/pre_read.h"
#include "providers/model_provider.h"
#include "server/app_state.h"
#include "server/blocking_work.h"

namespace sivo::operator_ {

bool served_by_remote_provider(const NodeReach& node, const Env& env, const std::string& model) {
  db::Database* database = node.database();
  if (database == nullptr || model.find('/') == std::string::npos || model.ends_with(".gguf")) return false;
  const auto [provider, name] = split_provider_model(model);
  if (provider == "ollama" || provider == "llama-server" || name.empty()) return false;
  const uint16_t main = node.lanes ? node.lanes->ports.main : lanes::kDefaultMainLanePort;
  return providers::find_enabled_provider(providers::load_model_providers(*database, nullptr, env, main),
                                          provider)
      .has_value();
}

boost::asio::awaitable<std::optional<OperatorResult>> early_read_routes(server::AppState& state,
                                                                        const OperatorServices& services,
                                                                        Run& run) {
  const RequestRead read = run.ctx->request_read();
  const std::string& core = run.frame.core_request;
  const Env& env = services.environment();
  const std::string home = env.get("HOME").value_or("");
  enum class Route { none, review, local, web };
  Route route = Route::none;
  if (request_is_code_review(core, read)) {
    log::out("[Operator] Code-review task \u2192 deep read-only review (anchored, full-file, no build)");
    route = Route::review;
  } else {
    // A status question about several of the node's own systems that is work on the machine goes to
    // the kernel before the read routes: its answer comes from looking at those systems.
    boost::asio::awaitable<std::optional<OperatorResult>> crossing =
        cross_system_status_route(state, services, run);
    std::optional<OperatorResult> crossed = co_await std::move(crossing);
    if (crossed) co_return crossed;
    if (!read_shortcut_path(run.ctx->bare_request, home) &&
        lookup_picture_subjects(operator_runs(state), core).empty() &&
        request_is_local_read(core, read, run.ctx->desktop_route)) {
      // A request for a file's exact text is the read shortcut's, answered from disk without a
      // model; one whose read found things that must each get a picture produces pictures, which no
      // text read answers.
      log::out("[Operator] Read-and-report task \u2192 answering from referenced path(s), no build");
      route = Route::local;
    } else if (request_is_web_read(core, read, run.ctx->desktop_route)) {
      log::out("[Operator] Web read-and-report task \u2192 fetching the page and answering directly");
      route = Route::web;
    }
  }
  if (route == Route::none) co_return std::nullopt;
  ReadRouteInput in{.run = run.ctx,
                    .model = run.frame.model,
                    .request = route == Route::review ? run.frame.task : core,
                    .project_folder = run.frame.run_folder,
                    .data_dir = services.data_dir,
                    .home = home,
                    .remote_model = false};
  auto remote = [&node = services.node, &env, model = in.model] {
    return served_by_remote_provider(node, env, model);
  };
  auto asking = run_blocking_work(services.node, std::move(remote));
  in.remote_model = co_await std::move(asking);
  if (route == Route::review) {
    auto reviewing = answer_code_review(state, std::move(in));
    OperatorResult reviewed = co_await std::move(reviewing);
    co_return reviewed;
  }
  if (route == Route::local) {
    auto reading = answer_local_read(state, std::move(in));
    OperatorResult read_local = co_await std::move(reading);
    co_return read_local;
  }
  auto fetching = answer_web_read(state, std::move(in));
  OperatorResult read_web = co_await std::move(fetching);
  co_return read_web;
}

}  // namespace sivo::operator_
