#include "operator/builder/shortcuts/shell_command.h"

#include <algorithm>
#include <filesystem>
#include <map>

#include "artifacts/artifact_file.h"
#include "core/redact.h"
#include "core/text.h"
#include "core/text_scan.h"
#include "core/time.h"
#include "operator/builder/shortcuts/source_checks.h"
#include "operator/run/dispatch.h"
#include "operator/run/evidence_watch.h"
#include "operator/run/operator_services.h"
#include "operator/shell/shell_runner.h"
#include "operator/shell/written_paths.h"
#include "operator/text/path_forms.h"
#include "operator/text/reply_shapes.h"
#include "operator/text/request/phrases.h"
#include "operator/text/small_text.h"
#include "screens/shell_screen.h"
#include "server/app_state.h"
#include "server/auth/audit_log.h"
#include "server/blocking_work.h"
#include "tools/tool_result_text.h"

namespace sivo::operator_::shortcuts {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

using sivo::text::contains;

void add_once(std::vector<std::string>& paths, std::string path) {
  if (!path.empty() && std::ranges::find(paths, path) == paths.end()) paths.push_back(std::move(path));
}

std::string extension_of(std::string_view path) {
  std::string ext = text::ascii_lower(fs::path(std::string(path)).extension().string());
  if (!ext.empty() && ext.front() == '.') ext.erase(0, 1);
  return ext;
}

bool has_extension(std::string_view path, const std::vector<std::string>& extensions) {
  const std::string ext = extension_of(path);
  return !ext.empty() && std::ranges::find(extensions, ext) != extensions.end();
}

constexpr std::string_view kSourceExtensions[] = {"rs",  "py",  "js",   "mjs",  "cjs", "jsx", "ts",  "tsx",
                                                  "mts", "cts", "json", "html", "css", "sh",  "bash"};
bool is_source_file(std::string_view path) {
  const std::string ext = extension_of(path);
  return std::ranges::find(kSourceExtensions, ext) != std::end(kSourceExtensions);
}

// The folders whose new files may be the command's outputs: those of the named outputs, and the
// run's project folder.
std::vector<fs::path> output_folders(const std::vector<std::string>& named, const RunContext& run) {
  std::vector<fs::path> folders;
  auto add = [&](fs::path folder) {
    std::error_code ec;
    if (!folder.empty() && fs::is_directory(folder, ec) &&
        std::ranges::find(folders, folder) == folders.end())
      folders.push_back(std::move(folder));
  };
  for (const std::string& path : named) {
    std::error_code ec;
    add(fs::is_directory(path, ec) ? fs::path(path) : fs::path(path).parent_path());
  }
  add(run.project_folder);
  return folders;
}

// The direct regular files of the folders with their stamps, to see afterwards what the command
// made or changed.
std::map<std::string, FileStamp> stamp_folders(const std::vector<fs::path>& folders) {
  std::map<std::string, FileStamp> stamps;
  for (const fs::path& folder : folders) {
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
      if (std::error_code k; it->is_regular_file(k) && !it->is_symlink(k))
        stamps[it->path().string()] = file_change_stamp(it->path());
  }
  return stamps;
}

// The files of those folders with one of the extensions that are new or changed since `before`.
std::vector<std::string> changed_in_folders(const std::vector<fs::path>& folders,
                                            const std::map<std::string, FileStamp>& before,
                                            const std::vector<std::string>& extensions) {
  std::vector<std::string> found;
  for (const auto& [path, stamp] : stamp_folders(folders)) {
    if (!has_extension(path, extensions)) continue;
    const auto was = before.find(path);
    if (was == before.end() || was->second != stamp) found.push_back(path);
  }
  return found;
}

// The request asks for a file to be made or changed.
bool asks_for_change(std::string_view lower) {
  constexpr std::string_view kVerbs[] = {"create", "write",    "edit", "update", "modify",
                                         "fix",    "generate", "save", "output"};
  return std::ranges::any_of(kVerbs, [&](std::string_view verb) { return contains(lower, verb); });
}

std::string joined(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += sep;
    out += item;
  }
  return out;
}

}  // namespace

std::vector<std::string> named_output_paths(std::string_view core, std::string_view command,
                                            std::string_view home) {
  std::vector<std::string> paths;
  if (std::optional<std::string> first = first_path_mention(core, home))
    add_once(paths, expand_home_path(*first, home));
  for (std::string_view word : blank_separated_words(command)) {
    const size_t eq = word.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view value = word.substr(eq + 1);
    constexpr std::string_view kTrim = "\"',;`";
    while (!value.empty() && kTrim.find(value.front()) != std::string_view::npos) value.remove_prefix(1);
    while (!value.empty() && kTrim.find(value.back()) != std::string_view::npos) value.remove_suffix(1);
    if (value.starts_with("/") || value.starts_with("~/") || contains(value, ":\\") || contains(value, ":/"))
      if (!value.starts_with("//") && !contains(value, "://")) add_once(paths, expand_home_path(value, home));
  }
  for (const std::string& target : redirect_write_paths(command))
    add_once(paths, expand_home_path(target, home));
  return paths;
}

std::vector<std::string> relative_redirect_paths(std::string_view command, const fs::path& folder) {
  std::vector<std::string> paths;
  if (folder.empty()) return paths;
  for (const std::string& target : redirect_targets(command)) {
    const fs::path p(target);
    if (p.is_absolute() || target.starts_with("~") || text::contains(target, ":\\") || text::contains(target, ":/"))
      continue;
    add_once(paths, (folder / p).lexically_normal().string());
  }
  return paths;
}

std::vector<std::string> requested_source_extensions(std::string_view lower) {
  std::vector<std::string> out;
  if (!asks_for_change(lower)) return out;
  const std::pair<std::string_view, std::string_view> kinds[] = {
      {"python script", "py"},     {"python file", "py"},       {"python module", "py"},
      {"javascript script", "js"}, {"javascript file", "js"},   {"javascript source", "js"},
      {"typescript file", "ts"},   {"typescript source", "ts"}, {"tsx component", "tsx"},
      {"tsx file", "tsx"},         {"shell script", "sh"},      {"bash script", "sh"},
      {"json file", "json"},       {"html file", "html"},       {"html page", "html"},
      {"css file", "css"},         {"stylesheet", "css"}};
  for (const auto& [phrase, ext] : kinds)
    if (contains(lower, phrase)) add_once(out, std::string(ext));
  return out;
}

bool shell_output_failed(std::string_view output) {
  // The exit status the bash tool reports decides; without one, the tool's own refusal forms (a
  // screen's "BLOCKED", a sandbox refusal, an executor error) and its structured failure fields.
  if (const std::optional<int> code = exit_code_from_result(output)) return *code != 0;
  const std::string_view lead = text::trim(output);
  return lead.starts_with("BLOCKED") || lead.starts_with("Command refused:") ||
         lead.starts_with("[bash] ERROR") || tools::tool_output_signals_failure(output);
}

bool exact_shell_trigger(const ShortcutRequest& r) { return extract_exact_shell_command(r.core).has_value(); }

boost::asio::awaitable<std::optional<OperatorResult>> run_exact_shell(ShortcutScope scope) {
  const ShortcutRequest& r = scope.request;
  // A command is run as written only for the device's owner; any other origin goes to the general
  // run, whose tool rules ask first.
  if (scope.run->origin != RunOrigin::owner) co_return std::nullopt;
  const std::optional<std::string> found = extract_exact_shell_command(r.core);
  if (!found) co_return std::nullopt;
  const std::string command = *found;
  const std::string shown_command = redact::redact_sensitive_lines(command);

  const screens::ShellScreenVerdict screen = screens::screen_shell_command(command, false, r.home);
  if (screen.blocked) {
    std::string summary = screen.blocked_reason.value_or("BLOCKED: dangerous command");
    if (scope.state.database) {
      db::Database& database = *scope.state.database;
      co_await server::run_blocking_work(scope.state, [&] {
        server::auth::write_shell_refusal_audit(database, command, summary,
                                                unix_seconds(scope.state.auth.clock->system_now()));
      });
    }
    remember_lesson(scope, kExactShellRoute, "refused unrun: " + shown_command + " - " + summary);
    co_return shortcut_outcome(std::move(summary), {}, false);
  }

  // The folder the command runs in is settled first: a file it writes under a relative name
  // ("> a.zip") lies there, and that folder is stamped with the others before the run.
  if (!ensure_working_folder(scope))
    co_return shortcut_outcome("Could not reserve a working folder for the command.", {}, false);
  std::vector<std::string> outputs = named_output_paths(r.core, command, r.home);
  const std::vector<std::string> named = outputs;
  std::vector<std::string> exports;
  for (const std::string& ext : requested_output_extensions(r.core))
    add_once(exports, ext.starts_with(".") ? ext.substr(1) : ext);
  const std::vector<std::string> sources = requested_source_extensions(r.lower);
  const std::vector<fs::path> folders = output_folders(named, *scope.run);
  const std::map<std::string, FileStamp> before = stamp_folders(folders);
  const size_t written_before = scope.run->written_files.size();

  emit(scope, {{"type", "tool_call"},
               {"tool", "bash"},
               {"description", "Run the exact shell command requested by the user."},
               {"args", {{"command", shown_command}}}});
  json bash_args{{"command", command}, {"timeout_sec", 60}};
  auto running = scope.services.calls->execute_tool(scope.run, std::string("bash"), std::move(bash_args));
  std::string output = co_await std::move(running);
  const std::string shown_output = redact::redact_sensitive_lines(output);
  emit(scope, {{"type", "tool_result"}, {"tool", "bash"}, {"result", {{"output", shown_output}}}});
  // What the bash tool itself saw the command write counts as named by the command.
  const std::vector<std::string> tool_written = scope.run->written_files.snapshot();
  for (size_t i = written_before; i < tool_written.size(); ++i) add_once(outputs, tool_written[i]);
  // A redirection under a relative name wrote into the command's folder: the file counts when
  // the command made or changed it (one left from before, untouched, is not its output).
  for (std::string& target : relative_redirect_paths(command, scope.run->project_folder)) {
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(target, ec))) continue;
    const auto was = before.find(target);
    if (was == before.end() || was->second != file_change_stamp(target)) add_once(outputs, std::move(target));
  }

  std::string summary = "Ran exact shell command:\n" + shown_command + "\n\n" + shown_output;
  auto failed = [&](std::string text, std::string_view why) -> OperatorResult {
    remember_lesson(scope, kExactShellRoute, shown_command + " - " + std::string(why));
    return shortcut_outcome(std::move(text), outputs, false);
  };
  if (shell_output_failed(output)) co_return failed(summary, "the command failed");

  if (!exports.empty()) {
    std::vector<std::string> candidates;
    for (const std::string& path : outputs)
      if (has_extension(path, exports)) candidates.push_back(path);
    if (candidates.empty())
      for (std::string& path : changed_in_folders(folders, before, exports)) {
        add_once(outputs, path);
        candidates.push_back(std::move(path));
      }
    if (candidates.empty())
      co_return failed(
          "Could not complete the requested export: no verified output artifact was created for "
          "extension(s): " +
              joined(exports, ", ") + ".\n\n" + summary,
          "no export was written");
    std::vector<std::string> invalid;
    for (const std::string& path : candidates)
      if (std::optional<std::string> problem = artifacts::validate_artifact_file(path, exports))
        invalid.push_back(path + ": " + *problem);
    if (invalid.size() == candidates.size())
      co_return failed("Could not complete the requested export: output artifact validation failed.\n\n" +
                           summary + "\n\nInvalid artifact(s):\n" + joined(invalid, "\n"),
                       "the export failed its format check");
    if (!invalid.empty())
      summary += "\n\nSome requested output artifact(s) failed validation:\n" + joined(invalid, "\n");
  }

  if (!sources.empty()) {
    auto has_source = [&] {
      return std::ranges::any_of(outputs, [&](const auto& p) { return has_extension(p, sources); });
    };
    if (!has_source())
      for (const std::string& path : named)
        for (const std::string& ext : sources) {
          const std::string sibling = path + "." + ext;
          const auto stamp = before.find(sibling);
          std::error_code ec;
          if (fs::is_regular_file(sibling, ec) && !fs::is_symlink(sibling, ec) &&
              (stamp == before.end() || stamp->second != file_change_stamp(sibling)))
            add_once(outputs, sibling);
        }
    if (!has_source())
      for (std::string& path : changed_in_folders(folders, before, sources))
        add_once(outputs, std::move(path));
  }
  const bool any_source =
      std::ranges::any_of(outputs, [](const std::string& p) { return is_source_file(p); });
  const std::string lower_command = text::ascii_lower(command);
  const bool asks_source = asks_for_change(r.lower);
  if (any_source && (asks_source || contains(lower_command, ">") || contains(lower_command, "tee ") ||
                     contains(lower_command, "sed -i"))) {
    emit(scope, {{"type", "tool_call"},
                 {"tool", "source_validation"},
                 {"description", "Validate source files changed by the exact shell command."},
                 {"args", {{"paths", outputs}}}});
    auto checking = source_check_failures(scope, outputs);
    std::vector<std::string> problems = co_await std::move(checking);
    if (!problems.empty()) {
      const std::string all = joined(problems, "\n\n");
      emit(scope, {{"type", "tool_result"}, {"tool", "source_validation"}, {"result", {{"error", all}}}});
      co_return failed("Could not complete the requested source change: source validation failed.\n\n" +
                           summary + "\n\nValidation failures:\n" + all,
                       "its source change did not pass its checks");
    }
    emit(scope, {{"type", "tool_result"},
                 {"tool", "source_validation"},
                 {"result", {{"output", "Source validation passed for exact-shell output paths."}}}});
  }

  remember_success(scope, kExactShellRoute, outputs,
                   "Ran exact shell command: " + shown_command + " (finished)");
  if (const std::optional<int> code = exit_code_from_result(output))
    refresh_artifact_handle(operator_runs(scope.state).evidence, scope.run->run_id,
                            CommandExitHandle{shown_command, *code},
                            current_run_notes_path(operator_runs(scope.state), *scope.run));
  co_return shortcut_outcome(std::move(summary), std::move(outputs), true);
}

}  // namespace sivo::operator_::shortcuts
