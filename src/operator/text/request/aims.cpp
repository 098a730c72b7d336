#include "operator/text/request/aims.h"

#include <algorithm>
#include <array>
#include <system_error>

#include "core/confined_path.h"
#include "core/text.h"
#include "core/text_scan.h"
#include "operator/text/path_forms.h"
#include "operator/text/small_text.h"

#ifndef SIVO_BUILD_SOURCE_DIR
#define SIVO_BUILD_SOURCE_DIR ""
#endif

namespace sivo::operator_ {
namespace {

namespace fs = std::filesystem;

template <class Needles>
bool contains_any(std::string_view text, const Needles& needles) {
  return std::any_of(std::begin(needles), std::end(needles),
                     [text](std::string_view n) { return text.find(n) != std::string_view::npos; });
}

std::string_view trim_word(std::string_view w, std::string_view chars) {
  while (!w.empty() && chars.find(w.front()) != std::string_view::npos) w.remove_prefix(1);
  while (!w.empty() && chars.find(w.back()) != std::string_view::npos) w.remove_suffix(1);
  return w;
}

// Markers of work on this program's own code in a request.
constexpr std::array<std::string_view, 10> kOwnCodeMarkers = {
    "src/app/", "tool_executor.cpp", "serve_http_api.cpp", "request_text.cpp", ".rs", "cargo test",
    "cargo check", "in app/src", "in server/", "in sivora/"};

// Characters a word of the request loses at both ends before it is taken for a folder.
constexpr std::array<std::string_view, 34> kWordTrim = {
    ".", "\"", "'", "`", "«", "»", "‘", "’", "“", "”", "‹", "›", "「", "」", "『", "』", "＂",
    "＇", ",", ";", ":", "?", "!", "(", ")", "[", "]", "、", "。", "，", "：", "；", "？", "！"};

std::string_view trim_word(std::string_view word) {
  bool changed = true;
  while (changed && !word.empty()) {
    changed = false;
    for (const std::string_view mark : kWordTrim) {
      if (word.starts_with(mark)) {
        word.remove_prefix(mark.size());
        changed = true;
      }
      if (word.ends_with(mark)) {
        word.remove_suffix(mark.size());
        changed = true;
      }
    }
  }
  return word;
}

void add_named_folder(std::vector<std::string>& folders, std::string_view candidate) {
  if (candidate.size() < 4 || candidate.find_first_of("/\\") == std::string_view::npos) return;
  const std::string path(candidate);
  std::error_code ec;
  if (!fs::is_directory(path, ec)) return;
  std::string folder = text::to_lower(normalize_absolute_path(path));
  if (std::find(folders.begin(), folders.end(), folder) == folders.end()) folders.push_back(std::move(folder));
}

}  // namespace

bool is_app_source_root(const fs::path& folder) {
  std::error_code ec;
  return !folder.empty() && fs::is_regular_file(folder / kOwnSourceMarker, ec);
}

std::optional<fs::path> find_app_source_root(const Env& env) {
  if (auto named = env::non_blank(env, "SIVO_SOURCE_ROOT")) return fs::path(*named);
  if (const fs::path built(SIVO_BUILD_SOURCE_DIR); is_app_source_root(built)) return built;
  return std::nullopt;
}

std::optional<fs::path> find_app_source_root() { return find_app_source_root(ProcessEnv::instance()); }

std::string format_skill_integration_source_map(const std::optional<fs::path>& source_root) {
  const fs::path root = source_root.value_or(fs::path("."));
  struct Target {
    std::string_view label;
    fs::path path;
    std::string_view note;
  };
  const Target targets[] = {
      {"skill package", fs::path("skills") / "frontend_design" / "SKILL.md",
       "write_file is acceptable; parent directories are created automatically"},
      {"design guidance", fs::path("app") / "src" / "DESIGN.md", "edit_file after read_file"},
      {"operator routing/contract", fs::path("src") / "operator" / "entry" / "operator_run.cpp",
       "edit_file or apply_patch after read_file/search_content"},
      {"skills router", fs::path("src") / "operator" / "run" / "run_skills.cpp",
       "edit_file after read_file/search_content"},
      {"Playwright/user smoke test", fs::path("tests") / "main_chat_frontend_design_skill_smoke.py",
       "write_file is acceptable"},
  };
  std::string block = "- Sivo source root: `" + root.string() + "`";
  for (const Target& t : targets)
    block += "\n- " + std::string(t.label) + ": `" + (root / t.path).string() + "` (" + std::string(t.note) + ")";
  return block;
}

bool request_aims_at_own_source(std::string_view request, const RequestRead& read) {
  const std::string core = extract_core_request(request);
  if (core.find('/') != std::string::npos || core.find('\\') != std::string::npos) {
    if (const auto root = find_app_source_root()) {
      for (const auto& raw : split_words(core)) {
        std::string_view trimmed = trim_word(raw, "!\"'(),.:;?[]`{}");
        while (!trimmed.empty() && trimmed.front() == '-') trimmed.remove_prefix(1);
        if (trimmed.empty()) continue;
        std::string word(trimmed);
        std::replace(word.begin(), word.end(), '\\', '/');
        if (word.find('/') == std::string::npos) continue;
        fs::path candidate;
        if (word.starts_with('/') || word.find(":/") != std::string::npos) {
          candidate = word;
        } else {
          size_t parts = 0;
          size_t start = 0;
          while (start <= word.size()) {
            const size_t end = std::min(word.find('/', start), word.size());
            if (end > start) ++parts;
            start = end + 1;
          }
          if (parts < 2) continue;
          candidate = *root / word;
        }
        std::error_code ec;
        if (!fs::exists(candidate, ec)) continue;
        const fs::path real_candidate = fs::canonical(candidate, ec);
        const bool resolved = !ec;
        const fs::path real_root = fs::canonical(*root, ec);
        const bool inside = resolved && !ec
                                ? path_is_inside(real_root, real_candidate)
                                : path_is_inside(root->lexically_normal(), candidate.lexically_normal());
        if (inside) return true;
      }
    }
  }
  return read.changes_its_own_program == Tristate::yes && read.changes_files != Tristate::no;
}

bool request_names_file_path(std::string_view request) {
  static constexpr std::array<std::string_view, 76> kExtensions{
      "html", "htm", "js",   "mjs",   "css",  "json", "svg",  "png",  "jpg",     "jpeg", "webp", "gif", "ico",
      "woff", "woff2", "ttf", "otf",  "wasm", "map",  "py",   "ts",   "tsx",     "jsx",  "cjs",  "mts", "cts",
      "rs",   "go",   "rb",   "java", "kt",   "kts",  "c",    "h",    "cpp",     "cc",   "cxx",  "hpp", "hh",
      "cs",   "php",  "swift", "scala", "dart", "lua", "pl",  "r",    "jl",      "ex",   "exs",  "clj", "sh",
      "bash", "zsh",  "sql",  "graphql", "gql", "proto", "vue", "svelte", "astro", "yaml", "yml", "toml", "xml",
      "ini",  "cfg",  "conf", "csv",  "tsv",  "txt",  "md",   "log",  "markdown", "rst", "org"};
  for (const auto& raw : split_words(strip_operator_request_heading(request))) {
    std::string word(trim_word(raw, "!\"'(),.:;?[]`{}<>"));
    std::replace(word.begin(), word.end(), '\\', '/');
    if (word.empty()) continue;
    const bool drive = word.size() > 2 && word[1] == ':' && word[2] == '/';
    if (word.starts_with('/') && word.size() > 1) return true;
    // A folder under the home folder, written the way a shell spells it.
    if (word.starts_with("~/") && word.size() > 2 && word.find("://") == std::string::npos) return true;
    if (drive) return true;
    if (word.find('/') == std::string::npos && word.find('.') == std::string::npos) continue;
    const std::string last = word.substr(word.find_last_of('/') == std::string::npos ? 0 : word.find_last_of('/') + 1);
    const size_t dot = last.find_last_of('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 == last.size()) continue;
    const std::string ext = text::ascii_lower(last.substr(dot + 1));
    if (std::find(kExtensions.begin(), kExtensions.end(), ext) != kExtensions.end() &&
        word.find("://") == std::string::npos)
      return true;
  }
  return false;
}

bool request_makes_deliverable(std::string_view request, const RequestRead& read) {
  if (request_aims_at_own_source(request, read)) return false;
  if (request_names_file_path(request) && read.changes_files != Tristate::no) return false;
  const std::string core = text::ascii_lower(extract_core_request(request));
  if (contains_any(core, kOwnCodeMarkers) ||
      contains_any(core, std::array<std::string_view, 5>{"cargo build", "pytest", "go test", "#[cfg(test)]",
                                                          "tool_filter"}))
    return false;
  return !read.makes.empty() && read.makes != "words" && read.makes != "drive_this_computer";
}

bool request_makes_game(std::string_view request, const RequestRead& read) {
  if (request_aims_at_own_source(request, read)) return false;
  if (contains_any(text::ascii_lower(extract_core_request(request)), kOwnCodeMarkers)) return false;
  return read.makes == "game";
}

std::vector<std::string> request_named_folders(std::string_view request) {
  std::vector<std::string> folders;
  const std::string body = strip_operator_request_heading(request);
  for (const std::string_view word : text::split_whitespace(body)) add_named_folder(folders, trim_word(word));

  constexpr std::string_view kDesktopContext = "[Desktop context]";
  const size_t mark = request.find(kDesktopContext);
  if (mark == std::string_view::npos) return folders;
  std::string_view rest = request.substr(mark + kDesktopContext.size());
  while (true) {
    const size_t cut = rest.find_first_of(":;");
    std::string_view piece = text::trim(rest.substr(0, cut));
    while (piece.ends_with('.')) piece.remove_suffix(1);
    add_named_folder(folders, piece);
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  return folders;
}

bool is_own_source_repo_task(std::string_view request, const RequestRead& read) {
  if (request_aims_at_own_source(request, read)) return true;
  if (read.changes_files == Tristate::no) return false;
  const std::string lowered = text::ascii_lower(request);
  return contains_any(
      lowered,
      {"edit source", "modify source", "update source", "fix a bug in the repository", "patch the repository",
       "resolve this issue", "own code", "sivo' own", "sivo own", "inside sivo", "into sivo",
       "add or update tests", "run targeted tests", "implement", "integrate", "patch"});
}

}  // namespace sivo::operator_
