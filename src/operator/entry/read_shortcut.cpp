#include "operator/entry/read_shortcut.h"

#include <system_error>

#include "core/env.h"
#include "core/text.h"
#include "core/whole_file.h"
#include "operator/entry/interactive_route.h"
#include "operator/entry/operator_run.h"
#include "operator/run/evidence_watch.h"
#include "operator/run/operator_services.h"
#include "operator/run/run_events.h"
#include "operator/text/internal_systems.h"
#include "operator/text/path_forms.h"
#include "operator/text/request/shapes.h"
#include "operator/text/small_text.h"
#include "operator/tools/file_tools.h"
#include "operator/tools/screened_read.h"
#include "server/blocking_work.h"

namespace sivo::operator_ {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::string_view kDoneNote =
    "read shortcut: the reply is grounded in the file on disk, not guessed";
constexpr std::string_view kErrorNote = "read shortcut: error";

bool is_web_address(std::string_view text) {
  return text.starts_with("http://") || text.starts_with("https://");
}

}  // namespace

bool request_wants_exact_reply(std::string_view bare_request) {
  const std::string lower = text::ascii_lower(bare_request);
  return contains_any(lower,
                      {"exact", "exactly", "nothing else", "contents only", "output only", "verbatim"});
}

std::optional<std::string> read_shortcut_path(std::string_view bare_request, std::string_view home) {
  const std::string_view core = bare_request;
  const std::string lower = text::ascii_lower(core);
  if (!request_wants_exact_reply(core)) return std::nullopt;
  if (mentions_self_improvement_work(core)) return std::nullopt;
  if (contains_any(lower, {"create ", "write ", "save ", "generate ", "append", "overwrite"}))
    return std::nullopt;
  if (contains_any(lower, {"modify", "edit "})) return std::nullopt;
  if (!contains_any(lower, {"read ", "show ", "cat ", "view "})) return std::nullopt;
  const std::optional<std::string> path = extract_path_mentions(core);
  if (!path || is_web_address(*path)) return std::nullopt;
  return expand_home_path(*path, home);
}

WholeTextRead read_whole_text_file(const fs::path& path) {
  // The read is bounded as the run's read_file tool is: a larger file is refused before it is read.
  if (std::optional<std::string> problem = check_file_size_limit(path); problem && !problem->starts_with("Path is not a regular file"))
    return {.text = std::nullopt, .error = std::move(*problem)};
  std::expected<std::string, std::string> bytes = read_file_or_reason(path);
  if (!bytes) return {.text = std::nullopt, .error = std::move(bytes.error())};
  // A reply that is not the file's own text would not be what the person asked for: a file that
  // is not UTF-8 is an error, never a lossy reply.
  if (!text::is_valid_utf8(*bytes))
    return {.text = std::nullopt, .error = "the file is not valid UTF-8 text"};
  return {.text = std::move(*bytes), .error = {}};
}

ReadShortcutReply read_shortcut_reply(std::string_view path, const WholeTextRead& read) {
  ReadShortcutReply reply;
  reply.result.iterations = 1;
  if (read.text) {
    std::string text = *read.text;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    reply.result.summary = std::move(text);
    reply.result.status = "done";
    reply.tool_result = {{"type", "tool_result"},
                         {"tool", "read_file"},
                         {"result",
                          {{"output", "Read " + std::to_string(read.text->size()) + " bytes from " +
                                          std::string(path) + "."}}}};
    return reply;
  }
  std::string message = "Error reading " + std::string(path) + ": " + read.error;
  reply.tool_result = {{"type", "tool_result"}, {"tool", "read_file"}, {"result", {{"error", message}}}};
  reply.result.summary = std::move(message);
  reply.result.status = "error";
  return reply;
}

void finish_shortcut_route(RunEventSender* sender, const std::vector<json>& todo,
                           const OperatorResult& result, std::string_view note) {
  emit_outcome_thinking(sender, note, result);
  std::vector<json> items;
  size_t completed = 0;
  for (const auto& item : todo) {
    json marked = item;
    if (result.status == "done") marked = make_todo_item(todo_item_text(item), "completed");
    if (marked.value("status", "") == "completed") ++completed;
    items.push_back(std::move(marked));
  }
  emit_result_progress(sender, items, completed, note, result);
}

boost::asio::awaitable<std::optional<OperatorResult>> read_shortcut_route(const OperatorServices& services,
                                                                          Run& run) {
  const Env& env = services.environment();
  // A single interactive page or game goes to its own builder before any later route.
  if (run_takes_interactive_build(run, env)) co_return std::nullopt;
  const std::optional<std::string> path =
      read_shortcut_path(run.ctx->bare_request, env.get("HOME").value_or(""));
  if (!path) co_return std::nullopt;
  const std::vector<json> todo = run.frame.todo;
  RunEventSender* events = run.ctx->events.get();
  emit_operator_event(
      events, {{"type", "op_thinking"}, {"label", "Opening " + *path + " from disk for a verified answer."}});
  emit_operator_event(events, {{"type", "tool_call"},
                               {"tool", "read_file"},
                               {"description", "Read the requested file for the exact reply."},
                               {"args", {{"path", *path}}}});
  // The file is read only where the run's own read_file tool could read it: the path lands as the
  // tool's would (the data folder, credential folders and secret files refused) and the executor's
  // screen of the same call decides.
  FileToolScope scope =
      run_read_scope(*run.ctx, run.frame.run_folder, services.data_dir, env.get("HOME").value_or(""));
  // The path is the request's own with "~/" expanded, so it counts as named where the request does.
  if (!scope.request.empty()) scope.request += "\n" + *path;
  Result<fs::path> screened = screen_read_path(*run.ctx, scope, *path);
  WholeTextRead read;
  if (!screened) {
    read.error = screened.error().message;
  } else {
    auto reading = [file = *screened] { return read_whole_text_file(file); };
    auto awaited = run_blocking_work(services.node, std::move(reading));
    read = co_await std::move(awaited);
  }
  ReadShortcutReply reply = read_shortcut_reply(*path, read);
  emit_operator_event(events, reply.tool_result);
  if (reply.result.status == "done") {
    // The file the reply came from is the run's evidence: the closing check of a "done" run finds
    // it on disk (or, for an empty file, the read that found it so).
    const std::optional<fs::path> notes = current_run_notes_path(*services.node.runs, *run.ctx);
    EvidenceWatch& watch = services.node.runs->evidence;
    record_file_handle(watch, run.ctx->run_id, *path, notes);
    refresh_artifact_handle(
        watch, run.ctx->run_id,
        CheckPassedHandle{"read_file", reply.tool_result["result"]["output"].get<std::string>()}, notes);
  }
  finish_shortcut_route(events, todo, reply.result, reply.result.status == "done" ? kDoneNote : kErrorNote);
  co_return std::move(reply.result);
}

}  // namespace sivo::operator_
