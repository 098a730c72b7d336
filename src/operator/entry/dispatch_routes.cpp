#include "operator/entry/dispatch_routes.h"

#include <array>
#include <cctype>
#include <nlohmann/json.hpp>
#include <system_error>

#include "core/log.h"
#include "core/text.h"
#include "operator/builder/artifact_build.h"
#include "operator/entry/operator_run.h"
#include "operator/run/run_events.h"
#include "operator/text/internal_systems.h"
#include "operator/text/request/shapes.h"
#include "server/app_state.h"
#include "server/blocking_work.h"
#include "tools/tool_result_text.h"

namespace sivo::operator_ {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::string_view kNotLearned = "Did not create a skill from that video: ";

bool has_video_extension(std::string_view word) {
  static constexpr std::array<std::string_view, 12> kExtensions = {
      ".mp4", ".mov", ".mkv", ".webm", ".avi", ".m4v", ".flv", ".wmv", ".mpeg", ".mpg", ".3gp", ".ts"};
  const std::string lower = text::ascii_lower(word);
  for (std::string_view ext : kExtensions)
    if (lower.size() > ext.size() && lower.ends_with(ext)) return true;
  return false;
}

std::vector<std::string> trimmed_words(std::string_view request) {
  std::vector<std::string> words;
  std::vector<std::string_view> pieces;
  size_t at = 0;
  while (at < request.size()) {
    while (at < request.size() && std::isspace(static_cast<unsigned char>(request[at]))) ++at;
    const size_t start = at;
    while (at < request.size() && !std::isspace(static_cast<unsigned char>(request[at]))) ++at;
    if (at > start) pieces.push_back(request.substr(start, at - start));
  }
  for (std::string_view word : pieces) {
    constexpr std::string_view kEdges = "()[]<>\"'`,";
    while (!word.empty() && kEdges.find(word.front()) != std::string_view::npos) word.remove_prefix(1);
    while (!word.empty() && kEdges.find(word.back()) != std::string_view::npos) word.remove_suffix(1);
    if (!word.empty()) words.emplace_back(word);
  }
  return words;
}

OperatorResult route_result(std::string summary, std::string status, std::vector<std::string> files = {}) {
  OperatorResult result;
  result.summary = std::move(summary);
  result.status = std::move(status);
  result.files_changed = std::move(files);
  result.iterations = 1;
  return result;
}

// The learner watches the video, distils its procedure with the run's model and keeps the skill;
// its own text is the run's answer either way.
boost::asio::awaitable<OperatorResult> learn_skill_route(const OperatorServices& services, Run& run,
                                                         std::string source) {
  log::out("[operator] DISPATCH -> learn_skill_from_video: " + source);
  RunEventSender* events = run.ctx->events.get();
  emit_operator_event(
      events,
      {{"type", "tool_call"}, {"tool", "learn_skill_from_video"}, {"args_summary", "source=" + source}});
  emit_operator_event(events, {{"type", "op_thinking"},
                               {"label", "Watching the video and distilling a reusable skill\u2026"}});
  std::string text;
  if (services.web) {
    auto learning = services.web->learn_skill_from_video(json{{"source", source}});
    text = co_await std::move(learning);
  } else {
    text = std::string(kNotLearned) + "this node cannot watch videos";
  }
  // Every failure of the learner is worded with its one prefix; anything else is what it learned.
  const bool learned = !text.starts_with(kNotLearned) && !text.starts_with("learn_skill_from_video needs");
  if (!learned && !text.starts_with(kNotLearned)) text = std::string(kNotLearned) + text;
  emit_operator_event(events, {{"type", "tool_result"},
                               {"tool", "learn_skill_from_video"},
                               {"result", tools::format_tool_result_for_model(text)}});
  co_return route_result(std::move(text), learned ? "done" : "error");
}

// The whole task handed to the agent kernel, with no output it is locked to; its answer ends the
// run, a failure with the route's own prefix (and the files it changed before failing).
boost::asio::awaitable<OperatorResult> kernel_dispatch_route(server::AppState& state, Run& run,
                                                             std::string_view label,
                                                             std::string_view failure_prefix) {
  log::out("[operator] DISPATCH -> " + std::string(label) +
           " for: " + text::utf8_prefix_chars(run.frame.task, 70));
  builder::BuildArtifactRequest request{.run = run.ctx,
                                        .task = run.frame.task,
                                        .core_request = run.frame.core_request,
                                        .build_dir = run.facts.build_workspace,
                                        .model = run.frame.model,
                                        .model_port = run.frame.model_port,
                                        .server_port = run.frame.server_port,
                                        .named_outputs = run.facts.named_outputs,
                                        .edits_existing_output = run.facts.edits_existing_output,
                                        .kernel_route = true,
                                        .kernel_output = std::nullopt};
  builder::BuildArtifactOutcome outcome = co_await builder::build_artifact(state, std::move(request));
  std::vector<std::string> files =
      outcome.result ? outcome.result->files_changed : std::vector<std::string>{};
  std::optional<std::string> error;
  if (!outcome.result)
    error = outcome.cannot_run.empty() ? std::string(builder::kNoArtifactBuilder) : outcome.cannot_run;
  else if (outcome.result->status == "error")
    error = outcome.result->summary;
  if (error) {
    std::string message = std::string(failure_prefix) + *error;
    emit_operator_event(run.ctx->events.get(), {{"type", "op_error"}, {"error", message}});
    co_return route_result(std::move(message), "error", std::move(files));
  }
  OperatorResult result = std::move(*outcome.result);
  result.iterations = 1;
  co_return result;
}

}  // namespace

bool asks_to_learn_skill_from_video(std::string_view core_request) {
  const std::string lower = text::ascii_lower(core_request);
  if (lower.find("skill") == std::string::npos) return false;
  for (std::string_view cue : {"learn", "watch", "teach", "from this video", "from the video"})
    if (lower.find(cue) != std::string::npos) return true;
  return false;
}

std::optional<std::string> find_video_source(std::string_view core_request, const fs::path& folder) {
  const std::vector<std::string> words = trimmed_words(core_request);
  for (const std::string& word : words)
    if (word.starts_with("http://") || word.starts_with("https://")) return word;
  for (const std::string& word : words) {
    if (!has_video_extension(word)) continue;
    fs::path path(word);
    if (path.is_relative() && !folder.empty()) path = folder / path;
    std::error_code ec;
    if (fs::is_regular_file(path, ec)) return path.lexically_normal().string();
  }
  return std::nullopt;
}

boost::asio::awaitable<std::optional<OperatorResult>> immediate_dispatch_routes(
    server::AppState& state, const OperatorServices& services, Run& run) {
  const std::string& core = run.frame.core_request;
  if (asks_to_learn_skill_from_video(core)) {
    const fs::path folder = run.facts.build_workspace;
    auto finding = [&core, folder] { return find_video_source(core, folder); };
    auto looking = server::run_blocking_work(state, std::move(finding));
    std::optional<std::string> source = co_await std::move(looking);
    if (source) {
      auto learning = learn_skill_route(services, run, std::move(*source));
      OperatorResult learned = co_await std::move(learning);
      co_return learned;
    }
  }
  // Work on code or files (a run held to a checkout, a request its reading says changes files)
  // keeps the road that isolates and checks it, whatever status words it holds.
  const bool file_work =
      run.facts.code_task || run.ctx->request_read().changes_files == Tristate::yes || !run.ctx->confined_root.empty();
  if (!file_work && is_cross_system_request(core)) {
    auto answering =
        kernel_dispatch_route(state, run, "agent_kernel_cross_system", "Cross-system tool loop failed: ");
    OperatorResult answered = co_await std::move(answering);
    co_return answered;
  }
  if (request_is_app_control_request(core)) {
    auto operating =
        kernel_dispatch_route(state, run, "agent_kernel_app_control", "App-control kernel failed: ");
    OperatorResult operated = co_await std::move(operating);
    co_return operated;
  }
  co_return std::nullopt;
}

}  // namespace sivo::operator_
