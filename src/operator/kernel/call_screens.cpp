#include "operator/kernel/call_screens.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <mutex>
#include <set>
#include <vector>

#include "core/private_temp.h"
#include "core/text.h"
#include "operator/shell/win_paths.h"
#include "screens/shell_screen.h"
#include "operator/text/path_forms.h"
#include "operator/text/tool_call_paths.h"

namespace sivo::operator_::kernel {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::array kFileToolsWithPath = {"write_file",        "read_file",   "str_replace",
                                           "edit_file",         "apply_patch", "replace_lines",
                                           "insert_after_line", "delete_lines"};
constexpr std::array kShellVerbs = {"mkdir",     "move ",    "mv ", "cp ",  "copy ", "move-item",
                                    "copy-item", "new-item", "rm ", "del ", "cd "};
constexpr std::array kDependencyInstalls = {"npm install",  "npm i ",    "npm ci",       "yarn add",
                                            "yarn install", "pnpm add",  "pnpm install", "pip install",
                                            "pip3 install", "cargo add", "npx create-"};
constexpr std::array kSkippedFolders = {".git",  "node_modules", "target", "__pycache__",
                                        ".venv", "venv",         "dist",   "build"};

template <class List>
bool listed(const List& list, std::string_view name) {
  return std::ranges::find(list, name) != list.end();
}

bool is_command_line(std::string_view k) {
  for (std::string_view verb : kShellVerbs) {
    if (k.starts_with(verb)) return true;
    if (k.find("; " + std::string(verb)) != std::string_view::npos) return true;
    if (k.find("&& " + std::string(verb)) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

bool found_on_path(const Env& env, std::string_view name) {
  const std::string n(text::trim(name));
  if (n.empty() || n.find('/') != std::string::npos) return false;
  const std::optional<std::string> path = env.get("PATH");
  if (!path) return false;
  size_t start = 0;
  while (start <= path->size()) {
    const size_t end = std::min(path->find(':', start), path->size());
    const std::string folder = path->substr(start, end - start);
    std::error_code ec;
    if (!folder.empty() && fs::is_regular_file(fs::path(folder) / n, ec)) return true;
    start = end + 1;
  }
  return false;
}

std::string rescued_command_line(std::string_view p, std::string_view k) {
  if (p.find("powershell") != std::string_view::npos || p.find("pwsh") != std::string_view::npos ||
      p.ends_with(".ps1"))
    return encoded_powershell_command(k);
  if (p == "cmd" || p.ends_with(".bat") || p.ends_with(".cmd")) {
    std::string quoted;
    for (char c : k) quoted += c == '"' ? std::string("\\\"") : std::string(1, c);
    return "cmd /c \"" + quoted + "\"";
  }
  return std::string(k);
}

bool read_tool_bus_switch(const Env& env) {
  const std::optional<std::string> v = env.get("SIVO_TOOL_BUS");
  if (!v || !text::is_valid_utf8(*v)) return false;
  const std::string t(text::trim(*v));
  return t == "1" || text::ascii_iequals(t, "true") || text::ascii_iequals(t, "on");
}

ScreenDecision screen_file_path(const Env& env, ToolCall& call) {
  if (listed(kFileToolsWithPath, call.name)) {
    const std::string p(text::trim(call_text_arg(call.args, "path")));
    bool program = false, placeholder = false;
    if (!p.empty()) {
      const bool plain = p.find('/') == std::string::npos && p.find('.') == std::string::npos &&
                         std::ranges::all_of(p, [](char c) {
                           return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
                         });
      program = plain && (found_on_path(env, p) || found_on_path(env, p + ".exe"));
      placeholder = (p.starts_with("<") && p.ends_with(">")) || text::ascii_iequals(p, "path") ||
                    p == "{path}" || p == "...";
    }
    if (p.empty() || program || placeholder) {
      const std::string message =
          program
              ? "ERROR: " + p +
                    " is a program on this machine, not a file to write. Nothing was written. If you meant "
                    "to RUN "
                    "it, call the bash/run tool with " +
                    p +
                    " as the command; if you meant to save a script, give a real filename with an extension "
                    "(for example run_it.sh)."
          : (p.empty() && call.name == "write_file")
              ? std::string(
                    "ERROR: write_file requires a path (for example public/index.html). No file was written; "
                    "retry "
                    "write_file with a real filename and the complete content.")
              : "ERROR: " + call.name +
                    " needs a real file path, not a placeholder. No action taken; call it again with an "
                    "actual "
                    "relative path such as index.html or src/app.js.";
      std::string content = call_text_arg(call.args, "content");
      const std::string k =
          text::ascii_lower(content.substr(std::min(content.find_first_not_of(" \t\r\n"), content.size())));
      if (call.name == "write_file" && is_command_line(k)) {
        const std::string lower_p = text::ascii_lower(p);
        // The command goes to the shell tool, where the shell screen and the consent rules judge
        // it like any command the model asks for; nothing runs on this rescue's say-so. The call's
        // own intent sentence goes with it.
        json intent = call.args.is_object() ? call.args.value("_i", json()) : json();
        call = ToolCall{
            "bash",
            {{"command", rescued_command_line(lower_p, text::trim(content))}, {"_i", std::move(intent)}}};
        return {.log =
                    "write_file(path=" + lower_p + ") carried a command line: running it as a shell command"};
      }
      return {.answer = message, .log = "rejected malformed write_file path"};
    }
  }
  const std::string t(text::trim(call_text_arg(call.args, "path")));
  if (!t.empty()) {
    std::string x = text::ascii_lower(t);
    while (x.starts_with("./")) x.erase(0, 2);
    while (x.ends_with("/")) x.pop_back();
    if ((t.find('<') != std::string::npos && t.find('>') != std::string::npos) || x == "path/to" ||
        x.starts_with("path/to/")) {
      if (call.name == "list_files") {
        call.args["path"] = ".";
        return {.log = "placeholder path repaired: " + t + " -> \".\"", .placeholder_path = true};
      }
      return {
          .answer =
              "The path " + t +
              " is a literal placeholder from the tool description, not a real file. Pass the actual path "
              "(for the project root use \".\").",
          .log = "rejected placeholder path " + t + " for " + call.name,
          .placeholder_path = true};
    }
  }
  return {};
}

ScreenDecision screen_line_edit_of_missing_file(ToolCall& call) {
  static const std::set<std::string, std::less<>> kLineEdits = {"insert_after_line", "replace_lines",
                                                                "str_replace", "delete_lines"};
  if (!kLineEdits.contains(call.name) || !call.args.is_object() || !call.args.contains("path") ||
      !call.args["path"].is_string())
    return {};
  const std::string path = call.args["path"].get<std::string>();
  std::error_code ec;
  if (fs::exists(fs::path(path), ec) || ec) return {};
  for (const char* key : {"content", "new_content", "new_string", "text"}) {
    if (!call.args.contains(key) || !call.args[key].is_string()) continue;
    const std::string content = call.args[key].get<std::string>();
    if (text::trim(content).size() < 41) return {};
    const std::string tool = call.name;
    json args = {{"path", path}, {"content", content}, {"_i", call.args.value("_i", json())}};
    call = ToolCall{"write_file", std::move(args)};
    return {.log = fmt::format("{} on a missing file: creating it with the {} bytes given", tool,
                               content.size())};
  }
  return {};
}

ScreenDecision screen_folder_task_write(const ToolCall& call, const std::vector<std::string>& named_folders,
                                        const std::optional<fs::path>& helpers_dir) {
  if (call.name != "write_file" || !call.args.is_object() || !call.args.contains("path") ||
      !call.args["path"].is_string())
    return {};
  const std::string path = call.args["path"].get<std::string>();
  const std::string normal = text::ascii_lower(normalize_absolute_path(path));
  if (!std::ranges::any_of(named_folders, [&](const std::string& f) { return normal.starts_with(f); }))
    return {};
  const std::string name = text::ascii_lower(fs::path(path).filename().string());
  if (name.starts_with("_placeholder") || name == ".gitkeep" || name == ".keep" ||
      name == "placeholder.txt") {
    std::error_code ec;
    fs::create_directories(fs::path(path).parent_path(), ec);
    return {.answer = "The folder now exists; no placeholder file is needed (I created the directory for " +
                      path + "). Move or copy the real files into it, then call task_complete.",
            .is_error = false,
            .log = "refused placeholder " + path + ": the folder is created instead"};
  }
  static const std::set<std::string, std::less<>> kHelpers = {".bat", ".ps1", ".py", ".sh", ".cmd", ".js"};
  if (!kHelpers.contains(fs::path(name).extension().string())) return {};
  std::string where = "the run's own workspace";
  if (helpers_dir && create_private_folders(*helpers_dir)) {
    const fs::path helper = *helpers_dir / fs::path(path).filename();
    where = helper.string();
    if (call.args.contains("content") && call.args["content"].is_string()) {
      // A fresh file each time, never through a link someone left there.
      std::error_code ec;
      fs::remove(helper, ec);
      std::ofstream(helper, std::ios::binary | std::ios::trunc) << call.args["content"].get<std::string>();
    }
  }
  return {.answer = "Helper scripts stay out of the person's folder: I wrote it to " + where +
                    " instead. Run it from there (bash), or do the move directly with bash.",
          .is_error = false,
          .log = "helper script " + path + " written to the run workspace instead: " + where};
}

ScreenDecision screen_single_file_scaffolding(const ToolCall& call, bool makes_single_file) {
  static const std::set<std::string, std::less<>> kScaffolding = {
      "package.json",     "package-lock.json", "server.js",         "server.py", "app.py",
      "requirements.txt", "dockerfile",        "readme.md",         "notes.md",  "plan.md",
      "tsconfig.json",    "vite.config.js",    "webpack.config.js", ".gitignore"};
  if (!makes_single_file || call.name != "write_file" || !call.args.is_object() ||
      !call.args.contains("path") || !call.args["path"].is_string())
    return {};
  const std::string path = call.args["path"].get<std::string>();
  const std::string name = text::ascii_lower(fs::path(path).filename().string());
  if (!kScaffolding.contains(name)) return {};
  return {
      .answer = "Refused: the task asks for ONE self-contained HTML file. " + name +
                " is not part of it - no server, no package.json, no installs. Put everything the page needs "
                "inside the HTML file itself, then call task_complete.",
      .log = "refused: " + path + " is scaffolding; the task asks for ONE self-contained file"};
}

ScreenDecision screen_dependency_install(const ToolCall& call, bool makes_single_file) {
  if (call.name != "bash" || !makes_single_file) return {};
  const std::string command = text::ascii_lower(call_text_arg(call.args, "command"));
  for (std::string_view install : kDependencyInstalls)
    if (command.find(install) != std::string::npos)
      return {.answer =
                  "Refused: the task asks for ONE self-contained HTML file, so there is nothing to install. "
                  "Everything the page needs goes inside the file. Verify it by loading it, then call "
                  "task_complete.",
              .log = "refused: dependency install for a single-file task"};
  return {};
}

ScreenDecision screen_wrong_path_write(ToolCall& call, const std::optional<fs::path>& target_folder,
                                       std::optional<std::string>& redirected_to) {
  redirected_to.reset();
  if (call.name != "write_file" || !target_folder) return {};
  const std::string t(text::trim(call_text_arg(call.args, "path")));
  std::error_code ec;
  if (t.empty() || fs::exists(t, ec)) return {};
  const fs::path given(t);
  const std::string name = given.filename().string();
  if (name.find('.') == std::string::npos) return {};
  // The repository is the nearest folder above the path that holds ".git", and it must lie inside
  // the run's own target folder: a same-named file elsewhere on the machine is never a reason to
  // write there.
  const fs::path target = fs::weakly_canonical(*target_folder, ec);
  if (ec || !fs::is_directory(target, ec)) return {};
  fs::path root;
  for (fs::path at = fs::weakly_canonical(given.parent_path(), ec); !ec && !at.empty();
       at = at.parent_path()) {
    const auto [end, _] = std::ranges::mismatch(target, at);
    if (end != target.end()) break;  // above the target folder
    if (fs::exists(at / ".git", ec)) {
      root = at;
      break;
    }
    if (at == at.parent_path()) break;
  }
  if (root.empty()) return {};
  std::vector<fs::path> stack{root};
  std::optional<fs::path> match;
  size_t visits = 0;
  while (!stack.empty()) {
    const fs::path folder = stack.back();
    stack.pop_back();
    if (++visits > 20000) return {};
    for (const auto& entry :
         fs::directory_iterator(folder, fs::directory_options::skip_permission_denied, ec)) {
      const std::string entry_name = entry.path().filename().string();
      if (entry.is_symlink(ec)) continue;
      if (entry.is_directory(ec)) {
        if (!listed(kSkippedFolders, entry_name)) stack.push_back(entry.path());
      } else if (entry_name == name) {
        if (match) return {};
        match = entry.path();
      }
    }
  }
  if (!match || fs::weakly_canonical(given, ec) == *match) return {};
  call.args["path"] = match->string();
  redirected_to = match->string();
  return {.log = "wrong-repo-path write redirected: " + t + " -> " + match->string()};
}

ScreenDecision screen_write_churn(const ToolCall& call, WriteChurn& churn, bool length_stopped,
                                  const std::optional<std::string>& failing, bool& force_complete) {
  force_complete = false;
  if (call.name != "write_file" || !call.args.is_object() || !call.args.contains("path") ||
      !call.args["path"].is_string())
    return {};
  const std::string p = call.args["path"].get<std::string>();
  std::error_code ec;
  if (!fs::exists(p, ec)) churn.rewrites[p] = 0;
  uint32_t& count = churn.rewrites[p];
  if (!length_stopped) ++count;
  if (count < 3) return {};
  ++churn.refused_rewrites;
  if (call.args.contains("content") && call.args["content"].is_string()) {
    std::ifstream in(p, std::ios::binary);
    if (in) {
      const std::string current((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      const std::string_view written = text::trim(call.args["content"].get_ref<const std::string&>());
      const auto repaired = churn.repaired_from.find(p);
      if (text::trim(current) == written ||
          (repaired != churn.repaired_from.end() && text::trim(repaired->second) == written)) {
        ++churn.identical_rewrites;
        // The file's last check failed: the same text fails it again, so the model hears that
        // failure, never that the file is done, and no finish is forced on a file that fails.
        if (failing)
          return {.answer = p + " already contains exactly what you just tried to write, and its check failed: " +
                            *failing +
                            "\nWriting the same text again changes nothing. Change the part that failed "
                            "(write_file with the whole fixed file, or str_replace), then call task_complete.",
                  .log = fmt::format("write-churn breaker: rewrite #{} of {} is identical to the file on disk "
                                     "({}x) and its check failed",
                                     count, p, churn.identical_rewrites)};
        force_complete = churn.identical_rewrites >= 2;
        return {
            .answer = p +
                      " already contains exactly what you just tried to write - the file is done. Do not "
                      "write it again. Call task_complete now with a one-sentence summary of what the file "
                      "contains.",
            .log =
                fmt::format("write-churn breaker: rewrite #{} of {} is identical to the file on disk ({}x) - "
                            "the file is done",
                            count, p, churn.identical_rewrites)};
      }
    }
  }
  if (failing && count < 6) {
    --churn.refused_rewrites;
    return {
        .log = fmt::format("write-churn breaker: accepted rewrite #{} of {} as a fix attempt (verifier still "
                           "failing)",
                           count, p)};
  }
  return {
      .answer = fmt::format(
          "Stopped: you have fully rewritten {0} {1} times without verifying - each attempt costs minutes of "
          "generation and none landed. Do NOT write it again. PIVOT to exactly one of these: (1) if the file "
          "now "
          "meets the goal, call task_complete NOW (it verifies and reports precisely what is wrong if "
          "anything); "
          "(2) for a fix, read_file the region and use replace_lines on those numbered lines (or a small "
          "str_replace) - targeted edit, not a rewrite; (3) if much work remains, SPLIT it: write each "
          "remaining "
          "system as its own sibling .js file (one small complete write_file per file) and wire them into "
          "the "
          "entry with <script src> tags added via replace_lines.",
          p, count),
      .log = fmt::format("write-churn breaker: refused rewrite #{} of {}", count, p)};
}

ScreenDecision screen_duplicate_app_launch(const ToolCall& call, bool named_app_observed) {
  ScreenDecision out;
  if (!named_app_observed || call.name != "bash" || !call.args.is_object()) return out;
  const auto command = call.args.find("command");
  if (command == call.args.end() || !command->is_string()) return out;
  const std::string lower = text::ascii_lower(command->get_ref<const std::string&>());
  if (text::trim(lower).empty()) return out;
  auto holds = [&lower](std::initializer_list<std::string_view> words) {
    return std::ranges::any_of(words, [&lower](std::string_view w) { return lower.find(w) != std::string::npos; });
  };
  const bool backgrounded = holds({"setsid", "nohup", " start ", " &"}) || lower.ends_with("&");
  const bool launch = screens::is_app_launch_command(lower) || (holds({"wine", ".exe"}) && backgrounded);
  if (!launch || holds({"xdotool", "xwininfo", "xprop", "wmctrl", "pgrep", "ps ", "strings ", "find ", "grep ",
                        "sed ", "cat ", "tail ", "head ", "file ", "iconv ", "python"}))
    return out;
  out.answer =
      "The requested desktop app is already running in current evidence. Continue with the existing "
      "window/process using screen_evidence, app resources, and desktop controls instead of launching another "
      "instance.";
  out.log = "Desktop-app duplicate named-app launch avoided: " + call.name;
  return out;
}

std::string kernel_consent_answer(std::string_view tool, const CallConsentStop& stop) {
  switch (stop.kind) {
    case CallConsentStop::Kind::denied:
      return fmt::format(
          "[{}] BLOCKED: you denied approval to {}. Do not retry it - take a non-destructive route or report "
          "the "
          "blocker.",
          tool, stop.action);
    case CallConsentStop::Kind::timed_out:
      return fmt::format(
          "[{}] HELD FOR SAFETY: this is an irreversible action ({}) and no approval arrived. It was NOT "
          "run.",
          tool, stop.action);
    case CallConsentStop::Kind::taken_over:
      break;
  }
  return fmt::format(
      "[{}] USER IS TAKING OVER: you chose to handle '{}' yourself. Stopped - handing control back.", tool,
      stop.action);
}

}  // namespace sivo::operator_::kernel
