#include "operator/entry/shortcut_routes.h"

#include <fmt/format.h>

#include <algorithm>
#include <fstream>

#include "core/log.h"
#include "core/private_temp.h"
#include "core/text.h"
#include "operator/entry/desktop_shortcuts.h"
#include "operator/run/dispatch.h"
#include "operator/run/final_reply.h"
#include "operator/run/outcome_memory.h"
#include "operator/text/request/shapes.h"
#include "operator/text/request/words.h"
#include "operator/text/small_text.h"
#include "server/app_state.h"
#include "server/blocking_work.h"

namespace sivo::operator_ {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::string_view kInteractionWords[] = {
    "button",  "buttons",   "click",     "clicks",     "clickable", "countdown",  "timer",
    "timers",  "stopwatch", "clock",     "clocks",     "game",      "games",      "input",
    "inputs",  "form",      "forms",     "submit",     "drag",      "keyboard",   "interactive",
    "animate", "animated",  "animation", "animations", "play",      "playable",   "score",
    "quiz",    "todo",      "todos",     "toggle",     "counter",   "calculator", "chart",
    "charts",  "graph",     "graphs",    "random",     "spin",      "flip",       "search"};

// The operator tools a request may name that only the general run answers: their state is the
// node's, which no shortcut reads.
constexpr std::string_view kGeneralRunTools[] = {
    "internal_systems", "read_email_inbox", "calendar_get",   "domain_status",   "telegram_status",
    "whatsapp_status",  "list_agents",      "list_worktrees", "mcp_list_tools",  "model_list",
    "provider_list",    "studio_catalog",   "editor_status",  "computer_window", "computer_clipboard_get"};

bool is_html_path(std::string_view path) {
  const std::string lower = text::ascii_lower(path);
  return lower.ends_with(".html") || lower.ends_with(".htm");
}

// The request ties its page to a server or to code of its own ("the items its server.js serves"),
// which a page written from a template cannot talk to.
bool ties_page_to_code(std::string_view lower) {
  for (std::string_view word : blank_separated_words(lower)) {
    while (!word.empty() && std::string_view(".,;:!?)'\"").find(word.back()) != std::string_view::npos)
      word.remove_suffix(1);
    while (!word.empty() && std::string_view("(\"'").find(word.front()) != std::string_view::npos)
      word.remove_prefix(1);
    if (word.starts_with("server") || word.starts_with("backend") || word.starts_with("database") ||
        word == "api" || word == "apis" || contains(word, "/api"))
      return true;
    for (std::string_view ext : {".js", ".mjs", ".cjs", ".ts", ".py", ".php", ".rb", ".go", ".java"})
      if (word.size() > ext.size() && word.ends_with(ext)) return true;
  }
  return false;
}

// The static page build: a small plain web page made at the one file the request names.
bool static_page_trigger(std::string_view core, const RequestRead& read,
                         const std::vector<std::string>& files) {
  const std::string lower = text::ascii_lower(core);
  if (ties_page_to_code(lower)) return false;
  // The writer makes an HTML document: a named file of another kind is not a page to write.
  return mentions_web_page(core) && files.size() == 1 && is_html_path(files.front()) &&
         read.how_much == "small" && !mentions_edit_verb(core) && !request_wants_interactivity(core) &&
         std::ranges::any_of(std::initializer_list<std::string_view>{"build ", "make ", "create ", "design "},
                             [&](std::string_view verb) { return contains(lower, verb); });
}

void emit(const ShortcutRun& in, json event) { emit_operator_event(in.run.get(), std::move(event)); }

}  // namespace

bool request_wants_interactivity(std::string_view request) {
  const std::string lower = text::ascii_lower(request);
  size_t i = 0;
  while (i < lower.size()) {
    while (i < lower.size() && !std::isalnum(static_cast<unsigned char>(lower[i]))) ++i;
    size_t end = i;
    while (end < lower.size() && std::isalnum(static_cast<unsigned char>(lower[end]))) ++end;
    const std::string_view word = std::string_view(lower).substr(i, end - i);
    if (!word.empty() && std::ranges::find(kInteractionWords, word) != std::end(kInteractionWords))
      return true;
    i = end;
  }
  return false;
}

bool names_general_run_tool(std::string_view core_request) {
  const std::string lower = text::ascii_lower(core_request);
  return std::ranges::any_of(kGeneralRunTools, [&](std::string_view tool) { return contains(lower, tool); });
}

std::optional<ShortcutPick> pick_shortcut_route(std::string_view full_request, const RequestRead& read,
                                                std::string_view home) {
  const std::string core = extract_core_request(full_request);
  const std::vector<std::string> files = requested_output_names(core, read, home);
  if (files.size() > 1) return std::nullopt;
  if (names_general_run_tool(core)) return std::nullopt;
  if (static_page_trigger(core, read, files))
    return ShortcutPick{.route = std::string(kStaticPageRoute), .target = files.front()};
  return std::nullopt;
}

bool looks_like_complete_page(std::string_view page) {
  return page.size() > 512 && page.find("<html") != std::string_view::npos;
}

boost::asio::awaitable<std::optional<OperatorResult>> run_shortcut_builds(server::AppState& state,
                                                                          const OperatorServices& services,
                                                                          ShortcutRun in) {
  if (!in.run) co_return std::nullopt;
  const Env& env = services.environment();
  const std::optional<ShortcutPick> pick =
      pick_shortcut_route(in.full_request, in.run->request_read(), env.get("HOME").value_or(""));
  // The one-action desktop routes come last, behind the same gates.
  if (!pick) {
    const std::string core = extract_core_request(in.full_request);
    if (requested_output_names(core, in.run->request_read(), env.get("HOME").value_or("")).size() > 1 ||
        names_general_run_tool(core))
      co_return std::nullopt;
    auto acting = run_desktop_shortcut(state, services, in.run, in.full_request);
    std::optional<OperatorResult> acted = co_await std::move(acting);
    co_return acted;
  }
  if (pick->route != kStaticPageRoute ||
      !offers_route(services.routes, NodeRoute::single_file_website))
    co_return std::nullopt;

  // A relative file is placed in the run's project, else in a standalone folder of its own,
  // reserved for the route.
  fs::path target(pick->target);
  if (target.is_relative() && in.project_dir) {
    target = *in.project_dir / target;
  } else if (target.is_relative() && !in.data_dir.empty()) {
    Result<fs::path> root = ensure_private_temp_root(in.data_dir);
    Result<fs::path> folder =
        root ? reserve_artifact_dir(*root, "shortcut") : Result<fs::path>(fail(root.error().message));
    if (folder)
      target = *folder / target;
    else
      log::out("[Operator] shortcut route: no standalone folder (" + folder.error().message + ")");
  }
  const std::string shown = target.string();
  const std::string task = extract_core_request(in.full_request);
  log::out("[Operator] shortcut route " + pick->route + " -> " + shown);

  emit(in, {{"type", "op_thinking"}, {"label", "Direct build path: creating and verifying " + shown + "."}});
  emit(in, {{"type", "tool_call"},
            {"tool", "write_file"},
            {"description", "Create the requested static page at the target path."},
            {"args", {{"path", shown}}}});
  OperatorResult result{.iterations = 1};
  auto lesson = [&](const std::string& failure) {
    if (services.stores)
      services.stores->store_learning(state, "lessons", avoid_lesson_line(task, pick->route, failure));
  };
  WebsiteRequest ask{.run = in.run,
                     .task = task,
                     .target = target,
                     .model = in.model,
                     .model_port = in.model_port,
                     .server_port = in.server_port};
  WebsiteOutcome wrote = co_await services.routes->build_single_file_website(state, std::move(ask));
  result.files_changed = std::move(wrote.written);
  if (!wrote.ok) {
    lesson(wrote.text);
    emit(in, {{"type", "tool_result"}, {"tool", "write_file"}, {"result", {{"error", wrote.text}}}});
    result.status = "error";
    result.summary = wrote.text;
    co_return result;
  }
  emit(in, {{"type", "tool_result"}, {"tool", "write_file"}, {"result", {{"output", wrote.text}}}});
  emit(in, {{"type", "tool_call"},
            {"tool", "read_file"},
            {"description", "Read the created page back to verify it exists and is non-empty."},
            {"args", {{"path", shown}}}});
  std::optional<std::string> reason;
  {
    std::ifstream page(target, std::ios::binary);
    std::string text;
    if (page) text.assign(std::istreambuf_iterator<char>(page), {});
    if (!page)
      reason = "the page could not be read";
    else if (!looks_like_complete_page(text))
      reason = "page content did not look complete";
  }
  if (reason) {
    emit(in, {{"type", "tool_result"},
              {"tool", "read_file"},
              {"result", {{"error", "Created page verification failed for " + shown + "."}}}});
    result.status = "error";
    result.summary = "Error verifying " + shown + ": " + *reason;
    lesson(result.summary);
    co_return result;
  }
  emit(in, {{"type", "tool_result"},
            {"tool", "read_file"},
            {"result", {{"output", "Verified static page at " + shown + "."}}}});
  FinalReplyInputs reply{.request = in.full_request,
                         .closing_text = wrote.text,
                         .written = result.files_changed,
                         .touched = {shown},
                         .read = in.run->request_read(),
                         .home = env.get("HOME").value_or(""),
                         .rich_reply = rich_reply_composer(services.reports),
                         .account_id = in.run->account_id,
                         .reports = &operator_runs(state).final_reports};
  const FinalReply final_reply = co_await compose_final_reply_off_loop(state, reply);
  result.summary = final_reply.text;
  result.status = "done";
  if (services.stores)
    services.stores->store_learning(
        state, "solutions",
        successful_pattern_line(task, {pick->route}, result.files_changed, 1,
                                wrote.text + " Verified static page at " + shown + "."));
  co_return result;
}

}  // namespace sivo::operator_
