#include "operator/builder/python_project/python_project.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <fstream>
#include <system_error>

#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "operator/builder/browser_verifier.h"
#include "operator/builder/completion_note.h"
#include "operator/builder/node_project_build.h"
#include "operator/builder/page_io.h"
#include "operator/builder/python_project/project_review.h"
#include "operator/builder/python_project/node_python_ports.h"
#include "operator/builder/python_project/sandboxed_python.h"
#include "operator/builder/undo_snapshot.h"
#include "operator/code_checks/tool_checks.h"
#include "operator/kernel/file_change.h"
#include "operator/run/run_doors.h"
#include "operator/run/run_events.h"
#include "operator/run_gates/reply_text_helpers.h"
#include "server/app_state.h"
#include "server/blocking_work.h"

namespace sivo::operator_::builder::python_project {

namespace fs = std::filesystem;
using text::contains;
using json = nlohmann::json;
using pipeline_steps::PytestOutcome;
using pipeline_steps::PytestStatus;

namespace {

constexpr int kAttempts = 3;
constexpr int kTestRuns = 3;
constexpr std::string_view kFence = "```";

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? std::string(sep) : std::string()) + parts[i];
  return out;
}

void add_once(std::vector<std::string>& list, const std::string& item) {
  if (std::ranges::find(list, item) == list.end()) list.push_back(item);
}

void thinking(RunEventSender* events, std::string label) {
  emit_operator_event(events, {{"type", "op_thinking"}, {"label", std::move(label)}});
}

// FNV-1a over the text: a fingerprint of what was accepted, to tell it from a later change.
std::string fingerprint(std::string_view text) {
  uint64_t h = 1469598103934665603ULL;
  for (unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  return fmt::format("{:016x}", h);
}

// The request's record: each accepted path with the fingerprint of its accepted text.
json read_record(const fs::path& record) {
  if (record.empty()) return json::object();
  const std::optional<std::string> text = page_io::read_text(record);
  if (!text) return json::object();
  Result<json> parsed = parse_json(*text);
  if (!parsed || !parsed->is_object()) return json::object();
  return std::move(*parsed);
}

void write_record(const fs::path& record, const json& accepted) {
  if (record.empty()) return;
  std::error_code ec;
  fs::create_directories(record.parent_path(), ec);
  if (!page_io::write_text(record, accepted.dump()))
    log::out("[PythonProject] could not save the build's progress record " + record.string());
}

std::string fenced_files(const std::vector<ProjectFile>& files) {
  std::string out;
  for (const auto& f : files)
    out += "\n# " + f.name + "\n" + std::string(kFence) + "python\n" + f.content + "\n" +
           std::string(kFence) + "\n";
  return out;
}

constexpr std::string_view kGenerationSystem =
    "You write exactly one complete Python source file at a time. Return only the exact contents of the "
    "requested file.\n"
    "Rules:\n"
    "- All generated files MUST work together as ONE program: import from the other files by their real file "
    "names (as listed under 'Already written files'), reuse their exact names and signatures, and never "
    "redefine code that lives in another file. Import only modules that exist: the project's own files, the "
    "standard library and installed packages.\n"
    "- NEVER use relative imports (no `from .` and no `from ..`); import by plain module name, e.g. `from "
    "calc "
    "import add`.\n"
    "- A library file must not import the test file and must not run statements at top level: only imports, "
    "definitions and constants. Demos go under `if __name__ == \"__main__\":`.\n"
    "- Every dict or record must include every field that other code reads (e.g. an 'id').\n"
    "- Keep methods consistent: an add/insert/create/deposit method always succeeds and stores every "
    "attribute "
    "the task mentions (e.g. price as well as quantity when total_value() sums quantity*price); availability "
    "checks belong to remove/withdraw/delete.\n"
    "- When the task says to print a value such as add(2,3), print the bare value, not a label.\n"
    "- SENIOR-REVIEW STANDARD: a one-line docstring for each public class and function; validate inputs and "
    "raise ValueError on clearly invalid ones before use, but do not reject legitimate edge values (guard `< "
    "0`, not `<= 0`, unless the task says zero is illegal). CRITICAL: your module's validation and your test "
    "file MUST be mutually consistent. Choose correct primitives: time.monotonic() for elapsed durations, a "
    "threading.Lock around shared mutable state, int versus float as the task implies.\n"
    "- A test file also covers the rejection path (`with pytest.raises(ValueError):`), enforced limits and "
    "contended cases; timing tests use generous sleeps or ranges, never knife-edge equalities.\n"
    "No markdown, no explanations, no tool calls.";

constexpr std::string_view kFixSystem =
    "You fix one Python file in a multi-file project so the project's pytest suite passes. Return ONLY the "
    "complete corrected contents of the requested file.\n"
    "The files work together as ONE program: a test imports the real modules; every record includes all "
    "fields that are read; add missing imports like `from typing import List, Dict, Any`; no relative "
    "imports; a module never imports the test file and makes no top-level calls; demos go under `if __name__ "
    "== \"__main__\":`. A common cause of collection errors is exactly these: remove any `from . import ...` "
    "and any top-level function calls.\n"
    "No markdown, no explanations.";

std::string test_block(const std::vector<std::string>& order) {
  const std::vector<std::string> modules = project_module_names(order);
  const std::string first = modules.empty() ? std::string("module") : modules.front();
  const std::string list = modules.empty() ? std::string("the project module") : join(modules, ", ");
  return "\n\nThis is the TEST file. Write it in EXACTLY this shape, filling in REAL imports and asserts (do "
         "NOT stop after the imports):\n"
         "import pytest\nfrom " +
         first +
         " import <the functions you test>\n\ndef test_<behavior>():\n    assert <function>(<example args>) "
         "== <expected value>\n# one `def test_...` per behavior the task lists.\n"
         "Write the FEWEST tests possible: ideally ONE `def test_...()` containing ONLY the exact "
         "assertion(s) "
         "the task states, word for word. Do not invent extra assertions (such as dedupe([1,2,1,2,1])==[1,2], or "
         "that a peek() after popping every item raises). At least one real `def "
         "test_...():` "
         "with asserts is required: a file with only imports and no test function is WRONG (pytest collects "
         "0 tests). IMPORT what you test from THIS project's own module(s): " +
         list + " - e.g. `from " + first +
         " import ...`; every called name must be imported. A function that saves, writes, stores or dumps "
         "returns None: call save on its own line and assert on a separate load. Keep each comparison "
         "outside "
         "every call's parentheses. Test an async function through asyncio.run; call a returned function "
         "(decorator or factory). A test function that is meant to fail twice and then succeed keeps a "
         "counter and eventually returns a value. Test an expected exception with a `with pytest.raises(ValueError):` block "
         "on its own lines, never with prose inside an assert. Test a web app through its test client "
         "(`client = <app>.test_client()`).";
}

// The file's path among the requested ones.
std::optional<std::string> path_named(const std::vector<std::string>& order, std::string_view name) {
  for (const auto& p : order)
    if (file_name_of(p) == name) return p;
  return std::nullopt;
}

std::string first_chars(std::string_view text, size_t n) { return text::utf8_prefix_chars(text, n); }

}  // namespace

std::string file_name_of(std::string_view path) {
  const size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

bool is_late_project_file(std::string_view name) {
  const std::string lower = text::ascii_lower(name);
  for (std::string_view prefix : {"run", "main", "app", "__main__", "test"})
    if (lower.starts_with(prefix)) return true;
  return lower.ends_with("_test.py");
}

bool is_test_file(std::string_view name) {
  const std::string lower = text::ascii_lower(name);
  return lower.starts_with("test_") || lower.ends_with("_test.py");
}

std::vector<std::string> python_build_order(std::vector<std::string> files) {
  std::ranges::stable_partition(files,
                                [](const std::string& p) { return !is_late_project_file(file_name_of(p)); });
  return files;
}

std::vector<std::string> project_module_names(const std::vector<std::string>& files) {
  std::vector<std::string> out;
  for (const auto& p : files) {
    const std::string name = file_name_of(p);
    if (is_test_file(name) || !text::ascii_lower(name).ends_with(".py")) continue;
    out.push_back(name.substr(0, name.size() - 3));
  }
  return out;
}

std::optional<std::pair<std::string, std::string>> cross_file_import_fix(
    std::string_view output, const std::vector<ProjectFile>& accepted) {
  constexpr std::string_view kMarker = "cannot import name '";
  const size_t at = output.find(kMarker);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = output.substr(at + kMarker.size());
  const size_t x_end = rest.find('\'');
  if (x_end == std::string_view::npos) return std::nullopt;
  const std::string x(rest.substr(0, x_end));
  rest = rest.substr(x_end + 1);
  constexpr std::string_view kFrom = " from '";
  if (!rest.starts_with(kFrom)) return std::nullopt;
  rest = rest.substr(kFrom.size());
  const size_t y_end = rest.find('\'');
  if (y_end == std::string_view::npos) return std::nullopt;
  const std::string y(rest.substr(0, y_end));
  if (x.empty() || y.empty()) return std::nullopt;

  std::optional<std::string> defining;
  for (const auto& f : accepted) {
    const std::string stem = f.name.ends_with(".py") ? f.name.substr(0, f.name.size() - 3) : f.name;
    if (stem == y) continue;
    if (contains(f.content, "def " + x + "(") || contains(f.content, "class " + x)) {
      defining = stem;
      break;
    }
  }
  if (!defining) return std::nullopt;

  const std::string prefix = "from " + y + " import";
  for (const auto& f : accepted) {
    std::vector<std::string> lines;
    for (std::string_view line : text::split_lines(f.content)) lines.emplace_back(line);
    const bool final_feed = f.content.ends_with('\n');
    for (size_t i = 0; i < lines.size(); ++i) {
      std::string_view stripped = lines[i];
      while (!stripped.empty() && (stripped.front() == ' ' || stripped.front() == '\t'))
        stripped.remove_prefix(1);
      if (!stripped.starts_with(prefix)) continue;
      const std::string_view names = stripped.substr(prefix.size());
      std::vector<std::string> pieces;
      std::string piece;
      for (char c : names) {
        if (c == ',' || c == '(' || c == ')' || c == ' ' || c == '\t') {
          if (!piece.empty()) pieces.push_back(std::exchange(piece, {}));
        } else {
          piece += c;
        }
      }
      if (!piece.empty()) pieces.push_back(piece);
      if (std::ranges::find(pieces, x) == pieces.end()) continue;
      std::vector<std::string> others;
      std::vector<std::string_view> parts;
      for (size_t from = 0;;) {
        const size_t comma = names.find(',', from);
        parts.push_back(
            names.substr(from, comma == std::string_view::npos ? std::string_view::npos : comma - from));
        if (comma == std::string_view::npos) break;
        from = comma + 1;
      }
      for (std::string_view part : parts) {
        std::string p(text::trim(part));
        std::erase_if(p, [](char c) { return c == '(' || c == ')'; });
        p = std::string(text::trim(p));
        if (!p.empty() && p != x) others.push_back(p);
      }
      std::vector<std::string> replaced;
      if (!others.empty()) replaced.push_back("from " + y + " import " + join(others, ", "));
      replaced.push_back("from " + *defining + " import " + x);
      lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(i));
      lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(i), replaced.begin(), replaced.end());
      std::string text = join(lines, "\n");
      if (final_feed) text += "\n";
      return std::pair{f.name, std::move(text)};
    }
  }
  return std::nullopt;
}

std::optional<std::string> fix_target(std::string_view output, const std::vector<ProjectFile>& accepted) {
  std::optional<std::string> target;
  for (std::string_view raw : text::split_lines(output)) {
    const std::string_view line = text::trim(raw);
    const size_t at = line.find(".py:");
    if (at == std::string_view::npos) continue;
    std::string_view before = line.substr(0, at);
    const size_t cut = before.find_last_of(" \t/");
    if (cut != std::string_view::npos) before = before.substr(cut + 1);
    const std::string candidate = std::string(before) + ".py";
    if (std::ranges::any_of(accepted, [&](const ProjectFile& f) { return f.name == candidate; }))
      target = candidate;
  }
  if (target) return target;
  for (const auto& f : accepted)
    if (is_test_file(f.name)) return f.name;
  return std::nullopt;
}

json file_generation_body(const std::string& model, std::string_view request,
                          const std::vector<std::string>& order, const std::vector<ProjectFile>& accepted,
                          const std::string& name, int attempt, std::string_view last_failure) {
  std::vector<std::string> names;
  for (const auto& p : order) names.push_back(file_name_of(p));
  std::string user = std::string(request) + "\n\nProject files: " + join(names, ", ");
  if (!accepted.empty())
    user += "\nAlready written files (use these exact names/signatures):\n" + fenced_files(accepted);
  user += "\nNow write ONLY the file: " + name + "\nReturn only the complete Python source for " + name + ".";
  if (is_test_file(name)) user += test_block(order);
  if (attempt > 1 && !last_failure.empty())
    user += "\n\nThe previous attempt failed verification:\n" + std::string(last_failure) +
            "\n\nReturn a corrected complete file.";
  return run_gates::tool_free_request(model, kGenerationSystem, user, attempt == 1 ? 0.1 : 0.2, 768);
}

json pytest_fix_body(const std::string& model, std::string_view request,
                     const std::vector<ProjectFile>& accepted, std::string_view pytest_output,
                     const std::string& name) {
  std::string user =
      "Task: " + std::string(request) + "\n\nAll current project files:" + fenced_files(accepted) +
      "\nThe pytest run FAILED with:\n" + std::string(kFence) + "\n" + std::string(pytest_output) + "\n" +
      std::string(kFence) + "\n\nReturn ONLY the complete corrected contents of the file: " + name;
  if (is_test_file(name))
    user +=
        "\n\nNote: " + name +
        " is the TEST file. If an assertion's expected value is wrong (e.g. it confuses operand order like "
        "sub(0,5) vs sub(5,0)), COMPUTE the correct expected value from how the real module ACTUALLY "
        "behaves and fix the test's expectation. Do NOT change the other modules.";
  return run_gates::tool_free_request(model, kFixSystem, user, 0.1, 900);
}

namespace {

// One project build: what it was asked, the files in their build order, what it has accepted so
// far (with the request's record of their fingerprints), and its outcome as it stands.
struct ProjectBuild {
  PythonProjectPorts& ports;
  const PythonProjectRequest& request;
  PythonProjectOutcome out;
  std::vector<std::string> order;
  std::string names_line;
  std::vector<ProjectFile> accepted;
  std::vector<std::string> finished;
  json record;

  PythonProjectOutcome fail(std::string text) {
    out.completed = false;
    out.text = std::move(text);
    return out;
  }
  void progress(bool checking, bool verified, std::string_view headline, std::string_view detail) {
    build_default_todo_items(ports.events, request.todo, order, finished, checking, verified, headline,
                             detail);
  }
  // The file's accepted text replaced by `text` and its fingerprint saved.
  void accept_fix(const std::string& name, const std::string& path, const std::string& text) {
    for (auto& f : accepted)
      if (f.name == name) f.content = text;
    record[path] = fingerprint(text);
    write_record(request.progress_record, record);
  }
};

// A file this request accepted before, unchanged since and still compiling, kept as it is: whether
// it was.
boost::asio::awaitable<bool> resume_file(ProjectBuild& b, const std::string& path) {
  const std::string name = file_name_of(path);
  const std::optional<std::string> existing = page_io::read_text(path);
  if (!existing || text::trim(*existing).size() <= 8 || !b.record.contains(path) ||
      !b.record[path].is_string() || b.record[path].get<std::string>() != fingerprint(*existing))
    co_return false;
  auto compiling = b.ports.compile(path);
  const std::string report = co_await std::move(compiling);
  if (!contains(report, "Syntax OK")) co_return false;
  log::out("[PythonProject] Resuming - " + name + " already built, skipping.");
  b.accepted.push_back({name, *existing});
  add_once(b.out.changed, path);
  b.finished.push_back(path);
  b.progress(false, false, name + " already built - keeping it.",
             "A prior run created this file; resuming from where it left off.");
  co_return true;
}

// The outcome of one attempt at a file: accepted, another attempt (with why), or the build's end.
struct FileAttempt {
  bool accepted = false;
  std::string failure;
  std::optional<PythonProjectOutcome> ended;
};

// One attempt at a file: the model asked with the files accepted so far, the answer written
// behind an undo snapshot, compiled, and accepted when it compiles (a test file when it holds a
// test).
boost::asio::awaitable<FileAttempt> attempt_file(ProjectBuild& b, const std::string& path, int attempt,
                                                 const std::string& last_failure) {
  const std::string name = file_name_of(path);
  json body = file_generation_body(b.request.model, b.request.request, b.order, b.accepted, name, attempt,
                                   last_failure);
  auto asking = b.ports.ask(std::move(body));
  Result<json> reply = co_await std::move(asking);
  if (!reply)
    co_return FileAttempt{.ended =
                              b.fail("multi-file synthesis model call failed: " + reply.error().message)};
  // The file's text from the answer however it was written: a write_file call's content, a fenced
  // block among prose, or the bare file.
  std::string text = file_body_from_reply(run_gates::chat_reply_text(*reply), path);
  if (text::trim(text).empty()) co_return FileAttempt{.failure = "model returned empty source"};
  if (contains(text, "<tool_call>"))
    co_return FileAttempt{.failure = "model returned tool-call text instead of source"};
  if (!text.ends_with('\n')) text += "\n";
  std::error_code ec;
  const bool existed = fs::exists(path, ec);
  if (fs::path(path).has_parent_path()) {
    fs::create_directories(fs::path(path).parent_path(), ec);
    if (ec) co_return FileAttempt{.ended = b.fail("could not create target directory: " + ec.message())};
  }
  auto snapping = b.ports.snapshot(path);
  const std::optional<std::string> warning = co_await std::move(snapping);
  if (warning && existed && is_undo_snapshot_warning(*warning, true))
    co_return FileAttempt{
        .ended = b.fail(*warning + ". Refusing to write project file without a recoverable undo snapshot.")};
  if (!page_io::write_text(path, text))
    co_return FileAttempt{.ended = b.fail("could not write project file: " + path)};
  kernel::emit_file_change_event(b.ports.events, path, "", text);
  add_once(b.out.changed, path);
  auto compiling = b.ports.compile(path);
  const std::string report = co_await std::move(compiling);
  if (!contains(report, "Syntax OK")) co_return FileAttempt{.failure = report};
  if (is_test_file(name) && !contains(text, "def test")) {
    thinking(b.ports.events, "⚠ " + name + " had no tests - regenerating");
    co_return FileAttempt{
        .failure =
            name +
            " has NO test functions - it MUST contain at least one `def test_...():` with real `assert` "
            "statements that import and call the project's own functions. Write the COMPLETE test file "
            "with actual test functions, not just imports."};
  }
  b.accepted.push_back({name, text});
  b.record[path] = fingerprint(text);
  write_record(b.request.progress_record, b.record);
  thinking(b.ports.events, "✓ " + name + " written and compiles");
  b.finished.push_back(path);
  b.progress(false, false, "Wrote " + name + ".", "The file compiles; remaining deliverables stay pending.");
  co_return FileAttempt{.accepted = true};
}

// A file written in up to kAttempts attempts, each told why the last one failed: the build's
// ending when it could not be.
boost::asio::awaitable<std::optional<PythonProjectOutcome>> write_project_file(ProjectBuild& b,
                                                                               const std::string& path) {
  const std::string name = file_name_of(path);
  thinking(b.ports.events, "Writing " + name + "...");
  std::string last_failure;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    auto attempting = attempt_file(b, path, attempt, last_failure);
    FileAttempt tried = co_await std::move(attempting);
    if (tried.ended) co_return std::move(tried.ended);
    if (tried.accepted) co_return std::nullopt;
    last_failure = std::move(tried.failure);
  }
  co_return b.fail(last_failure.empty() ? "multi-file synthesis could not produce " + name : last_failure);
}

// What the project's pytest runs came to.
struct ProjectTests {
  enum class Status { not_run, passing, failing } status = Status::not_run;
  std::string summary;
  std::string failure_output;
};

// A red run repaired for the next one: a cross-file import moved to the module that defines the
// name, else the file the run points at rewritten by the model (one retry of the call after a
// pause). Whether anything was repaired.
boost::asio::awaitable<bool> repair_red_run(ProjectBuild& b, const PytestOutcome& result, int run) {
  if (auto fixed = cross_file_import_fix(result.text, b.accepted)) {
    const std::optional<std::string> target = path_named(b.order, fixed->first);
    if (target && page_io::write_text(*target, fixed->second)) {
      b.accept_fix(fixed->first, *target, fixed->second);
      thinking(b.ports.events,
               "Fixed a cross-file import in " + fixed->first +
                   " (moved the import to the module that really defines it) — re-running tests.");
      co_return true;
    }
  }
  const std::optional<std::string> target = fix_target(result.text, b.accepted);
  const std::optional<std::string> target_path = target ? path_named(b.order, *target) : std::nullopt;
  if (!target_path) co_return false;
  thinking(b.ports.events, fmt::format("⚠ tests failing - fixing {} (attempt {})", *target, run + 1));
  json body = pytest_fix_body(b.request.model, b.request.request, b.accepted, result.text, *target);
  auto asking = b.ports.ask(body);
  Result<json> reply = co_await std::move(asking);
  if (!reply) {
    boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor, b.request.fix_retry_pause);
    co_await pause.async_wait(boost::asio::use_awaitable);
    auto again = b.ports.ask(body);
    reply = co_await std::move(again);
  }
  if (!reply) co_return false;
  // The file as it stands is the baseline: an assertion line it already held is not rewritten.
  std::string baseline;
  for (const ProjectFile& f : b.accepted)
    if (f.name == *target) baseline = f.content;
  std::string text = file_body_from_reply(run_gates::chat_reply_text(*reply), *target_path, baseline);
  if (!text.empty() && !text.ends_with('\n')) text += '\n';
  if (text::trim(text).empty() || !page_io::write_text(*target_path, text)) co_return false;
  b.accept_fix(*target, *target_path, text);
  co_return true;
}

// pytest over the project's folder when it has a test file, up to kTestRuns runs with a repair
// between two.
boost::asio::awaitable<ProjectTests> run_project_tests(ProjectBuild& b) {
  ProjectTests tests;
  const fs::path folder = fs::path(b.order.front()).parent_path();
  const bool has_tests =
      std::ranges::any_of(b.order, [](const std::string& p) { return is_test_file(file_name_of(p)); });
  if (!has_tests || folder.empty()) co_return tests;
  thinking(b.ports.events, "Running pytest to verify...");
  b.progress(true, false, "Running the test suite.",
             "All files are written; pytest decides whether this counts as done.");
  for (int run = 0; run < kTestRuns; ++run) {
    auto testing = b.ports.pytest(folder);
    const PytestOutcome result = co_await std::move(testing);
    if (result.status == PytestStatus::not_run) {
      tests.status = ProjectTests::Status::not_run;
      tests.summary = " (tests not run: pytest/deps unavailable in this environment).";
      thinking(b.ports.events, "⚠ pytest unavailable - could not verify");
      break;
    }
    if (result.status == PytestStatus::passed) {
      tests.status = ProjectTests::Status::passing;
      tests.summary = " All tests pass.";
      thinking(b.ports.events, "✓ All tests pass");
      b.progress(true, true, "All tests pass.", "pytest is green across the whole project.");
      break;
    }
    tests.status = ProjectTests::Status::failing;
    tests.failure_output = first_chars(result.text, 400);
    tests.summary = " Tests are FAILING (pytest red): " + first_chars(result.text, 240);
    if (run == kTestRuns - 1) {
      tests.summary = " Tests still failing after fix attempts: " + first_chars(result.text, 240);
      break;
    }
    auto repairing = repair_red_run(b, result, run);
    const bool repaired = co_await std::move(repairing);
    if (!repaired) break;
  }
  co_return tests;
}

// The build's reply: a red suite noted, a project that is not red reviewed against the request
// (a gap noted, else the build distilled into a skill), led by the model's own short note.
boost::asio::awaitable<PythonProjectOutcome> close_project(ProjectBuild& b, const ProjectTests& tests) {
  PythonProjectPorts& ports = b.ports;
  const PythonProjectRequest& request = b.request;
  if (tests.status == ProjectTests::Status::failing) {
    std::string detail = tests.failure_output;
    std::ranges::replace(detail, '\n', ' ');
    detail = first_chars(detail, 240);
    b.out.notes.push_back("Tests are FAILING - the generated code does not pass pytest: " +
                          (detail.empty() ? std::string("pytest reported failures") : detail));
  }
  std::string review_suffix;
  if (tests.status != ProjectTests::Status::failing) {
    AskModel ask = [&ports](json body) { return ports.ask(std::move(body)); };
    auto reviewing = review_project_intent(ask, request.model, request.request, b.accepted);
    const std::optional<std::string> gap = co_await std::move(reviewing);
    if (gap) {
      b.out.notes.push_back("Self-review flagged a possible intent gap: " + *gap);
      review_suffix = "\n\n⚠ Self-review: " + *gap;
    } else {
      auto distilling = distill_project_skill(
          ask, request.model, request.request,
          "Built a multi-file project (" + b.names_line +
              ") file-by-file with shared context; verified with pytest." + tests.summary,
          request.skills_dir);
      const std::optional<fs::path> note = co_await std::move(distilling);
      (void)note;
    }
  }
  // The model's own short note on what was made leads the reply; without one, the plain count.
  NoteModelCall call = [&ports](json body) { return ports.ask(std::move(body)); };
  auto noting = compose_completion_note(std::move(call), request.model, request.request,
                                        "created: " + b.names_line + tests.summary);
  const std::optional<std::string> note = co_await std::move(noting);
  b.out.completed = true;
  b.out.text =
      (note ? *note
            : fmt::format("Created {} file(s): {}.{}", b.accepted.size(), b.names_line, tests.summary)) +
      review_suffix;
  co_return b.out;
}

}  // namespace

boost::asio::awaitable<PythonProjectOutcome> generate_python_project(PythonProjectPorts& ports,
                                                                     const PythonProjectRequest& request) {
  if (text::trim(request.model).empty()) {
    PythonProjectOutcome out;
    out.text = page_io::no_model_configured_error("Operator");
    co_return out;
  }
  ProjectBuild b{.ports = ports, .request = request, .order = python_build_order(request.files)};
  std::vector<std::string> names;
  for (const auto& p : b.order) names.push_back(file_name_of(p));
  b.names_line = join(names, ", ");
  b.record = read_record(request.progress_record);
  for (const std::string& path : b.order) {
    // Resume only what this request accepted before, unchanged since, and still compiling.
    auto resuming = resume_file(b, path);
    const bool resumed = co_await std::move(resuming);
    if (resumed) continue;
    auto writing = write_project_file(b, path);
    std::optional<PythonProjectOutcome> failed = co_await std::move(writing);
    if (failed) co_return std::move(*failed);
  }
  auto testing = run_project_tests(b);
  const ProjectTests tests = co_await std::move(testing);
  auto closing = close_project(b, tests);
  co_return co_await std::move(closing);
}

OperatorResult python_route_result(const PythonProjectOutcome& outcome) {
  OperatorResult result;
  result.iterations = 1;
  result.files_changed = outcome.changed;
  std::vector<std::string> notes = outcome.notes;
  std::string headline = outcome.text;
  if (!outcome.completed) {
    notes.push_back("Could not produce a fully working, verified build: " + first_chars(outcome.text, 200));
    headline =
        "the project did not reach a verified-working state; the files written so far are preserved, so a "
        "re-run continues from here";
    result.status = "error";
  } else {
    const bool red =
        std::ranges::any_of(notes, [](const std::string& n) { return n.starts_with("Tests are FAILING"); });
    result.status = red ? "incomplete" : "done";
  }
  result.summary = headline;
  for (const auto& n : notes) result.summary += "\n- " + n;
  return result;
}

namespace {

// The node behind the build: the run's model through the run's door, py_compile on the blocking
// pool with the node's environment, pytest in the node's shell sandbox without network (only the
// project folder writable), and the node's undo snapshot.
class NodePythonProject final : public NodePythonPorts<PythonProjectPorts> {
 public:
  NodePythonProject(std::shared_ptr<OperatorServices> services, const PythonProjectRun& request)
      : NodePythonPorts(std::move(services), request.run, request.server_port) {}

  boost::asio::awaitable<PytestOutcome> pytest(fs::path folder) override {
    std::vector<std::string> args = {"-m", "pytest", "-q", "--no-header", "-p", "no:cacheprovider"};
    auto running =
        run_sandboxed_python(*services_, run_, std::move(folder), std::move(args), std::chrono::seconds(60));
    const SandboxedPython ran = co_await std::move(running);
    if (const auto* why = std::get_if<std::string>(&ran)) co_return pytest_outcome_of(std::nullopt, *why);
    co_return pytest_outcome_of(std::get<ProcessOutcome>(ran), "");
  }
};

}  // namespace

PytestOutcome pytest_outcome_of(const std::optional<ProcessOutcome>& ran, std::string_view unavailable) {
  if (!ran) return {PytestStatus::not_run, "could not run pytest: " + std::string(unavailable)};
  if (ran->timed_out) return {PytestStatus::not_run, "pytest timed out"};
  const std::string output = ran->out + (text::trim(ran->err).empty() ? std::string() : "\n" + ran->err);
  // Exit code 0 passed, 1 tests failed, 2 interrupted (collection errors), 5 no tests: the run
  // decides; an interpreter without pytest is "not run".
  if (ran->exit_code != 0 &&
      (contains(output, "No module named pytest") || contains(output, "No module named _pytest")))
    return {PytestStatus::not_run, "pytest not installed"};
  if (ran->exit_code == 0) return {PytestStatus::passed, output};
  if (ran->exit_code == 1 || ran->exit_code == 2 || ran->exit_code == 5)
    return {PytestStatus::failed, output};
  return {PytestStatus::not_run, fmt::format("pytest ended with exit code {}: {}", ran->exit_code,
                                             first_chars(text::trim(output), 400))};
}

boost::asio::awaitable<PythonRouteResult> generate_python_project_files(
    std::shared_ptr<OperatorServices> services, PythonProjectRun request) {
  PythonProjectRequest build{.request = request.core_request,
                             .files = request.files,
                             .todo = request.todo,
                             .model = request.model,
                             .progress_record = {},
                             .skills_dir = request.skills_dir};
  if (!services->data_dir.empty()) {
    const std::string key = fingerprint(std::to_string(request.run ? request.run->account_id : 0) + "\n" +
                                        request.core_request + "\n" + join(request.files, "\n"));
    build.progress_record = services->data_dir / "python-projects" / (key + ".json");
  }
  NodePythonProject ports(services, request);
  auto building = generate_python_project(ports, build);
  const PythonProjectOutcome outcome = co_await std::move(building);
  if (!outcome.completed) log::out("[Operator] multi-file Python direct-gen failed: " + outcome.text);
  OperatorResult result = python_route_result(outcome);
  log::out(fmt::format("[Operator] direct Python project build ended {} with {} file(s)", result.status,
                       result.files_changed.size()));
  std::vector<std::string> notes = outcome.notes;
  if (!outcome.completed)
    notes.push_back("Could not produce a fully working, verified build: " + first_chars(outcome.text, 200));
  co_return PythonRouteResult{std::move(result), std::move(notes)};
}

}  // namespace sivo::operator_::builder::python_project
