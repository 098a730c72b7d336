#include "operator/tools/shell_tools.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/log.h"
#include "core/one_line_summary.h"
#include "core/text.h"
#include "gitops/git_tools.h"
#include "gitops/gitops.h"
#include "operator/shell/bash_tool.h"
#include "operator/shell/code_task_guard.h"
#include "operator/shell/image_route_call.h"
#include "operator/shell/written_paths.h"
#include "operator/text/tool_call_paths.h"
#include "operator/tools/image_self_review.h"
#include "screens/shell_screen.h"
#include "server/auth/audit_log.h"
#include "tools/tool_result_text.h"

namespace sivo::operator_ {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::string_view kDestructivePatterns[] = {
    "git reset --hard", "git checkout -- .",   "git clean -f",  "git push --force", "git push -f",
    "git branch -D",    "drop table",          "drop database", "truncate table",   "docker rm",
    "docker rmi",       "docker system prune", "pip uninstall", "npm uninstall",    "cargo remove",
    "systemctl stop",   "systemctl disable",   "chmod 777",     "chmod -R"};

std::optional<uint64_t> whole_arg(const json& args, const char* key) {
  const auto it = args.is_object() ? args.find(key) : args.end();
  if (it == args.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  const int64_t v = it->get<int64_t>();
  if (v < 0) return std::nullopt;
  return static_cast<uint64_t>(v);
}

bool background_arg(const json& args) {
  const auto it = args.is_object() ? args.find("background") : args.end();
  if (it == args.end()) return false;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_string()) {
    const std::string v = text::ascii_lower(text::trim(it->get<std::string>()));
    return v == "true" || v == "1";
  }
  if (it->is_number_integer()) return it->get<int64_t>() != 0;
  return false;
}

std::string preview(std::string_view value) {
  return text::one_line_summary(value, text::OneLineRules{.limit = 160, .controls_as_blanks = true});
}

// The screen's verdict; a refusal is audited and returned.
std::optional<std::string> screen(const ShellToolServices& s, const std::string& command,
                                  std::string& advisories) {
  const screens::ShellScreenVerdict verdict =
      screens::screen_shell_command(command, s.permissions_bypass, s.home);
  if (verdict.blocked) {
    const std::string reason = verdict.blocked_reason.value_or("BLOCKED: dangerous command");
    if (s.db != nullptr)
      server::auth::write_shell_refusal_audit(*s.db, command, reason, unix_seconds(s.clock.system_now()));
    return reason;
  }
  for (const auto& w : verdict.warnings) advisories += w + "\n";
  return std::nullopt;
}

// Every file the command may have written that exists now, found from its redirections and
// writing programs; relative paths count from its leading `cd` folder, else the working root.
void record_written(RunContext& run, std::string_view command, const fs::path& root,
                    const std::string& home) {
  const auto cd = leading_cd_target(command);
  for (const auto& raw : shell_command_write_paths(command)) {
    fs::path p;
    if (raw.starts_with("~/")) {
      p = fs::path(home) / raw.substr(2);
    } else if (raw.starts_with("/")) {
      p = raw;
    } else if (cd) {
      p = (cd->starts_with("~/") ? fs::path(home) / cd->substr(2) : fs::path(*cd)) / raw;
      if (p.is_relative()) p = root / p;
    } else {
      p = root / raw;
    }
    std::error_code ec;
    if (fs::is_regular_file(p, ec)) run.written_files.add(p.lexically_normal().string());
  }
}

// In an isolated worktree the files a command touched are what git sees changed there: every
// status entry (the source of a rename or copy is skipped) and every changed path of the diff.
void record_worktree_changes(RunContext& run, const fs::path& worktree) {
  std::vector<std::string> paths;
  const auto keep = [&paths](std::string path) {
    if (!path.empty() && std::find(paths.begin(), paths.end(), path) == paths.end())
      paths.push_back(std::move(path));
  };
  const auto status =
      gitops::run_git_command(worktree, {"status", "--porcelain=v1", "-z", "--untracked-files=all"});
  if (status) {
    bool skip_next = false;
    for (const auto& entry : split_nul_separated(status->stdout_text)) {
      if (skip_next) {
        skip_next = false;
        continue;
      }
      if (entry.size() < 4) continue;
      skip_next = entry[0] == 'R' || entry[0] == 'C' || entry[1] == 'R' || entry[1] == 'C';
      keep(entry.substr(3));
    }
  }
  if (const auto diff = gitops::run_git_command(worktree, {"diff", "--name-only", "-z"})) {
    for (auto& path : split_nul_separated(diff->stdout_text)) keep(std::move(path));
  }
  for (const auto& path : paths) run.written_files.add((worktree / path).lexically_normal().string());
}

std::string run_bash(const ShellToolServices& s, RunContext& run, const json& args, const fs::path& anchor,
                     const fs::path& working_root) {
  std::string command(text::trim(call_text_arg(args, "command")));
  if (command.empty()) {
    for (const char* key : {"cmd", "text", "script", "input", "code", "shell"}) {
      const std::string value(text::trim(call_text_arg(args, key)));
      if (value.empty()) continue;
      log::out(std::string("[Operator] bash: took the command from the \"") + key + "\" argument");
      command = value;
      break;
    }
  }
  if (command.empty()) return std::string(kEmptyBashCommandText);

  // A code task in a worktree never reaches back into the repository it was made from, and a
  // `cd` into another copy of the tree lands in the same folder of the worktree.
  const auto& worktree = run.worktree;
  std::string advisories;
  if (worktree) {
    if (auto refused = code_task_root_guard(command, worktree->source_folder, worktree->folder, s.home)) {
      return *refused;
    }
    if (auto redirected = redirect_stale_cd(command, worktree->folder)) {
      command = std::move(redirected->command);
      advisories = std::move(redirected->note);
    }
  }
  if (auto refused = screen(s, command, advisories)) return *refused;
  for (const auto pattern : kDestructivePatterns) {
    if (text::ascii_lower(command).find(text::ascii_lower(pattern)) != std::string::npos) {
      advisories += "⚠ WARNING: This is a destructive command (matched '" + std::string(pattern) +
                    "'). Proceed with caution.\n";
      break;
    }
  }
  const bool background = background_arg(args);
  const std::chrono::seconds limit = bash_time_limit(args, command, background);
  // Every run on one repository shares one cargo target folder, in the node's private temporary
  // root, so a worktree does not rebuild everything from nothing.
  std::string prepared = command;
  std::vector<fs::path> caches;
  const bool cargo = has_cargo_word(command);
  if (cargo) {
    log::out("[CodeTaskBashDiag] iso_some=" + std::string(worktree ? "true" : "false") +
             " active_pd=" + run.project_folder.string() + " isolated_cwd=" + anchor.string() +
             " cmd_head=" + text::utf8_prefix_chars(command, 70));
  }
  if (worktree && !worktree->source_folder.empty() && !s.temp_root.empty() && cargo) {
    const fs::path cache = operator_target_cache_dir(s.temp_root, worktree->source_folder);
    std::error_code ec;
    fs::create_directories(cache, ec);
    caches.push_back(cache);
    prepared = "export CARGO_TARGET_DIR=" + gitops::shell_single_quote(cache.string()) + " " +
               std::string(kSkipDesktopBuildVariable) + "=1; " + command;
  }
  // The command runs as a group of its own in the anchor folder: a trailing "&", "#" comments and
  // here-documents keep working because it stands on lines of its own inside the braces.
  if (worktree) {
    log::out("[CodeTaskBash] anchor_cwd=" + anchor.string() +
             " cmd_head=" + text::utf8_prefix_chars(prepared, 80));
  }
  std::string anchor_text = anchor.string();
  std::replace(anchor_text.begin(), anchor_text.end(), '\\', '/');
  const std::string anchored = "cd " + gitops::shell_single_quote(anchor_text) + " && {\n" + prepared + "\n}";

  BashToolRequest request{anchored,           command,        anchor,       limit,
                          run.cancel_token(), run.account_id, working_root, run.verified_commands.get()};
  request.read_only = run.read_only_tools.load();
  request.recipe_hints = run.recipe_hints->snapshot();
  request.network = s.network;
  request.writable_extras = std::move(caches);
  if (background) {
    auto [id, others] = s.jobs.register_job(run.account_id, command);
    log::out("[Operator] background job " + std::to_string(id) + " started: " + preview(command));
    // The job ends with its own deadline or when the node closes, not with the run that started it.
    sandbox::ShellSandbox* sandbox = &s.sandbox;
    request.cancel.reset();
    request.verified = nullptr;  // the job may outlive the run
    s.jobs.start(id, command, limit, [sandbox, request](const std::shared_ptr<CancelToken>& cancel) {
      BashToolRequest job = request;
      job.cancel = cancel;
      return run_bash_tool(*sandbox, job);
    });
    std::string text =
        advisories + "Started background job " + std::to_string(id) + ": " + preview(command) +
        "\nIt is running now. Carry on with your next step; its exit code and output arrive on their "
        "own as a [BACKGROUND JOB " +
        std::to_string(id) +
        "] observation on a later step. Do not wait for it, do not sleep, and do not re-run it to "
        "find out whether it finished.";
    if (!others.empty()) {
      std::string list;
      for (const auto& [other, other_command] : others) {
        list += (list.empty() ? "" : "; ") + ("job " + std::to_string(other) + ": " + preview(other_command));
      }
      text += "\nAlso still running in the background: " + list + ".";
    }
    return text;
  }

  std::string output = run_bash_tool(s.sandbox, request);
  if (worktree) {
    record_worktree_changes(run, worktree->folder);
  } else if (!tools::tool_output_signals_failure(output)) {
    record_written(run, command, anchor, s.home);
  }
  // Images the node's image route wrote count as written files of the run, and each is looked at
  // as the image tool's pictures are.
  if (calls_image_generation(command)) {
    for (const auto& path : generated_image_paths(output, s.home)) {
      std::error_code ec;
      if (!fs::exists(path, ec)) continue;
      run.written_files.add(path);
      if (s.reviewer != nullptr)
        append_image_self_review(*s.reviewer, owning_run(run).image_reviews, output, path, run.request,
                                 run.bare_request);
    }
  }
  output = append_finished_background_jobs(s.jobs, run.account_id, std::move(output));
  return advisories.empty() ? output : advisories + output;
}

std::string run_monitor(const ShellToolServices& s, RunContext& run, const json& args, const fs::path& anchor,
                        const fs::path& working_root) {
  const std::string command = call_text_arg(args, "command");
  if (text::trim(command).empty()) return "Error: command is required";
  if (run.worktree) {
    if (auto refused =
            code_task_root_guard(command, run.worktree->source_folder, run.worktree->folder, s.home)) {
      return *refused;
    }
  }
  const std::chrono::seconds limit(std::min<uint64_t>(whole_arg(args, "duration_seconds").value_or(5), 60));
  std::string advisories;
  if (auto refused = screen(s, command, advisories)) return *refused;
  BashToolRequest request{command,
                          command,
                          anchor,
                          limit,
                          run.cancel_token(),
                          run.account_id,
                          working_root,
                          run.verified_commands.get()};
  request.read_only = run.read_only_tools.load();
  request.network = s.network;
  return run_bash_tool(s.sandbox, request);
}

std::string run_sleep(Clock& clock, RunContext& run, const json& args) {
  double seconds = 1.0;
  if (const auto it = args.is_object() ? args.find("seconds") : args.end();
      it != args.end() && it->is_number()) {
    seconds = it->get<double>();
  }
  if (!std::isfinite(seconds)) seconds = 1.0;
  if (seconds >= 30) seconds = 30;
  if (seconds <= 0.1) seconds = 0.1;
  const auto duration = std::chrono::milliseconds(static_cast<int64_t>(std::llround(seconds * 1000)));
  if (!sleep_unless_cancelled(clock, run, duration)) return "Operator cancelled by user during sleep.";
  char buf[64];
  std::snprintf(buf, sizeof buf, "Slept for %.1f seconds", seconds);
  return buf;
}

}  // namespace

bool is_shell_tool(std::string_view name) { return name == "bash" || name == "monitor" || name == "sleep"; }

std::chrono::seconds bash_time_limit(const json& args, std::string_view command, bool background) {
  const auto given = whole_arg(args, "timeout_sec");
  if (background) return std::chrono::seconds(std::clamp<uint64_t>(given.value_or(3600), 1, 86400));
  const bool cargo = has_cargo_word(command);
  const uint64_t fallback = cargo ? 600 : 120;
  const uint64_t cap = cargo ? 900 : 300;
  return std::chrono::seconds(std::min(given.value_or(fallback), cap));
}

bool sleep_unless_cancelled(Clock& clock, const RunContext& run, std::chrono::milliseconds duration) {
  const auto end = clock.steady_now() + duration;
  for (;;) {
    if (run.is_cancelled()) return false;
    const auto now = clock.steady_now();
    if (now >= end) return true;
    clock.sleep_for(std::min<std::chrono::steady_clock::duration>(end - now, std::chrono::milliseconds(100)));
  }
}

std::string run_shell_tool(const ShellToolServices& s, RunContext& run, std::string_view name,
                           const json& args, const fs::path& anchor, const fs::path& working_root) {
  if (name == "bash") return run_bash(s, run, args, anchor, working_root);
  if (name == "monitor") return run_monitor(s, run, args, anchor, working_root);
  return run_sleep(s.clock, run, args);
}

}  // namespace sivo::operator_
