#include "app/first_chat_model.h"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <thread>

#include "api/family_deps.h"
#include "api/models/model_file_install.h"
#include "api/models/smart_defaults_registry.h"
#include "api/models/store_download_route.h"
#include "core/log.h"
#include "lanes/gpu_inventory.h"
#include "lanes/lane_supervisor.h"
#include "server/app_state.h"

namespace sivo::app {
namespace {

namespace fs = std::filesystem;

// The registry's chat model of this device's class that needs the least memory: the first start
// fetches it without asking, so it is the quickest download that answers, and the store offers the
// larger ones.
std::optional<api::models::SmartDefaultModel> smallest_chat_default(const Env& env) {
  const auto registry = api::models::load_smart_defaults_registry(env);
  const uint64_t ram = lanes::read_mem_total_mb();
  const std::string device_class(api::models::classify_device_by_memory(ram, 0));
  std::optional<api::models::SmartDefaultModel> best;
  for (const auto& m : registry.models) {
    if (m.role != "chat" || !m.local_supported || m.hf_repo.empty() || m.filename.empty()) continue;
    const bool offered = m.device_classes.empty() ||
                         std::ranges::find(m.device_classes, device_class) != m.device_classes.end();
    if (!offered || ram < m.min_ram_mb) continue;
    if (!best || m.min_ram_mb < best->min_ram_mb) best = m;
  }
  return best;
}

// The download runs as a task on the node's runner, which the server installs once it begins
// serving, a moment after the adoption starts; waits for it, for at most `limit`, ending early
// when the node stops. True when it is there. The wait is real time, in looks 20 ms apart.
bool task_runner_installed(const server::AppState& state, std::chrono::milliseconds limit) {
  constexpr std::chrono::milliseconds kLook{20};
  for (int64_t looks = 0; !state.start_task.snapshot(); ++looks) {
    if (state.stopping->is_cancelled() || looks * kLook >= limit) return false;
    std::this_thread::sleep_for(kLook);
  }
  return true;
}

// Fetches the registry's small chat model from the hub on the store's download job, its progress
// written to the log every tenth of the way; the file's name, or none.
std::optional<std::string> fetch_chat_default(const std::shared_ptr<server::AppState>& state,
                                              const Env& env) {
  const auto chosen = smallest_chat_default(env);
  if (!chosen) {
    log::out("[Sivo] First start: the model registry names no chat model for this machine");
    return std::nullopt;
  }
  if (!task_runner_installed(*state, std::chrono::seconds(30))) {
    log::out("[Sivo] First start: the node did not begin serving; the chat model is not downloaded");
    return std::nullopt;
  }
  const auto hub = api::models::hub_origins_from_env();
  const std::string url =
      hub.origin + "/" + chosen->hf_repo + "/resolve/main/" + api::models::encode_hub_path(chosen->filename);
  log::out(fmt::format("[Sivo] First start: downloading the chat model {} from {}", chosen->filename, url));
  int logged_tenth = -1;
  auto emit = [&](const nlohmann::ordered_json& e) {
    if (e.value("done", false)) return;
    const double percent = e.value("percent", 0.0);
    const int tenth = std::isfinite(percent) ? static_cast<int>(percent / 10) : 0;
    if (tenth <= logged_tenth) return;
    logged_tenth = tenth;
    log::out(fmt::format("[Sivo] First start: {} {:.0f}% ({:.0f} of {:.0f} MB)", chosen->filename, percent,
                         e.value("downloaded_mb", 0.0), e.value("total_mb", 0.0)));
  };
  if (auto failed =
          api::models::desktop_download_model(api::models_deps(*state), url, chosen->filename, emit)) {
    log::out(fmt::format("[Sivo] First start: the download of {} failed: {}", chosen->filename, *failed));
    return std::nullopt;
  }
  log::out(fmt::format("[Sivo] First start: {} is downloaded and checked", chosen->filename));
  return chosen->filename;
}

}  // namespace

void adopt_first_chat_model(lanes::LaneSupervisor& lanes, std::shared_ptr<server::AppState> state,
                            const Env& env) {
  if (!env::on_unless_off(env, "SIVO_FIRST_START_CHAT_MODEL")) return;
  const Env* node_env = &env;
  lanes.adopt_first_chat_model(
      [state = std::move(state), node_env](const fs::path&) { return fetch_chat_default(state, *node_env); });
}

}  // namespace sivo::app
