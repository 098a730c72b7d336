#include "app/held_out_task.h"

#include <pthread.h>
#include <stdlib.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>

#include "app/data_dir.h"
#include "app/operator_wiring.h"
#include "core/engine_cache.h"
#include "core/private_temp.h"
#include "core/user_folders.h"
#include "db/database.h"
#include "db/settings_store.h"
#include "http/blocking_pool.h"
#include "lanes/lane_runtime_state.h"
#include "operator/door/seams.h"
#include "providers/model_provider.h"
#include "providers/provider_registry.h"
#include "server/app_state.h"
#include "server/auth/crypto_kit.h"

namespace sivo::app {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Operator runs nest deeply; the run gets the stack the node's own operator threads get.
constexpr size_t kRunStackBytes = 16777216;
constexpr const char* kGateProviderId = "gate";

struct HeldOutRun {
  server::AppState* state = nullptr;
  operator_::OperatorRunRequest request;
  std::optional<operator_::OperatorResult> result;
};

void* held_out_main(void* arg) {
  auto* job = static_cast<HeldOutRun*>(arg);
  try {
    boost::asio::io_context runtime(1);
    boost::asio::co_spawn(runtime, operator_::start_operator_run(*job->state, std::move(job->request)),
                          [job](std::exception_ptr failed, operator_::OperatorResult result) {
                            if (!failed) job->result = std::move(result);
                          });
    runtime.run();
  } catch (...) {
    job->result.reset();
  }
  return nullptr;
}

// The workspace's private folder goes with the run, whatever happens.
struct RemoveOnExit {
  fs::path folder;
  ~RemoveOnExit() {
    std::error_code ignored;
    if (!folder.empty()) fs::remove_all(folder, ignored);
  }
};

// While alive, standard output is standard error (both the C streams and the descriptor).
struct StdoutToStderr {
  int saved = -1;
  StdoutToStderr() {
    std::fflush(stdout);
    saved = ::dup(STDOUT_FILENO);
    if (saved >= 0) ::dup2(STDERR_FILENO, STDOUT_FILENO);
  }
  ~StdoutToStderr() {
    std::fflush(stdout);
    if (saved < 0) return;
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
  }
  StdoutToStderr(const StdoutToStderr&) = delete;
  StdoutToStderr& operator=(const StdoutToStderr&) = delete;
};

int answer(const std::string& status, const std::string& summary, const json& files) {
  const json line = {{"status", status}, {"summary", summary}, {"files_changed", files}};
  std::fflush(stderr);
  std::printf("%s\n", line.dump().c_str());
  std::fflush(stdout);
  return status == "done" ? 0 : 1;
}

// The gate's API as the owner's one enabled OpenAI-compatible provider, and its model as the
// operator's model.
Status use_gate_api(db::Database& db, const std::string& api, const std::string& model) {
  providers::ModelProvider gate;
  gate.id = kGateProviderId;
  gate.name = "Held-out gate";
  gate.api_url = api;
  gate.provider_type = "openai-compat";
  gate.enabled = true;
  gate.models = {model};
  if (auto refusal = providers::provider_address_refusal(gate)) return fail("gate API refused: " + *refusal);
  if (auto saved = providers::save_model_providers(db, nullptr, {gate}, nullptr); !saved) return saved;
  return db::upsert_setting(db, nullptr, kOwnerAccountId, "operator_model",
                            std::string(kGateProviderId) + "/" + model);
}

// The changed files as paths inside the workspace (a file outside it keeps its own path).
json workspace_files(const std::vector<std::string>& files, const fs::path& work) {
  json out = json::array();
  for (const std::string& f : files) {
    const fs::path p(f);
    std::error_code ec;
    const fs::path rel = p.is_absolute() ? fs::relative(p, work, ec) : p;
    out.push_back(!ec && !rel.empty() && !rel.string().starts_with("..") ? rel.generic_string() : f);
  }
  return out;
}

// The run's home is a folder of the private one: what an operator run keeps under the home (learned
// skills, the knowledge base, project folders, traces, keys) goes with the run instead of into the
// person's folders, so an evaluation run neither learns from the person's node nor teaches it, and
// one task's run never meets what an earlier task's run learned. The engine cache and the Rust
// toolchain the set-up installed under the real home are still found, through their settings. The
// program is single-threaded here and reads its environment anew at each use.
Status give_run_private_home(const Env& env, const fs::path& root) {
  const fs::path home = root / "home";
  if (auto made = create_private_folders(home); !made) return made;
  std::vector<std::pair<std::string, std::string>> set;
  if (const std::optional<fs::path> real = home_dir(env)) {
    std::error_code ec;
    if (!env::non_blank(env, "SIVO_LLAMA_CACHE"))
      set.emplace_back("SIVO_LLAMA_CACHE", engine_cache_dir(*real).string());
    for (const auto& [name, folder] : {std::pair{"CARGO_HOME", ".cargo"}, std::pair{"RUSTUP_HOME", ".rustup"}})
      if (!env::non_blank(env, name) && fs::is_directory(*real / folder, ec))
        set.emplace_back(name, (*real / folder).string());
  }
  set.emplace_back("HOME", home.string());
  set.emplace_back("XDG_DATA_HOME", (home / ".local" / "share").string());
  set.emplace_back("SIVO_LEARNED_SKILLS_DIR", (root / "learned-skills").string());
  set.emplace_back("SIVO_BRAIN_DIR", (root / "brain").string());
  for (const auto& [name, value] : set)
    if (::setenv(name.c_str(), value.c_str(), 1) != 0) return fail("cannot set " + name + " for the run");
  return {};
}

}  // namespace

int run_held_out_task(const Env& env, const std::string& task) {
  if (task.empty()) return answer("failed", "the held-out task is empty", json::array());
  const std::optional<std::string> model = env::non_blank(env, "SIVO_GATE_MODEL");
  const std::optional<std::string> api = env::non_blank(env, "SIVO_GATE_API");
  const uint16_t lane_port = static_cast<uint16_t>(env::clamped_int(env, "SIVO_GATE_OPERATOR_PORT", 0, 0, 65535));
  if (!model || (!api && lane_port == 0))
    return answer("failed", "no model for the held-out task: the gate names none (--under-test-model with --api or "
                            "--isolated-operator-port)",
                  json::array());

  std::error_code ec;
  const fs::path system_temp = fs::temp_directory_path(ec);
  if (ec) return answer("failed", "no temporary folder: " + ec.message(), json::array());
  auto root = make_private_temp_dir(system_temp, "sivo-held-out-");
  if (!root) return answer("failed", "no private folder for the run: " + root.error().message, json::array());
  RemoveOnExit remove{*root};
  const fs::path data = *root / "data";
  const fs::path work = *root / "work";
  if (auto made = create_data_dir(data); !made) return answer("failed", made.error().message, json::array());
  if (auto made = create_private_folders(work); !made) return answer("failed", made.error().message, json::array());
  if (auto kept = give_run_private_home(env, *root); !kept) return answer("failed", kept.error().message, json::array());
  auto database = db::Database::open((data / "sivora.db").string());
  if (!database) return answer("failed", "database: " + database.error().message, json::array());
  if (api) {
    if (auto used = use_gate_api(**database, *api, *model); !used)
      return answer("failed", used.error().message, json::array());
  }

  std::optional<operator_::OperatorResult> result;
  {
    // Everything the run prints goes to standard error: standard output carries only the answer.
    StdoutToStderr quiet_stdout;
    http::BlockingPool blocking{"sivo-held-out", 1 << 20, 4, {}};
    server::AppStateInit init;
    init.database = *database;
    init.lanes = std::make_shared<lanes::LaneRuntimeState>(
        lanes::LanePorts{.main = 0, .operator_lane = lane_port, .decision = 0, .tagger = 0});
    auto state = std::make_shared<server::AppState>(std::move(init));
    state->blocking_pool = &blocking;
    install_node_operator_services(*state, data);

    HeldOutRun job;
    job.state = state.get();
    job.request.account_id = kOwnerAccountId;
    job.request.origin = operator_::RunOrigin::owner;
    job.request.request = task;
    job.request.worktree_path = work.string();
    job.request.session_id = "held-out-" + server::auth::uuid_v4_simple();
    job.request.events = std::make_shared<operator_::RunEventSender>();
    job.request.llama_port = lane_port;
    if (!api) job.request.model_override = *model;

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kRunStackBytes);
    pthread_t thread;
    const int started = pthread_create(&thread, &attr, held_out_main, &job);
    pthread_attr_destroy(&attr);
    if (started == 0) {
      pthread_setname_np(thread, "sivo-held-out");
      pthread_join(thread, nullptr);
    }
    result = std::move(job.result);
  }
  if (!result) return answer("failed", "the operator run did not finish", json::array());
  return answer(result->status, result->summary, workspace_files(result->files_changed, work));
}

}  // namespace sivo::app
