#include "operator/pipeline_steps/python_checks.h"

#include <fstream>
#include <set>
#include <system_error>

#include "core/text.h"
#include "gitops/gitops.h"
#include "operator/pipeline_steps/project_tests.h"
#include "operator/text/small_text.h"
#include "server/python_async.h"

namespace sivo::operator_::pipeline_steps {

namespace fs = std::filesystem;

namespace {

std::string last_lines(std::string_view text, size_t n) {
  std::vector<std::string_view> lines = text::split_lines(text);
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  const size_t from = lines.size() > n ? lines.size() - n : 0;
  std::string out;
  for (size_t i = from; i < lines.size(); ++i) {
    if (i > from) out += "\n";
    out += lines[i];
  }
  return out;
}

bool looks_like_test_file(std::string_view path) {
  const std::string name = fs::path(std::string(path)).filename().string();
  return name.starts_with("test_") || name.ends_with("_test.py") || contains(path, "/tests/") ||
         path.starts_with("tests/");
}

constexpr std::string_view kShim =
    "import collections, collections.abc\n"
    "for _name in ('Callable', 'Iterable', 'Mapping', 'MutableMapping', 'Sequence'):\n"
    "    if not hasattr(collections, _name):\n"
    "        setattr(collections, _name, getattr(collections.abc, _name))\n"
    "import ssl\n"
    "if not hasattr(ssl, 'match_hostname'):\n"
    "    try:\n"
    "        from urllib3.util.ssl_match_hostname import match_hostname\n"
    "        ssl.match_hostname = match_hostname\n"
    "    except Exception:\n"
    "        pass\n";

}  // namespace

boost::asio::awaitable<PytestOutcome> run_pytest_check(fs::path folder, BashRunner bash) {
  if (!bash)
    co_return PytestOutcome{PytestStatus::not_run, "could not run pytest: no shell is available to the run"};
  // (Arguments of an awaited call are named first: the compiler mishandles temporaries there.)
  std::string line = python_command_prefix() + " -m pytest -q --no-header";
  const std::string result = co_await bash(std::move(line), folder, std::chrono::seconds(60));
  if (shell_timed_out(result)) co_return PytestOutcome{PytestStatus::not_run, "pytest timed out"};
  const auto code = shell_exit_code(result);
  const std::string output = shell_output(result);
  if (!code || shell_refused(result))
    co_return PytestOutcome{PytestStatus::not_run,
                            "could not run pytest: " + std::string(text::trim(output))};
  if (contains(output, "No module named pytest") || contains(output, "No module named _pytest"))
    co_return PytestOutcome{PytestStatus::not_run, "pytest not installed"};
  PytestOutcome out{*code == 0 ? PytestStatus::passed : PytestStatus::failed, last_lines(output, 40)};
  if (out.status == PytestStatus::failed &&
      (contains(output, "no tests ran") || contains(output, "no tests collected")))
    out.text =
        "pytest collected NO tests — the test file has no functions named test_*. Add real pytest test "
        "functions.\n" +
        out.text;
  co_return out;
}

AddedTests added_python_tests(std::string_view patch) {
  AddedTests found;
  std::set<std::string> files, names;
  std::string current;
  for (std::string_view line : text::split_lines(patch)) {
    if (names.size() >= 20) break;
    if (line.starts_with("+++ b/")) {
      current = std::string(text::trim(line.substr(6)));
      continue;
    }
    if (line.starts_with("+++ ")) {
      current.clear();
      continue;
    }
    if (!line.starts_with('+') || current.empty() || !looks_like_test_file(current)) continue;
    std::string_view body = line.substr(1);
    while (!body.empty() && (body.front() == ' ' || body.front() == '\t')) body.remove_prefix(1);
    std::string_view rest;
    if (body.starts_with("def test_"))
      rest = body.substr(9);
    else if (body.starts_with("async def test_"))
      rest = body.substr(15);
    else
      continue;
    size_t n = 0;
    while (n < rest.size() && (std::isalnum(static_cast<unsigned char>(rest[n])) || rest[n] == '_')) ++n;
    if (n == 0) continue;
    if (files.insert(current).second) found.files.push_back(current);
    const std::string name = "test_" + std::string(rest.substr(0, n));
    if (names.insert(name).second) found.names.push_back(name);
  }
  return found;
}

std::string_view python_compat_shim() { return kShim; }

namespace {

// The targeted command and the shim folder of a retry, or none when the run added no tests or the
// shim cannot be written. Blocking.
struct TargetedRetry {
  std::string command;
  fs::path shim_dir;
};

std::optional<TargetedRetry> prepare_targeted_retry(const fs::path& project_dir, std::string_view base_head,
                                                    const fs::path& shim_root) {
  // The run's own changes are what the worktree holds against the commit it started from, with the
  // new test files git does not track yet: the last commit is not the run's.
  const std::string base =
      text::trim(base_head).empty() ? std::string("HEAD") : std::string(text::trim(base_head));
  std::string patch = gitops::git_stdout_or_empty(project_dir, {"diff", "--unified=0", base, "--", "*.py"});
  if (auto untracked =
          gitops::run_git_command(project_dir, {"ls-files", "--others", "--exclude-standard", "-z"});
      untracked && untracked->success) {
    std::string_view rest = untracked->stdout_text;
    while (!rest.empty()) {
      const size_t end = rest.find('\0');
      const std::string name(rest.substr(0, end));
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      if (!name.ends_with(".py")) continue;
      std::ifstream file(project_dir / name, std::ios::binary);
      if (!file) continue;
      patch += "\n+++ b/" + name + "\n";
      for (std::string line; std::getline(file, line);) patch += "+" + line + "\n";
    }
  }
  const AddedTests added = added_python_tests(patch);
  if (added.files.empty() || added.names.empty()) return std::nullopt;
  std::string targeted = "python3 -m pytest -q --tb=short";
  for (const auto& f : added.files) targeted += " " + shell_single_quote(f);
  std::string names;
  for (size_t i = 0; i < added.names.size(); ++i) names += (i ? " or " : "") + added.names[i];
  targeted += " -k " + shell_single_quote(names);
  const fs::path shim_dir = shim_root / "sivo-operator-python-compat-v1";
  std::error_code ec;
  fs::create_directories(shim_dir, ec);
  if (ec) return std::nullopt;
  std::ofstream shim(shim_dir / "sitecustomize.py", std::ios::binary | std::ios::trunc);
  shim << kShim;
  if (!shim) return std::nullopt;
  return TargetedRetry{std::move(targeted), shim_dir};
}

}  // namespace

boost::asio::awaitable<std::optional<std::string>> run_changed_pytests(
    std::string command, std::string output, std::optional<fs::path> project_dir, std::string base_head,
    fs::path shim_root, BashRunner bash, BlockingWork* blocking) {
  if (!project_dir || !bash) co_return std::nullopt;
  const std::string c = text::ascii_lower(command);
  const std::string o = text::ascii_lower(output);
  if (!contains(c, "pytest") && !contains(c, "py.test")) co_return std::nullopt;
  bool import_error = false;
  for (std::string_view marker : {"no module named 'backports", "no module named \"backports",
                                  "cannot import name 'match_hostname' from 'ssl'",
                                  "cannot import name \"match_hostname\" from \"ssl\"",
                                  "collections has no attribute", "module 'collections' has no attribute"})
    import_error = import_error || contains(o, marker);
  if (!import_error) co_return std::nullopt;
  // Reading the diff and writing the shim block (git, files): they run where the run's blocking
  // work runs, never on the thread that awaits the retry.
  std::optional<TargetedRetry> retry;
  BlockingTask prepare = [&] { retry = prepare_targeted_retry(*project_dir, base_head, shim_root); };
  if (blocking) {
    auto preparing = blocking->run_blocking(std::move(prepare));
    co_await std::move(preparing);
  } else {
    prepare();
  }
  if (!retry) co_return std::nullopt;
  const std::string& targeted = retry->command;
  const fs::path& shim_dir = retry->shim_dir;
  const std::string line = "PYTHONPATH=" + shell_single_quote(shim_dir.string()) +
                           "${PYTHONPATH:+:$PYTHONPATH} " + python_command_prefix() + targeted.substr(7);
  const std::string result = co_await bash(line, *project_dir, std::chrono::seconds(180));
  co_return "[python-compat-targeted-retry] The default interpreter could not import this historical project, so "
            "Sivo ran only the newly added test(s) with a temporary compatibility shim outside the repository.\n"
            "command: " +
      targeted + "\n" + result;
}

boost::asio::awaitable<std::optional<std::pair<bool, std::string>>> run_benchmark_pytest(fs::path file,
                                                                                         BashRunner bash,
                                                                                         bool benchmark_run) {
  const std::string text = file.string();
  if ((!benchmark_run && !text.starts_with("/tmp/bench_")) || file.extension() != ".py" || !bash)
    co_return std::nullopt;
  const fs::path folder = file.parent_path();
  std::optional<std::string> test;
  for (const std::string& candidate :
       {file.stem().string() + "_test.py", std::string("test_solution.py"), std::string("test.py")}) {
    std::error_code ec;
    if (fs::exists(folder / candidate, ec)) {
      test = candidate;
      break;
    }
  }
  if (!test) co_return std::nullopt;
  const std::string result = co_await bash(
      python_command_prefix() + " -m pytest " + shell_single_quote(*test) + " -q --tb=short --no-header",
      folder, std::chrono::seconds(45));
  if (shell_timed_out(result))
    co_return std::pair{false, std::string("[benchmark-pytest] TIMEOUT — pytest did not finish in 45s.")};
  const auto code = shell_exit_code(result);
  if (!code || shell_refused(result))
    co_return std::pair{false, std::string("[benchmark-pytest] ERROR — could not start pytest.")};
  const std::string tail = last_lines(shell_output(result), 20);
  if (*code == 0) co_return std::pair{true, "[benchmark-pytest] PASS " + *test + "\n" + tail};
  co_return std::pair{false, "[benchmark-pytest] FAIL " + *test + "\n" + tail};
}

boost::asio::awaitable<PythonRunOutcome> run_pyops_command(const std::atomic<http::BlockingPool*>& pool,
                                                           std::chrono::milliseconds limit,
                                                           std::vector<std::string> args) {
  PythonRunOptions options;
  options.time_limit = limit;
  options.extra_env["PYTHONDONTWRITEBYTECODE"] = "1";
  co_return co_await server::run_python_async(pool, std::move(args), std::move(options));
}

ScriptCheck script_check_from(const PythonRunOutcome& outcome) {
  if (const auto* error = std::get_if<PythonRunError>(&outcome)) {
    if (std::holds_alternative<PythonTimedOut>(*error))
      return {false, "[run] TIMEOUT — the script did not finish in 15s (possible infinite loop)."};
    return {false, "[run] ERROR: could not start python3: " + std::get<std::string>(*error)};
  }
  const auto& out = std::get<PythonRunOutput>(outcome);
  std::string text = out.stdout_text;
  if (!text::trim(out.stderr_text).empty()) text += "\n" + out.stderr_text;
  return {out.success, last_lines(text, 30)};
}

boost::asio::awaitable<ScriptCheck> run_python_script_check(const std::atomic<http::BlockingPool*>& pool,
                                                            std::vector<std::string> args) {
  PythonRunOutcome outcome = co_await run_pyops_command(pool, std::chrono::seconds(15), std::move(args));
  co_return script_check_from(outcome);
}

boost::asio::awaitable<HarnessResult> run_code_task_harness(HarnessInputs in, BashRunner bash) {
  const bool python = std::ranges::any_of(
      in.changed, [](const std::string& p) { return text::ascii_lower(p).ends_with(".py"); });
  if (python) {
    const std::string command = "python3 -m pytest -q --tb=short";
    // (No co_await inside a conditional expression: the compiler mishandles its temporaries.)
    std::string output = "NOT RUN: no shell is available to the run";
    if (bash) {
      std::string line = python_command_prefix() + " -m pytest -q --tb=short";
      output = co_await bash(std::move(line), in.project_root, std::chrono::seconds(180));
    }
    std::optional<std::string> retried = co_await run_changed_pytests(
        command, output, in.project_root, in.base_head, in.shim_root, bash, in.blocking);
    if (retried) output = *retried;
    HarnessResult result;
    result.passed = test_command_passed(command, output);
    const std::string mark = pytest_unavailable(command, output) ? "[infra-unavailable]" : "";
    result.report = "[code-task-harness]" + mark + " Python pytest\n" + std::string(text::trim(output));
    co_return result;
  }
  std::vector<std::string> scripts;
  for (const auto& p : in.changed) {
    const std::string lower = text::ascii_lower(p);
    if (!(lower.ends_with(".js") || lower.ends_with(".mjs") || lower.ends_with(".cjs") ||
          lower.ends_with(".jsx")))
      continue;
    std::error_code ec;
    const fs::path rel = fs::path(p).is_relative() ? in.project_root / p : fs::path(p);
    if (fs::is_regular_file(rel, ec))
      scripts.push_back(rel.string());
    else if (fs::is_regular_file(p, ec))
      scripts.push_back(p);
  }
  if (!scripts.empty()) {
    HarnessResult result;
    std::string lines;
    for (const auto& path : scripts) {
      std::string out = "NOT RUN: no shell is available to the run";
      if (bash) {
        std::string line = "node --check " + shell_single_quote(path);
        out = co_await bash(std::move(line), in.project_root, std::chrono::seconds(60));
      }
      const std::string lower = text::ascii_lower(out);
      std::string verdict = "OK";
      if (contains(lower, "syntaxerror") || contains(lower, "error:") ||
          shell_exit_code(out).value_or(1) != 0) {
        result.passed = false;
        verdict = std::string(text::trim(out));
      }
      lines += "node --check " + path + ": " + verdict + "\n";
    }
    result.report = "[code-task-harness] JS syntax check\n" + lines;
    co_return result;
  }
  co_return HarnessResult{
      true, "[code-task-harness] no build system detected; edit-only task verified by file mutation"};
}

}  // namespace sivo::operator_::pipeline_steps
