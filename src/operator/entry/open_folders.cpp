#include "operator/entry/open_folders.h"

#include <algorithm>
#include <array>

#include "core/process.h"
#include "core/text.h"
#include "http/percent_decode.h"
#include "operator/text/small_text.h"

namespace sivo::operator_ {

namespace {

constexpr std::array<std::string_view, 12> kFolderPhrases = {
    "on screen",       "on my screen",        "on the screen",  "open on",
    "i have open",     "have a folder open",  "have open",      "this folder",
    "the folder open", "folder that is open", "currently open", "in front of me"};

constexpr std::string_view kProbeScript =
    "$s = New-Object -ComObject Shell.Application; $s.Windows() | ForEach-Object { try { $_.LocationURL } "
    "catch "
    "{} }";

}  // namespace

bool mentions_open_folder(std::string_view core_request) {
  const std::string lowered = text::ascii_lower(core_request);
  return std::ranges::any_of(
      kFolderPhrases, [&](std::string_view phrase) { return lowered.find(phrase) != std::string::npos; });
}

std::vector<std::string> open_folder_paths(std::string_view probe_output) {
  constexpr std::string_view kPrefix = "file:///";
  std::vector<std::string> folders;
  for (const std::string_view raw : text::split_lines(probe_output)) {
    const std::string_view line = text::trim(raw);
    if (!line.starts_with(kPrefix)) continue;
    std::string folder =
        text::lossy_utf8(http::percent_decode(line.substr(kPrefix.size()), http::PlusSign::kept));
    std::ranges::replace(folder, '/', '\\');
    if (std::ranges::find(folders, folder) == folders.end()) folders.push_back(std::move(folder));
  }
  return folders;
}

std::string open_folder_note(const std::vector<std::string>& folders) {
  if (folders.empty())
    return "no folder is open in the file manager right now; ask the person which folder they mean";
  return "folders open in the file manager right now (the person means one of these): " +
         join_texts(folders, "; ");
}

std::string desktop_context_addition(std::string_view note) {
  return "\n\n[Desktop context] " + std::string(note);
}

std::optional<std::string> probe_open_folders(const Env& env, std::chrono::milliseconds limit) {
  const std::optional<std::filesystem::path> program = find_program("powershell", env);
  if (!program) return std::nullopt;
  ProcessSpec spec;
  spec.program = *program;
  spec.args = {"-NoProfile", "-NonInteractive", "-Command", std::string(kProbeScript)};
  // An outside program: it sees none of the node's keys and settings.
  spec.allow_listed_env = true;
  spec.time_limit = limit;
  spec.stdout_cap = 64 * 1024;
  const Result<ProcessOutcome> ran = run_process(spec);
  if (!ran || ran->timed_out || ran->cancelled) return std::nullopt;
  return open_folder_note(open_folder_paths(ran->out));
}

}  // namespace sivo::operator_
