#include "api/operator/self_update_routes.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "api/common/json_answer.h"
#include "api/common/json_body.h"
#include "api/common/route_rows.h"
#include "api/operator/route_kit.h"
#include "core/json.h"
#include "core/log.h"
#include "core/private_temp.h"
#include "core/time.h"
#include "core/whole_file.h"
#include "self_update/update_install.h"
#include "self_update/update_signature.h"
#include "server/app_state.h"
#include "server/blocking_work.h"
#include "server/self_update_receipt.h"

namespace sivo::api::operator_routes {
namespace {

namespace fs = std::filesystem;
using boost::asio::awaitable;
using nlohmann::json;

fs::path running_executable() {
  std::error_code ec;
  return fs::read_symlink("/proc/self/exe", ec);
}

json receipt_view(const fs::path& exe) {
  const auto text = read_whole_file(exe.parent_path() / server::kUpdateReceiptFileName);
  const auto receipt = text ? server::parse_update_receipt(*text) : std::nullopt;
  if (!receipt) return nullptr;
  return {{"installed_at", receipt->installed_at},
          {"previous_sha256", receipt->previous_sha256},
          {"previous_path", receipt->previous_path},
          {"installed_sha256", receipt->installed_sha256},
          {"proved_healthy", receipt->proved_healthy}};
}

awaitable<http::Response> get_self_update(http::Request&, server::AppState& state) {
  const Env& env = node_env(state);
  auto view = [&env] {
    const fs::path exe = running_executable();
    return json{{"state", "running"},
                {"executable", exe.string()},
                {"fingerprint", server::file_fingerprint(exe).value_or("")},
                {"under_launcher", env.get("SIVO_LAUNCHER_PID").has_value()},
                {"receipt", receipt_view(exe)}};
  };
  co_return common::json_answer(200, co_await server::run_blocking_work(state, view));
}

awaitable<http::Response> post_self_update_install(http::Request& request, server::AppState& state) {
  auto parsed = common::required_json_body(request);
  if (auto* refusal = std::get_if<http::Response>(&parsed)) co_return std::move(*refusal);
  const json body = std::get<json>(std::move(parsed));
  if (!body.is_object() || !body.contains("path") || !body["path"].is_string())
    co_return common::json_answer(400, json{{"error", "path is required"}});
  if (!state.database || state.database->is_in_memory())
    co_return common::json_answer(503, json{{"error", "no data folder to check the build in"}});
  const Env& env = node_env(state);
  const fs::path data_dir = fs::path(state.database->path()).parent_path();
  self_update::InstallRequest install;
  install.executable = running_executable();
  install.candidate = fs::path(body["path"].get<std::string>());
  install.keys_folder = self_update::update_keys_folder(env, data_dir);
  if (auto root = ensure_private_temp_root(data_dir)) install.temp_root = *root;
  install.now_unix =
      static_cast<uint64_t>(std::max<int64_t>(unix_seconds(state.auth.clock->system_now()), 0));
  install.under_launcher = env.get("SIVO_LAUNCHER_PID").has_value();
  auto run = [install] { return self_update::install_signed_update(install); };
  const self_update::InstallOutcome outcome = co_await server::run_blocking_work(state, run);
  if (!outcome.held.empty()) {
    log::out("[SelfUpdate] a build is staged, holding: " + outcome.held + " (" + outcome.detail + ")");
    co_return common::json_answer(
        409, json{{"installed", false}, {"held", outcome.held}, {"detail", outcome.detail}});
  }
  if (!outcome.error.empty())
    co_return common::json_answer(500, json{{"installed", false}, {"error", outcome.error}});
  const server::UpdateReceipt& r = *outcome.receipt;
  log::out("[SelfUpdate] installed " + r.installed_sha256 + " (from an unnamed commit), keeping " +
           r.previous_sha256 + " at " + r.previous_path + "; stopping so the launcher starts it");
  // The node stops in order (its stop signal, as an operator's would) once this answer is on its
  // way; the launcher then starts the new build.
  std::thread([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ::kill(::getpid(), SIGTERM);
  }).detach();
  co_return common::json_answer(200, json{{"installed", true},
                                          {"installed_sha256", r.installed_sha256},
                                          {"previous_sha256", r.previous_sha256}});
}

}  // namespace

server::RouteTable self_update_routes() {
  const common::PlainRow rows[] = {
      {"GET", "/api/self_update", get_self_update},
      {"POST", "/api/self_update/install", post_self_update_install},
  };
  return common::rows_with_access(server::RouteAccess::owner_sign_in, rows);
}

}  // namespace sivo::api::operator_routes
