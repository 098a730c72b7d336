// The active chat model choice and its wiring to the running server.
#include "chat/context/active_model.h"

#include <fmt/format.h>

#include "core/log.h"
#include "core/model_ref.h"
#include "core/text.h"
#include "core/time.h"
#include "db/settings_store.h"
#include "lanes/lane_runtime_state.h"
#include "lanes/lane_supervisor.h"
#include "lanes/local_model_servers.h"
#include "lanes/model_files.h"
#include "lanes/port_holds.h"
#include "server/app_state.h"
#include "server/blocking_work.h"

namespace sivo::chat {
namespace {

constexpr int64_t kDeviceOwner = 1;

bool any_served_match(const std::vector<std::string>& served, std::string_view configured) {
  for (const auto& name : served) {
    // The id rule is one-sided (a bare name matches its engine-prefixed form): ask both ways.
    if (model_ids_match(name, configured) || model_ids_match(configured, name)) return true;
  }
  return false;
}

std::string choose_and_store(ActiveModelSources& sources, const std::vector<std::string>& names) {
  std::string best = pick_preferred_local_model(names);
  sources.write_active_model(best);
  return best;
}

// A bare ".gguf" name that the lanes' model lookup finds in their folders.
bool lane_folders_hold(const lanes::LaneRuntimeState& lane_records, std::string_view model) {
  const std::string m(text::trim(model));
  if (m.empty() || !text::ascii_lower(m).ends_with(".gguf") || m.find('/') != std::string::npos ||
      m.find('\\') != std::string::npos)
    return false;
  const auto supervisor = lane_records.supervisor.get();
  if (!supervisor) return false;
  return lanes::resolve_model_path(supervisor->folders(), m).has_value();
}

class StateSources final : public ActiveModelSources {
 public:
  StateSources(server::AppState& state, InstalledGgufCheck installed, bool store_choice = true)
      : state_(state),
        installed_(std::move(installed)),
        store_choice_(store_choice),
        servers_(*state.http_client, SystemClock::instance(), state.lanes->ports.main,
                 state.lanes->port_holds, &state.lanes->api_keys) {}

  std::optional<std::string> read_active_model() override {
    if (!state_.database) return std::nullopt;
    return db::read_setting_row(*state_.database, kDeviceOwner, "active_model");
  }
  void write_active_model(std::string_view model) override {
    if (!state_.database || !store_choice_) return;
    (void)db::upsert_setting(*state_.database, nullptr, kDeviceOwner, "active_model", model);
  }
  std::vector<std::string> list_local_server_models() override {
    return servers_.list_local_server_models(state_.lanes->ports.operator_lane);
  }
  bool lane_ports_on_hold() override {
    const auto now = state_.auth.clock->steady_now();
    auto& holds = state_.lanes->port_holds;
    return (state_.lanes->ports.main != 0 && holds.lane_port_on_hold(state_.lanes->ports.main, now)) ||
           (state_.lanes->ports.operator_lane != 0 &&
            holds.lane_port_on_hold(state_.lanes->ports.operator_lane, now));
  }
  bool is_installed_gguf_file(std::string_view model) override {
    return installed_ ? installed_(model) : lane_folders_hold(*state_.lanes, model);
  }
  std::vector<std::string> list_endpoint_model_names(uint16_t port) override {
    return servers_.list_endpoint_model_names(port);
  }

 private:
  server::AppState& state_;
  InstalledGgufCheck installed_;
  bool store_choice_;
  lanes::LocalModelServers servers_;
};

}  // namespace

std::string pick_preferred_local_model(const std::vector<std::string>& names) {
  return lanes::pick_preferred_installed_model(names);
}

std::string resolve_active_model(ActiveModelSources& sources) {
  std::optional<std::string> configured;
  if (auto raw = sources.read_active_model()) {
    std::string t(text::trim(*raw));
    if (!t.empty()) configured = std::move(t);
  }
  if (configured && !is_local_model_id(*configured)) return *configured;

  const std::vector<std::string> served = sources.list_local_server_models();
  if (configured) {
    if (served.empty() || any_served_match(served, *configured)) return *configured;
    // A lane that is coming back, or a model file that a lane can load, is worth waiting for.
    if (sources.lane_ports_on_hold() || sources.is_installed_gguf_file(*configured)) return *configured;
    std::string best = pick_preferred_local_model(served);
    if (best != *configured) {
      log::out(fmt::format("[Sivo] Active model '{}' is not served by any local runtime; switching to '{}'",
                           *configured, best));
    }
    sources.write_active_model(best);
    return best;
  }
  if (!served.empty()) return choose_and_store(sources, served);
  for (uint16_t port : lanes::kOllamaPorts) {
    std::vector<std::string> names = sources.list_endpoint_model_names(port);
    if (!names.empty()) return choose_and_store(sources, names);
  }
  // Nothing serves a model: the turn names the built-in default, which is never stored as the
  // choice: nobody chose it, and a stored choice would keep the next first start from installing a
  // model and the chat from saying that none is installed.
  return pick_preferred_local_model({});
}

boost::asio::awaitable<std::string> resolve_active_model(server::AppState& state,
                                                         InstalledGgufCheck installed) {
  // Named rather than written inside the awaited call (g++ 12 can destroy such a temporary twice).
  auto resolve = [&state, installed = std::move(installed)]() mutable {
    StateSources sources(state, std::move(installed));
    return resolve_active_model(sources);
  };
  co_return co_await server::run_blocking_work(state, std::move(resolve));
}

boost::asio::awaitable<std::string> look_up_active_model(server::AppState& state) {
  auto look = [&state] { return look_up_active_model_now(state); };
  co_return co_await server::run_blocking_work(state, std::move(look));
}

std::string look_up_active_model_now(server::AppState& state) {
  StateSources sources(state, {}, false);
  return resolve_active_model(sources);
}

}  // namespace sivo::chat
