#include "operator/pipeline_steps/research_phase.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>

#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "operator/pipeline_steps/prompt_blocks.h"
#include "operator/text/narration_text.h"
#include "operator/text/small_text.h"
#include "operator/text/tool_names.h"
#include "screens/tool_output_caps.h"
#include "tools/tool_parse.h"
#include "tools/tool_registry.h"
#include "tools/tool_result_text.h"

namespace sivo::operator_::pipeline_steps {

using nlohmann::json;

namespace {

constexpr std::string_view kSep = "\n\n---\n\n";

constexpr std::string_view kToolPrompt =
    "You have access to READ-ONLY tools during the research phase. Call them using <tool_call>{\"name\": "
    "\"tool_name\", \"args\": {...}}</tool_call>.\nYou may put several calls in one response, one block per "
    "tool; "
    "put independent reads in the same message.\n\nTools:\n"
    "- read_file(path): the file's contents\n"
    "- list_files(path): the folder's entries\n"
    "- search_content(pattern, path): matching lines, at most 200 (use this instead of bash grep)\n"
    "- understand_codebase(path?): a map of the project\n"
    "- bash(command, timeout_sec?): read-only commands only\n"
    "- git_status(), git_diff(), git_log(): the repository's state\n"
    "- web_search(query): search results\n"
    "- web_fetch(url): page text (truncated to 12000 chars)\n\n"
    "Rules:\n- This is the RESEARCH phase. Do NOT modify any files.\n"
    "- DO things, don't describe what you would do. Read the files. Search the code.\n"
    "- Call MULTIPLE tools per message when the calls are independent.\n"
    "- Use search_content for code search, NOT bash with grep/rg.\n"
    "- For browser, UI and show-me tasks, take screenshots instead of staying text-only.\n"
    "- For layout/responsive/phone checks, prefer desktop + mobile screenshots.\n"
    "- When you have enough information, say \"RESEARCH COMPLETE\" and summarize your findings.";

constexpr std::string_view kProseRule =
    "\nTool calls are not prose. Before EVERY `<tool_call>`, write one short first-person sentence of intent "
    "in the "
    "prose immediately before the tag. Never emit a bare `<tool_call>`. Example: `I'll inspect /tmp first so "
    "I can "
    "find the target file. <tool_call>{\"name\": \"list_files\", \"args\": {\"path\": "
    "\"/tmp\"}}</tool_call>` After "
    "each result, write one sentence on what you found and what you will check next.";

std::string research_mandate(uint32_t limit) {
  return fmt::format(
      "You are Sivo Operator in RESEARCH phase — operating at the level of a senior engineer doing "
      "pre-implementation investigation.\n\n## Research mandate\n- Reduce uncertainty to near zero before "
      "planning.\n"
      "- Read the existing code and its patterns: the repository holds the ground truth.\n- Understand how "
      "the "
      "project tests itself.\n- Check the versions of dependencies and their breaking changes.\n- For UI "
      "tasks, "
      "capture a baseline screenshot.\n\n## Web autonomy\n- For outside facts, live APIs, current docs, "
      "products, "
      "public discussion, videos or unstable knowledge, use web_search with web_fetch or browser_read at "
      "once, "
      "without waiting to be told.\n- To know a video's contents, call watch_video; never guess from its "
      "title.\n- "
      "Compare several sources for research and benchmark tasks.\n\n## Context recovery\n- Treat the recent "
      "chat "
      "as working memory; read what 'continue', 'keep going', 'finish up' or 'make it better' mean from "
      "it.\n- "
      "Check git status and recent commits.\n\nYou have {} iterations.\nWhen done, respond with 'RESEARCH "
      "COMPLETE' "
      "followed by a structured summary:\n- What exists (current state)\n- What is missing or broken\n- Key "
      "patterns "
      "/ conventions to follow\n- Risks or unknowns to resolve during execution",
      limit);
}

constexpr std::string_view kExternalToolMandate =
    "\n\n## External tool research mandate\n- Inspect the current machine and desktop state before assuming "
    "what is installed or possible.\n- Gather current evidence for the requested tool, environment, "
    "constraints, and output requirements.\n- If the user named a specific external application or tool, "
    "treat that name as part of the requirement, not a loose suggestion.\n- Do not rely on memory that a "
    "named tool is discontinued, unavailable, or platform-limited; verify current availability with tools "
    "and current sources.\n- If the obvious source is unavailable, keep researching obtainable install/run "
    "options for the named tool, and assess provenance, safety, platform fit, and whether it can complete "
    "the task.\n- Compare feasible routes from the evidence you find, choose the route that best completes "
    "the user's goal, and record why.\n- Do not switch to an easier substitute unless evidence shows the "
    "requested tool cannot be obtained or run well enough for the task; record the concrete blocker "
    "first.\n- Identify how you will verify the final result before execution.";

constexpr std::string_view kNamedToolFirst =
    "Before checking substitutes or adjacent tools, investigate only the named external application/tool "
    "from the user's task plus neutral system helpers. Use current evidence: local install checks, current "
    "web/search/fetch sources, and install/run feasibility for the named tool itself. Only after that "
    "evidence may you decide whether a concrete blocker exists.";

constexpr std::string_view kContinue =
    "Continue researching. Use read_file, list_files, search_content, web_search, web_fetch, browser_read, "
    "browser_screenshot, computer_capture, read_email_inbox, calendar_get, or domain_status as needed to "
    "gather "
    "information. If any part of the task depends on outside knowledge, public discussion, media sources, or "
    "current pages, call web_search/web_fetch/browser_read now instead of guessing. When done, say RESEARCH "
    "COMPLETE and summarize your findings.";

// The native tools the phase offers on the OpenAI wire.
json research_tool_schemas() {
  auto fn = [](std::string name, std::string description, json properties,
               std::vector<std::string> required) {
    return json{{"type", "function"},
                {"function",
                 {{"name", std::move(name)},
                  {"description", std::move(description)},
                  {"parameters",
                   {{"type", "object"}, {"properties", std::move(properties)}, {"required", required}}}}}};
  };
  const json text = {{"type", "string"}};
  return json::array(
      {fn("read_file", "Read a file.", {{"path", text}}, {"path"}),
       fn("list_files", "List a folder.", {{"path", text}}, {"path"}),
       fn("search_content", "Search file contents.", {{"pattern", text}, {"path", text}}, {"pattern"}),
       fn("bash", "Run a read-only shell command.",
          {{"command", text}, {"timeout_sec", {{"type", "integer"}}}}, {"command"}),
       fn("git_status", "The repository's status.", json::object(), {}),
       fn("git_diff", "The repository's diff.", json::object(), {}),
       fn("git_log", "Recent commits.", json::object(), {}),
       fn("web_search", "Search the web.", {{"query", text}}, {"query"}),
       fn("web_fetch", "Fetch a page's text.", {{"url", text}}, {"url"})});
}

struct Call {
  std::string id;
  std::string name;
  json args;
};

std::vector<Call> native_calls(const json& message) {
  std::vector<Call> calls;
  if (!message.contains("tool_calls") || !message["tool_calls"].is_array()) return calls;
  for (const auto& c : message["tool_calls"]) {
    if (!c.is_object()) continue;
    const json fn = c.value("function", json::object());
    Call call{c.value("id", ""), fn.value("name", ""), json::object()};
    if (call.name.empty()) continue;
    const json args = fn.value("arguments", json());
    if (args.is_string()) {
      Result<json> parsed = parse_json(args.get<std::string>());
      if (parsed && parsed->is_object()) call.args = *parsed;
    } else if (args.is_object()) {
      call.args = args;
    }
    calls.push_back(std::move(call));
  }
  return calls;
}

// One result as evidence: cut to the shared tool-output limit (a shell's head is shorter), under a
// header naming the tool and closed by a line of hyphens; what a tool brought from outside the
// machine is fenced as data, so a fetched page cannot speak as the phase.
std::string block_of(std::string_view tool, std::string_view result, std::string_view fence_nonce) {
  const std::string cut = screens::truncate_tool_output(result, tool == "bash");
  if (tools::brings_outside_content(tool)) return tools::fence_untrusted(tool, cut, fence_nonce) + "\n---";
  return fmt::format("[{}] result\n{}\n---", tool, cut);
}

// The results of the calls at `running`, in that order: one call is awaited alone, several run at
// once on the phase's executor.
boost::asio::awaitable<std::vector<std::string>> run_calls_together(ResearchPorts& ports,
                                                                    const std::vector<Call>& calls,
                                                                    const std::vector<size_t>& running) {
  std::vector<std::string> results(running.size(), "NOT RUN: no tool door");
  if (running.empty()) co_return results;
  if (running.size() == 1) {
    results[0] = co_await ports.run_tool(calls[running[0]].name, calls[running[0]].args);
    co_return results;
  }
  auto executor = co_await boost::asio::this_coro::executor;
  using Op = decltype(boost::asio::co_spawn(executor, std::declval<boost::asio::awaitable<std::string>>(),
                                            boost::asio::deferred));
  std::vector<Op> ops;
  for (const size_t i : running)
    ops.push_back(
        boost::asio::co_spawn(executor, ports.run_tool(calls[i].name, calls[i].args), boost::asio::deferred));
  auto [order, errors, values] =
      co_await boost::asio::experimental::make_parallel_group(std::move(ops))
          .async_wait(boost::asio::experimental::wait_for_all(), boost::asio::use_awaitable);
  for (size_t k = 0; k < running.size() && k < values.size(); ++k)
    results[k] = errors[k]
                     ? "[" + calls[running[k]].name + "] ERROR: the tool call failed inside the executor"
                     : std::move(values[k]);
  co_return results;
}

// One line per call: its name, a blank and its arguments as compact JSON.
std::string call_lines(const std::vector<Call>& calls) {
  std::string out;
  for (size_t i = 0; i < calls.size(); ++i)
    out += (i ? "\n" : "") + calls[i].name + " " + dump_json(calls[i].args);
  return out;
}

// Whether the text holds one of the named terms as written (the terms are lower case).
bool mentions_named_term(std::string_view text, const std::vector<std::string>& terms) {
  return std::ranges::any_of(terms,
                             [&](const std::string& t) { return text.find(t) != std::string_view::npos; });
}

std::string joined_blocks(const std::vector<std::string>& texts) {
  std::string joined;
  for (size_t t = 0; t < texts.size(); ++t) joined += (t ? "\n---\n" : "") + texts[t];
  return joined;
}

// The phase's system prompt, its make-up logged in one line.
std::string research_system_prompt(const ResearchInputs& in, uint32_t limit) {
  std::string system;
  const std::string contract = security_contract_text();
  if (!text::trim(contract).empty()) system += contract + std::string(kSep);
  if (in.project_context) system += *in.project_context + std::string(kSep);
  if (!in.local_policy.empty()) system += in.local_policy + std::string(kSep);
  system += parallel_findings_block(in.parallel_findings);
  system += std::string(operator_identity_block()) + "\n\n" + std::string(engineering_rules_block()) +
            std::string(kSep) + std::string(kToolPrompt) + std::string(kProseRule) + "\n\n" +
            research_mandate(limit);
  if (in.drives_computer) system += kExternalToolMandate;
  log::out(
      fmt::format("[OperatorSysBreakdown] phase=research guardian={}c ctx={}c identity={}c total_system={}c",
                  contract.size(), in.project_context ? in.project_context->size() : 0,
                  in.local_policy.size(), system.size()));
  return system;
}

// The first look of a run that drives the computer: its calls run together, their results kept
// as the first evidence. True when that already shows the named application (or the request
// names none), so the plan starts from it without a model turn; else the model is handed the
// results.
boost::asio::awaitable<bool> first_look(const ResearchInputs& in, ResearchPorts& ports, std::string& findings,
                                        json& messages) {
  if (!in.drives_computer || in.first_look.empty()) co_return false;
  auto emit = [&](json event) { ports.emit(std::move(event)); };
  emit({{"type", "op_thinking"},
        {"label", "Observing the desktop and local files before researching external tool options"}});
  std::vector<Call> look;
  std::vector<size_t> all;
  for (const auto& [tool, args] : in.first_look) {
    all.push_back(look.size());
    look.push_back(Call{"", tool, args});
    emit({{"type", "tool_call"}, {"tool", tool}, {"args", args}, {"phase", "research"}, {"iteration", 0}});
  }
  const std::vector<std::string> seen = co_await run_calls_together(ports, look, all);
  std::vector<std::string> blocks;
  for (size_t k = 0; k < look.size() && k < seen.size(); ++k) {
    emit({{"type", "tool_result"},
          {"tool", look[k].name},
          {"result", tools::format_tool_result_for_model(seen[k])},
          {"phase", "research"},
          {"iteration", 0}});
    blocks.push_back(block_of(look[k].name, seen[k], in.fence_nonce));
  }
  const std::string observed = joined_blocks(blocks);
  if (!blocks.empty())
    append_research_evidence(findings, 0, "Initial desktop/local observation:\n" + observed);
  if (in.named_terms.empty() || mentions_named_term(text::ascii_lower(observed), in.named_terms)) {
    emit({{"type", "op_thinking"},
          {"label", "Found current local evidence for the named tool; moving to planning"}});
    co_return true;
  }
  messages.push_back({{"role", "assistant"}, {"content", "Initial desktop/local observation complete."}});
  messages.push_back({{"role", "user"},
                      {"content", "Initial desktop/local observation results:\n" + observed +
                                      "\n\nContinue researching from this evidence. If the user named an "
                                      "application/tool, focus on that named requirement first."}});
  co_return false;
}

}  // namespace

bool is_research_tool(std::string_view name) { return is_read_only_tool(name); }

bool is_observational_research_command(std::string_view command) {
  // A first screen only: the shell runs with the project read-only whatever this says.
  const std::string c = " " + text::ascii_lower(command) + " ";
  if (contains_any(c,
                   {" rm ",       " rmdir ",    " mv ",        " cp ",        " dd ",          " mkdir ",
                    " touch ",    " chmod ",    " chown ",     " ln ",        " tee ",         " truncate ",
                    " sed -i",    " perl -i",   " install ",   "pip install", "pip3 install",  "npm install",
                    "npm i ",     "npm ci",     "yarn add",    "pnpm add",    "cargo install", "apt ",
                    "apt-get",    "brew ",      " git commit", " git push",   " git checkout", " git reset",
                    " git clean", " git apply", " git stash",  " -o ",        " --output",     " wget ",
                    "make ",      " > ",        ">>",          " >",          " kill ",        "shutdown",
                    "reboot"}))
    return false;
  return !text::trim(command).empty();
}

uint64_t operator_max_wall_secs(const Env& env) {
  constexpr uint64_t kDefault = 2'592'000;
  std::optional<std::string> raw = env.get("OPERATOR_MAX_WALL_SECS");
  if (!raw) raw = env.get("SIVO_OPERATOR_MAX_WALL_SECS");
  if (!raw) return kDefault;
  const std::string_view t = text::trim(*raw);
  uint64_t value = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
  if (ec != std::errc() || p != t.data() + t.size() || value < operator_limit_floor_secs(env).value_or(3600))
    return kDefault;
  return value;
}

std::optional<uint64_t> operator_limit_floor_secs(const Env& env) {
  const std::optional<uint64_t> floor = env::whole_number(env, "SIVO_OPERATOR_LIMIT_FLOOR_SECS");
  if (!floor || *floor < 1 || *floor > 60) return std::nullopt;
  return floor;
}

bool is_local_model_endpoint_error(std::string_view error) {
  const std::string e = text::ascii_lower(error);
  return contains_any(
      e, {"ollama on port", "http error on port", "no compatible local model endpoint",
          "json parse error on port", "connection", "timed out", "returned 5", "status 5", "status code 5",
          "internal server error", "service unavailable", "bad gateway", "gateway timeout"});
}

void append_research_evidence(std::string& findings, uint32_t iteration, std::string_view evidence) {
  const std::string_view trimmed = text::trim(evidence);
  if (trimmed.empty()) return;
  if (!findings.empty()) findings += "\n\n";
  findings += fmt::format("Research iteration {} evidence:\n{}", iteration, trimmed);
  const size_t chars = text::char_count(findings);
  if (chars <= 24000) return;
  size_t skip = chars - 24000, i = 0;
  while (skip > 0 && i < findings.size()) {
    ++i;
    while (i < findings.size() && (static_cast<unsigned char>(findings[i]) & 0xC0) == 0x80) ++i;
    --skip;
  }
  std::string tail = findings.substr(i);
  if (const size_t nl = tail.find('\n'); nl != std::string::npos) tail = tail.substr(nl + 1);
  findings = "[Earlier research evidence compressed; keeping latest 24000 chars.]\n" + tail;
}

json reply_message(const json& reply) {
  if (reply.is_object() && reply.contains("message") && reply["message"].is_object()) return reply["message"];
  if (reply.is_object() && reply.contains("choices") && reply["choices"].is_array() &&
      !reply["choices"].empty() && reply["choices"][0].is_object() && reply["choices"][0].contains("message"))
    return reply["choices"][0]["message"];
  return json::object();
}

boost::asio::awaitable<Result<json>> ResearchPorts::call_model_until(json body,
                                                                     std::chrono::steady_clock::time_point) {
  return call_model(std::move(body));
}

void ResearchPorts::emit(json) {}

bool ResearchPorts::take_over() { return false; }

uint32_t ResearchPorts::bump_repeat(const std::string&) { return 1; }

void ResearchPorts::store_learning(std::string, std::string) {}

boost::asio::awaitable<std::vector<std::string>> ResearchPorts::narrate_calls(
    std::vector<std::pair<std::string, json>>) {
  co_return std::vector<std::string>{};
}

bool ResearchPorts::turns_to_substitutes(const std::vector<std::pair<std::string, json>>&) { return false; }

boost::asio::awaitable<ResearchOutcome> run_research_phase(ResearchInputs in, ResearchPorts& ports,
                                                           uint32_t& iteration_counter, CortexTrace& trace) {
  const uint32_t limit = in.whole_project ? 20 : in.drives_computer ? 14 : 7;
  const uint64_t wall = operator_max_wall_secs(in.env ? *in.env : ProcessEnv::instance());
  const std::string system = research_system_prompt(in, limit);
  json messages = json::array(
      {{{"role", "system"}, {"content", system}},
       {{"role", "user"},
        {"content",
         "Task: " + in.request +
             "\n\nStart by researching what's needed. Read relevant files, search for patterns, understand "
             "the current state."}}});
  std::string findings;
  uint32_t iteration = 0, no_calls = 0, blocked = 0;
  auto emit = [&](json event) { ports.emit(std::move(event)); };
  bool named_seen = in.named_terms.empty();
  // A run that drives the computer looks at the desktop and the local files first.
  const bool answered = co_await first_look(in, ports, findings, messages);
  if (answered) co_return ResearchOutcome{ResearchEnd::completed, findings};
  const auto wall_passed = [&in, wall] {
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::seconds>(in.clock->steady_now() - in.run_start);
    return static_cast<uint64_t>(elapsed.count()) > wall;
  };
  while (iteration < limit) {
    if (wall_passed()) co_return ResearchOutcome{ResearchEnd::timed_out, ""};
    if (ports.take_over())
      co_return ResearchOutcome{ResearchEnd::cancelled, "Operator cancelled before execution."};
    ++iteration;
    ++iteration_counter;
    json body = {{"model", in.model},
                 {"messages", messages},
                 {"stream", false},
                 {"think", false},
                 {"context_mode", "auto"},
                 {"tools", research_tool_schemas()},
                 {"options", {{"temperature", 0.3}, {"num_predict", 4096}}}};
    // A turn still running when the wall limit falls due (the moment the check above would find it
    // past) is cut there, and the phase ends timed out as that check would end it.
    auto calling = ports.call_model_until(std::move(body), in.run_start + std::chrono::seconds(wall + 1));
    Result<json> reply = co_await std::move(calling);
    if (!reply && wall_passed()) co_return ResearchOutcome{ResearchEnd::timed_out, ""};
    if (!reply) co_return ResearchOutcome{ResearchEnd::failed, reply.error().message};
    const json message = reply_message(*reply);
    const std::string content =
        message.value("content", json()).is_string() ? message["content"].get<std::string>() : "";
    std::string reply_text = content;
    if (text::trim(reply_text).empty() && message.value("reasoning_content", json()).is_string())
      reply_text = message["reasoning_content"].get<std::string>();
    // The prose before a call is the step's live line, through the same filter as the execute
    // phase's: no promises of how soon it ends, no fragments. A reply with native calls has its
    // content before them (up to the calls' text form, where the node puts that in its place).
    const json native_list = message.value("tool_calls", json());
    const std::optional<std::string> prose =
        native_list.is_array() && !native_list.empty()
            ? prose_narration(content.substr(0, content.find("<tool_call>")))
            : extract_narration(reply_text);
    if (prose)
      if (std::optional<json> event = narration_event(*prose)) emit(std::move(*event));
    if (text::ascii_lower(reply_text).find("research complete") != std::string::npos) {
      if (!text::trim(findings).empty())
        append_research_evidence(findings, iteration, "Final research synthesis:\n" + reply_text);
      else
        findings = reply_text;
      co_return ResearchOutcome{ResearchEnd::completed, findings};
    }
    std::vector<Call> calls = native_calls(message);
    const bool native = !calls.empty();
    if (!native) {
      for (auto& parsed : tools::parse_tool_calls(reply_text))
        calls.push_back(Call{"", parsed.name, parsed.args});
    }
    // Until evidence mentions the named application, a turn that does not name it, or that
    // reaches for substitutes, is sent back to it unrun.
    if (!named_seen && !calls.empty()) {
      std::vector<std::pair<std::string, json>> named;
      for (const auto& c : calls) named.emplace_back(c.name, c.args);
      if (!mentions_named_term(call_lines(calls), in.named_terms) || ports.turns_to_substitutes(named)) {
        if (!native) messages.push_back({{"role", "assistant"}, {"content", reply_text}});
        messages.push_back({{"role", "user"}, {"content", std::string(kNamedToolFirst)}});
        continue;
      }
    }
    if (calls.empty()) {
      if (++no_calls >= 2) {
        if (!text::trim(findings).empty())
          append_research_evidence(findings, iteration, "Synthesis without tool calls:\n" + reply_text);
        else
          findings = reply_text;
        co_return ResearchOutcome{ResearchEnd::completed, findings};
      }
      messages.push_back({{"role", "assistant"}, {"content", reply_text}});
      messages.push_back({{"role", "user"}, {"content", std::string(kContinue)}});
      continue;
    }
    no_calls = 0;
    // Calls that came without a line of their own are told in a sentence each, through the filter.
    if (!prose) {
      std::vector<std::pair<std::string, json>> named;
      for (const auto& c : calls) named.emplace_back(c.name, c.args);
      auto narrating = ports.narrate_calls(std::move(named));
      const std::vector<std::string> sentences = co_await std::move(narrating);
      for (const auto& sentence : sentences)
        if (std::optional<json> event = narration_event(sentence)) emit(std::move(*event));
    }
    std::vector<std::string> texts;
    std::vector<std::string> answers(calls.size());
    // Every call is screened first, in call order; a refused call does not run. The turn's texts
    // keep call order: a call's warning or refusal, then its result.
    std::vector<size_t> running;
    std::vector<std::vector<std::string>> slots(calls.size());
    for (size_t i = 0; i < calls.size(); ++i) {
      const Call& call = calls[i];
      std::string screened;
      if (!is_research_tool(call.name)) {
        screened = "[" + call.name +
                   "] BLOCKED: write tools not available during research phase. Use read-only tools.";
      } else if (call.name == "bash" && !is_observational_research_command(call.args.value("command", ""))) {
        screened =
            "[bash] BLOCKED: research-phase bash must be observational only. Do "
            "install/create/download/run-mutating "
            "steps in execute after planning from evidence. Command rejected: " +
            call.args.value("command", "");
      } else {
        const uint32_t seen = ports.bump_repeat(call.name + ":" + dump_json(call.args));
        if (seen >= 5) {
          screened =
              "[" + call.name +
              "] BLOCKED: You've called this with the same arguments 5 times. Try a different approach.";
          if (++blocked >= 2) {
            for (size_t j = 0; j < i; ++j)
              for (auto& t : slots[j]) texts.push_back(std::move(t));
            texts.push_back(screened);
            append_research_evidence(findings, iteration, joined_blocks(texts));
            if (text::trim(findings).empty())
              findings = "Gathered the available evidence; proceeding to plan and execute.";
            co_return ResearchOutcome{ResearchEnd::completed, findings};
          }
        } else if (seen >= 3) {
          slots[i].push_back("[" + call.name +
                             "] WARNING: You're repeating the same call. Try a different approach.");
        }
      }
      if (!screened.empty()) {
        slots[i].push_back(screened);
        answers[i] = screened;
      } else {
        running.push_back(i);
      }
    }
    for (const size_t i : running)
      emit({{"type", "tool_call"},
            {"tool", calls[i].name},
            {"args", calls[i].args},
            {"phase", "research"},
            {"iteration", iteration}});
    // The calls that passed run together (they only read); their results are taken in call order.
    const std::vector<std::string> results = co_await run_calls_together(ports, calls, running);
    for (size_t k = 0; k < running.size(); ++k) {
      const Call& call = calls[running[k]];
      const std::string& result = results[k];
      if (auto window = record_cortex_tool_outcome(trace, call.name, result); window)
        if (auto line = checkpoint_memory_line(in.request, trace.calls, *window))
          ports.store_learning("solutions", *line);
      if (tools::tool_output_signals_failure(result))
        ports.store_learning("lessons", "Avoid in research: " + call.name + " failed for '" +
                                            text::utf8_prefix_chars(in.request, 96) + "': " +
                                            text::utf8_prefix_chars(text::collapse_white_space(result), 160));
      emit({{"type", "tool_result"},
            {"tool", call.name},
            {"result", tools::format_tool_result_for_model(result)},
            {"phase", "research"},
            {"iteration", iteration}});
      slots[running[k]].push_back(block_of(call.name, result, in.fence_nonce));
      answers[running[k]] = block_of(call.name, result, in.fence_nonce);
    }
    for (auto& slot : slots)
      for (auto& t : slot) texts.push_back(std::move(t));
    const std::string joined = joined_blocks(texts);
    append_research_evidence(findings, iteration, joined);
    if (!named_seen && mentions_named_term(call_lines(calls) + "\n" + joined, in.named_terms))
      named_seen = true;
    // Native calls keep the wire's shape: the assistant turn with its calls, each answered by a
    // tool message; text calls are answered in one user message.
    if (native) {
      messages.push_back(message);
      for (size_t i = 0; i < calls.size(); ++i)
        messages.push_back({{"role", "tool"}, {"tool_call_id", calls[i].id}, {"content", answers[i]}});
      messages.push_back({{"role", "user"},
                          {"content", fmt::format("[Research: {}/{} iterations used]", iteration, limit)}});
    } else {
      messages.push_back({{"role", "assistant"}, {"content", reply_text}});
      messages.push_back({{"role", "user"},
                          {"content", fmt::format("Tool results:\n{}\n\n[Research: {}/{} iterations used]",
                                                  joined, iteration, limit)}});
    }
  }
  co_return ResearchOutcome{ResearchEnd::completed, findings};
}

}  // namespace sivo::operator_::pipeline_steps
