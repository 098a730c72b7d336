#include "operator/run/builder_decision.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>

#include "core/confined_path.h"
#include "core/text.h"
#include "operator/run/dispatch.h"
#include "operator/run/route_tests.h"
#include "operator/text/file_intent.h"
#include "operator/text/path_forms.h"
#include "operator/text/request/aims.h"
#include "operator/text/request/quick_questions.h"
#include "operator/text/request/words.h"
#include "operator/text/requested_output_paths.h"
#include "operator/text/small_text.h"

namespace sivo::operator_ {

namespace fs = std::filesystem;

namespace {

// The page already holds markup: trimmed, longer than 255 characters, with "<html", "<!doctype" or
// "<script" in it.
bool holds_page_markup(const fs::path& target) {
  std::ifstream in(target, std::ios::binary);
  if (!in) return false;
  std::ostringstream out;
  out << in.rdbuf();
  const std::string text = text::ascii_lower(text::trim(out.str()));
  return text.size() > 255 && contains_any(text, {"<html", "<!doctype", "<script"});
}

// The folder names are resolved in: its canonical form when it exists, else its absolute form.
fs::path folder_base(const fs::path& folder) {
  std::error_code ec;
  fs::path base = fs::canonical(folder, ec);
  if (ec) base = fs::absolute(folder, ec);
  if (ec) base = folder;
  return base;
}

// The most files a request lists as one project.
constexpr size_t kMaxListedFiles = 30;

// The number of files the request announces: the first "file" or "files" (not its first word)
// after a count word, or after "separate" that follows one ("three separate files"). A count word is
// a number in digits or two to twelve in words; the words are the runs of ASCII letters and digits.
std::optional<size_t> announced_file_count(std::string_view lower) {
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  std::vector<std::string_view> words;
  for (size_t i = 0; i < lower.size();) {
    if (!alnum(lower[i])) {
      ++i;
      continue;
    }
    const size_t start = i;
    while (i < lower.size() && alnum(lower[i])) ++i;
    words.push_back(lower.substr(start, i - start));
  }
  static constexpr std::string_view kCounts[] = {"two", "three", "four",   "five",   "six",   "seven",
                                                 "eight", "nine", "ten", "eleven", "twelve"};
  auto count_of = [](std::string_view word) -> std::optional<size_t> {
    if (std::ranges::all_of(word, [](char c) { return c >= '0' && c <= '9'; })) {
      size_t n = 0;
      const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), n);
      return ec == std::errc{} ? n : SIZE_MAX;  // a count past any list still announces one
    }
    for (size_t k = 0; k < std::size(kCounts); ++k)
      if (word == kCounts[k]) return k + 2;
    return std::nullopt;
  };
  for (size_t i = 1; i < words.size(); ++i) {
    if (words[i] != "file" && words[i] != "files") continue;
    if (auto n = count_of(words[i - 1])) return n;
    if (i >= 2 && words[i - 1] == "separate")
      if (auto n = count_of(words[i - 2])) return n;
  }
  return std::nullopt;
}

// The file names of a listed project: the file tokens of the request's own text (the run's request,
// its operator heading stripped where the run started), in order, each resolved in the folder, less the data files the program is to keep and
// the files the request forbids. A "/name" token whose text wrote "./name" is the relative name (the
// token's trimming took its dot); an absolute name under the folder as given is placed under its
// canonical form. None when a name climbs out with "..", or names the folder itself.
std::optional<std::vector<std::string>> project_file_tokens(std::string_view core_request, const fs::path& folder) {
  const std::string_view text = core_request;
  const fs::path base = folder_base(folder);
  const fs::path given = folder.lexically_normal();
  std::vector<std::string> out;
  for (const std::string& token : file_tokens_of_text(text)) {
    if (is_persisted_data_file(text, token) || file_creation_forbidden(text, token)) continue;
    std::string_view name = token;
    const std::string_view unrooted =
        std::string_view(token).substr(std::min(token.find_first_not_of('/'), token.size()));
    if (token.starts_with('/') && text.find("./" + std::string(unrooted)) != std::string::npos) {
      name = unrooted;
    } else {
      while (name.starts_with("./")) name.remove_prefix(2);
    }
    std::string resolved;
    if (is_absolute_path(name) || name.find(":\\") != std::string_view::npos ||
        name.find(":/") != std::string_view::npos) {
      const fs::path written = fs::path(name).lexically_normal();
      if (given.is_absolute() && path_is_inside(given, written)) {
        const fs::path rest = written.lexically_relative(given);
        if (rest.empty() || rest == ".") return std::nullopt;
        resolved = (base / rest).string();
      } else {
        resolved = resolve_path_in_base(name, base.string(), "");
      }
    } else {
      std::string forward(name);
      std::ranges::replace(forward, '\\', '/');
      const std::vector<std::string> parts = path_segments(forward);
      if (std::ranges::find(parts, "..") != parts.end()) return std::nullopt;
      resolved = resolve_path_in_base(name, base.string(), "");
    }
    if (!text::trim(resolved).empty() && std::ranges::find(out, resolved) == out.end())
      out.push_back(std::move(resolved));
  }
  return out;
}

}  // namespace

std::vector<std::string> resolve_files_in_folder(const std::vector<std::string>& names,
                                                 const fs::path& folder) {
  const fs::path base = folder_base(folder);
  std::vector<std::string> out;
  out.reserve(names.size());
  for (const auto& name : names) out.push_back(is_absolute_path(name) ? name : (base / name).string());
  return out;
}

bool is_node_server_project(std::string_view core_request, const std::vector<std::string>& files) {
  const std::string lower = text::ascii_lower(core_request);
  if (!contains_any(lower, {"express", "fastify", "koa", "hapi", "http server", "createserver", ".listen",
                            "respond on", "respond to", "get /", "post /"}))
    return false;
  // Node reads only a file named exactly package.json, and runs a script whose extension is "js".
  bool package = false, script = false;
  for (const auto& file : files) {
    const std::string ext = lower_file_extension(file);
    if (ext != "js" && ext != "json") return false;
    package = package || fs::path(file).filename() == "package.json";
    script = script || fs::path(file).extension() == ".js";
  }
  return package && script;
}

std::optional<std::vector<std::string>> explicit_project_file_list(std::string_view core_request,
                                                                   const fs::path& folder,
                                                                   const RequestRead& read) {
  const std::string lower = text::ascii_lower(core_request);
  if (read.changes_files == Tristate::no) return std::nullopt;
  if (!contains_any(lower, {"create ", "write ", "make ", "build ", "generate ", "add "}))
    return std::nullopt;
  const std::optional<size_t> announced = announced_file_count(lower);
  if (!announced || *announced < 2) return std::nullopt;
  if (contains_any(lower, {"../", "..\\"})) return std::nullopt;
  std::optional<std::vector<std::string>> named = project_file_tokens(core_request, folder);
  if (!named) return std::nullopt;
  std::vector<std::string> resolved = std::move(*named);
  const fs::path root = folder_base(folder).lexically_normal();
  std::error_code ec;
  const bool root_exists = fs::is_directory(root, ec);
  for (const auto& path : resolved) {
    const fs::path normal = fs::path(path).lexically_normal();
    if (!path_is_inside(root, normal)) return std::nullopt;
    // A link inside the folder may lead out of it: the part of the path that exists must resolve
    // inside the folder too.
    if (root_exists &&
        !confine_path(root, normal.lexically_relative(root).generic_string(), PathPresence::kMayBeMissing))
      return std::nullopt;
  }
  std::ranges::sort(resolved);
  resolved.erase(std::unique(resolved.begin(), resolved.end()), resolved.end());
  if (resolved.size() < 2 || resolved.size() > kMaxListedFiles) return std::nullopt;
  // A Node package owns its folder: every file of the set lies under the package.json's folder.
  const auto package = std::ranges::find_if(
      resolved, [](const std::string& p) { return fs::path(p).filename() == "package.json"; });
  if (package != resolved.end()) {
    const fs::path package_dir = fs::path(*package).parent_path().lexically_normal();
    for (const auto& path : resolved)
      if (!path_is_inside(package_dir, fs::path(path).lexically_normal())) return std::nullopt;
  }
  // The request counted its files: a set of another size is not the one it announced.
  if (resolved.size() != *announced) return std::nullopt;
  return resolved;
}

bool request_is_interactive_artifact(const RequestRead& read) {
  return (read.makes == "web_page" || read.makes == "game") &&
         (read.interactive == Tristate::yes || read.real_time_3d == Tristate::yes);
}

bool wants_standalone_web_artifact(std::string_view core_request, bool edits_existing_output,
                                   const RequestRead& read, std::optional<bool> desktop_verdict) {
  // The node decides no studio route at a run's start: a studio app named is what keeps the run
  // off the plain route.
  if (mentions_studio_app(core_request) || edits_existing_output ||
      desktop_route_decision(core_request, read, desktop_verdict))
    return false;
  if (request_is_interactive_artifact(read)) return true;
  if (read.makes.empty() || read.makes == "words" || read.makes == "drive_this_computer") return false;
  const bool names_a_file =
      request_names_file_path(core_request) || !file_tokens_of_text(core_request).empty();
  if (!names_a_file && read.answerable_from_the_message_alone == Tristate::yes) return false;
  return text::ascii_lower(core_request).find(".html") != std::string::npos || read.makes == "web_page";
}

bool wants_interactive_web_builder(std::string_view core_request, bool edits_existing_output, bool code_task,
                                   const std::vector<std::string>& named_outputs, const RequestRead& read,
                                   bool clean_build_loop) {
  if (code_task) return false;
  if (named_outputs.size() > 1 && std::ranges::none_of(named_outputs, [](const std::string& n) {
        return has_html_or_htm_extension(fs::path(n));
      }))
    return false;
  if (named_outputs.size() == 1) {
    const fs::path only(named_outputs.front());
    if (has_html_or_htm_extension(only)) return true;
    if (!only.extension().empty()) return false;
  }
  if (const auto listed = explicit_project_file_list(core_request, "/", read);
      listed && is_node_server_project(core_request, *listed))
    return false;
  if (wants_standalone_web_artifact(core_request, edits_existing_output, read)) return true;
  return clean_build_loop && !edits_existing_output && request_makes_deliverable(core_request, read);
}

bool wants_full_file_page_build(std::string_view core_request, const fs::path& target,
                                bool edits_existing_output, const RequestRead& read) {
  if (edits_existing_output) return false;
  const std::string lower = text::ascii_lower(core_request);
  const bool build_verb = contains_any(lower, {"build ", "make ", "create ", "generate ", "develop ",
                                               "author ", "code ", "write ", "prototype ", "produce "});
  std::error_code ec;
  if (!build_verb && fs::is_regular_file(target, ec) && holds_page_markup(target)) return false;
  return has_html_or_htm_extension(target) &&
         (request_makes_visual_deliverable(core_request, read) || request_makes_game(core_request, read) ||
          request_is_interactive_artifact(read));
}

InteractiveBuildMode interactive_build_mode(const RequestRead& read, bool clean_build_loop, bool whole_page) {
  InteractiveBuildMode mode;
  mode.full_file = clean_build_loop || whole_page;
  if (mode.full_file)
    mode.label = "Writing the app now, then opening it in a real browser to make sure it works...";
  else if (wants_real_time_3d_artifact(read))
    mode.label = "Interactive 3D - building it myself, step by step, verified in a real browser...";
  else
    mode.label =
        "Interactive browser artifact - building it myself, step by step, verified in a real browser...";
  mode.outcome_label =
      mode.full_file ? "model_interactive_web_full_file" : "model_interactive_web_incremental";
  return mode;
}

fs::path interactive_target_path(const std::vector<std::string>& named_outputs, const fs::path& build_dir) {
  std::optional<fs::path> chosen;
  for (const auto& name : named_outputs) {
    const fs::path p(name);
    if (!has_html_or_htm_extension(p)) continue;
    if (p.filename() == "index.html") {
      chosen = p;
      break;
    }
    if (!chosen) chosen = p;
  }
  if (!chosen) return build_dir / "index.html";
  if (chosen->is_relative()) return build_dir / *chosen;
  const std::string text = chosen->string();
  std::error_code ec;
  const fs::path temp = fs::temp_directory_path(ec);
  if (text.starts_with("/tmp/") || text.starts_with("/home/") ||
      path_is_inside(build_dir.lexically_normal(), chosen->lexically_normal()) ||
      (!ec && !temp.empty() && path_is_inside(temp.lexically_normal(), chosen->lexically_normal())))
    return *chosen;
  const std::string file = chosen->filename().string();
  return build_dir / (file.ends_with(".html") || file.ends_with(".htm") ? file : "index.html");
}

}  // namespace sivo::operator_
