// Small text and file rules the server keeps for other parts of the system: the reply of a
// download choice, words joined single-spaced, the outcome of a delegated child that never ran,
// the colour grade of a video shot as an ffmpeg filter chain, the operator job kinds and the
// queued-job test, a Node project's server entry, and one line of an ffmpeg concat list.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace sivo::server {

std::string download_choice_reply(std::string_view option_label, std::string_view request);
// ASCII capitals lowered, Unicode white-space runs as one space, no space at either end.
std::string join_words_single_spaced(std::string_view text);

struct ChildOutcome {
  std::string label;
  std::string task;
  std::string status;
  std::string summary;
};
ChildOutcome cancelled_child_outcome(std::string_view label, std::string_view task);

struct ColorGrade {
  double brightness = 0;
  double contrast = 0;
  double saturation = 0;
  double warmth = 0;
};
// The eq filter, and a colour balance for a warmth away from zero; none when nothing changes.
std::optional<std::string> color_grade_filter(const ColorGrade& grade);

bool is_operator_agent_kind(std::string_view kind);
bool is_queued_operator_job(std::string_view kind, std::string_view status);

struct ProjectProbe {
  std::filesystem::path folder;
  bool has_node_modules = false;
  bool has_package_json = false;
};
ProjectProbe probe_project_dir(const std::filesystem::path& folder);
// The script that starts the project's server (from package.json, else a usual file name), when
// its text listens or creates a server.
std::optional<std::string> find_node_server_entry(const std::filesystem::path& folder);
bool has_node_server_entry(const std::filesystem::path& folder);

// "file '<path>'\n" with forward slashes and each single quote written as '\''.
std::string concat_list_entry(const std::filesystem::path& path);

}  // namespace sivo::server
