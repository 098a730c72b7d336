#include "operator/builder/python_project/python_file.h"

#include <fmt/format.h>

#include <cerrno>
#include <system_error>

#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "operator/builder/node_project_build.h"
#include "operator/builder/page_io.h"
#include "operator/builder/python_project/python_project.h"
#include "operator/builder/python_project/node_python_ports.h"
#include "operator/builder/python_project/sandboxed_python.h"
#include "operator/builder/undo_snapshot.h"
#include "operator/code_checks/tool_checks.h"
#include "operator/kernel/file_change.h"
#include "operator/kernel/transcript.h"
#include "operator/run/operator_services.h"
#include "operator/run/run_doors.h"
#include "operator/run_gates/reply_text_helpers.h"
#include "server/app_state.h"
#include "server/blocking_work.h"

namespace sivo::operator_::builder::python_project {

namespace fs = std::filesystem;
using text::contains;
using json = nlohmann::json;

namespace {

constexpr int kAttempts = 3;

void thinking(RunEventSender* events, std::string label) {
  emit_operator_event(events, {{"type", "op_thinking"}, {"label", std::move(label)}});
}

void erase_all(std::string& text, std::string_view part) {
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part))
    text.erase(at, part.size());
}

// The "content" string of a JSON object text, through the one JSON entry.
std::optional<std::string> content_member(std::string_view text) {
  Result<json> parsed = parse_json(text::trim(text));
  if (!parsed || !parsed->is_object() || !parsed->contains("content") || !(*parsed)["content"].is_string())
    return std::nullopt;
  return (*parsed)["content"].get<std::string>();
}

constexpr std::string_view kSystem =
    "You write complete, runnable Python source files. Return only the exact file contents.\n"
    "Rules:\n"
    "- When the task asks to RUN the script or SHOW its output, demonstrate it in an `if __name__ == "
    "\"__main__\":` block that calls the functions directly and prints the results. Never open, read or "
    "`exec()` the file itself and never re-invoke the file from within itself: that causes infinite "
    "recursion.\n"
    "- Implement the real logic and order conditionals so that no branch is unreachable. FizzBuzz example: "
    "check the combined case `n % 15 == 0` first, then 3, then 5. Do not print the same thing in every "
    "branch.\n"
    "- For a pytest TEST file: real test_ functions with asserts, every tested name imported from its real "
    "module (e.g. `from calc import add, sub, mul, div`), and an expected exception tested with a `with "
    "pytest.raises(ValueError):` block on its own lines. NEVER write prose like `assert div(0,0) should "
    "raise "
    "ValueError` inside an assert - that is a SyntaxError.\n"
    "No markdown, no explanations, no tool calls.";

}  // namespace

std::string python_file_candidate(std::string_view reply, const json& reply_object,
                                  const std::string& target) {
  std::optional<std::string> candidate;
  const std::vector<kernel::ReplyToolCall> calls = kernel::extract_reply_tool_calls(reply_object);
  const kernel::ReplyToolCall* chosen = nullptr;
  for (const auto& call : calls) {
    if (call.name != "write_file") continue;
    if (!chosen) chosen = &call;
    if (call.arguments.value("path", "") == target) {
      chosen = &call;
      break;
    }
  }
  if (chosen && chosen->arguments.contains("content") && chosen->arguments["content"].is_string())
    candidate = chosen->arguments["content"].get<std::string>();
  std::string text = candidate ? *candidate : file_text_from_answer(reply);
  const std::string_view lead = text::trim(text);
  if (contains(text, "<tool_call>") ||
      (lead.starts_with("{") && contains(text, "\"name\"") && contains(text, "\"content\""))) {
    std::string inner = text;
    erase_all(inner, "<tool_call>");
    erase_all(inner, "</tool_call>");
    if (std::optional<std::string> content = content_member(inner)) text = *content;
  }
  erase_all(text, "<tool_call>");
  erase_all(text, "</tool_call>");
  return file_text_from_answer(text);
}

bool python_source_does_something(std::string_view source) {
  // Outside comments, a file that defines, imports, assigns, calls or runs a statement keyword has
  // something in it; a bare name or literal ("ok", "{}", "None") compiles and does nothing.
  for (std::string_view line : text::split_lines(source)) {
    const std::string_view code = text::trim(line.substr(0, line.find('#')));
    if (code.empty()) continue;
    for (std::string_view mark : {"(", "=", "import ", "def ", "class ", "raise", "assert ", "for ", "while ",
                                  "with ", "if ", "return", "yield", "del ", "global ", "lambda"})
      if (contains(code, mark)) return true;
  }
  return false;
}

bool asks_to_run(std::string_view request) {
  const std::string lower = text::ascii_lower(request);
  for (std::string_view phrase :
       {"run it", "run the", "and run", "then run", "show the output", "show its output", "print the output"})
    if (contains(lower, phrase)) return true;
  return false;
}

json python_file_body(const std::string& model, std::string_view request, const std::string& target,
                      int attempt, std::string_view last_failure) {
  std::string user = std::string(request) + "\n\nTarget file: " + target +
                     "\nReturn only the complete Python source for that file.";
  if (!last_failure.empty())
    user += "\n\nThe previous candidate failed verification:\n" + std::string(last_failure) +
            "\n\nReturn a corrected complete file.";
  return run_gates::tool_free_request(model, kSystem, user, attempt == 1 ? 0.1 : 0.2, 768);
}

boost::asio::awaitable<PythonFileOutcome> synthesize_python_file(PythonFilePorts& ports, std::string request,
                                                                 std::string target, std::string model) {
  PythonFileOutcome out;
  if (text::trim(model).empty()) {
    out.text = page_io::no_model_configured_error("Operator");
    co_return out;
  }
  thinking(ports.events, "Writing " + file_name_of(target) + "...");
  std::string last_failure;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    auto asking = ports.ask(python_file_body(model, request, target, attempt, last_failure));
    Result<json> reply = co_await std::move(asking);
    if (!reply) {
      out.text = "direct benchmark synthesis model call failed: " + reply.error().message;
      co_return out;
    }
    std::string candidate = python_file_candidate(run_gates::chat_reply_text(*reply), *reply, target);
    if (text::trim(candidate).empty()) {
      last_failure = "model returned empty source";
      continue;
    }
    if (contains(candidate, "<tool_call>") || text::trim(candidate).starts_with("{")) {
      last_failure = "model returned tool-call text instead of source";
      continue;
    }
    if (!python_source_does_something(candidate)) {
      last_failure = "model returned source that does nothing (no definition, import, assignment or call)";
      continue;
    }
    if (!candidate.ends_with('\n')) candidate += "\n";
    std::error_code ec;
    const bool existed = fs::exists(target, ec);
    if (fs::path(target).has_parent_path()) {
      fs::create_directories(fs::path(target).parent_path(), ec);
      if (ec) {
        out.text = "could not create target directory: " + ec.message();
        co_return out;
      }
    }
    auto snapping = ports.snapshot(target);
    const std::optional<std::string> warning = co_await std::move(snapping);
    if (warning && existed && is_undo_snapshot_warning(*warning, true)) {
      out.text = *warning + ". Refusing to write benchmark target without a recoverable undo snapshot.";
      co_return out;
    }
    kernel::emit_file_change_event(ports.events, target, "", candidate);
    errno = 0;
    if (!page_io::write_text(target, candidate)) {
      // The system's reason (a folder in the way, no permission), so the user can act on it.
      const int why = errno != 0 ? errno : EIO;
      out.text = "could not write benchmark target: " + std::generic_category().message(why);
      co_return out;
    }
    if (std::ranges::find(out.changed, target) == out.changed.end()) out.changed.push_back(target);
    auto compiling = ports.compile(target);
    const std::string report = co_await std::move(compiling);
    if (!contains(report, "Syntax OK")) {
      last_failure = report;
      continue;
    }
    auto testing = ports.benchmark_tests(target);
    const std::optional<std::pair<bool, std::string>> tests = co_await std::move(testing);
    if (tests) {
      if (tests->first) {
        out.ok = true;
        out.text = "Direct Python benchmark synthesis wrote " + target + " and verified it.\n\n" + report +
                   "\n\n" + tests->second;
        co_return out;
      }
      last_failure = tests->second;
      continue;
    }
    if (!asks_to_run(request)) {
      out.ok = true;
      out.text = "Direct Python benchmark synthesis wrote " + target + ".\n\n" + report;
      co_return out;
    }
    thinking(ports.events, "Running it to verify...");
    auto running = ports.run(target);
    const ScriptRun ran = co_await std::move(running);
    if (ran.passed) {
      thinking(ports.events, "✓ ran successfully");
      out.ok = true;
      out.text = "Direct Python benchmark synthesis wrote " + target + " and ran it successfully.\n\n" +
                 report + "\n\nProgram output:\n" + ran.output;
      co_return out;
    }
    thinking(ports.events, "⚠ runtime error - regenerating...");
    last_failure = "the script compiled but FAILED at runtime:\n" + ran.output;
  }
  out.text = last_failure.empty() ? "direct benchmark synthesis did not produce a usable file" : last_failure;
  co_return out;
}

namespace {

class NodePythonFile final : public NodePythonPorts<PythonFilePorts> {
 public:
  NodePythonFile(std::shared_ptr<OperatorServices> services, const PythonFileRun& request)
      : NodePythonPorts(std::move(services), request.run, request.server_port),
        benchmark_run_(request.benchmark_run) {}

  // A solution's own tests: "<stem>_test.py", "test_solution.py" or "test.py" beside a file under
  // "/tmp/bench_" (any Python file of a benchmark run), in the sandbox for 45 s.
  boost::asio::awaitable<std::optional<std::pair<bool, std::string>>> benchmark_tests(
      fs::path file) override {
    if ((!benchmark_run_ && !file.string().starts_with("/tmp/bench_")) || file.extension() != ".py")
      co_return std::nullopt;
    std::optional<std::string> test;
    for (const std::string& candidate :
         {file.stem().string() + "_test.py", std::string("test_solution.py"), std::string("test.py")}) {
      std::error_code ec;
      if (fs::exists(file.parent_path() / candidate, ec)) {
        test = candidate;
        break;
      }
    }
    if (!test) co_return std::nullopt;
    std::vector<std::string> args = {"-m",         "pytest",      *test, "-q",
                                     "--tb=short", "--no-header", "-p",  "no:cacheprovider"};
    auto running =
        run_sandboxed_python(*services_, run_, file.parent_path(), std::move(args), std::chrono::seconds(45));
    const SandboxedPython ran = co_await std::move(running);
    co_return sandboxed_benchmark_report(ran, *test);
  }

  boost::asio::awaitable<ScriptRun> run(fs::path file) override {
    std::vector<std::string> args = {file.filename().string()};
    auto running =
        run_sandboxed_python(*services_, run_, file.parent_path(), std::move(args), std::chrono::seconds(15));
    const SandboxedPython ran = co_await std::move(running);
    const pipeline_steps::ScriptCheck check = sandboxed_script_check(ran);
    co_return ScriptRun{check.passed, check.output};
  }

 private:
  bool benchmark_run_ = false;
};

}  // namespace

boost::asio::awaitable<PythonFileOutcome> write_python_file_directly(
    std::shared_ptr<OperatorServices> services, PythonFileRun request) {
  NodePythonFile ports(std::move(services), request);
  auto writing = synthesize_python_file(ports, request.core_request, request.target, request.model);
  PythonFileOutcome outcome = co_await std::move(writing);
  log::out(
      fmt::format("[Operator] direct Python file {} {}", request.target, outcome.ok ? "verified" : "failed"));
  co_return outcome;
}

}  // namespace sivo::operator_::builder::python_project
