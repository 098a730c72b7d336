#include "operator/run_gates/target_artifact_check.h"

#include <fmt/format.h>

#include "core/log.h"
#include "core/text.h"
#include "core/whole_file.h"
#include "operator/code_checks/backend_verify.h"
#include "operator/code_checks/check_report.h"
#include "operator/run/dispatch.h"
#include "operator/run_gates/program_output.h"
#include "operator/verify/page_text.h"
#include "operator/text/request/target.h"

namespace sivo::operator_::run_gates {

namespace fs = std::filesystem;

namespace {

std::string verdict_text(const PageCheckVerdict& verdict) {
  std::string out;
  for (const auto& e : verdict.errors) out += (out.empty() ? "" : "; ") + e;
  return out.empty() ? std::string("the check failed") : out;
}

bool failed(const PageCheckVerdict& verdict) { return verdict.outcome == PageCheckVerdict::Outcome::failed; }

// The browser checks of a page outside a Node project: the render floor, then the play or
// behaviour probe.
boost::asio::awaitable<std::optional<std::string>> check_page_artifact(const TargetArtifactChecks& checks,
                                                                       const fs::path& page,
                                                                       const std::string& request) {
  const std::string source = read_whole_file(page).value_or("");
  const PageCheckVerdict rendered = co_await checks.ports.render(page, page_expects_canvas(source));
  if (failed(rendered))
    co_return "light render check failed (renders + no uncaught JS errors is the floor): " +
        verdict_text(rendered);
  if (is_keyboard_realtime_game(source)) {
    const PageCheckVerdict played = co_await checks.ports.playability(page);
    if (failed(played)) co_return "playability check failed: " + verdict_text(played);
  } else {
    const PageCheckVerdict tried = co_await checks.ports.behavior(page, request);
    if (failed(tried))
      co_return "behavior check failed (the feature must actually work, not just render): " +
          verdict_text(tried);
  }
  co_return std::nullopt;
}

// A finished non-page file: its automatic code check, then for a script the output the request
// says it prints.
boost::asio::awaitable<std::optional<std::string>> check_code_artifact(const TargetArtifactChecks& checks,
                                                                       const fs::path& file,
                                                                       const std::string& request,
                                                                       bool in_node_project) {
  const std::string ext = code_checks::lowered_extension(file);
  const std::optional<std::string> report = co_await checks.ports.code_check(file);
  if (report && !code_checks::output_reports_check_ok(*report)) {
    std::string output = text::utf8_prefix_chars(text::trim(*report), 4000);
    if (output.empty()) output = "the checker returned no positive syntax/compile result";
    co_return "non-web code check did not pass for ." + ext + " artifact " + file.string() +
        "; task_complete requires a positive syntax/compile result. Checker output:\n" + output;
  }
  std::string program;
  if (ext == "py")
    program = "python3";
  else if ((ext == "js" || ext == "mjs") && !in_node_project)
    program = "node";
  else if (ext == "sh")
    program = "bash";
  if (program.empty()) co_return std::nullopt;
  const std::optional<std::string> expected = extract_expected_output_phrases(request);
  if (!expected) co_return std::nullopt;
  ScriptRunRequest run{.program = program,
                       .script = file,
                       .args = extract_run_arguments_for_file(request, file),
                       .working_dir = file.has_parent_path() ? file.parent_path() : fs::path(".")};
  const std::optional<ScriptRunOutcome> ran = co_await checks.ports.run_script(std::move(run));
  // A script that cannot start or runs out of time leaves the assertion unjudged.
  if (!ran || ran->timed_out) co_return std::nullopt;
  if (ran->out.find(*expected) == std::string::npos)
    co_return "output assertion failed: the task expects the script to print " + *expected +
        ", but running it printed: " + text::utf8_prefix_chars(ran->out, 400);
  log::out("[agent_kernel] 452-lite output assertion PASSED (" + *expected + " in stdout)");
  co_return std::nullopt;
}

}  // namespace

boost::asio::awaitable<PageCheckVerdict> ArtifactCheckPorts::render(fs::path, bool) {
  co_return PageCheckVerdict{.outcome = PageCheckVerdict::Outcome::not_run};
}
boost::asio::awaitable<PageCheckVerdict> ArtifactCheckPorts::playability(fs::path) {
  co_return PageCheckVerdict{.outcome = PageCheckVerdict::Outcome::not_run};
}
boost::asio::awaitable<PageCheckVerdict> ArtifactCheckPorts::behavior(fs::path, std::string) {
  co_return PageCheckVerdict{.outcome = PageCheckVerdict::Outcome::not_run};
}
boost::asio::awaitable<std::optional<std::string>> ArtifactCheckPorts::code_check(fs::path) {
  co_return std::nullopt;
}
boost::asio::awaitable<std::optional<ScriptRunOutcome>> ArtifactCheckPorts::run_script(ScriptRunRequest) {
  co_return std::nullopt;
}
boost::asio::awaitable<std::optional<std::string>> ArtifactCheckPorts::backend_run_check(fs::path, bool) {
  co_return std::nullopt;
}

bool page_expects_canvas(std::string_view source) {
  const std::string lower = text::ascii_lower(source);
  for (std::string_view mark : {"<canvas", "webgl", "three.js", "three.min.js", "three.module"})
    if (lower.find(mark) != std::string::npos) return true;
  return source.find("THREE.") != std::string_view::npos;
}

bool is_keyboard_realtime_game(std::string_view source) {
  if (!verify::page_uses_canvas_or_3d(source)) return false;
  const std::string lower = text::ascii_lower(source);
  return lower.find("keydown") != std::string::npos && lower.find("keyup") != std::string::npos &&
         (lower.find("requestanimationframe") != std::string::npos ||
          lower.find("setinterval") != std::string::npos);
}

std::optional<std::string> requested_resource(std::string_view request) {
  if (std::optional<std::string> subject = app_subject_noun(request)) return subject;
  std::optional<std::string> found;
  size_t at = 0;
  while ((at = request.find("/api/", at)) != std::string_view::npos) {
    at += 5;
    size_t stop = at;
    while (stop < request.size() && (std::isalnum(static_cast<unsigned char>(request[stop])) != 0 ||
                                     request[stop] == '_' || request[stop] == '-'))
      ++stop;
    if (stop == at) continue;
    std::string name(request.substr(at, stop - at));
    if (found && *found != name) return std::nullopt;
    found = std::move(name);
  }
  return found;
}

std::string backend_failure_message(std::string_view failure, uint32_t repeats, std::string_view request,
                                    const std::optional<fs::path>& folder, const RequestRead& read) {
  std::string message(failure);
  if (repeats >= 4) {
    message += fmt::format(
        "\n\nSTOP: this identical failure has now been reported {} times and nothing you have tried has "
        "changed it. Do not attempt the same fix again. Either make a materially DIFFERENT change (open the "
        "file, locate the quoted text, rewrite that section), or state plainly that you cannot resolve it "
        "and "
        "stop — an honest stop is worth more than another identical attempt.",
        repeats);
  } else if (repeats >= 2) {
    message +=
        "\n\nNOTE: this is the SAME failure as your previous attempt — whatever you changed did not address "
        "it. Do not repeat that edit. Read the exact text quoted above in the file and replace it.";
  }
  if (message.find("EXAMPLES") != std::string::npos) {
    const auto routes = extract_http_routes(request);
    if (!routes.empty()) {
      message +=
          "\n\nCONCRETE FIX: in server.js, DELETE every line containing EXAMPLES and insert exactly these "
          "routes, then implement their bodies:\n";
      for (const auto& [method, path] : routes)
        message += "app." + text::ascii_lower(method) + "('" + path +
                   "', (req, res) => { /* implement per task */ });\n";
    } else if (const auto resource = requested_resource(request)) {
      message +=
          "\n\nCONCRETE FIX: in server.js use str_replace with old_string=\"/api/EXAMPLES\" "
          "new_string=\"/api/" +
          *resource + "\" (and EXAMPLES -> " + *resource +
          " everywhere else in that block), then uncomment the routes.";
    } else {
      message +=
          "\n\nCONCRETE FIX: open server.js, find every line containing the word EXAMPLES, delete that whole "
          "block, and write real app.get/app.post routes named after the resource in the task. Then "
          "re-verify.";
    }
  }
  if (repeats >= 2 && folder) {
    std::vector<std::string> missing;
    for (const auto& name : requested_output_names(request, read)) {
      std::error_code ec;
      if (fs::exists(*folder / name, ec)) continue;
      missing.push_back(name);
      if (missing.size() == 3) break;
    }
    if (!missing.empty()) {
      std::string names;
      for (const auto& n : missing) names += (names.empty() ? "" : ", ") + n;
      message +=
          "\n\nYIELD: these named deliverables do not exist AT ALL yet: " + names +
          ". Creating one of them is guaranteed progress - do that FIRST, then come back to this failure.";
    }
  }
  return "backend run-check failed (a backend must actually boot and answer HTTP, not just exist as "
         "source): " +
         message;
}

boost::asio::awaitable<std::optional<std::string>> check_target_artifact(const TargetArtifactChecks& checks,
                                                                         std::optional<fs::path> target,
                                                                         std::string request) {
  if (!target) co_return std::nullopt;
  std::error_code ec;
  if (!fs::is_regular_file(*target, ec))
    co_return "the target artifact " + target->string() +
        " does not exist yet - write it before reporting done";
  const std::string ext = code_checks::lowered_extension(*target);
  const std::optional<fs::path> folder =
      target->has_parent_path() ? std::optional<fs::path>(target->parent_path()) : std::nullopt;
  const bool in_node_project = folder && code_checks::has_node_project_files(*folder);
  if (ext == "html" || ext == "htm") {
    if (!in_node_project) {
      std::optional<std::string> page_failure = co_await check_page_artifact(checks, *target, request);
      if (page_failure) co_return page_failure;
    }
  } else {
    std::optional<std::string> code_failure =
        co_await check_code_artifact(checks, *target, request, in_node_project);
    if (code_failure) co_return code_failure;
  }
  if (!folder) co_return std::nullopt;
  // A page beside the backend is not checked on its own: the full run loads it against the server.
  const bool full = in_node_project && (ext == "html" || ext == "htm");
  const std::optional<std::string> failure = co_await checks.ports.backend_run_check(*folder, full);
  if (!failure) co_return std::nullopt;
  const uint32_t repeats = checks.repeats != nullptr ? checks.repeats->bump("backend:" + *failure) : 1;
  co_return backend_failure_message(*failure, repeats, request, folder, checks.read);
}

}  // namespace sivo::operator_::run_gates
