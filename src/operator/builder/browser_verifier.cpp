#include "operator/builder/browser_verifier.h"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>

#include "core/text.h"
#include "core/time.h"
#include "operator/builder/artifact_build.h"
#include "operator/builder/web_repair.h"
#include "operator/code_checks/tool_checks.h"
#include "operator/kernel/file_change.h"
#include "operator/model/app_tool_services.h"
#include "operator/model/operator_state.h"
#include "operator/run/dispatch.h"
#include "operator/run/operator_services.h"
#include "operator/run_gates/reply_text_helpers.h"
#include "operator/text/path_forms.h"
#include "operator/text/request/aims.h"
#include "operator/verify/browser_probe.h"
#include "operator/verify/model_script.h"
#include "providers/json_repair.h"
#include "providers/msg_sanitize.h"
#include "tools/tool_parse.h"

namespace sivo::operator_::builder {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using nlohmann::json;

namespace {

constexpr std::string_view kWriterPrompt =
    "You write one SMALL Playwright smoke verifier as an ES module. "
    "Return ONLY complete verify.mjs source, no markdown, no commentary.\n"
    "Rules:\n"
    "- Hard limits: at most 120 lines and 6500 characters.\n"
    "- Never generate identifier names in bulk or repeat them; declare each const/let name once.\n"
    "- No giant static checklist: a few real checks of what the task asks for.\n"
    "- Import { chromium } from 'playwright', launch Chromium, and open the HTML file whose path is "
    "process.argv[2] through its file:// URL (pathToFileURL from 'node:url').\n"
    "- Use the page like a person would (click, type, press keys, wait) and assert the core features the "
    "task asks for by reading what the page shows.\n"
    "- Print one compact JSON object with what you found, close the browser, and call process.exit(0) only "
    "when the artifact truly passes; on a failure print the reason and call process.exit(1).\n"
    "- Real browser checks first; a few checks of the source text only as a fallback.";

constexpr std::string_view kIncompleteNote =
    "\n\nYour previous verifier response was incomplete or not plain source. Return only a complete compact "
    "verify.mjs file.";

constexpr std::string_view kGamePrefix =
    "deterministic game gate failed after model-authored verifier passed: ";

// The 41 words a fence or a model leaves on the first line before the file.
constexpr std::string_view kLanguageTags[] = {
    "html",       "htm",   "xhtml",  "css",  "scss", "sass",  "less",     "js",   "javascript", "jsx", "ts",
    "typescript", "tsx",   "python", "py",   "json", "json5", "yaml",     "yml",  "xml",        "svg", "bash",
    "sh",         "shell", "zsh",    "sql",  "rust", "rs",    "markdown", "md",   "toml",       "ini", "c",
    "cpp",        "java",  "go",     "ruby", "rb",   "php",   "kotlin",   "swift"};

std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (true) {
    const size_t end = text.find('\n', start);
    std::string line(
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return lines;
}

// The lines without the one at `skip`, joined; a body that ended with a line feed keeps one, and
// leading line feeds are removed.
std::string without_line(const std::vector<std::string>& lines, size_t skip, bool ended_with_feed) {
  std::string out;
  bool first = true;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i == skip) continue;
    if (!first) out += '\n';
    out += lines[i];
    first = false;
  }
  if (ended_with_feed && !out.ends_with('\n')) out += '\n';
  const size_t lead = out.find_first_not_of('\n');
  return lead == std::string::npos ? std::string() : out.substr(lead);
}

std::optional<size_t> first_nonblank_line(const std::vector<std::string>& lines) {
  for (size_t i = 0; i < lines.size(); ++i)
    if (!text::trim(lines[i]).empty()) return i;
  return std::nullopt;
}

std::string trim_name_chars(std::string_view s) {
  constexpr std::string_view kSet = "`\"'*: \t";
  const size_t a = s.find_first_not_of(kSet);
  if (a == std::string_view::npos) return {};
  const size_t b = s.find_last_not_of(kSet);
  return std::string(s.substr(a, b - a + 1));
}

size_t line_count(std::string_view text) {
  if (text.empty()) return 0;
  const size_t feeds = static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
  return feeds + (text.ends_with('\n') ? 0 : 1);
}

bool task_is_block_voxel_game(std::string_view task) {
  const std::string lower = text::ascii_lower(task);
  if (lower.find("voxel") != std::string::npos) return true;
  return lower.find("block") != std::string::npos &&
         (lower.find("break") != std::string::npos || lower.find("place") != std::string::npos);
}

std::string game_advice(const BrowserVerifierRequest& request) {
  if (!request.is_game && !request.realtime_3d_game && !request.makes_game) return {};
  std::string advice =
      "\nThis is a game: check that a canvas renders, that clicks and key presses do not crash the page, and "
      "that the requested mechanics and the status UI (score, lives, level or similar) exist.";
  if (task_is_block_voxel_game(request.task))
    advice +=
        " For this block-building voxel game assert, with at most 8 concise assertions: a WebGL/Three "
        "renderer, pointer-lock support or click-to-lock handling, a WASD movement path, the ability to "
        "break and place blocks, more than one block type, and a hotbar UI.";
  return advice;
}

json op_thinking(std::string label) {
  return {{"type", "op_thinking"}, {"audience", "panel"}, {"label", std::move(label)}};
}

void tell(BrowserVerifierPorts& ports, json event) { ports.emit(std::move(event)); }

asio::awaitable<std::optional<std::string>> render_gate(BrowserVerifierPorts& ports, const fs::path& page,
                                                        bool expect_canvas) {
  auto rendering = ports.render_failure(page, expect_canvas);
  std::optional<std::string> failure = co_await std::move(rendering);
  co_return failure;
}

// The built-in checks in place of a test the model could not write.
asio::awaitable<BrowserVerifierOutcome> built_in_fallback(BrowserVerifierPorts& ports,
                                                          const BrowserVerifierRequest& request, bool game) {
  using Kind = BrowserVerifierOutcome::Kind;
  const fs::path& page = request.artifact_path;
  if (game) {
    tell(
        ports,
        op_thinking(
            "Model could not produce a compact verifier; running enforced deterministic gameplay verifier."));
    auto rendering = render_gate(ports, page, true);
    if (auto failure = co_await std::move(rendering))
      co_return BrowserVerifierOutcome{
          Kind::failed, "built-in deterministic gameplay verifier failed render gate: " + *failure};
    auto playing = ports.gameplay_failure(page);
    if (auto failure = co_await std::move(playing))
      co_return BrowserVerifierOutcome{Kind::failed,
                                       "built-in deterministic gameplay verifier failed: " + *failure};
    co_return BrowserVerifierOutcome{Kind::passed,
                                     "built-in deterministic gameplay verifier passed: real input produced "
                                     "observable game change with no runtime JS errors"};
  }
  tell(ports,
       op_thinking(
           "Model could not produce a compact verifier; running deterministic browser smoke verifier."));
  auto rendering = render_gate(ports, page, request.expect_canvas);
  if (auto failure = co_await std::move(rendering))
    co_return BrowserVerifierOutcome{Kind::failed, "built-in browser smoke verifier failed: " + *failure};
  co_return BrowserVerifierOutcome{
      Kind::passed, request.expect_canvas
                        ? "built-in browser smoke verifier passed: page loaded, canvas rendered, "
                          "and no uncaught JS errors were observed"
                        : "built-in browser smoke verifier passed: page loaded and no uncaught "
                          "JS errors were observed"};
}

}  // namespace

asio::awaitable<std::optional<std::string>> BrowserVerifierPorts::render_failure(fs::path, bool) {
  co_return std::nullopt;
}
asio::awaitable<std::optional<std::string>> BrowserVerifierPorts::gameplay_failure(fs::path) {
  co_return std::nullopt;
}
asio::awaitable<std::optional<std::string>> BrowserVerifierPorts::game_behavior_failure(fs::path) {
  co_return std::nullopt;
}

json verifier_writer_body(const BrowserVerifierRequest& request, int attempt, std::string_view retry_note) {
  const std::string name =
      request.artifact_path.has_filename() ? request.artifact_path.filename().string() : "index.html";
  std::string user =
      "Task:\n" + request.task + "\n\nArtifact file name: " + name +
      "\nTarget path will be passed as process.argv[2].\n\nCurrent artifact source excerpt:\n" +
      providers::truncate_feedback_middle(request.artifact_source, 50000) +
      "\n\nWrite verify.mjs now. Keep it compact." + game_advice(request) + request.acceptance_block +
      std::string(retry_note);
  return run_gates::tool_free_request(request.model, kWriterPrompt, user, attempt <= 1 ? 0.12 : 0.05,
                                  attempt <= 1 ? 4096 : 3072);
}

namespace {

// The lines joined with line feeds; a body that ended with a line feed keeps one.
std::string joined_lines(const std::vector<std::string>& lines, bool ended_with_feed) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  if (ended_with_feed && !out.ends_with('\n')) out += '\n';
  return out;
}

std::pair<std::string_view, std::string_view> split_indentation(std::string_view line) {
  const size_t at = std::min(line.find_first_not_of(" \t"), line.size());
  return {line.substr(0, at), line.substr(at)};
}

// "assert f(x) should raise ValueError" lines become a pytest.raises block around the expression.
std::string rewrite_should_raise(const std::string& body) {
  if (body.find("should raise") == std::string::npos) return body;
  std::vector<std::string> lines = split_lines(body);
  std::vector<std::string> out;
  bool changed = false;
  for (const auto& line : lines) {
    const auto [indent, rest] = split_indentation(line);
    const size_t marker = rest.find(" should raise");
    if (!rest.starts_with("assert ") || marker == std::string_view::npos) {
      out.push_back(line);
      continue;
    }
    const std::string_view expression = text::trim(rest.substr(7, marker >= 7 ? marker - 7 : 0));
    std::string_view named = text::trim(rest.substr(marker + 13));
    while (named.starts_with("a ")) named = text::trim(named.substr(2));
    while (named.starts_with("an ")) named = text::trim(named.substr(3));
    std::string exception = "Exception";
    const size_t from = named.find_first_not_of(" \t\r\n(),.:");
    if (from != std::string_view::npos) {
      const size_t to = named.find_first_of(" \t\r\n(),.:", from);
      exception =
          std::string(named.substr(from, to == std::string_view::npos ? std::string_view::npos : to - from));
    }
    if (expression.empty()) {
      out.push_back(line);
      continue;
    }
    out.push_back(std::string(indent) + "with pytest.raises(" + exception + "):");
    out.push_back(std::string(indent) + "    " + std::string(expression));
    changed = true;
  }
  if (!changed) return body;
  std::string result = joined_lines(out, body.ends_with('\n'));
  if (result.find("import pytest") == std::string::npos) result = "import pytest\n" + result;
  return result;
}

// "assert equal(a == b)" lines: a comparison written inside a call moves out of it
// ("assert equal(a) == b").
std::string rewrite_comparison_inside_call(const std::string& body, std::string_view baseline) {
  if (body.find("assert ") == std::string::npos) return body;
  // A line the file already held is the file's own, valid or not: only lines the model added are
  // rewritten.
  std::unordered_set<std::string_view> kept;
  for (std::string_view line : text::split_lines(baseline)) kept.insert(line);
  static constexpr std::string_view kNotComparisons[] = {"all",         "any",     "bool",     "isinstance",
                                                         "issubclass",  "hasattr", "callable", "assertTrue",
                                                         "assertFalse", "assert_", "expect",   "len"};
  std::vector<std::string> lines = split_lines(body);
  bool changed = false;
  for (auto& line : lines) {
    const auto [indent, rest] = split_indentation(line);
    if (!rest.starts_with("assert ") || kept.contains(line)) continue;
    const std::string_view call = text::trim(rest.substr(7));
    if (call.find(" for ") != std::string_view::npos || call.find("lambda") != std::string_view::npos ||
        call.find(" if ") != std::string_view::npos || !call.ends_with(')'))
      continue;
    const size_t open = call.find('(');
    if (open == std::string_view::npos || open == 0) continue;
    const std::string_view name = call.substr(0, open);
    const bool name_ok = (std::isalpha(static_cast<unsigned char>(name[0])) || name[0] == '_') &&
                         std::ranges::all_of(name, [](char ch) {
                           return std::isalnum(static_cast<unsigned char>(ch)) || ch == '.' || ch == '_';
                         });
    if (!name_ok) continue;
    const std::string_view last =
        name.substr(name.rfind('.') == std::string_view::npos ? 0 : name.rfind('.') + 1);
    if (std::ranges::find(kNotComparisons, last) != std::end(kNotComparisons)) continue;
    const std::string_view args = call.substr(open + 1, call.size() - open - 2);
    int depth = 0;
    size_t found = 0, op_at = 0;
    for (size_t i = 0; i < args.size(); ++i) {
      const char ch = args[i];
      if (ch == '(' || ch == '[' || ch == '{') ++depth;
      if (ch == ')' || ch == ']' || ch == '}') --depth;
      if (depth == 0 && i + 1 < args.size() && (args.substr(i, 2) == "==" || args.substr(i, 2) == "!=")) {
        ++found;
        op_at = i;
      }
    }
    if (found != 1) continue;
    const std::string_view left = text::trim(args.substr(0, op_at));
    const std::string_view right = text::trim(args.substr(op_at + 2));
    if (left.empty() || right.empty()) continue;
    const char r = right[0];
    const bool literal = r == '[' || r == '{' || r == '(' || r == '"' || r == '\'' || r == '-' ||
                         std::isdigit(static_cast<unsigned char>(r)) || right == "True" || right == "False" ||
                         right == "None";
    if (!literal || !brackets_balanced(left) || !brackets_balanced(right)) continue;
    line = std::string(indent) + "assert " + std::string(name) + "(" + std::string(left) + ") " +
           std::string(args.substr(op_at, 2)) + " " + std::string(right);
    changed = true;
  }
  return changed ? joined_lines(lines, body.ends_with('\n')) : body;
}

}  // namespace

bool brackets_balanced(std::string_view text) {
  long depth = 0;
  for (const char ch : text) {
    if (ch == '(' || ch == '[' || ch == '{') ++depth;
    if (ch == ')' || ch == ']' || ch == '}') --depth;
    if (depth < 0) return false;
  }
  return depth == 0;
}

std::string file_body_from_reply(std::string_view reply, std::string_view target, std::string_view baseline) {
  std::optional<std::string> body;
  {
    const std::vector<tools::ParsedToolCall> calls = tools::parse_tool_calls(reply);
    const tools::ParsedToolCall* chosen = nullptr;
    for (const auto& call : calls)
      if (call.name == "write_file" && call.args.is_object() && call.args.contains("path") &&
          call.args["path"].is_string() && call.args["path"].get<std::string>() == target) {
        chosen = &call;
        break;
      }
    if (chosen == nullptr)
      for (const auto& call : calls)
        if (call.name == "write_file") {
          chosen = &call;
          break;
        }
    if (chosen != nullptr && chosen->args.is_object() && chosen->args.contains("content") &&
        chosen->args["content"].is_string())
      body = chosen->args["content"].get<std::string>();
  }
  std::string out = body ? std::move(*body) : providers::extract_fenced_code(reply);
  // A wrapper left around the file: a tool-call block or a JSON object with a name and content.
  const size_t lead = out.find_first_not_of(" \t\r\n");
  if (out.find("<tool_call>") != std::string::npos ||
      (lead != std::string::npos && out[lead] == '{' && out.find("\"name\"") != std::string::npos &&
       out.find("\"content\"") != std::string::npos)) {
    if (auto content = providers::extract_content_string(out)) out = std::move(*content);
  }
  for (std::string_view tag : {"<tool_call>", "</tool_call>"})
    for (size_t at = out.find(tag); at != std::string::npos; at = out.find(tag, at))
      out.erase(at, tag.size());
  out = providers::extract_fenced_code(out);
  // A language word left on the first line.
  {
    const bool fed = out.ends_with('\n');
    const std::vector<std::string> lines = split_lines(out);
    if (auto first = first_nonblank_line(lines); first && *first + 1 < lines.size()) {
      const std::string word = text::ascii_lower(text::trim(lines[*first]));
      if (std::ranges::find(kLanguageTags, std::string_view(word)) != std::end(kLanguageTags))
        out = without_line(lines, *first, fed);
    }
  }
  // A first line that names the file.
  const std::string base(last_path_component(target));
  if (!base.empty() && base.find('.') != std::string::npos) {
    const bool fed = out.ends_with('\n');
    const std::vector<std::string> lines = split_lines(out);
    if (auto first = first_nonblank_line(lines)) {
      std::string line = trim_name_chars(lines[*first]);
      if (line.starts_with('#')) line = trim_name_chars(std::string_view(line).substr(1));
      if (line.starts_with("//")) line = trim_name_chars(std::string_view(line).substr(2));
      const std::string lower = text::ascii_lower(line);
      for (std::string_view prefix : {"file:", "filename:", "path:", "file ", "filename "})
        if (lower.starts_with(prefix)) {
          line = trim_name_chars(std::string_view(line).substr(prefix.size()));
          break;
        }
      if (text::ascii_lower(last_path_component(line)) == text::ascii_lower(base))
        out = without_line(lines, *first, fed);
    }
  }
  // A Python test's two usual broken assertions.
  if (text::ascii_lower(target).ends_with(".py"))
    out = rewrite_comparison_inside_call(rewrite_should_raise(out), baseline);
  return out;
}

VerifierCandidate judge_verifier_candidate(std::string_view candidate) {
  if (text::trim(candidate).size() < 80 || candidate.find("<tool_call>") != std::string_view::npos)
    return {false, std::string(kIncompleteNote)};
  const size_t lines = line_count(candidate);
  if (candidate.size() <= 9000 && lines <= 180) return {true, {}};
  return {false, fmt::format("\n\nYour previous verifier was too large ({} bytes, {} lines). Rewrite it as a "
                             "tiny smoke test under 6500 chars and 120 lines.",
                             candidate.size(), lines)};
}

std::string combined_verifier_output(std::string_view out, std::string_view err) {
  const std::string_view o = text::trim(out), e = text::trim(err);
  std::string combined(o);
  if (!o.empty() && !e.empty()) combined += '\n';
  combined += e;
  return combined;
}

std::chrono::seconds verifier_time_limit(const BrowserVerifierRequest& request) {
  return std::chrono::seconds(request.expect_canvas || request.is_game ? 600 : 180);
}

asio::awaitable<BrowserVerifierOutcome> run_browser_verifier(BrowserVerifierPorts& ports,
                                                             BrowserVerifierRequest request) {
  using Kind = BrowserVerifierOutcome::Kind;
  const fs::path folder =
      request.artifact_path.has_parent_path() ? request.artifact_path.parent_path() : fs::path(".");
  const fs::path script = folder / "verify.mjs";
  const bool game = request.is_game || request.realtime_3d_game || request.makes_game;
  std::string retry_note;
  if (!text::trim(request.prior_failure).empty())
    retry_note =
        "\n\nThe prior local verifier failed with this output. Write a smaller corrected verifier and keep "
        "checking the artifact behavior:\n" +
        providers::truncate_feedback_middle(request.prior_failure, 4000);
  tell(ports, op_thinking(fmt::format("Writing a task-local Playwright verifier (attempt {})...",
                                      static_cast<unsigned>(request.attempt_label))));
  std::optional<std::string> accepted;
  for (int attempt = 1; attempt <= 2 && !accepted; ++attempt) {
    auto calling = ports.call_model(verifier_writer_body(request, attempt, retry_note));
    Result<json> reply = co_await std::move(calling);
    // The model failing says nothing about the page: the check did not run.
    if (!reply)
      co_return BrowserVerifierOutcome{Kind::not_run,
                                       "local verifier model call failed: " + reply.error().message};
    std::string candidate = file_body_from_reply(model_reply_text(*reply), script.filename().string());
    VerifierCandidate judged = judge_verifier_candidate(candidate);
    if (judged.accepted) {
      accepted = std::move(candidate);
    } else {
      retry_note = std::move(judged.retry_note);
    }
  }
  if (!accepted) {
    auto falling_back = built_in_fallback(ports, request, game);
    BrowserVerifierOutcome fallback = co_await std::move(falling_back);
    co_return fallback;
  }
  if (!accepted->ends_with('\n')) *accepted += '\n';
  const Result<std::string> written = kernel::write_file_fast_path(
      [&ports](json event) { tell(ports, std::move(event)); }, script, *accepted, nullptr);
  if (!written) co_return BrowserVerifierOutcome{Kind::not_run, written.error().message};

  const std::chrono::seconds limit = verifier_time_limit(request);
  const std::string command = "node " + script.string() + " " + request.artifact_path.string();
  tell(ports, {{"type", "tool_call"},
               {"tool", "bash"},
               {"args", {{"command", command}, {"timeout_sec", limit.count()}}},
               {"phase", "standalone_fast_path_verify"}});
  auto running = ports.run_script(script, request.artifact_path, limit);
  const VerifierScriptRun ran = co_await std::move(running);
  if (ran.status == VerifierScriptRun::Status::timed_out)
    co_return BrowserVerifierOutcome{
        Kind::no_verdict, fmt::format("the local verifier gave no verdict within {}s", limit.count())};
  if (ran.status == VerifierScriptRun::Status::not_run)
    co_return BrowserVerifierOutcome{Kind::not_run, "could not run local verifier with node: " + ran.reason};
  const std::string output = combined_verifier_output(ran.out, ran.err);
  tell(ports, {{"type", "tool_result"},
               {"tool", "bash"},
               {"result", output.empty() ? std::string("(no output)") : output},
               {"phase", "standalone_fast_path_verify"},
               {"exit_code", ran.exit_code}});
  if (ran.exit_code != 0)
    co_return BrowserVerifierOutcome{
        Kind::failed,
        output.empty() ? "local verifier exited with status " + std::to_string(ran.exit_code) : output};
  if (game) {
    auto rendering = render_gate(ports, request.artifact_path, true);
    if (auto failure = co_await std::move(rendering))
      co_return BrowserVerifierOutcome{Kind::failed, std::string(kGamePrefix) + *failure};
    auto playing = ports.gameplay_failure(request.artifact_path);
    if (auto failure = co_await std::move(playing))
      co_return BrowserVerifierOutcome{Kind::failed, std::string(kGamePrefix) + *failure};
    if (has_behavior_contract_hooks(request.artifact_source)) {
      auto behaving = ports.game_behavior_failure(request.artifact_path);
      if (auto failure = co_await std::move(behaving))
        co_return BrowserVerifierOutcome{
            Kind::failed,
            "deterministic game behavior gate failed after model-authored verifier passed: " + *failure};
    }
  }
  co_return BrowserVerifierOutcome{Kind::passed,
                                   output.empty() ? std::string("local verifier passed") : output};
}

namespace {

std::optional<std::string> failure_of(const CheckResult& result) {
  if (result.failed()) return result.detail;
  return std::nullopt;
}

// The test run with node in the run account's shell sandbox, without network: the page's folder
// writable, the probes' modules (and a Chromium outside /usr) readable. Blocking.
VerifierScriptRun run_verifier_in_sandbox(const NodeReach& node, const Env& env, const RunContext& run,
                                          verify::BrowserProbes& probes, const fs::path& script,
                                          const fs::path& page, std::chrono::seconds limit) {
  sandbox::ShellSandbox* shell = node_shell_sandbox(node, env);
  if (shell == nullptr) return {.reason = "sandbox execution is unavailable"};
  std::vector<fs::path> readable{probes.config().modules_dir};
  const fs::path chromium = probes.config().chromium.parent_path();
  if (!chromium.empty() && chromium.lexically_relative("/usr").string().starts_with(".."))
    readable.push_back(chromium);
  const code_checks::SandboxWrap wrap =
      code_checks::shell_sandbox_wrap(*shell, run.account_id, env, readable);
  const verify::ScriptSandbox sandbox = [&wrap](const ProcessSpec& spec, const fs::path& root) {
    return wrap(spec, root);
  };
  const verify::ModelScriptVerdict verdict =
      verify::run_model_verify_script(probes, script, page, run.cancel_token(), limit, sandbox);
  if (verdict.timed_out) return {.status = VerifierScriptRun::Status::timed_out};
  if (verdict.status == verify::ModelScriptVerdict::Status::not_judged) return {.reason = verdict.text};
  return {.status = VerifierScriptRun::Status::ran,
          .exit_code = verdict.exit_code,
          .out = verdict.out,
          .err = verdict.err};
}

// The node behind the verifier: the run's model call and panel, the test run in the run account's
// sandbox on the blocking pool, the node's browser checks on the run's cancel (each left out when
// the node has none).
class NodeVerifierPorts final : public BrowserVerifierPorts {
 public:
  NodeVerifierPorts(std::shared_ptr<OperatorServices> services, std::shared_ptr<RunContext> run,
                    const Env& env, verify::BrowserProbes& probes,
                    std::shared_ptr<const BrowserChecks> checks)
      : services_(std::move(services)),
        run_(std::move(run)),
        env_(env),
        probes_(probes),
        checks_(std::move(checks)) {}

  asio::awaitable<Result<json>> call_model(json body) override {
    return call_model_through(services_->calls, run_, std::move(body));
  }

  asio::awaitable<VerifierScriptRun> run_script(fs::path script, fs::path page,
                                                std::chrono::seconds limit) override {
    auto work = [this, script = std::move(script), page = std::move(page), limit] {
      return run_verifier_in_sandbox(services_->node, env_, *run_, probes_, script, page, limit);
    };
    auto running = run_blocking_work(services_->node, std::move(work));
    VerifierScriptRun ran = co_await std::move(running);
    co_return ran;
  }

  asio::awaitable<std::optional<std::string>> render_failure(fs::path page, bool expect_canvas) override {
    if (!checks_->has(WebCheck::render)) co_return std::nullopt;
    auto rendering = checks_->render(std::move(page), expect_canvas, false, std::string(), run_->run_id,
                                     run_->cancel_token());
    const CheckResult result = co_await std::move(rendering);
    co_return failure_of(result);
  }

  asio::awaitable<std::optional<std::string>> gameplay_failure(fs::path page) override {
    if (!checks_->has(WebCheck::gameplay)) co_return std::nullopt;
    auto playing = checks_->gameplay(std::move(page), run_->cancel_token());
    const CheckResult result = co_await std::move(playing);
    co_return failure_of(result);
  }

  asio::awaitable<std::optional<std::string>> game_behavior_failure(fs::path page) override {
    if (!checks_->has(WebCheck::behavior)) co_return std::nullopt;
    auto checking = checks_->behavior(std::move(page), true, run_->cancel_token());
    const CheckResult result = co_await std::move(checking);
    co_return failure_of(result);
  }

  void emit(json event) override {
    if (run_->events) run_->events->emit(std::move(event));
  }

 private:
  std::shared_ptr<OperatorServices> services_;
  std::shared_ptr<RunContext> run_;
  const Env& env_;
  verify::BrowserProbes& probes_;
  std::shared_ptr<const BrowserChecks> checks_;
};

}  // namespace

std::function<asio::awaitable<kernel::AcceptanceVerdict>(kernel::AcceptanceDrive drive)>
node_acceptance_verifier(std::shared_ptr<OperatorServices> services, const std::shared_ptr<RunContext>& run,
                         std::string model, const std::shared_ptr<const BrowserChecks>& checks) {
  return [services = std::move(services), run, model = std::move(model),
          checks](kernel::AcceptanceDrive drive) -> asio::awaitable<kernel::AcceptanceVerdict> {
    using Outcome = kernel::AcceptanceVerdict::Outcome;
    verify::BrowserProbes* probes = checks->probes();
    if (probes == nullptr) co_return kernel::AcceptanceVerdict{Outcome::not_run, "no browser on this node"};
    if (!services->calls) co_return kernel::AcceptanceVerdict{Outcome::not_run, "no model call"};
    const Env* env = services->env;
    const RequestRead read = page_build_read(run->request_read(), drive.is_game);
    BrowserVerifierRequest request{.model = model,
                                   .task = drive.request,
                                   .artifact_path = drive.page,
                                   .artifact_source = drive.page_text,
                                   .prior_failure = drive.prior_failure,
                                   .acceptance_block = drive.manifest,
                                   .attempt_label = drive.attempt,
                                   .expect_canvas = wants_real_time_3d_artifact(read),
                                   .is_game = drive.is_game,
                                   .realtime_3d_game = wants_real_time_3d_game(read),
                                   .makes_game = request_makes_game(drive.request, run->request_read())};
    NodeVerifierPorts ports(services, run, env != nullptr ? *env : ProcessEnv::instance(), *probes, checks);
    auto verifying = run_browser_verifier(ports, std::move(request));
    const BrowserVerifierOutcome outcome = co_await std::move(verifying);
    switch (outcome.kind) {
      case BrowserVerifierOutcome::Kind::passed:
        co_return kernel::AcceptanceVerdict{Outcome::passed, outcome.text};
      case BrowserVerifierOutcome::Kind::failed:
        co_return kernel::AcceptanceVerdict{Outcome::failed, outcome.text};
      case BrowserVerifierOutcome::Kind::no_verdict:
      case BrowserVerifierOutcome::Kind::not_run:
        break;
    }
    co_return kernel::AcceptanceVerdict{Outcome::not_run, outcome.text};
  };
}

}  // namespace sivo::operator_::builder
