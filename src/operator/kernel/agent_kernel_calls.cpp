#include "operator/kernel/agent_kernel_loop.h"
#include "operator/text/request/quick_questions.h"
#include "tools/tool_registry.h"

namespace sivo::operator_::kernel::kernel_loop {

// One tool call through the executor under the deadline. The call runs as a child of the run, so
// when the deadline passes its cancel kills what the call started (its shell's process group).
asio::awaitable<std::string> execute_with_deadline(KernelPorts& ports, KernelState& s, ToolCall call) {
  using namespace asio::experimental::awaitable_operators;
  std::shared_ptr<RunContext> call_run = child_context(s.in.run);
  const std::chrono::milliseconds deadline = ports.tool_deadline.value_or(kernel_tool_deadline(*s.env));
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  // A call that throws is a finished call: the race waits for the first side to succeed, so an
  // escaping exception would leave the run waiting out the whole deadline.
  auto run_call = [&]() -> asio::awaitable<std::string> {
    try {
      co_return co_await ports.tools->execute_tool(call_run, call.name, call.args);
    } catch (const std::exception& e) {
      co_return std::string("ERROR: the tool call failed inside the executor: ") + e.what();
    }
  };
  // The timer's side raises the call's own cancel when the deadline passes: the call's shell
  // kills its process group and returns, and the race ends.
  bool timed_out = false;
  auto watch = [&]() -> asio::awaitable<void> {
    co_await timer.async_wait(asio::use_awaitable);
    timed_out = true;
    call_run->cancel();
  };
  std::string result;
  try {
    std::variant<std::string, std::monostate> first = co_await (run_call() || watch());
    if (auto* text = std::get_if<std::string>(&first)) result = std::move(*text);
  } catch (const std::exception& e) {
    result = std::string("ERROR: the tool call failed inside the executor: ") + e.what();
  }
  for (const auto& path : call_run->written_files.snapshot()) {
    const auto known = s.in.run->written_files.snapshot();
    if (std::ranges::find(known, path) == known.end()) s.in.run->written_files.add(path);
  }
  // A call the person's answer stopped is answered in the kernel's own words.
  for (const CallConsentStop& stop : call_run->consent_stops.take())
    result = kernel_consent_answer(call.name, stop);
  if (timed_out) {
    const std::string secs = fmt::format("{:g}", static_cast<double>(deadline.count()) / 1000.0);
    log::out(fmt::format("{} tool '{}' TIMED OUT after {}s - abandoning step, continuing (retryable)",
                         s.iter_prefix(), call.name, secs));
    emit(ports, s,
         {{"type", "op_warning"},
          {"label", fmt::format("tool '{}' exceeded {}s deadline - aborted, continuing", call.name, secs)}});
    co_return fmt::format(
        "ERROR: tool '{}' did not complete within {}s and was aborted by the watchdog. This is a transient "
        "timeout, not a permanent failure. Take a DIFFERENT next action - a smaller/simpler operation, a "
        "different tool, or finish the working subset.",
        call.name, secs);
  }
  co_return result;
}

// The text of a call's result as the transcript gets it: outside content fenced with the run's
// nonce, every time, whatever the text already looks like.
std::string transcript_text(const KernelState& s, const std::string& tool, const json& args,
                            const std::string& result) {
  if (tools::brings_outside_content(tool)) return fence_untrusted(tool, result, s.fence_nonce);
  // A read of a file the run did not write, outside its own folders, is someone else's text.
  if ((tool == "read_file" || tool == "search_content") && args.contains("path") &&
      args["path"].is_string()) {
    const std::string path = args["path"].get<std::string>();
    const auto touched = s.touched_files();
    if (fs::path(path).is_absolute() && path.find("/sivo-code-task-") == std::string::npos &&
        path.find("/sivo-artifacts") == std::string::npos &&
        std::ranges::find(touched, path) == touched.end()) {
      log::out(s.iter_prefix() + " fenced repo read: " + tool);
      return fence_untrusted(tool, result, s.fence_nonce);
    }
  }
  return result;
}

bool is_mutation_tool(std::string_view tool) {
  static const std::set<std::string, std::less<>> kNames = {
      "write_file",  "str_replace",   "append_file",       "multi_edit",  "apply_patch",
      "run_command", "replace_lines", "insert_after_line", "delete_lines"};
  return kNames.contains(tool);
}

// A finished call moves the run on unless it was refused or failed, only looked, or repeated the
// call before it that worked; while the page does not exist yet, the first six distinct files read
// count as gathering.
bool counts_as_progress(KernelState& s, const std::string& tool, const json& args,
                        const std::string& result) {
  const std::string_view start = text::trim(result);
  if (tool == "read_file" && !start.starts_with("ERROR") && s.in.primary_artifact && !artifact_exists(s) &&
      args.contains("path") && args["path"].is_string()) {
    const std::string path = fs::path(args["path"].get<std::string>()).lexically_normal().string();
    if (s.gathering_reads.insert(path).second && s.gathering_reads.size() < 7) {
      log::out(fmt::format("{} first read of a new file counts as gathering ({} so far)", s.iter_prefix(),
                           s.gathering_reads.size()));
      return true;
    }
    return false;
  }
  // A refused or failed call moved nothing, nor did a call that only repeated one that worked.
  if (start.starts_with("ERROR") || classify_tool_result(tool, result).kind == ToolOutcomeKind::failure)
    return false;
  if (s.repeats.in_a_row >= 2 && !s.repeats.last_failed) return false;
  static const std::set<std::string, std::less<>> kObservation = {"read_file",
                                                                  "list_files",
                                                                  "search_content",
                                                                  "grep",
                                                                  "web_search",
                                                                  "web_fetch",
                                                                  "browser_read",
                                                                  "browser_screenshot",
                                                                  "browser_inspect",
                                                                  "computer_capture",
                                                                  "screenshot",
                                                                  "computer_window",
                                                                  "computer_clipboard_get",
                                                                  "read_email_inbox",
                                                                  "calendar_get",
                                                                  "domain_status",
                                                                  "count_lines",
                                                                  "tool_search",
                                                                  "internal_systems",
                                                                  "understand_codebase",
                                                                  "git_log",
                                                                  "git_diff",
                                                                  "git_blame",
                                                                  "provider_list",
                                                                  "provider_models",
                                                                  "provider_test",
                                                                  "mcp_list_tools",
                                                                  "model_search",
                                                                  "search_components",
                                                                  "studio_catalog"};
  return !kObservation.contains(tool);
}

// The output folder the kernel resolves the request's relative file names in.
std::optional<fs::path> output_folder(const KernelState& s) {
  const std::optional<std::string> folder = primary_output_folder(
      s.in.primary_artifact ? std::optional<std::string>(s.in.primary_artifact->string()) : std::nullopt);
  return folder ? std::optional<fs::path>(*folder) : std::nullopt;
}

std::optional<fs::path> inputs_folder(const KernelState& s) {
  if (std::optional<fs::path> folder = output_folder(s)) return folder;
  if (!s.in.run) return std::nullopt;
  const fs::path own = s.in.run->worktree ? s.in.run->worktree->folder : s.in.run->project_folder;
  return own.empty() ? std::nullopt : std::optional<fs::path>(own);
}

// A write_file to a file the task only reads is refused; the second refusal forces the write of the
// deliverable the request names.
bool refuse_protected_input_write(KernelState& s, const ReplyToolCall& call, const ToolCall& prepared) {
  if (s.protected_inputs.empty() || prepared.name != "write_file" || !prepared.args.is_object() ||
      !prepared.args.contains("path") || !prepared.args["path"].is_string())
    return false;
  const std::string path = prepared.args["path"].get<std::string>();
  // A relative path lands in the folder the inputs were read from.
  const fs::path given(path);
  const std::optional<fs::path> base = given.is_absolute() ? std::nullopt : inputs_folder(s);
  const fs::path normal = fs::absolute(base ? *base / given : given).lexically_normal();
  if (std::ranges::find(s.protected_inputs, normal) == s.protected_inputs.end()) return false;
  log::out(fmt::format("{} refused: write_file to a protected input {} (the task reads it)", s.iter_prefix(),
                       path));
  s.protected_input_refusals =
      s.protected_input_refusals == UINT32_MAX ? UINT32_MAX : s.protected_input_refusals + 1;
  std::optional<std::string> deliverable;
  const std::optional<fs::path> folder = output_folder(s);
  for (const auto& file : requested_output_names(s.model_goal, s.in.run->request_read())) {
    const fs::path named(file);
    if (!named.is_absolute() && !folder) continue;
    const fs::path resolved = fs::absolute(named.is_absolute() ? named : *folder / named).lexically_normal();
    if (std::ranges::find(s.protected_inputs, resolved) != s.protected_inputs.end()) continue;
    deliverable = file;
    break;
  }
  if (s.protected_input_refusals >= 2 && deliverable) s.forced_next_tool = "write_file";
  add_result(s, call.id, protected_input_refusal(path, s.protected_inputs, deliverable), true);
  return true;
}

// The same failure again and again: the second time an error that reads as missing knowledge, the
// web is searched for it and the results go to the model fenced as outside data (never as
// instructions); from the third time the model is told to stop repeating the call. The messages
// join the transcript once the turn has closed.
asio::awaitable<void> break_repeated_failure(KernelPorts& ports, KernelState& s, const std::string& tool,
                                             const ToolOutcome& outcome) {
  const bool failed = outcome.kind == ToolOutcomeKind::failure;
  const std::string signature = failed ? failure_signature(tool, outcome.failure_text) : std::string();
  const std::optional<std::string> breaker = note_tool_outcome(
      s.failures, tool, failed ? std::optional<std::string>(outcome.failure_text) : std::nullopt,
      outcome.malformed,
      s.in.primary_artifact ? std::optional<std::string>(s.in.primary_artifact->string()) : std::nullopt);
  const std::string display =
      text::utf8_prefix_chars(outcome.failure_text.substr(0, outcome.failure_text.find('\n')), 160);
  if (breaker) {
    log::out(
        fmt::format("{} repeated tool failure breaker: {} (raw: {})", s.iter_prefix(), signature, display));
    s.pending_briefs.push_back(*breaker);
    co_return;
  }
  if (!failed || outcome.malformed || s.failures.repeats != 2 || !is_knowledge_error(display) || !ports.tools)
    co_return;
  const json query = {{"query", text::utf8_prefix_chars(display, 120) + " fix"}};
  auto searching = ports.tools->execute_tool(child_context(s.in.run), "web_search", query);
  const std::string results = co_await std::move(searching);
  if (text::trim(results).empty() ||
      classify_tool_result("web_search", results).kind == ToolOutcomeKind::failure)
    co_return;
  log::out(s.iter_prefix() + " GAP-3 search reflex fired for repeated knowledge error");
  s.pending_briefs.push_back(
      "That call failed the same way twice. I searched the web for this exact error - use these results to "
      "fix "
      "the ROOT CAUSE before retrying:\n" +
      fence_untrusted("web_search", providers::truncate_feedback_middle(results, 2000), s.fence_nonce));
}

namespace {

// The oracle's reach in a kernel run: the search and fetch through the run's own executor (none
// without one), the extraction through the run's model, the run's panel.
class KernelOracle final : public OraclePorts {
 public:
  KernelOracle(KernelPorts& ports, KernelState& s) : ports_(ports), s_(s) {}
  asio::awaitable<std::string> web_search(json args) override {
    return run_tool("web_search", std::move(args));
  }
  asio::awaitable<std::string> web_fetch(json args) override {
    return run_tool("web_fetch", std::move(args));
  }
  asio::awaitable<std::optional<json>> call_model(json body) override {
    if (!ports_.model) co_return std::nullopt;
    auto calling = ports_.model->call_model(body);
    Result<json> reply = co_await std::move(calling);
    if (!reply) co_return std::nullopt;
    co_return std::move(*reply);
  }
  void emit(json event) override { kernel_loop::emit(ports_, s_, std::move(event)); }

 private:
  asio::awaitable<std::string> run_tool(std::string tool, json args) {
    if (!ports_.tools) co_return std::string();
    ToolCall call{std::move(tool), std::move(args)};
    auto running = execute_with_deadline(ports_, s_, std::move(call));
    std::string result = co_await std::move(running);
    co_return result;
  }

  KernelPorts& ports_;
  KernelState& s_;
};

}  // namespace

// The domain oracle at the ladder's lookup rung (SIVO_DOMAIN_ORACLE): its search and fetch go
// through the run's own executor, its extraction through the run's model; the directive joins the
// conversation at once at the loop bottom, after the turn's close otherwise.
asio::awaitable<void> consult_domain_oracle(KernelPorts& ports, KernelState& s, bool into_transcript) {
  if (!std::exchange(s.oracle_due, false) || !s.plateau.signature) co_return;
  KernelOracle oracle(ports, s);
  oracle.enabled = run_gates::domain_oracle_enabled(*s.env);
  oracle.fence_nonce = s.fence_nonce;
  OracleFailure failure{.signature = *s.plateau.signature, .messages = s.plateau.assertions};
  if (!text::trim(s.plateau.detail).empty()) failure.detail = s.plateau.detail;
  auto consulting = run_domain_oracle(oracle, s.in.model, s.model_goal, std::move(failure));
  std::optional<std::string> directive = co_await std::move(consulting);
  if (!directive) co_return;
  log::out(s.iter_prefix() + " domain oracle directive added for signature " + *s.plateau.signature);
  if (into_transcript)
    s.transcript.push_back({{"role", "user"}, {"content", std::move(*directive)}});
  else
    s.pending_briefs.push_back(std::move(*directive));
}

// The args_summary of a write's result event: the path and the texts it wrote, each past 8000
// bytes cut with a mark; none for other tools or when the call names none of them.
std::optional<json> result_args_summary(const std::string& tool, const json& args) {
  static const std::set<std::string, std::less<>> kWrites = {
      "write_file",         "str_replace",   "edit_file",         "apply_patch", "multi_edit",
      "str_replace_editor", "replace_lines", "insert_after_line", "delete_lines"};
  if (!kWrites.contains(tool) || !args.is_object()) return std::nullopt;
  auto text_of = [&](std::initializer_list<const char*> keys) -> std::optional<std::string> {
    for (const char* key : keys)
      if (args.contains(key) && args[key].is_string()) {
        const std::string& v = args[key].get_ref<const std::string&>();
        return v.size() > 8000 ? text::utf8_prefix_chars(v, 8000) + "\n...(truncated)" : v;
      }
    return std::nullopt;
  };
  json summary = json::object();
  if (auto v = text_of({"path", "file_path"})) summary["path"] = *v;
  if (auto v = text_of({"old_string"})) summary["old_string"] = *v;
  if (auto v = text_of({"new_string"})) summary["new_string"] = *v;
  if (auto v = text_of({"content", "text"})) summary["content"] = *v;
  if (summary.empty()) return std::nullopt;
  return summary;
}

// The exit code a shell result reports: after the later of "(exit code " and "(sandbox exit code ".
std::optional<int32_t> reported_exit_code(std::string_view result) {
  size_t at = std::string_view::npos, from = 0;
  for (std::string_view marker : {"(exit code ", "(sandbox exit code "}) {
    const size_t found = result.rfind(marker);
    if (found != std::string_view::npos && (at == std::string_view::npos || found > at)) {
      at = found;
      from = found + marker.size();
    }
  }
  if (at == std::string_view::npos) return std::nullopt;
  const size_t close = result.find(')', from);
  if (close == std::string_view::npos) return std::nullopt;
  const std::string_view digits = text::trim(result.substr(from, close - from));
  int32_t code = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), code);
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) return std::nullopt;
  return code;
}

// What an executed call leaves that can be checked again later: a command's exit code, a file
// written, a page fetched.
void record_call_evidence(KernelPorts& ports, const std::string& tool, const json& args,
                          const std::string& result, ToolOutcomeKind kind) {
  if (!args.is_object()) return;
  auto text_arg = [&](std::initializer_list<const char*> keys) -> std::optional<std::string> {
    for (const char* key : keys)
      if (args.contains(key) && args[key].is_string()) return args[key].get<std::string>();
    return std::nullopt;
  };
  static const std::set<std::string, std::less<>> kShell = {"bash",     "run_command", "shell",
                                                            "terminal", "python",      "compute"};
  if (kShell.contains(tool)) {
    if (const std::optional<int32_t> code = reported_exit_code(result))
      ports.records->record_evidence(
          CommandExitHandle{text_arg({"command", "cmd", "code"}).value_or(""), *code});
    return;
  }
  if (kind != ToolOutcomeKind::success) return;
  if (tool == "write_file" || tool == "create_file" || tool == "write" || tool == "save_file") {
    const std::string path(text::trim(text_arg({"path", "file_path", "filename"}).value_or("")));
    if (path.empty() || !text_arg({"content", "text", "body"})) return;
    if (std::optional<FileHandle> handle = build_file_handle(path)) ports.records->record_evidence(*handle);
    return;
  }
  if (tool == "web_fetch") {
    const std::string url = text_arg({"url"}).value_or("");
    if (!url.empty() && !result.empty())
      ports.records->record_evidence(FetchedHandle{url, text::char_count(result)});
  }
}

// The model's tool search over the catalogue of tools this node can run, leaving out those it has.
void answer_tool_search(KernelPorts& ports, KernelState& s, const ReplyToolCall& call) {
  const std::string query = call.arguments.contains("query") && call.arguments["query"].is_string()
                                ? call.arguments["query"].get<std::string>()
                                : std::string();
  json catalogue = json::array();
  for (const auto& schema : tools::build_native_tools({{"messages", s.transcript}}, *s.env))
    if (const auto name = tool_name_of(schema); name && has_tool_body(*name)) catalogue.push_back(schema);
  const ToolSearchAnswer answer = search_kernel_tools(query, catalogue, s.offered_tool_names);
  size_t added = 0;
  for (const auto& name : answer.added) {
    if (std::ranges::any_of(s.searched_tools, [&](const json& t) { return tool_name_of(t) == name; }))
      continue;
    for (const auto& schema : catalogue)
      if (tool_name_of(schema) == name) {
        s.searched_tools.push_back(kernel_form_of_schema(schema));
        ++added;
        break;
      }
  }
  log::out(fmt::format("{} tool_search('{}') -> {} new tool(s); expanded set now {}", s.iter_prefix(), query,
                       added, s.searched_tools.size()));
  emit(ports, s,
       {{"type", "tool_result"},
        {"tool", "tool_search"},
        {"scope", "agent_kernel"},
        {"result",
         tools::format_tool_result_for_model(providers::truncate_feedback_middle(answer.text, 800))}});
  add_result(s, call.id, answer.text, false);
}

// The pre-screens and the execution of one call of the reply.
asio::awaitable<void> process_call(KernelPorts& ports, KernelState& s, const ReplyToolCall& call) {
  if (!s.offered_tool_names.empty() && call.name != "task_complete" &&
      !s.offered_tool_names.contains(call.name)) {
    std::string offered;
    for (const auto& n : s.offered_tool_names) offered += (offered.empty() ? "" : ",") + n;
    log::out(fmt::format("{} refused: {} is not offered this turn (offered: {})", s.iter_prefix(), call.name,
                         offered));
    // A tool asked for twice is offered again (past the gating), the looking tools excepted.
    uint32_t& refused = s.offer_refusals[call.name];
    refused = saturating_add(refused, 1);
    if (refused >= 2 && call.name != "read_file" && call.name != "list_files" &&
        call.name != "perceive_artifact" && s.readmitted_tools.insert(call.name).second)
      log::out(fmt::format("{} {} asked for twice while not offered; re-offering it next turn",
                           s.iter_prefix(), call.name));
    add_result(
        s, call.id,
        artifact_exists(s)
            ? "Refused: " + call.name +
                  " is not available this turn. The file is unchanged since you last read it - make the "
                  "fix now with str_replace or write_file, then call task_complete."
            : "Refused: " + call.name + " is not available this turn. Write the file now with write_file.",
        true);
    co_return;
  }
  // A tool search is answered here: the whole catalogue's runnable tools are looked through, and
  // what is found is offered from the next turn on.
  if (call.name == "tool_search") {
    answer_tool_search(ports, s, call);
    co_return;
  }
  if (call.name == "task_complete") {
    co_await complete_task(ports, s, call);
    co_return;
  }
  ToolCall prepared = prepare_tool_call(
      ToolCall{call.name, call.arguments},
      s.in.primary_artifact ? std::optional<std::string>(s.in.primary_artifact->string()) : std::nullopt);
  auto answer = [&](const ScreenDecision& d) {
    if (!d.log.empty()) log::out(s.iter_prefix() + " " + d.log);
    if (d.answer) add_result(s, call.id, *d.answer, d.is_error);
    return d.answer.has_value();
  };
  (void)answer(screen_line_edit_of_missing_file(prepared));
  {
    const ScreenDecision path = screen_file_path(*s.env, prepared);
    if (path.placeholder_path) s.placeholder_paths = saturating_add(s.placeholder_paths, 1);
    if (answer(path)) co_return;
  }
  if (refuse_protected_input_write(s, call, prepared)) co_return;
  const RequestRead read = s.in.run->request_read();
  // A file-moving request keeps placeholders and helper scripts out of the folders it names.
  if (read.changes_files == Tristate::yes) {
    std::optional<fs::path> helpers;
    if (!ports.local_data_dir.empty())
      if (Result<fs::path> root = ensure_private_temp_root(ports.local_data_dir)) helpers = *root / "helpers";
    if (answer(screen_folder_task_write(prepared, request_named_folders(s.model_goal), helpers))) co_return;
  }
  if (answer(screen_dependency_install(prepared, request_makes_deliverable(s.model_goal, read)))) co_return;
  // Scaffolding is refused only for a page or game without a server of its own: a service's
  // server file is its deliverable.
  const bool single_page = request_makes_deliverable(s.model_goal, read) &&
                           read.needs_a_server != Tristate::yes &&
                           (read.makes == "web_page" || read.makes == "game");
  if (answer(screen_single_file_scaffolding(prepared, single_page))) {
    s.single_file_refusals = saturating_add(s.single_file_refusals, 1);
    co_return;
  }
  const BuildRuleOutcome rules = apply_page_build_rules(prepared, s.in.primary_artifact);
  if (!rules.log.empty()) log::out(s.iter_prefix() + " " + rules.log);
  if (rules.refusal) {
    add_result(s, call.id, *rules.refusal, true);
    co_return;
  }
  bool force_complete = false;
  const ScreenDecision churned =
      screen_write_churn(prepared, s.churn, s.length_stopped, s.last_issue, force_complete);
  if (force_complete) s.forced_next_tool = "task_complete";
  if (answer(churned)) co_return;
  std::optional<std::string> redirected;
  if (answer(screen_wrong_path_write(prepared, s.target_folder, redirected))) co_return;
  if (redirected) s.wrong_repo_redirects = saturating_add(s.wrong_repo_redirects, 1);
  if (redirected)
    s.last_issue = "You wrote to a path that does not exist in this repo; the real file is " + *redirected +
                   ". Edit THAT file (read it, then str_replace the minimal change).";
  if (is_junk_side_file_write(
          prepared,
          s.in.primary_artifact ? std::optional<std::string>(s.in.primary_artifact->string()) : std::nullopt,
          s.model_goal)) {
    const std::string w = prepared.args.value("path", "");
    log::out(s.iter_prefix() + " blocked junk side-file write: " + w);
    add_result(s, call.id,
               "Skipped writing " + w +
                   ": do NOT create notes/analysis/answer/scratch files. Work directly on " +
                   (s.in.primary_artifact ? s.in.primary_artifact->filename().string()
                                          : std::string("the deliverable")) +
                   ". If it already renders and meets the goal, call task_complete now.",
               true);
    co_return;
  }
  // A desktop run starts its application once and sends no input that cannot help (a click that
  // changed nothing, a key with nothing to act on): the desktop says what runs instead.
  const bool desktop_run = read.makes == "drive_this_computer";
  if (answer(screen_duplicate_app_launch(prepared, desktop_run && s.named_app_observed))) co_return;
  std::string instead_note;
  if (desktop_run && prepared.name.starts_with("computer_")) {
    auto deciding = ports.device->desktop_call_instead(s.model_goal, prepared.name, prepared.args, s.iteration);
    if (std::optional<DeviceWatch::CallInstead> instead = co_await std::move(deciding)) {
      emit(ports, s,
           {{"type", "tool_result"},
            {"tool", prepared.name},
            {"scope", "agent_kernel"},
            {"result", instead->message}});
      instead_note = "[" + prepared.name + "] " + instead->message + "\n";
      prepared = ToolCall{instead->tool, instead->args};
    }
  }
  emit(ports, s,
       {{"type", "tool_call"},
        {"tool", prepared.name},
        {"scope", "agent_kernel"},
        {"args_summary", summarize_tool_args(prepared.name, prepared.args)}});
  const std::string tool = prepared.name;
  const json args = prepared.args;
  // A read of a file unchanged since the run last read (or wrote) it is answered from memory.
  std::optional<std::string> pre_answer;
  std::optional<FileIdentity> read_before;
  const std::string read_path = tool == "read_file" && args.is_object() && args.contains("path") &&
                                        args["path"].is_string() &&
                                        !text::trim(args["path"].get<std::string>()).empty()
                                    ? args["path"].get<std::string>()
                                    : std::string();
  const ReadView view = read_view_of(args);
  if (!read_path.empty()) {
    std::string line;
    pre_answer = s.reads.pre_answer(read_path, view, line);
    if (pre_answer)
      log::out("[agent_kernel] " + line);
    else
      read_before = file_identity(read_path);
  }
  const size_t touched_before = s.touched_files().size();
  s.same_tool_streak = s.last_tool == tool ? saturating_add(s.same_tool_streak, 1) : 0;
  std::string result;
  if (pre_answer) {
    result = *pre_answer;
  } else {
    co_await take_tests_before_picture(ports, s, prepared);
    // The files the call is about to write, for the panel's line diffs of what really changed.
    const CallWriteWatch writes = watch_call_writes(
        *s.in.run, ports.local_data_dir, home_dir(*s.env).value_or(fs::path()).string(), tool, args);
    result = co_await execute_with_deadline(ports, s, std::move(prepared));
    tell_call_writes(writes, *s.in.run);
  }
  s.last_tool = tool;
  const ToolOutcome outcome = classify_tool_result(tool, result);
  // The ledger reads the call as the model wrote it: the preparation's change of folder in front
  // of a command is not part of the command the request named.
  if (!pre_answer)
    note_tool_result(s.ledger, tool, call.name == tool ? call.arguments : args, result, outcome.kind);
  if (!pre_answer) record_call_evidence(ports, tool, args, result, outcome.kind);
  if (read_before && is_successful_read_result(result)) {
    s.reads.store(read_path, view, read_before, result);
    // A request that only looks at local files is answered from what it read: the file read is
    // what the run leaves that can be checked again, as a fetched page is for a web read.
    if (is_local_read_request(s.in.run->core_request))
      if (std::optional<FileHandle> handle = build_file_handle(read_path)) ports.records->record_evidence(*handle);
  }
  s.answered_call_ids.insert(call.id);
  json event = {
      {"type", "tool_result"},
      {"tool", tool},
      {"scope", "agent_kernel"},
      {"result", tools::format_tool_result_for_model(providers::truncate_feedback_middle(result, 1000))},
      {"execution_outcome", execution_outcome_word(outcome.kind)}};
  if (pre_answer) {
    event["cache_hit"] = true;
    event["progress"] = false;
    event["filesystem_execution_skipped"] = true;
  }
  if (std::optional<json> summary = result_args_summary(tool, args))
    event["args_summary"] = std::move(*summary);
  emit(ports, s, std::move(event));
  if (!pre_answer &&
      (counts_as_progress(s, tool, args, result) || s.touched_files().size() > touched_before)) {
    s.last_progress_at = Clock::now();
    s.paused_seen_ms = s.in.run->paused_ms.load();
    s.last_progress_iteration = s.iteration;
  }
  if (outcome.kind == ToolOutcomeKind::success && is_mutation_tool(tool))
    s.successful_mutations = s.successful_mutations == UINT64_MAX ? UINT64_MAX : s.successful_mutations + 1;
  if (outcome.kind != ToolOutcomeKind::failure && is_write_family_tool(tool)) s.write_pending = false;
  if (outcome.kind == ToolOutcomeKind::failure)
    s.last_issue = text::utf8_prefix_chars(outcome.failure_text, 400);
  co_await break_repeated_failure(ports, s, tool, outcome);
  if (!pre_answer) s.reads.after_call(tool, args, outcome.kind == ToolOutcomeKind::success);
  if (desktop_run) ports.device->desktop_call_done(tool, args, outcome.kind == ToolOutcomeKind::success);
  add_result(s, call.id, instead_note + transcript_text(s, tool, args, result),
             outcome.kind == ToolOutcomeKind::failure);
}

// Closes a turn with calls: the reply clipped for history, each refused call told to the panel,
// the results paired one-to-one with the calls (a repair leaves an incident and its trace).
void close_turn(KernelPorts& ports, KernelState& s, const json& reply_content,
                const std::vector<ReplyToolCall>& calls) {
  const json history = history_content(content_with_tool_uses(reply_content, calls));
  for (const auto& block : s.pending_tool_results) {
    if (!block.value("is_error", false)) continue;
    const std::string id = block.value("tool_use_id", "");
    if (id.empty() || s.answered_call_ids.contains(id)) continue;
    std::string name;
    for (const auto& c : calls)
      if (c.id == id) name = c.name;
    emit(ports, s,
         {{"type", "tool_result"},
          {"tool", name},
          {"scope", "agent_kernel"},
          {"guard_refusal", true},
          {"execution_outcome", "refused"},
          {"result", tools::format_tool_result_for_model(
                         providers::truncate_feedback_middle(block.value("content", std::string()), 600))}});
  }
  PairedResults paired = repair_tool_result_pairing(calls, s.pending_tool_results);
  if (paired.report.anomaly()) {
    const std::string fingerprint = pairing_fingerprint(paired.report, s.in.model);
    std::optional<fs::path> trace;
    if (!ports.incidents_dir.empty())
      trace = write_incident_trace(ports.incidents_dir, fingerprint,
                                   pairing_trace(paired.report, calls, history, s.in.model));
    {
      KernelIncident incident{
          .kind = "kernel.tool_result_bijection_repair",
          .severity = "warn",
          .source = "kernel.turn.normalize_tool_result_blocks",
          .fingerprint = fingerprint,
          .title = "Kernel repaired invalid tool_result bijection",
          .summary = fmt::format(
              "Kernel repaired tool_result bijection: {} missing, {} duplicate, {} orphan (model {}).",
              paired.report.missing_tool_result_ids.size(), paired.report.duplicate_tool_use_ids.size(),
              paired.report.orphan_tool_result_ids.size(), s.in.model),
          .trace_path = trace ? std::optional<std::string>(trace->string()) : std::nullopt,
          .project_dir = s.env->get("SIVO_PROJECT_DIR"),
          .suggested_task =
              "Find why the kernel produced an invalid tool_use/tool_result bijection and add a regression "
              "proving it "
              "cannot recur (do NOT disable the detector)."};
      ports.records->record_incident(incident);
    }
  }
  append_turn_messages(s.transcript, history, std::move(paired.blocks));
  s.pending_tool_results = json::array();
}

}  // namespace sivo::operator_::kernel::kernel_loop
