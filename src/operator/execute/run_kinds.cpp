#include "operator/execute/run_kinds.h"

#include <algorithm>
#include <charconv>
#include <system_error>

#include "core/text.h"
#include "gitops/git_tools.h"
#include "operator/code_checks/file_readers.h"
#include "operator/execute/named_tools.h"
#include "operator/pipeline_steps/research_phase.h"
#include "operator/run/build_support.h"
#include "operator/run/route_tests.h"
#include "operator/run_gates/loop_guards.h"
#include "operator/text/request/aims.h"
#include "operator/text/request/words.h"
#include "operator/text/small_text.h"

namespace sivo::operator_::execute {

namespace {

namespace fs = std::filesystem;

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// True when `word` occurs with no ASCII letter or digit right before or after it.
bool contains_word(std::string_view text, std::string_view word) {
  for (size_t at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1)) {
    const bool open = at == 0 || !is_ascii_alnum(text[at - 1]);
    const size_t end = at + word.size();
    const bool close = end >= text.size() || !is_ascii_alnum(text[end]);
    if (open && close) return true;
  }
  return false;
}

std::optional<uint64_t> env_number(const Env& env, std::string_view name) {
  const auto raw = env.get(name);
  if (!raw) return std::nullopt;
  const std::string_view value = text::trim(*raw);
  uint64_t out = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), out);
  if (ec != std::errc() || end != value.data() + value.size() || value.empty()) return std::nullopt;
  return out;
}

// The first of two variables that is set (the second is not read when the first is set).
std::optional<uint64_t> first_set(const Env& env, std::string_view first, std::string_view second) {
  if (env.get(first)) return env_number(env, first);
  return env_number(env, second);
}

std::string trim_chars(std::string_view s, std::string_view chars) {
  const size_t b = s.find_first_not_of(chars);
  if (b == std::string_view::npos) return {};
  const size_t e = s.find_last_not_of(chars);
  return std::string(s.substr(b, e - b + 1));
}

}  // namespace

bool request_forbids_bash(std::string_view request) {
  const std::string lower = text::ascii_lower(request);
  return contains_any(lower,
                      {"do not use bash", "don't use bash", "no bash", "without bash", "do not run bash",
                       "do not use shell", "don't use shell", "no shell", "without shell"});
}

bool request_is_screen_look_only(std::string_view request) {
  const std::string lower = text::ascii_lower(request);
  if (contains_any(lower,
                   {"exactly one computer_capture", "use one computer_capture", "only one computer_capture"}))
    return true;
  // Each token trimmed of every mark but "_", ".", "/" and "-" at its ends.
  auto kept = [](char c) { return is_ascii_alnum(c) || c == '_' || c == '.' || c == '/' || c == '-'; };
  for (const auto& word : split_words(request)) {
    std::string_view token = word;
    while (!token.empty() && !kept(token.front())) token.remove_prefix(1);
    while (!token.empty() && !kept(token.back())) token.remove_suffix(1);
    if (token.empty()) continue;
    const size_t dot = token.rfind('.');
    if (dot == std::string_view::npos || dot == 0) continue;
    const std::string_view ext = token.substr(dot + 1);
    bool alnum = ext.size() >= 2 && ext.size() <= 5;
    for (char c : ext) alnum = alnum && is_ascii_alnum(c);
    if (alnum) return false;  // the request names a file
  }
  return contains_any(lower,
                      {"screenshot", "screen shot", "screencap", "capture the screen", "what is on my screen",
                       "what's on my screen", "what is on the screen", "what's on the screen",
                       "look at my screen", "see my screen", "current screen"}) &&
         !contains_any(lower, {"click", "type ", "drag", "scroll", "press ", "open ", "launch ", "close ",
                               "install", "delete", "move the", "resize"});
}

bool request_has_visual_words(std::string_view request) {
  const std::string lower = text::ascii_lower(request);
  if (contains_word(lower, "ui")) return true;
  return contains_any(
      lower, {"screen",     "screenshot",   "capture",      "browser",      "website",        "web page",
              "responsive", "mobile",       "phone",        "desktop",      "visual",         "layout",
              "click",      "double click", "drag",         "scroll",       "type into",      "press ",
              "keyboard",   "clipboard",    "open browser", "open youtube", "device control", "computer"});
}

uint32_t task_size_class(const RequestRead& read, bool desktop_task) {
  uint32_t size = 2;
  if (read.how_much == "small") size = 1;
  if (read.how_much == "feature") size = 4;
  if (read.how_much == "whole_project") size = 5;
  if (size < 5 && desktop_task) size = 4;
  return size;
}

bool plan_asks_blocker_report(std::string_view plan) {
  const std::string lower = text::ascii_lower(plan);
  if (contains_any(lower, {"gather read-only evidence", "do not create substitute artifacts",
                           "do not create substitute"}))
    return true;
  return contains_any(lower, {"blocker report", "report the blocker", "report a blocker",
                              "report concrete blocker", "report the concrete blocker"}) &&
         !contains_any(lower,
                       {"install ", "launch ", "run ", "control ", "export ", "create ", "make ", "verify "});
}

RunKinds classify_run(std::string_view request, std::string_view core, const RequestRead& read,
                      std::string_view plan) {
  RunKinds kinds;
  kinds.code_task = is_code_task(core, read);
  kinds.desktop_task = desktop_route_decision(core, read);
  kinds.forbids_bash = request_forbids_bash(request);
  kinds.screen_look_only = request_is_screen_look_only(request);
  // A change to this program's own source is a code task, however much it speaks of screens and
  // buttons: it is not told to drive the computer or the browser.
  kinds.visual_words = !request_aims_at_own_source(request, read) &&
                       (kinds.desktop_task || request_has_visual_words(request));
  kinds.size_class = task_size_class(read, kinds.desktop_task);
  kinds.names_application = request_names_application(request);
  kinds.named_tool_blocker = kinds.desktop_task && kinds.names_application && plan_asks_blocker_report(plan);
  return kinds;
}

ExecuteLimits read_execute_limits(const Env& env, uint32_t size_class) {
  ExecuteLimits limits;
  if (auto v = first_set(env, "OPERATOR_MAX_ITERATIONS", "SIVO_OPERATOR_MAX_ITER");
      v && *v >= 1000 && *v <= UINT32_MAX)
    limits.max_iterations = static_cast<uint32_t>(*v);
  limits.stall_limit = size_class == 4 ? 45 : size_class == 5 ? 60 : 25;
  if (auto v = env_number(env, "SIVO_OPERATOR_STALL_BUDGET"); v && *v >= 5 && *v <= UINT32_MAX)
    limits.stall_limit = static_cast<uint32_t>(*v);
  limits.blocked_call_limit = run_gates::blocked_call_limit(limits.stall_limit);
  if (auto v = first_set(env, "OPERATOR_MAX_WALL_SECS", "SIVO_OPERATOR_MAX_WALL_SECS");
      v && *v >= pipeline_steps::operator_limit_floor_secs(env).value_or(3600))
    limits.wall_secs = *v;
  if (auto v = env_number(env, "SIVO_CODE_TASK_VERIFIED_IDLE_MAX"))
    limits.verified_idle_max = static_cast<uint32_t>(std::clamp<uint64_t>(*v, 1, 20));
  return limits;
}

std::optional<fs::path> find_test_runner(std::string_view core_request, const fs::path& workspace) {
  if (workspace.empty()) return std::nullopt;
  for (const auto& word : split_words(core_request)) {
    const std::string token = trim_chars(word, " '\"(),:;`");
    if (token.empty()) continue;
    const bool drive = token.size() >= 3 && token[1] == ':' &&
                       ((token[0] >= 'a' && token[0] <= 'z') || (token[0] >= 'A' && token[0] <= 'Z'));
    if (token.find('/') == std::string::npos && !drive) continue;
    if (!token.ends_with(".sh")) continue;
    const std::string name = text::ascii_lower(fs::path(token).filename().string());
    if (name.find("test") == std::string::npos && !name.starts_with("run")) continue;
    fs::path candidate(token);
    if (candidate.is_relative()) candidate = workspace / candidate;
    std::error_code ec;
    if (!fs::is_regular_file(candidate, ec)) continue;
    // A runner the request points at outside the workspace (an absolute path elsewhere, a "..",
    // a link out of it) is never started.
    if (!code_checks::path_is_within(candidate, workspace)) continue;
    return fs::weakly_canonical(candidate, ec);
  }
  return std::nullopt;
}

std::string test_runner_command(const fs::path& runner, const fs::path& workspace) {
  const fs::path folder = fs::relative(runner.parent_path(), workspace);
  const std::string into = folder.empty() || folder == "."
                               ? std::string()
                               : "cd " + shell_single_quote(folder.generic_string()) + " && ";
  return into + "PYTHONDONTWRITEBYTECODE=1 bash " + shell_single_quote(runner.filename().string());
}

TestLines classify_test_output(std::string_view output) {
  TestLines lines;
  for (const auto raw : text::split_lines(output)) {
    const std::string_view line = text::trim(raw);
    const size_t blank = line.find(' ');
    if (blank == std::string_view::npos) continue;
    const std::string_view status = line.substr(0, blank);
    std::string_view rest = line.substr(blank + 1);
    if (const size_t dash = rest.find(" - "); dash != std::string_view::npos) rest = rest.substr(0, dash);
    const std::string id(text::trim(rest));
    if (id.find("::") == std::string::npos) continue;
    if (status == "PASSED" || status == "XPASS") lines.passed.insert(id);
    if (status == "FAILED" || status == "ERROR" || status == "XFAIL") lines.failed.insert(id);
  }
  return lines;
}

}  // namespace sivo::operator_::execute
