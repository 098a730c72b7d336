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
#include "chat/turn/lane_waits.h"
#include "db/settings_store.h"
#include "core/log.h"
#include "lanes/gpu_inventory.h"
#include "lanes/lane_supervisor.h"
#include "server/app_state.h"

namespace sivo::app {
namespace {

namespace fs = std::filesystem;

// The registry's chat models of this device's class that fit its memory, the one that needs the
// least first: the first start fetches the first of them that the hub gives without asking, the
// quickest download that answers, and the store offers the larger ones.
std::vector<api::models::SmartDefaultModel> chat_defaults_for_machine(const Env& env) {
  const auto registry = api::models::load_smart_defaults_registry(env);
  const uint64_t ram = lanes::read_mem_total_mb();
  const std::string device_class(api::models::classify_device_by_memory(ram, 0));
  std::vector<api::models::SmartDefaultModel> fitting;
  for (const auto& m : registry.models) {
    if (m.role != "chat" || !m.local_supported || m.hf_repo.empty() || m.filename.empty()) continue;
    if (api::models::offered_to_device_class(m, device_class) && ram >= m.min_ram_mb) fitting.push_back(m);
  }
  std::ranges::stable_sort(fitting, {}, &api::models::SmartDefaultModel::min_ram_mb);
  return fitting;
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

// Downloads one registry model from the hub on the store's download job, its progress written to
// the log every tenth of the way; the failure's words, or none.
std::optional<std::string> download_chat_default(const std::shared_ptr<server::AppState>& state,
                                                 const api::models::SmartDefaultModel& chosen) {
  const auto hub = api::models::hub_origins_from_env();
  const std::string url =
      hub.origin + "/" + chosen.hf_repo + "/resolve/main/" + api::models::encode_hub_path(chosen.filename);
  log::out(fmt::format("[Sivo] First start: downloading the chat model {} from {}", chosen.filename, url));
  int logged_tenth = -1;
  auto emit = [&](const nlohmann::ordered_json& e) {
    if (e.value("done", false)) return;
    const double percent = e.value("percent", 0.0);
    const int tenth = std::isfinite(percent) ? static_cast<int>(percent / 10) : 0;
    if (tenth <= logged_tenth) return;
    logged_tenth = tenth;
    log::out(fmt::format("[Sivo] First start: {} {:.0f}% ({:.0f} of {:.0f} MB)", chosen.filename, percent,
                         e.value("downloaded_mb", 0.0), e.value("total_mb", 0.0)));
  };
  return api::models::desktop_download_model(api::models_deps(*state), url, chosen.filename, emit);
}

// Kept for the person's next chat turn, which has no model to answer it: what the first start
// could not download and what to do instead. Empty once a model is installed.
void keep_first_start_problem(server::AppState& state, const std::string& problem) {
  if (!state.database) return;
  if (auto saved = db::upsert_setting(*state.database, nullptr, kOwnerAccountId,
                                      chat::kFirstStartModelProblemSetting, problem);
      !saved)
    log::err(fmt::format("[Sivo] First start: cannot keep what failed: {}", saved.error().message));
}

// Fetches the registry's chat models for this machine from the hub, smallest first, until one
// downloads: a model the hub does not give (a 403, a 404, a cut) is told in the log and the next
// is tried. The file's name, or none, with what failed kept for the chat.
std::optional<std::string> fetch_chat_default(const std::shared_ptr<server::AppState>& state,
                                              const Env& env) {
  const auto candidates = chat_defaults_for_machine(env);
  if (candidates.empty()) {
    log::out("[Sivo] First start: the model registry names no chat model for this machine");
    return std::nullopt;
  }
  if (!task_runner_installed(*state, std::chrono::seconds(30))) {
    log::out("[Sivo] First start: the node did not begin serving; the chat model is not downloaded");
    return std::nullopt;
  }
  std::vector<std::string> failures;
  for (const auto& chosen : candidates) {
    if (state->stopping->is_cancelled()) return std::nullopt;
    const std::optional<std::string> failed = download_chat_default(state, chosen);
    if (!failed) {
      log::out(fmt::format("[Sivo] First start: {} is downloaded and checked", chosen.filename));
      if (!failures.empty())
        log::out(fmt::format("[Sivo] First start: took {} from {} instead of the {} before it", chosen.filename,
                             chosen.hf_repo, failures.size() == 1 ? "model" : "models"));
      keep_first_start_problem(*state, "");
      return chosen.filename;
    }
    const std::string failure =
        fmt::format("{} of {} could not be downloaded: {}", chosen.filename, chosen.hf_repo, *failed);
    log::out("[Sivo] First start: " + failure);
    failures.push_back(failure);
  }
  const std::string problem = chat::first_start_problem_text(failures);
  log::out("[Sivo] First start: " + problem);
  keep_first_start_problem(*state, problem);
  return std::nullopt;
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
