#include "operator/entry/shortcut_routes.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/log.h"
#include "core/private_temp.h"
#include "core/redact.h"
#include "core/text.h"
#include "operator/builder/shortcuts/exact_files.h"
#include "operator/builder/shortcuts/follow_up.h"
#include "operator/builder/shortcuts/largest_files.h"
#include "operator/builder/shortcuts/marker_docs.h"
#include "operator/builder/shortcuts/research_pdf.h"
#include "operator/builder/shortcuts/rust_function.h"
#include "operator/builder/shortcuts/shell_command.h"
#include "operator/builder/shortcuts/tool_call.h"
#include "operator/entry/desktop_shortcuts.h"
#include "operator/entry/kernel_route.h"
#include "operator/run/dispatch.h"
#include "operator/run/final_reply.h"
#include "operator/run/outcome_memory.h"
#include "operator/text/request/shapes.h"
#include "operator/text/request/words.h"
#include "operator/text/requested_output_paths.h"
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

namespace {

using shortcuts::ShortcutRequest;
using shortcuts::ShortcutScope;
using RouteRun = boost::asio::awaitable<std::optional<OperatorResult>> (*)(ShortcutScope);

// The page is the request's only output: no other file token of it is one to write.
bool static_page_holds(const ShortcutRequest& r) {
  return static_page_trigger(r.core, r.read, r.files) &&
         resolve_requested_output_path(r.core, r.read, r.home).size() <= 1;
}
bool json_after_markdown(const ShortcutRequest& r) {
  return !shortcuts::markdown_report_trigger(r) && shortcuts::json_object_trigger(r);
}

// One route of the table: its label, its trigger on the request's shared values, and its run (none
// for the static page, which the dispatcher runs itself). `uses_files`: the route works on the
// request's named file, so a relative one is first placed in the folder reserved for it.
struct RouteRow {
  std::string_view label;
  bool (*trigger)(const ShortcutRequest&);
  RouteRun run;
  bool uses_files;
};

constexpr RouteRow kRoutes[] = {
    {"explicit_tool_call", shortcuts::explicit_tool_call_trigger, shortcuts::run_explicit_tool_call, false},
    {shortcuts::kLargestFilesRoute, shortcuts::largest_files_trigger, shortcuts::run_largest_files, false},
    {shortcuts::kMarkdownReportRoute, shortcuts::markdown_report_trigger, shortcuts::run_markdown_report,
     true},
    {shortcuts::kJsonObjectRoute, json_after_markdown, shortcuts::run_json_object, true},
    {shortcuts::kRustPrivateFnRoute, shortcuts::rust_private_fn_trigger, shortcuts::run_rust_private_fn,
     false},
    {shortcuts::kExactShellRoute, shortcuts::exact_shell_trigger, shortcuts::run_exact_shell, false},
    {kStaticPageRoute, static_page_holds, nullptr, true},
    {shortcuts::kExactTextVerifyRoute, shortcuts::exact_text_verify_trigger, shortcuts::run_exact_text_verify,
     false},
    {shortcuts::kMultiFileCreateRoute, shortcuts::multi_file_create_trigger, shortcuts::run_multi_file_create,
     false},
    {shortcuts::kExactTextFileRoute, shortcuts::exact_text_file_trigger, shortcuts::run_exact_text_file,
     false},
    {shortcuts::kResearchPdfRoute, shortcuts::research_pdf_trigger, shortcuts::run_research_pdf, false},
};

// The shared values of a request that names at most one file; none when it names more. `core` is
// the person's own words already cut from `full_request`.
std::optional<ShortcutRequest> one_file_request(std::string_view full_request, std::string_view core,
                                                const RequestRead& read, std::string_view home) {
  std::vector<std::string> files = requested_output_names(core, read, home);
  if (files.size() > 1) return std::nullopt;
  return shortcuts::read_shortcut_request(full_request, core, read, home, std::move(files));
}

// The shared values of a request that passes the dispatcher's gates; none when a gate sends it on
// (more than one named file, or an operator tool named).
// A request given as text alone, with no run that cut it already: the person's words are cut here.
std::optional<ShortcutRequest> gated_request(std::string_view full_request, const RequestRead& read,
                                             std::string_view home) {
  std::optional<ShortcutRequest> r =
      one_file_request(full_request, extract_core_request(full_request), read, home);
  if (!r || names_general_run_tool(r->core)) return std::nullopt;
  return r;
}

// The index of the first route from `from` whose trigger holds, or the table's size.
size_t next_route(const ShortcutRequest& r, size_t from) {
  for (size_t i = from; i < std::size(kRoutes); ++i)
    if (kRoutes[i].trigger(r)) return i;
  return std::size(kRoutes);
}

}  // namespace

std::optional<std::string> decide_shortcut_route(std::string_view full_request, const RequestRead& read,
                                                 std::string_view home) {
  const std::optional<ShortcutRequest> r = gated_request(full_request, read, home);
  if (!r) return std::nullopt;
  const size_t i = next_route(*r, 0);
  if (i == std::size(kRoutes)) return std::nullopt;
  return std::string(kRoutes[i].label);
}

std::optional<ShortcutPick> pick_shortcut_route(std::string_view full_request, const RequestRead& read,
                                                std::string_view home) {
  const std::optional<ShortcutRequest> r = gated_request(full_request, read, home);
  if (!r) return std::nullopt;
  const size_t i = next_route(*r, 0);
  if (i == std::size(kRoutes)) return std::nullopt;
  return ShortcutPick{.route = std::string(kRoutes[i].label),
                      .target = r->files.empty() ? std::string() : r->files.front()};
}

bool looks_like_complete_page(std::string_view page) {
  return page.size() > 512 && page.find("<html") != std::string_view::npos;
}

namespace {

// The relative named files placed in the run's project, else in a standalone folder reserved for
// the request in the node's private temporary folder (kept whatever the route does).
std::vector<std::string> placed_files(const std::vector<std::string>& files, const ShortcutRun& in) {
  std::vector<std::string> placed;
  std::optional<fs::path> reserved;
  bool tried = false;
  for (const std::string& file : files) {
    fs::path target(file);
    if (target.is_relative() && in.project_dir) {
      target = resolve_target_path(file, in.project_dir->string());
    } else if (target.is_relative() && !in.data_dir.empty()) {
      if (!tried) {
        tried = true;
        Result<fs::path> root = ensure_private_temp_root(in.data_dir);
        Result<fs::path> folder =
            root ? reserve_artifact_dir(*root, in.run->core_request) : Result<fs::path>(fail(root.error().message));
        if (folder)
          reserved = *folder;
        else
          log::out("[Operator] shortcut route: no standalone folder (" + folder.error().message + ")");
      }
      if (reserved) target = resolve_target_path(file, reserved->string());
    }
    placed.push_back(target.string());
  }
  return placed;
}

boost::asio::awaitable<std::optional<OperatorResult>> run_static_page(const OperatorServices& services,
                                                                      const ShortcutRun& in,
                                                                      const ShortcutRequest& request) {
  if (!offers_route(services.routes, NodeRoute::single_file_website) || request.files.size() != 1)
    co_return std::nullopt;
  const Env& env = services.environment();
  const fs::path target(request.files.front());
  const ShortcutPick pick_value{.route = std::string(kStaticPageRoute), .target = target.string()};
  const ShortcutPick* pick = &pick_value;
  const std::string shown = target.string();
  const std::string& task = request.core;

  emit(in, {{"type", "op_thinking"}, {"label", "Direct build path: creating and verifying " + shown + "."}});
  emit(in, {{"type", "tool_call"},
            {"tool", "write_file"},
            {"description", "Create the requested static page at the target path."},
            {"args", {{"path", shown}}}});
  OperatorResult result{.iterations = 1};
  auto lesson = [&](const std::string& failure) {
    if (services.stores)
      services.stores->remember_avoid_lesson(services.node, in.run->account_id, task, pick->route, failure);
  };
  WebsiteRequest ask{.run = in.run,
                     .task = task,
                     .target = target,
                     .model = in.model,
                     .model_port = in.model_port,
                     .server_port = in.server_port};
  WebsiteOutcome wrote = co_await services.routes->build_single_file_website(std::move(ask));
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
  if (Result<std::string> page = shortcuts::read_whole_file(target); !page)
    reason = page.error().message;
  else if (!looks_like_complete_page(*page))
    reason = "page content did not look complete";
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
                         .reports = &services.node.runs->final_reports};
  const FinalReply final_reply = co_await compose_final_reply_off_loop(services.node, reply);
  result.summary = final_reply.text;
  result.status = "done";
  if (services.stores)
    services.stores->record_operator_outcome_memory(services.node, in.run->account_id, task, {pick->route},
                                                    result.files_changed, 1,
                                                    wrote.text + " Verified static page at " + shown + ".");
  co_return result;
}

}  // namespace

namespace {

// A route that finished leaves its proof for the run's closing check: the route's own check and
// the files it wrote, as they are now.
void leave_route_proof(OperatorRuns& runs, const ShortcutRun& in, std::string_view label,
                       const OperatorResult& outcome) {
  const std::optional<fs::path> notes = current_run_notes_path(runs, *in.run);
  EvidenceWatch& watch = runs.evidence;
  refresh_artifact_handle(
      watch, in.run->run_id,
      CheckPassedHandle{std::string(label),
                        text::utf8_prefix_chars(redact::redact_sensitive_lines(outcome.summary), 400)},
      notes);
  for (const std::string& file : outcome.files_changed) record_file_handle(watch, in.run->run_id, file, notes);
}

}  // namespace

boost::asio::awaitable<std::optional<OperatorResult>> run_shortcut_builds(server::AppState& state,
                                                                          const OperatorServices& services,
                                                                          ShortcutRun in) {
  if (!in.run) co_return std::nullopt;
  const std::string home(services.environment().get("HOME").value_or(""));
  std::optional<ShortcutRequest> request =
      one_file_request(in.full_request, in.run->bare_request, in.run->request_read(), home);
  if (!request) co_return std::nullopt;
  // A question about what this conversation's last run built is answered from that build's
  // folder before any other route, even when it names an operator tool.
  {
    auto following =
        shortcuts::run_workspace_follow_up(ShortcutScope{state, services, in.run, *request}, in.server_port);
    std::optional<OperatorResult> answered = co_await std::move(following);
    if (answered) {
      log::out("[Operator] shortcut route " + std::string(shortcuts::kWorkspaceFollowUpRoute));
      if (answered->status == "done")
        leave_route_proof(operator_runs(state), in, shortcuts::kWorkspaceFollowUpRoute, *answered);
      co_return answered;
    }
  }
  if (names_general_run_tool(request->core)) co_return std::nullopt;
  // The routes that read, write and run by themselves act for the device's owner at the device
  // alone, in a run held to no folder: any other run's request goes to the general run, whose tools
  // keep every account in its own folders and ask before they act.
  const bool owner_at_device = in.run->origin == RunOrigin::owner && in.run->account_id == kOwnerAccountId &&
                               in.run->confined_root.empty();
  bool placed = false;
  for (size_t i = next_route(*request, 0); i < std::size(kRoutes); i = next_route(*request, i + 1)) {
    const RouteRow& row = kRoutes[i];
    if (row.run != nullptr && !owner_at_device) continue;
    if (row.uses_files && !placed) {
      // The trigger read the files as named; the route writes them where they are placed.
      placed = true;
      request->files = placed_files(request->files, in);
      if (!row.trigger(*request)) continue;
    }
    log::out("[Operator] shortcut route " + std::string(row.label) +
             (request->files.empty() ? std::string() : " -> " + request->files.front()));
    std::optional<OperatorResult> outcome;
    if (row.run == nullptr) {
      auto building = run_static_page(services, in, *request);
      outcome = co_await std::move(building);
    } else {
      auto running = row.run(ShortcutScope{state, services, in.run, *request});
      outcome = co_await std::move(running);
    }
    if (outcome) {
      if (outcome->status == "done" && row.run != nullptr)
        leave_route_proof(operator_runs(state), in, row.label, *outcome);
      co_return outcome;
    }
  }
  // The one-action desktop routes come last, behind the same gates.
  auto acting = run_desktop_shortcut(operator_runs(state), services, in.run, in.full_request);
  std::optional<OperatorResult> acted = co_await std::move(acting);
  co_return acted;
}

}  // namespace sivo::operator_
