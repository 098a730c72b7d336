#include "operator/tools/call_preparation.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <system_error>

#include "core/text.h"
#include "core/text_scan.h"
#include "gitops/git_tools.h"
#include "operator/text/request/aims.h"
#include "operator/text/request/words.h"
#include "operator/tools/operator_paths.h"

namespace sivo::operator_ {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 70> kDeliverableExtensions = {
    "html", "htm",  "js",    "mjs",  "css",    "json",    "svg",   "png",  "jpg",  "jpeg", "webp", "gif",
    "ico",  "woff", "woff2", "ttf",  "otf",    "wasm",    "map",   "py",   "ts",   "tsx",  "jsx",  "cjs",
    "mts",  "cts",  "rs",    "go",   "rb",     "java",    "kt",    "kts",  "c",    "h",    "cpp",  "cc",
    "cxx",  "hpp",  "hh",    "cs",   "php",    "swift",   "scala", "dart", "lua",  "pl",   "r",    "jl",
    "ex",   "exs",  "clj",   "sh",   "bash",   "zsh",     "sql",   "graphql", "gql", "proto", "vue", "svelte",
    "astro", "yaml", "yml",  "toml", "xml",    "ini",     "cfg",   "conf", "csv",  "tsv"};
constexpr std::array<std::string_view, 6> kNotesExtensions = {"txt", "md", "log", "markdown", "rst", "org"};
constexpr std::array<std::string_view, 6> kWebPageFolders = {"public", "static", "client", "frontend", "web", "www"};
constexpr std::array<std::string_view, 8> kAnchoredFileTools = {
    "write_file", "read_file", "str_replace", "edit_file", "apply_patch", "list_files", "replace_lines",
    "insert_after_line"};
constexpr std::array<std::string_view, 7> kWriteTools = {
    "write_file", "str_replace", "edit_file", "apply_patch", "replace_lines", "insert_after_line", "delete_lines"};

template <size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// A name with a dot after its first character.
bool name_has_extension(const std::string& name) { return name.find('.', 1) != std::string::npos; }

const std::string* string_arg(const nlohmann::json& args, const char* key) {
  if (!args.is_object()) return nullptr;
  const auto it = args.find(key);
  return it != args.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

bool is_placeholder_path(std::string_view trimmed_path) {
  return trimmed_path.empty() || (trimmed_path.starts_with('<') && trimmed_path.ends_with('>')) ||
         text::ascii_iequals(trimmed_path, "path") || trimmed_path == "{path}" || trimmed_path == "...";
}

bool is_folder(const std::string& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

}  // namespace

std::optional<std::string> primary_output_folder(const std::optional<std::string>& primary_artifact) {
  if (!primary_artifact) return std::nullopt;
  const fs::path artifact(*primary_artifact);
  const fs::path folder = artifact.parent_path();
  if (folder.empty()) return std::nullopt;
  const std::string folder_name = folder.filename().string();
  const std::string file_name = artifact.filename().string();
  const bool page_index = text::ascii_iequals(file_name, "index.html") || text::ascii_iequals(file_name, "index.htm");
  const std::string lower_folder = text::ascii_lower(folder_name);
  const bool one_up = page_index ? listed(kWebPageFolders, lower_folder) || lower_folder == "dist" ||
                                       name_has_extension(folder_name)
                                 : name_has_extension(folder_name);
  if (one_up && !folder.parent_path().empty()) return folder.parent_path().string();
  return folder.string();
}

ToolCall prepare_tool_call(ToolCall call, const std::optional<std::string>& primary_artifact) {
  const std::optional<std::string> folder = primary_output_folder(primary_artifact);
  if (!folder) return call;
  if (call.name == "bash") {
    const std::string* command = string_arg(call.args, "command");
    // An empty command is left as it came, for the tool to refuse as an empty call: wrapped, it
    // would run as a shell syntax error.
    if (command != nullptr && !text::trim(*command).empty() && command->find(*folder) == std::string::npos) {
      call.args["command"] = "cd " + gitops::shell_single_quote(*folder) + " && ( " + *command + " )";
    }
    return call;
  }
  if (!listed(kAnchoredFileTools, call.name) || !is_folder(*folder)) return call;
  const std::string* path = string_arg(call.args, "path");
  if (path == nullptr) return call;
  const std::string_view trimmed = text::trim(*path);
  if (is_placeholder_path(trimmed)) {
    if (call.name == "list_files") call.args["path"] = *folder;
    return call;
  }
  if (!is_absolute_path(trimmed)) call.args["path"] = join_path_native_separator(*folder, trimmed);
  return call;
}

bool is_junk_side_file_write(const ToolCall& prepared, const std::optional<std::string>& primary_artifact,
                             std::string_view request) {
  if (!primary_artifact || !listed(kWriteTools, prepared.name)) return false;
  const std::string* raw = string_arg(prepared.args, "path");
  if (raw == nullptr) return false;
  const std::string_view path = text::trim(*raw);
  const std::string_view artifact = *primary_artifact;
  if (path.empty() || path == artifact || artifact.ends_with(path) || path.ends_with(artifact)) return false;

  const size_t slash = path.rfind('/');
  const std::string name = text::to_lower(slash == std::string_view::npos ? path : path.substr(slash + 1));
  // The request asks for the file only in its own words, not in the context above its heading.
  if (name.find('.') != std::string::npos &&
      text::to_lower(strip_operator_request_heading(request)).find(name) != std::string::npos) {
    return false;
  }
  const std::string extension = lower_file_extension(name);
  if (extension.empty() || listed(kNotesExtensions, extension)) return true;
  return !listed(kDeliverableExtensions, extension);
}

}  // namespace sivo::operator_
