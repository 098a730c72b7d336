#include "operator/model/app_tool_services.h"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <optional>

#include "adaptive_locator/node_locators.h"
#include "browser/node_browser.h"
#include "core/log.h"
#include "core/private_temp.h"
#include "core/user_folders.h"
#include "db/database.h"
#include "desktop/node_desktop.h"
#include "lanes/engine_client.h"
#include "lanes/lane_runtime_state.h"
#include "lanes/lane_supervisor.h"
#include "media/image/media_state.h"
#include "operator/code_checks/script_checks.h"
#include "operator/code_checks/tool_checks.h"
#include "operator/model/operator_bearer.h"
#include "operator/model/operator_state.h"
#include "operator/run/operator_services.h"
#include "operator/verify/script_syntax.h"
#include "providers/app_provider_runtime.h"
#include "screens/tool_gate.h"
#include "server/app_state.h"
#include "server/auth/audit_log.h"
#include "server/outbound_fetch.h"

namespace sivo::operator_ {

namespace fs = std::filesystem;

// The helper ledger's class of work of the tool gate.
constexpr std::string_view kToolGateWorkClass = "tool_call_repair";

std::vector<fs::path> run_undo_roots(const std::vector<fs::path>& owner_roots, const LiveRunRoots* live,
                                     const RunContext& run, const std::string& home) {
  return account_undo_roots(run.account_id, owner_roots, live, home, {run_working_root(run)});
}

std::optional<std::string> ask_node_tool_gate(OperatorState& op, lanes::LaneRuntimeState* lanes,
                                              HttpClient* http, const std::string& prompt) {
  // A gate the helper trials measured as not earning its place for call repair is not asked: the
  // caller goes on with the call as it came. The node's copy of the ledger is read as the last
  // refresh left it (a recorded trial refreshes it at once).
  if (std::optional<std::string> note =
          op.helper_ledger.measured_helper_note(db::HelperKind::Tools, kToolGateWorkClass)) {
    log::out("[helpers] the tool gate was not asked: " + *note);
    return std::nullopt;
  }
  if (lanes == nullptr || http == nullptr) return std::nullopt;
  auto supervisor = lanes->supervisor.get();
  screens::ToolGateServices gate{*http,
                                 supervisor.get(),
                                 &lanes->api_keys,
                                 op.tool_gate_port,
                                 op.tool_gate_limit,
                                 op.tool_gate_request_extra};
  return screens::ask_tool_gate(gate, prompt);
}

namespace {

// A coroutine of the node's run to its end on this thread: the executor runs on the blocking pool,
// and the coroutine's own blocking steps run inline on a pool thread rather than waiting for
// another one. Its answer, or none with `error` set to what it ended with.
template <class T>
std::optional<T> drive_to_end(boost::asio::awaitable<T> work, std::exception_ptr& error) {
  boost::asio::io_context io(1);
  std::optional<T> answer;
  boost::asio::co_spawn(io, std::move(work), [&error, &answer](std::exception_ptr e, T value) {
    error = e;
    if (!e) answer = std::move(value);
  });
  io.run();
  return answer;
}

// The text of a coroutine run to its end; a failure is told after `failure`, one without a reason
// as `unknown`.
std::string run_to_end(boost::asio::awaitable<std::string> work, std::string_view failure,
                       std::string_view unknown) {
  std::exception_ptr error;
  std::optional<std::string> text = drive_to_end(std::move(work), error);
  if (!error) return text.value_or(std::string());
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& stopped) {
    return std::string(failure) + stopped.what();
  } catch (...) {
    return std::string(unknown);
  }
}

// The node's web search for web_search.
std::string search_web_to_end(const std::shared_ptr<WebReach>& web, const std::string& query) {
  if (!web) return "Search error: this node has no web search.";
  return run_to_end(web->search_web_results(query),
                    "Search error: ", "Search error: the search stopped without an answer.");
}

// The node's video watching for watch_video.
std::string watch_video_to_end(const std::shared_ptr<WebReach>& web, const nlohmann::json& args,
                               const fs::path& workspace) {
  if (!web) return "Could not watch that video: this node cannot watch videos.";
  return run_to_end(web->watch_video_report(args, workspace), "Could not watch that video: ",
                    "Could not watch that video: the watch stopped without an answer.");
}

// The node's video watching and the operator's model for learn_skill_from_video.
std::string learn_skill_to_end(const std::shared_ptr<WebReach>& web, const nlohmann::json& args) {
  if (!web) return "Did not create a skill from that video: this node cannot watch videos.";
  return run_to_end(web->learn_skill_from_video(args), "Did not create a skill from that video: ",
                    "Did not create a skill from that video: the watch stopped without an answer.");
}

// The picture review of the node's web reach as one text: empty when there is none.
boost::asio::awaitable<std::string> review_text(std::shared_ptr<WebReach> web, std::string path,
                                                std::string request) {
  std::optional<std::string> line = co_await web->review_generated_image(std::move(path), std::move(request));
  co_return line.value_or(std::string());
}

// The vision verdict of the node's web reach on a picture, the reach held until it is done.
boost::asio::awaitable<std::optional<ImageReviewRecord>> vision_verdict(std::shared_ptr<WebReach> web,
                                                                        std::string path,
                                                                        std::optional<std::string> expected,
                                                                        std::string request) {
  co_return co_await web->request_vision_image_review(std::move(path), std::move(expected),
                                                      std::move(request));
}

// The node behind the tools: its tool gate lane, the operator state's undo store, the key vault,
// its own API's bearers and providers, the repository indexes, the page verifier's probes, the
// search and video services, and the vision lane.
class NodeToolReach final : public ToolNode {
 public:
  NodeToolReach(server::AppState& state, const Env& env, Clock& clock, std::string home)
      : state_(state), op_(operator_state(state)), env_(env), clock_(clock), home_(std::move(home)) {}

  // The gate lane belongs to the node's lane supervisor: started there on first need, stopped
  // with the node's other lanes.
  std::optional<std::string> ask_gate(const std::string& prompt) override {
    return ask_node_tool_gate(op_, state_.lanes.get(), state_.http_client.get(), prompt);
  }

  std::optional<std::string> undo_snapshot(const RunContext& run,
                                           const std::vector<fs::path>& paths) override {
    std::vector<std::string> texts;
    for (const auto& p : paths) texts.push_back(p.string());
    const size_t saved = op_.undo.snapshot_paths(
        run.account_id, texts, run_undo_roots(state_.undo_roots, &op_.live_run_roots, run, home_),
        unix_seconds(clock_.system_now()));
    if (saved == 0)
      return std::string("undo snapshot failed: no undo snapshots could be saved for the requested paths");
    // The same audit row the snapshot route leaves, since this is that route's work done in process.
    if (state_.database) {
      server::auth::record_route_audit_entry(state_.database.get(), &state_.route_audit, "operator",
                                             "undo_snapshot", std::to_string(saved) + " files",
                                             unix_seconds(clock_.system_now()));
    }
    return std::nullopt;
  }

  void undo_written(const RunContext& run, const std::vector<fs::path>& paths) override {
    std::vector<std::string> texts;
    for (const auto& p : paths) texts.push_back(p.string());
    op_.undo.note_written(run.account_id, texts,
                          run_undo_roots(state_.undo_roots, &op_.live_run_roots, run, home_));
  }

  // Tokens are dated by the clock the node's token checks read, so the node accepts them.
  std::string operator_authorization(int64_t account) override {
    if (!state_.database) return {};
    return operator_bearer_header(*state_.database, state_.jwt_secret, account, state_.auth.now_seconds());
  }

  std::vector<providers::ModelProvider> model_providers(int64_t account) override {
    if (!state_.database) return {};
    RequestContext ctx;
    ctx.account_id = account;
    return providers::load_model_providers(*state_.database, &ctx, env_,
                                           state_.lanes ? state_.lanes->ports.main : 0);
  }

  std::string repo_map(const fs::path& root, std::string_view query, size_t limit) override {
    return build_repo_map(op_.repo_index, root, query, limit);
  }

  Result<std::string> seal_secret(std::string_view clear) override {
    return providers::seal_stored_secret(state_, clear);
  }
  std::optional<std::string> open_secret(std::string_view sealed) override {
    return providers::open_stored_secret(state_, sealed);
  }
  std::mutex* integration_settings_writes() override { return &state_.integration_settings_writes; }

  verify::BrowserProbes* browser_probes() override {
    const std::shared_ptr<PageVerifier> verifier = operator_services(state_)->page_verifier;
    return verifier ? verifier->probes() : nullptr;
  }

  std::optional<std::string> search_web(const std::string& query) override {
    return search_web_to_end(operator_services(state_)->web, query);
  }
  std::optional<std::string> watch_video(const nlohmann::json& args, const fs::path& workspace) override {
    return watch_video_to_end(operator_services(state_)->web, args, workspace);
  }
  std::optional<std::string> learn_skill_from_video(const nlohmann::json& args) override {
    return learn_skill_to_end(operator_services(state_)->web, args);
  }

  // describe_image's eyes: the node's vision lane, through the one engine client's request form.
  std::optional<uint16_t> vision_lane() override {
    const std::shared_ptr<lanes::LaneSupervisor> supervisor =
        state_.lanes ? state_.lanes->supervisor.get() : nullptr;
    if (!supervisor) return std::nullopt;
    return supervisor->ensure_vision_lane();
  }
  std::optional<HttpRequest> vision_request(uint16_t port, std::string body) override {
    return lanes::engine_chat_request(lanes::EngineDialect::openai, fmt::format("http://127.0.0.1:{}", port),
                                      state_.lanes ? &state_.lanes->api_keys : nullptr, port, std::move(body),
                                      std::chrono::seconds(180));
  }
  bool render_active() override { return media::media_state(state_).renders->load() > 0; }
  std::optional<std::string> review_generated_image(const fs::path& file,
                                                    const std::string& request) override {
    const std::shared_ptr<OperatorServices> services = operator_services(state_);
    if (!services->web) return std::nullopt;
    std::string line = run_to_end(review_text(services->web, file.string(), request),
                                  "image check: the picture could not be reviewed: ",
                                  "image check: the picture could not be reviewed on this run");
    if (line.empty()) return std::nullopt;
    return line;
  }
  // A review that ended in a failure gives no verdict: the self-review reports none.
  std::optional<ImageReviewRecord> request_vision_image_review(const fs::path& file,
                                                               const std::optional<std::string>& expected,
                                                               const std::string& request) override {
    const std::shared_ptr<OperatorServices> services = operator_services(state_);
    if (!services->web) return std::nullopt;
    std::exception_ptr error;
    std::optional<std::optional<ImageReviewRecord>> verdict =
        drive_to_end(vision_verdict(services->web, file.string(), expected, request), error);
    if (error || !verdict) return std::nullopt;
    return std::move(*verdict);
  }

 private:
  server::AppState& state_;
  OperatorState& op_;
  const Env& env_;
  Clock& clock_;
  std::string home_;
};

}  // namespace

ToolExecutorServices operator_tool_services(server::AppState& state, const Env& env, Clock& clock) {
  OperatorState& op = operator_state(state);
  ToolExecutorServices s{env, clock, state.database.get(), &op.approvals};
  s.consent_wakeups = &op.consent_wakeups;
  if (state.database && !state.database->is_in_memory())
    s.data_dir = fs::path(state.database->path()).parent_path();
  s.home = home_dir(env).value_or(fs::path()).string();
  s.chat_events = &state.app_events;
  s.app_control = &op.app_control;
  s.node = std::make_shared<NodeToolReach>(state, env, clock, s.home);
  s.script_parser = node_script_parser();
  s.file_written = [&state](const RunContext& run, const std::string& path, bool first) {
    record_run_written_file(operator_runs(state), run, path, first);
  };
  s.background_jobs = &op.background_jobs;
  s.http = state.http_client.get();
  s.mcp_sessions = &op.mcp_sessions;
  s.outbound = server::outbound_policy(state);
  s.desktop = &desktop::node_desktop(state);
  s.browser_session = &browser::node_browser_session(state);
  s.locator_store = adaptive_locator::node_locator_store(state);
  s.computer_settle =
      std::chrono::milliseconds(env::clamped_int(env, "SIVO_COMPUTER_SETTLE_MS", 650, 0, 10000));
  s.server_port = state.port;
  s.repo_index = &op.repo_index;
  s.blender_runs = &op.blender_runs;
  s.sandbox = node_shell_sandbox(node_reach(state), env);
  return s;
}

code_checks::ScriptSyntaxParser node_script_parser() {
  return [](std::string_view source, std::string_view file_name,
            std::chrono::milliseconds limit) -> std::optional<code_checks::ScriptSyntaxFinding> {
    const auto micros =
        static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(limit).count());
    // The first five errors, as the operator's next turn reads them; a parse that gave up is one.
    auto errors = verify::script_syntax_errors(source, file_name, micros, 5);
    if (errors.empty()) return std::nullopt;
    code_checks::ScriptSyntaxFinding finding{std::move(errors[0].message), errors[0].line,
                                             std::move(errors[0].line_text)};
    for (size_t i = 1; i < errors.size(); ++i) {
      if (i > 1) finding.further += '\n';
      finding.further += code_checks::describe_script_finding(
          {std::move(errors[i].message), errors[i].line, std::move(errors[i].line_text)});
    }
    return finding;
  };
}

code_checks::CodeCheckServices node_code_check_services(const NodeReach& node, const Env& env,
                                                        const RunContext& run) {
  code_checks::CodeCheckServices services{env, node_script_parser()};
  if (sandbox::ShellSandbox* sandbox = node_shell_sandbox(node, env))
    services.sandbox = code_checks::shell_sandbox_wrap(*sandbox, run.account_id, env);
  if (const fs::path data_dir = node_data_dir(node); !data_dir.empty())
    if (auto temp_root = ensure_private_temp_root(data_dir)) services.temp_dir = *temp_root;
  return services;
}

}  // namespace sivo::operator_
