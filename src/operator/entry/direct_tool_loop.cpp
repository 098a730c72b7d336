#include "operator/entry/direct_tool_loop.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <variant>

#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "core/user_folders.h"
#include "lanes/engine_body.h"
#include "operator/builder/python_project/python_file.h"
#include "operator/kernel/call_write_events.h"
#include "operator/kernel/loop_kit.h"
#include "operator/pipeline_steps/prompt_blocks.h"
#include "operator/pipeline_steps/python_checks.h"
#include "operator/pipeline_steps/run_trace.h"
#include "operator/run/build_folder_scope.h"
#include "operator/run/operator_services.h"
#include "operator/run/outcome_memory.h"
#include "operator/run/run_doors.h"
#include "operator/run/service_ports.h"
#include "operator/text/request/shapes.h"
#include "providers/msg_sanitize.h"
#include "server/app_state.h"
#include "server/blocking_work.h"
#include "tools/tool_parse.h"
#include "tools/tool_result_text.h"

namespace sivo::operator_ {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr int kAttempts = 3;

json function_tool(std::string_view name, std::string_view description, json properties,
                   std::optional<json> required) {
  json parameters = {{"type", "object"}, {"properties", std::move(properties)}};
  if (required) parameters["required"] = std::move(*required);
  return {{"type", "function"},
          {"function", {{"name", name}, {"description", description}, {"parameters", std::move(parameters)}}}};
}

fs::path resolve_in(const std::string& path, const fs::path& base) {
  const fs::path p(path);
  return (p.is_absolute() || base.empty() ? p : base / p).lexically_normal();
}

std::string normal(const std::string& path) { return fs::path(path).lexically_normal().string(); }

bool listed(const std::vector<std::string>& files, const std::string& path) {
  const std::string want = normal(path);
  return std::ranges::any_of(files, [&](const std::string& f) { return normal(f) == want; });
}

std::optional<std::string> read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

bool exists_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// One call through the run's own tool door (the powers screen, the executor's screens, the shell
// sandbox and consent), with the panel told of each file it changed.
boost::asio::awaitable<std::string> run_call(const OperatorServices& services, const Run& run,
                                             std::string tool, json args) {
  const std::string home = home_dir(services.environment()).value_or(fs::path()).string();
  auto door = [calls = services.calls, ctx = run.ctx](std::string name, json call_args) {
    return run_operator_tool(calls, ctx, std::move(name), std::move(call_args));
  };
  auto running = kernel::run_call_telling_panel(*run.ctx, services.data_dir, home, std::move(tool),
                                                std::move(args), door);
  std::string result = co_await std::move(running);
  co_return result;
}

void send(const Run& run, json event) { emit_operator_event(run.ctx->events.get(), std::move(event)); }

// The loop's end: `tools` are what the outcome memory records (the attempt's calls; none for a late
// fallback, which is remembered under its label).
FastPathEnd loop_done(std::string label, std::string message, std::vector<std::string> changed,
                      std::vector<std::string> tools = {}) {
  log::out("[Operator] fast path done: " + label);
  return FastPathEnd{std::move(label),
                     OperatorResult{.summary = std::move(message),
                                    .files_changed = std::move(changed),
                                    .iterations = 1,
                                    .status = "done"},
                     std::move(tools)};
}

// Each call joins the attempt's trace; every fifteenth hands out the recent pattern of outcomes,
// kept as a checkpoint memory, and a failed call leaves the lesson not to repeat it that way.
void learn_from_call(const OperatorServices& services, const Run& run, pipeline_steps::CortexTrace& trace,
                     const std::string& tool, const std::string& result) {
  const auto window = pipeline_steps::record_cortex_tool_outcome(trace, tool, result);
  if (!services.stores) return;
  const std::string request = redact_for_record(run.frame.core_request);
  if (window)
    if (auto line = pipeline_steps::checkpoint_memory_line(request, trace.calls, *window))
      services.stores->store_learning(services.node, run.ctx->account_id, "solutions", std::move(*line));
  if (tools::tool_output_signals_failure(result))
    services.stores->store_learning(services.node, run.ctx->account_id, "lessons",
                                    avoid_lesson_line(request, tool, redact_for_record(result)));
}

// The numbered files whose content must be their own names, written without the model through the
// run's write_file tool (its screens apply to every path the request named). A file that already
// holds its name is only listed.
boost::asio::awaitable<std::optional<FastPathEnd>> complete_numbered_files(
    const OperatorServices& services, const Run& run, const fs::path& build_dir,
    pipeline_steps::CortexTrace& trace) {
  const std::vector<std::string>& pages = *run.facts.page_list;
  log::out(fmt::format("[Operator] Fast path deterministic completion attempt for {} path(s)", pages.size()));
  std::vector<std::string> listed_paths;
  std::optional<std::string> error;
  for (const std::string& page : pages) {
    const fs::path path = resolve_in(page, build_dir);
    const std::string content = numbered_file_content(page);
    auto reading = [path] { return read_text(path); };
    auto read = run_blocking_work(services.node, std::move(reading));
    const std::optional<std::string> now = co_await std::move(read);
    if (now && *now == content) {
      listed_paths.push_back(path.string());
      continue;
    }
    const json args = {{"path", path.string()}, {"content", content}};
    send(run, {{"type", "tool_call"}, {"tool", "write_file"}, {"args", args}});
    auto writing = run_call(services, run, "write_file", args);
    const std::string result = co_await std::move(writing);
    learn_from_call(services, run, trace, "write_file", result);
    send(run, {{"type", "tool_result"},
               {"tool", "write_file"},
               {"result", tools::format_tool_result_for_model(result)}});
    if (tools::tool_output_signals_failure(result)) {
      error = result;
      break;
    }
    listed_paths.push_back(path.string());
  }
  if (!error) {
    auto counting = [pages, build_dir] {
      return static_cast<size_t>(std::ranges::count_if(
          pages, [&](const std::string& p) { return exists_file(resolve_in(p, build_dir)); }));
    };
    auto count_work = run_blocking_work(services.node, std::move(counting));
    const size_t count = co_await std::move(count_work);
    if (count == pages.size()) {
      std::vector<std::string> changed = run.ctx->written_files.snapshot();
      for (const std::string& p : listed_paths)
        if (!listed(changed, p)) changed.push_back(p);
      co_return loop_done("direct_numbered_files",
                          fmt::format("\nCompleted {} numbered file writes with filename-matched content.", count),
                          std::move(changed), trace.tools);
    }
    error = fmt::format("Task incomplete: expected {} numbered files, found {}.", pages.size(), count);
  }
  log::out("[Operator] Fast path deterministic completion failed: " + *error);
  co_return std::nullopt;
}

// Whether the request is a small web page of up to three named files that the node can write as a
// static bundle: only a new one, never an edit of what is there.
bool bundle_applies(const OperatorServices& services, const Run& run, const FastPathFacts& facts) {
  return facts.small_web_page && !run.facts.edits_existing_output &&
         offers_route(services.routes, NodeRoute::single_file_website);
}

// The named files as a small static site from the landing-page starter, without the model, with its
// page checked in the browser: the run's end, or the failure's text when it was not made.
boost::asio::awaitable<std::variant<FastPathEnd, std::string>> write_frontend_bundle(
    const OperatorServices& services, const Run& run, const fs::path& build_dir, std::string label,
    std::string end_label, std::vector<std::string> tools) {
  send(run, {{"type", "op_thinking"}, {"label", std::move(label)}});
  FrontendBundleRequest ask{.run = run.ctx,
                            .task = run.frame.task,
                            .targets = {},
                            .model = run.frame.model,
                            .model_port = run.frame.model_port,
                            .server_port = run.frame.server_port};
  for (const std::string& n : run.facts.named_outputs) ask.targets.push_back(resolve_in(n, build_dir));
  auto writing = services.routes->build_small_frontend_bundle(std::move(ask));
  WebsiteOutcome wrote = co_await std::move(writing);
  if (!wrote.ok) co_return std::move(wrote.text);
  std::vector<std::string> changed = run.ctx->written_files.snapshot();
  for (const std::string& p : wrote.written)
    if (!listed(changed, p)) changed.push_back(p);
  co_return loop_done(std::move(end_label), std::move(wrote.text), std::move(changed), std::move(tools));
}

// A coding benchmark's own tests, run once for each named output that has a test file beside it:
// whether at least one ran and every one passed, and the report of each.
boost::asio::awaitable<std::pair<bool, std::vector<std::string>>> run_benchmark_tests(
    std::shared_ptr<RunCalls> calls, const Run& run, const std::vector<std::string>& outputs) {
  std::vector<std::string> reports;
  bool passed = true;
  for (const std::string& output : outputs) {
    auto testing = pipeline_steps::run_benchmark_pytest(output, run_bash_door(calls, run.ctx), true);
    const std::optional<std::pair<bool, std::string>> tested = co_await std::move(testing);
    if (!tested) continue;
    passed = passed && tested->first;
    reports.push_back(tested->second);
  }
  co_return std::pair{!reports.empty() && passed, std::move(reports)};
}

// The late fallbacks after the last attempt: the landing page, then the one Python file.
boost::asio::awaitable<std::optional<FastPathEnd>> late_fallbacks(server::AppState& state,
                                                                  const OperatorServices& services, Run& run,
                                                                  const FastPathFacts& facts,
                                                                  const fs::path& build_dir) {
  const std::vector<std::string>& named = run.facts.named_outputs;
  if (facts.single_landing_page && offers_route(services.routes, NodeRoute::single_file_website)) {
    log::out("[Operator] Fast path HTML fallback for " + named.front());
    auto writing = landing_page_fallback(services, run, resolve_in(named.front(), build_dir),
                                         "Fast path: generating single-file HTML directly",
                                         "[Operator] Fast path HTML fallback failed: ");
    std::optional<FastPathEnd> wrote = co_await std::move(writing);
    if (wrote) co_return std::move(wrote);
  }
  if ((run.facts.coding_benchmark || run.facts.single_python_output) && named.size() == 1) {
    send(run,
         {{"type", "op_thinking"}, {"label", "Fast path: synthesizing the Python file directly (no tool loop)"}});
    builder::python_project::PythonFileRun ask{.run = run.ctx,
                                               .core_request = run.frame.core_request,
                                               .target = resolve_in(named.front(), build_dir).string(),
                                               .model = run.frame.model,
                                               .server_port = run.frame.server_port,
                                               .benchmark_run = run.facts.coding_benchmark};
    auto writing =
        builder::python_project::write_python_file_directly(operator_services(state), std::move(ask));
    builder::python_project::PythonFileOutcome wrote = co_await std::move(writing);
    if (wrote.ok)
      co_return loop_done("direct_python_benchmark_synthesis", std::move(wrote.text), std::move(wrote.changed));
    log::out("[Operator] Direct Python benchmark fallback failed: " + wrote.text);
  }
  co_return std::nullopt;
}

}  // namespace

json direct_loop_tools() {
  return json::array(
      {function_tool("bash",
                     "Run shell commands for inspection or verification when no dedicated Sivo tool fits; do "
                     "not use bash/curl to bypass dedicated tools",
                     {{"command", {{"type", "string"}}}}, json::array({"command"})),
       function_tool("write_file",
                     "Write content to a new file; for existing files prefer edit_file/apply_patch in the full "
                     "operator loop",
                     {{"path", {{"type", "string"}}}, {"content", {{"type", "string"}}}},
                     json::array({"path", "content"})),
       function_tool("read_file",
                     "Read a text file. For large files, search first and use offset/limit for the matching "
                     "line range.",
                     {{"path", {{"type", "string"}}},
                      {"offset", {{"type", "integer"}, {"minimum", 1}}},
                      {"limit", {{"type", "integer"}, {"minimum", 1}}}},
                     json::array({"path"})),
       function_tool("list_files", "List directory contents (path is optional; defaults to the working directory)",
                     {{"path", {{"type", "string"}}}}, std::nullopt),
       function_tool("count_lines", "Count lines in a file", {{"path", {{"type", "string"}}}},
                     json::array({"path"}))});
}

std::string direct_loop_user_text(std::string_view task, const std::vector<std::string>& named_outputs) {
  if (named_outputs.empty()) return std::string(task);
  std::string text = std::string(task) + "\n\nRequired output path(s):\n- ";
  for (size_t i = 0; i < named_outputs.size(); ++i) text += (i ? "\n- " : "") + named_outputs[i];
  if (mentions_web_page(task))
    text +=
        "\n\nCreate the finished page directly at the required output path. Prefer a single write_file call "
        "that writes a complete self-contained index.html with inline CSS and JS instead of bash redirection.";
  return text;
}

json direct_loop_body(std::string_view model, std::string_view user_text, int attempt) {
  const std::string system =
      attempt >= kAttempts
          ? fmt::format("You have tools. Call them with: <tool_call>{{\"name\":\"TOOL\",\"args\":{{...}}}}</tool_call>\n"
                        "{}\nAvailable: write_file(path,content), bash(command), read_file(path), list_files(path)\n"
                        "Call the tool NOW - no explanation.",
                        pipeline_steps::tool_choice_rule())
          : fmt::format("You are an operator. Use the provided tools to complete the task. {} Call the tool "
                        "immediately - do NOT explain.",
                        pipeline_steps::tool_choice_rule());
  const int limit = attempt == 1 ? 512 : 1024;
  json body = lanes::engine_chat_body({.model = std::string(model),
                                       .messages = json::array({{{"role", "system"}, {"content", system}},
                                                                {{"role", "user"}, {"content", user_text}}}),
                                       .stream = false,
                                       .max_tokens = limit});
  body["think"] = false;
  body["options"] = {{"temperature", 0.3}, {"num_predict", limit}};
  // The text-protocol attempt offers no tools: an empty list, since the local lane's request
  // fills a missing one with the node's whole tool set.
  body["tools"] = attempt < kAttempts ? direct_loop_tools() : json::array();
  return body;
}

std::string direct_loop_reply_text(const json& response) {
  std::string content;
  const json::json_pointer content_at("/message/content");
  if (response.contains(content_at) && response.at(content_at).is_string())
    content = response.at(content_at).get<std::string>();
  const json::json_pointer calls_at("/message/tool_calls");
  if (response.contains(calls_at) && response.at(calls_at).is_array()) {
    std::string buffer;
    for (const json& call : response.at(calls_at)) {
      if (!call.is_object()) continue;
      const json fn = call.value("function", json::object());
      const std::string name = fn.is_object() && fn.contains("name") && fn["name"].is_string()
                                   ? fn["name"].get<std::string>()
                                   : std::string();
      if (name.empty()) continue;
      json args = fn.is_object() && fn.contains("arguments") ? fn["arguments"] : json::object();
      // The wire gives the arguments as a JSON text; the one parse entry reads it.
      if (args.is_string())
        if (Result<json> parsed = parse_json(args.get<std::string>()); parsed && parsed->is_object())
          args = std::move(*parsed);
      buffer += "<tool_call>" + json{{"name", name}, {"args", args}}.dump() + "</tool_call>\n";
    }
    if (!buffer.empty()) content = std::string(text::trim(buffer));
  }
  return std::string(text::trim(providers::remove_think_blocks(content)));
}

std::string numbered_file_content(std::string_view path) {
  const std::string name = fs::path(path).filename().string();
  return name.empty() ? std::string(path) : name;
}

bool wants_filename_content(std::string_view task) {
  const std::string t = text::ascii_lower(task);
  for (std::string_view phrase : {"content = filename", "content=filename", "content exactly equal to the filename",
                                  "content exactly equal to filename", "content equal to the filename",
                                  "content equal to filename"})
    if (t.find(phrase) != std::string::npos) return true;
  return false;
}

DirectLoopVerdict check_direct_loop_attempt(const DirectLoopCheck& c) {
  const std::vector<std::string>& named = c.named_outputs;
  size_t pages = 0;
  if (c.page_list)
    pages = static_cast<size_t>(std::ranges::count_if(*c.page_list, [](const std::string& p) { return exists_file(p); }));
  const size_t written =
      static_cast<size_t>(std::ranges::count_if(named, [&](const std::string& n) { return listed(c.files_changed, n); }));
  const size_t made = c.edits_existing_output ? c.changed_outputs : written;
  const bool outputs_done = named.empty() || made >= named.size();
  // A short request to create a file that names none still wants one made.
  const bool names_a_file = !named.empty() || is_short_file_creation_request(c.task);
  // Files the run has, named outputs found on disk included.
  size_t files = c.files_changed.size();
  for (const std::string& n : named)
    if (exists_file(n) && !listed(c.files_changed, n)) ++files;
  bool count_reached = true;
  if (c.named_range_count) {
    const size_t n = *c.named_range_count;
    if (c.page_list)
      count_reached = pages >= n;
    else if (!named.empty())
      count_reached = made >= std::min(n, named.size());
    else
      count_reached = files >= n;
  } else if (!named.empty()) {
    count_reached = outputs_done;
  } else if (names_a_file) {
    count_reached = files > 0;
  }
  const bool run_ok = !c.run_and_show || c.bash_used || c.tests_ok;
  bool outputs_present = true;
  if (!asks_for_empty_file(c.task))
    for (const std::string& n : named) {
      std::error_code ec;
      if (exists_file(n) && fs::file_size(n, ec) == 0 && !ec) outputs_present = false;
    }
  bool symbols_present = true;
  if (const std::vector<std::string> symbols = extract_named_symbols(c.task); !symbols.empty()) {
    symbols_present = std::ranges::any_of(named, [&](const std::string& n) {
      const std::optional<std::string> body = read_text(n);
      return body && std::ranges::all_of(symbols, [&](const std::string& s) { return body->find(s) != std::string::npos; });
    });
  }
  DirectLoopVerdict v;
  v.complete = symbols_present && outputs_present && run_ok && count_reached;
  v.outputs_done = outputs_done;
  v.expected = c.named_range_count ? *c.named_range_count : names_a_file ? 1 : files;
  return v;
}

boost::asio::awaitable<std::optional<FastPathEnd>> direct_tool_loop_route(server::AppState& state,
                                                                          const OperatorServices& services,
                                                                          Run& run, FastPathFacts facts,
                                                                          fs::path build_dir) {
  const BuildFolderScope folder(*run.ctx, build_dir);
  const std::vector<std::string>& named = run.facts.named_outputs;
  std::vector<std::string> resolved_named;
  for (const std::string& n : named) resolved_named.push_back(resolve_in(n, build_dir).string());
  std::optional<std::vector<std::string>> pages;
  if (run.facts.page_list) {
    pages.emplace();
    for (const std::string& p : *run.facts.page_list) pages->push_back(resolve_in(p, build_dir).string());
  }
  const std::string user_text = direct_loop_user_text(run.frame.task, named);
  bool completion_checked = false;
  bool attempt_incomplete = false;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    if (run.ctx->is_cancelled()) co_return std::nullopt;
    auto asking =
        call_run_model(services.calls, run.ctx, direct_loop_body(run.frame.model, user_text, attempt));
    Result<json> response = co_await std::move(asking);
    if (!response) continue;
    const std::string reply = direct_loop_reply_text(*response);
    std::vector<tools::ParsedToolCall> calls = tools::parse_tool_calls(reply);
    if (calls.empty()) {
      log::out(fmt::format("[Operator] Fast path attempt {}: empty response, retrying...", attempt));
      continue;
    }
    log::out(fmt::format("[Operator] Fast path attempt {}: {} tool calls", attempt, calls.size()));
    pipeline_steps::CortexTrace trace;
    bool bash_used = false;
    for (tools::ParsedToolCall& call : calls) {
      if (call.name == "bash") bash_used = true;
      if (call.args.is_string())
        if (Result<json> parsed = parse_json(call.args.get<std::string>()); parsed && parsed->is_object())
          call.args = std::move(*parsed);
      send(run, {{"type", "tool_call"}, {"tool", call.name}, {"args", kernel::mask_api_key_field(call.args)}});
      auto running = run_call(services, run, call.name, call.args);
      const std::string result = co_await std::move(running);
      learn_from_call(services, run, trace, call.name, result);
      send(run, {{"type", "tool_result"},
                 {"tool", call.name},
                 {"result", tools::format_tool_result_for_model(result)}});
    }
    DirectLoopCheck check{.task = run.frame.task,
                          .named_outputs = resolved_named,
                          .files_changed = run.ctx->written_files.snapshot(),
                          .edits_existing_output = run.facts.edits_existing_output,
                          .page_list = pages,
                          .named_range_count = run.facts.named_range_count,
                          .run_and_show = facts.run_and_show,
                          .bash_used = bash_used};
    // The verdict, and what its counts found that the run's files lack: the pages of the range
    // that exist, and the named outputs that changed (an edit) or exist (anything else).
    auto checking = [&check, snapshots = run.facts.output_snapshots, named]() {
      std::vector<std::string> changed;
      check.changed_outputs = collect_changed_files(changed, snapshots, named);
      std::vector<std::string> counted;
      if (check.page_list)
        for (const std::string& p : *check.page_list)
          if (exists_file(p)) counted.push_back(p);
      if (check.edits_existing_output)
        counted.insert(counted.end(), changed.begin(), changed.end());
      else
        for (const std::string& n : check.named_outputs)
          if (exists_file(n)) counted.push_back(n);
      std::vector<std::string> found;
      for (std::string& f : counted)
        if (!listed(check.files_changed, f) && !listed(found, f)) found.push_back(std::move(f));
      return std::pair{check_direct_loop_attempt(check), std::move(found)};
    };
    auto check_work = server::run_blocking_work(state, std::move(checking));
    auto [verdict, found] = co_await std::move(check_work);
    completion_checked = true;
    // What the counts found is the run's, whether or not the attempt is complete: the road after
    // an incomplete loop, and the label below, count it.
    for (std::string& f : found) run.ctx->written_files.add(std::move(f));
    std::string summary = fmt::format("Executed {} tool calls for: {}", calls.size(), run.frame.core_request);
    // A coding benchmark whose outputs are all there is judged by its own tests: they stand for the
    // run the request asks to see, and their reports become the summary.
    if (run.facts.coding_benchmark && verdict.outputs_done) {
      auto testing = run_benchmark_tests(services.calls, run, resolved_named);
      auto [tests_ok, reports] = co_await std::move(testing);
      if (!reports.empty()) summary += "\n\n" + fmt::format("{}", fmt::join(reports, "\n\n"));
      if (tests_ok && !verdict.complete) {
        check.tests_ok = true;
        auto rechecking = [&check] { return check_direct_loop_attempt(check); };
        auto recheck_work = server::run_blocking_work(state, std::move(rechecking));
        verdict = co_await std::move(recheck_work);
      }
    }
    if (verdict.complete) {
      std::vector<std::string> changed = run.ctx->written_files.snapshot();
      co_return loop_done("direct_tool_loop", std::move(summary), std::move(changed), trace.tools);
    }
    if (pages && wants_filename_content(run.frame.task)) {
      auto completing = complete_numbered_files(services, run, build_dir, trace);
      std::optional<FastPathEnd> completed = co_await std::move(completing);
      if (completed) co_return std::move(*completed);
    }
    if (bundle_applies(services, run, facts)) {
      auto completing =
          write_frontend_bundle(services, run, build_dir, "Fast path: completing named frontend bundle",
                                "named_frontend_bundle", trace.tools);
      std::variant<FastPathEnd, std::string> completed = co_await std::move(completing);
      if (FastPathEnd* end = std::get_if<FastPathEnd>(&completed)) co_return std::move(*end);
      log::out("[Operator] Fast path named frontend completion failed: " + std::get<std::string>(completed));
    }
    // The run's record of tool use becomes this attempt's (a later incomplete attempt's replaces
    // it): the road after the loop goes on from these calls, their count and their window mark.
    *run.tool_use = trace;
    attempt_incomplete = true;
    send(run, {{"type", "op_thinking"},
               {"label", fmt::format("Fast path incomplete: produced {} item(s), expected {}. {}",
                                     run.ctx->written_files.size(), verdict.expected,
                                     attempt < kAttempts ? "Retrying direct execution..."
                                                         : "Continuing with full operator.")}});
  }
  auto falling_back = late_fallbacks(state, services, run, facts, build_dir);
  std::optional<FastPathEnd> fallback = co_await std::move(falling_back);
  if (fallback) co_return std::move(*fallback);
  if (attempt_incomplete) {
    log::out("[Operator] Fast path incomplete, falling through to full pipeline");
  } else if (!completion_checked) {
    log::out("[Operator] Fast path: all 3 attempts failed, falling through to full pipeline");
    // No attempt called a tool: the named files are made without the model.
    if (bundle_applies(services, run, facts)) {
      auto bundling =
          write_frontend_bundle(services, run, build_dir, "Fast path: static frontend bundle fallback",
                                "static_frontend_bundle_fallback", {});
      std::variant<FastPathEnd, std::string> bundled = co_await std::move(bundling);
      if (FastPathEnd* end = std::get_if<FastPathEnd>(&bundled)) co_return std::move(*end);
      log::out("[Operator] Static frontend bundle fallback failed: " + std::get<std::string>(bundled));
    }
  }
  co_return std::nullopt;
}

}  // namespace sivo::operator_
