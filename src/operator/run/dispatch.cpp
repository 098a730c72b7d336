#include "operator/run/dispatch.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <array>
#include <cctype>
#include <chrono>
#include <system_error>

#include "core/confined_path.h"
#include "core/env_table.h"
#include "core/log.h"
#include "core/text.h"
#include "core/text_scan.h"
#include "core/user_folders.h"
#include "operator/run/export_request.h"
#include "operator/run/route_tests.h"
#include "operator/text/page_range.h"
#include "operator/text/request/aims.h"
#include "operator/text/request/shapes.h"
#include "operator/text/request/target.h"
#include "operator/text/requested_files.h"
#include "server/auth/crypto_kit.h"

namespace sivo::operator_ {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::array<std::string_view, 19> kSourceExtensions = {
    "py",  "rs", "go", "rb",  "java", "kt",    "swift", "cpp", "cc", "cxx",
    "hpp", "cs", "sh", "php", "lua",  "scala", "jl",    "c",   "h"};
constexpr std::array<std::string_view, 11> kWebExtensions = {"html", "htm", "css", "js",  "mjs",   "cjs",
                                                             "ts",   "tsx", "jsx", "vue", "svelte"};
constexpr std::array<std::string_view, 12> kDataExtensions = {"json", "yaml", "yml", "toml", "csv", "txt",
                                                              "md",   "xml",  "ini", "sql",  "env", "lock"};

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}
bool is_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// "." + the extension, after a name character and not followed by a letter or digit.
template <size_t N>
bool mentions_extension(std::string_view lower, const std::array<std::string_view, N>& extensions) {
  for (std::string_view ext : extensions) {
    const std::string needle = "." + std::string(ext);
    for (size_t at = lower.find(needle); at != std::string_view::npos; at = lower.find(needle, at + 1)) {
      const size_t end = at + needle.size();
      if (at > 0 && is_name_char(lower[at - 1]) && (end >= lower.size() || !is_alnum(lower[end])))
        return true;
    }
  }
  return false;
}

size_t count_words(std::string_view text) {
  size_t words = 0;
  for (const auto& w : split_words(text)) words += w.empty() ? 0 : 1;
  return words;
}

bool mentions_path(std::string_view text) {
  for (const auto& w : split_words(text)) {
    if (w.size() > 1 && (w.find('/') != std::string::npos || w.find('\\') != std::string::npos)) return true;
  }
  return false;
}

bool is_tri_no(Tristate t) { return t == Tristate::no; }

// Whether `text` holds `piece` as a word of its own: no path, name or word glued to either end
// (a full stop or comma after it ends a sentence, not a name).
bool stands_alone(std::string_view text, std::string_view piece) {
  auto glued_before = [](char c) { return is_name_char(c) || c == '/' || c == '.' || c == '~'; };
  auto glued_after = [&](std::string_view rest) {
    if (rest.empty()) return false;
    if (rest.front() == '.' || rest.front() == ',') return rest.size() > 1 && is_name_char(rest[1]);
    return is_name_char(rest.front()) || rest.front() == '/';
  };
  for (size_t at = text.find(piece); at != std::string_view::npos; at = text.find(piece, at + 1)) {
    if (at > 0 && glued_before(text[at - 1])) continue;
    if (!glued_after(text.substr(at + piece.size()))) return true;
  }
  return false;
}

bool is_folder(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

}  // namespace

bool in_home_or_temp_folder(const fs::path& path) {
  const std::string text = path.string();
  if (text.starts_with("/home/") || text.starts_with("/tmp/")) return true;
  std::error_code ec;
  const fs::path temp = fs::temp_directory_path(ec);
  return !ec && !temp.empty() && path_is_inside(temp.lexically_normal(), path.lexically_normal());
}

std::string place_named_output(std::string_view name, std::string_view core_request) {
  const fs::path path = fs::path(std::string(name)).lexically_normal();
  if (path.is_relative()) {
    // A relative name resolves in the run's folder; one that climbs out of it keeps what lies below.
    if (path.empty() || *path.begin() != "..") return std::string(name);
    fs::path inside;
    for (const fs::path& part : path)
      if (part != ".." || !inside.empty()) inside /= part;
    return inside.string();
  }
  if (!path.has_relative_path()) return std::string(name);
  const bool written_whole = stands_alone(core_request, name);
  if (!written_whole) {
    // A name the reading put under a server route the request names ("the route '/health' declared
    // in handlers.py") is that name in the run's folder, whatever lies on this machine at the route.
    for (const auto& [method, route] : extract_http_routes(core_request)) {
      const std::string folder = route.ends_with('/') ? route : route + "/";
      if (path.string().starts_with(folder) && path.string().size() > folder.size())
        return path.string().substr(folder.size());
    }
  }
  // The person's folder: one that exists, or one in a home or temporary folder, made by the build.
  if (is_folder(path.parent_path()) || in_home_or_temp_folder(path)) return std::string(name);
  // Any other folder that is not on this machine was no place the person pointed at: the name goes
  // in the run's folder, as the part below the folder the request wrote, else below the deepest
  // folder that exists.
  std::optional<fs::path> written;
  for (fs::path folder = path.parent_path(); !written_whole && !written && folder.has_relative_path();
       folder = folder.parent_path())
    if (stands_alone(core_request, folder.string())) written = folder;
  fs::path below = written ? *written : path.parent_path();
  while (!written && below.has_relative_path() && !is_folder(below)) below = below.parent_path();
  return path.lexically_relative(below).string();
}

std::vector<std::string> placed_requested_files(std::string_view core_request, std::string_view home,
                                                bool say) {
  std::vector<std::string> out;
  for (const std::string& name : requested_files_excluding_libraries(core_request, home)) {
    std::string placed = place_named_output(name, core_request);
    if (say && placed != name)
      log::out("[Operator] named output " + name + " goes in the run's folder as " + placed);
    if (std::ranges::find(out, placed) == out.end()) out.push_back(std::move(placed));
  }
  return out;
}

std::vector<std::string> requested_output_names(std::string_view core_request, const RequestRead& read,
                                                std::string_view home) {
  if (read.changes_files == Tristate::no) return {};
  return placed_requested_files(core_request, home, true);
}

FileStamp file_change_stamp(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  const int64_t ms = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
  if (st.st_mtim.tv_sec < 0) return {};
  return FileStamp{.present = true, .modified_ms = ms, .size = static_cast<uint64_t>(st.st_size)};
}

size_t collect_changed_files(std::vector<std::string>& changed,
                             const std::map<std::string, FileStamp>& snapshot,
                             const std::vector<std::string>& paths) {
  size_t count = 0;
  for (const auto& path : paths) {
    const auto before = snapshot.find(path);
    if (before == snapshot.end()) continue;
    const FileStamp now = file_change_stamp(path);
    if (!now.present) continue;
    if (before->second.present && before->second == now) continue;
    ++count;
    std::string normal = normalize_absolute_path(path);
    if (std::find(changed.begin(), changed.end(), normal) == changed.end())
      changed.push_back(std::move(normal));
  }
  return count;
}

bool request_looks_like_code_work(std::string_view core_request) {
  const std::string lower = text::ascii_lower(core_request);
  if (mentions_extension(lower, kSourceExtensions)) return true;
  for (std::string_view cue :
       {"repository", "repo ", "codebase", "failing test", "unit test", "stack trace", "compile"}) {
    if (text::contains(lower, cue)) return true;
  }
  return false;
}

bool clean_build_loop_flag(const Env& env) { return env::on(env, "SIVO_CLEAN_BUILD_LOOP"); }

bool deliverable_without_clean_loop(const Env& env, std::string_view request, const RequestRead& read) {
  if (request_aims_at_own_source(request, read)) return false;
  if (!env.get("SIVO_CLEAN_BUILD_LOOP") || clean_build_loop_flag(env)) return false;
  if (request_makes_game(request, read)) return false;
  return request_makes_deliverable(request, read);
}

bool wants_real_time_3d_artifact(const RequestRead& read) {
  return read.real_time_3d == Tristate::yes && (read.makes == "web_page" || read.makes == "game");
}

bool wants_real_time_3d_game(const RequestRead& read) {
  return read.real_time_3d == Tristate::yes && read.makes == "game";
}

std::optional<uint32_t> named_range_count(std::string_view core_request) {
  const std::string lower = text::ascii_lower(core_request);
  for (std::string_view sep : {" through ", " to ", ".."}) {
    const size_t at = lower.find(sep);
    if (at == std::string::npos) continue;
    // The last run of digits before the separator and the first one after it.
    size_t end = at;
    while (end > 0 && !std::isdigit(static_cast<unsigned char>(lower[end - 1]))) --end;
    size_t begin = end;
    while (begin > 0 && std::isdigit(static_cast<unsigned char>(lower[begin - 1]))) --begin;
    size_t from = at + sep.size();
    while (from < lower.size() && !std::isdigit(static_cast<unsigned char>(lower[from]))) ++from;
    size_t to = from;
    while (to < lower.size() && std::isdigit(static_cast<unsigned char>(lower[to]))) ++to;
    if (begin == end || from == to || end - begin > 9 || to - from > 9) continue;
    const uint64_t first = std::stoull(lower.substr(begin, end - begin));
    const uint64_t last = std::stoull(lower.substr(from, to - from));
    if (last < first) continue;
    const uint64_t count = last - first + 1;
    if (count >= 2 && count <= 200) return static_cast<uint32_t>(count);
  }
  return std::nullopt;
}

DispatchFacts compute_dispatch_facts(std::string_view core_request, const RequestRead& read,
                                     const std::vector<std::string>& requested_files,
                                     const std::optional<std::string>& project_dir,
                                     const std::optional<std::string>& persisted_project_dir) {
  DispatchFacts facts;
  std::optional<fs::path> project;
  if (project_dir && !text::trim(*project_dir).empty())
    project = fs::path(std::string(text::trim(*project_dir)));
  std::error_code ec;
  for (const auto& name : requested_files) {
    std::string output = name;
    if (project && fs::path(name).is_relative() && fs::is_regular_file(*project / name, ec))
      output = (*project / name).string();
    facts.named_outputs.push_back(output);
    facts.output_snapshots[output] = file_change_stamp(output);
  }
  if (mentions_edit_verb(core_request)) {
    for (const auto& [_, stamp] : facts.output_snapshots) facts.edits_existing_output |= stamp.present;
  }
  std::optional<fs::path> outputs_folder;
  for (const auto& output : facts.named_outputs) {
    const fs::path p(std::string(text::trim(output)));
    if (p.is_absolute() && !p.parent_path().empty()) {
      outputs_folder = p.parent_path();
      break;
    }
  }
  std::optional<fs::path> persisted;
  if (persisted_project_dir && !text::trim(*persisted_project_dir).empty()) {
    const fs::path p(std::string(text::trim(*persisted_project_dir)));
    if (fs::is_directory(p, ec))
      persisted = p;
    else
      log::out("[Operator] ignoring persisted project_dir " + p.string() + ": it no longer exists on disk");
  }
  facts.build_workspace = project          ? *project
                          : outputs_folder ? *outputs_folder
                          : persisted      ? *persisted
                                           : fs::current_path(ec);
  facts.page_list = expand_page_range(core_request);
  facts.named_range_count =
      facts.page_list ? static_cast<uint32_t>(facts.page_list->size()) : named_range_count(core_request);
  facts.coding_benchmark = is_coding_benchmark_request(core_request);
  // A file the request names that already exists is context, not an export it asks for.
  std::vector<std::string> fresh, present;
  for (size_t i = 0; i < requested_files.size() && i < facts.named_outputs.size(); ++i) {
    const auto stamp = facts.output_snapshots.find(facts.named_outputs[i]);
    (stamp != facts.output_snapshots.end() && stamp->second.present ? present : fresh)
        .push_back(requested_files[i]);
  }
  facts.requested_extensions = requested_export_extensions(core_request, fresh, present);
  facts.names_its_outputs = facts.page_list || !facts.named_outputs.empty() ||
                            facts.named_range_count.has_value() || !facts.requested_extensions.empty();
  // The shapes of the named outputs the build paths read.
  const std::string lower = text::ascii_lower(core_request);
  const bool drives = read.makes == "drive_this_computer";
  auto any_of_words = [&](std::initializer_list<std::string_view> words) {
    for (auto w : words) {
      if (lower.find(w) != std::string::npos) return true;
    }
    return false;
  };
  auto ext_of = [](const std::string& name) {
    const std::string file = fs::path(name).filename().string();
    const size_t dot = file.rfind('.');
    return dot == std::string::npos || dot == 0 ? std::string() : text::ascii_lower(file.substr(dot + 1));
  };
  const size_t n = facts.named_outputs.size();
  facts.single_python_output = n == 1 && ext_of(facts.named_outputs[0]) == "py" && !drives &&
                               read.changes_files != Tristate::no && !facts.edits_existing_output;
  static constexpr std::string_view kTextKinds[] = {
      "md",  "mdx", "markdown", "rst",  "txt",  "text", "js",    "mjs",  "cjs", "jsx",  "ts",  "tsx", "mts",
      "cts", "css", "scss",     "sass", "less", "json", "json5", "yaml", "yml", "toml", "ini", "cfg", "conf",
      "svg", "xml", "csv",      "tsv",  "sql",  "sh",   "bash",  "obj",  "mtl", "gltf", "dae", "usda"};
  const bool text_kind = n == 1 && std::find(std::begin(kTextKinds), std::end(kTextKinds),
                                             ext_of(facts.named_outputs[0])) != std::end(kTextKinds);
  facts.single_text_output_write =
      !facts.single_python_output && text_kind &&
      any_of_words({"create ", "write ", "make ", "generate ", "build ", "add "}) &&
      !facts.edits_existing_output && !drives;
  bool all_python = n >= 2 && n <= 6;
  for (const auto& o : facts.named_outputs) all_python = all_python && ext_of(o) == "py";
  facts.multi_python_outputs = all_python &&
                               any_of_words({"create ", "write ", "make ", "generate ", "build "}) &&
                               !facts.edits_existing_output && !drives;
  facts.makes_deliverable = request_makes_deliverable(core_request, read);
  if (!request_looks_like_code_work(core_request) || read.makes == "drive_this_computer") {
    facts.code_task = false;
  } else {
    const std::string lower = text::ascii_lower(core_request);
    facts.code_task = mentions_extension(lower, kSourceExtensions) || !facts.makes_deliverable;
  }
  return facts;
}

std::optional<json> build_spec_event(std::string_view core_request, const RequestRead& read,
                                     const DispatchFacts& facts, bool clean_build_loop, bool has_conversation,
                                     const std::vector<std::string>& pictures) {
  if (facts.code_task) return std::nullopt;
  const bool visual = read.makes == "game" || read.makes == "image" || read.makes == "video" ||
                      read.makes == "three_d_model" ||
                      (read.makes == "web_page" && read.interactive == Tristate::yes);
  if (facts.makes_deliverable && clean_build_loop && !visual) return std::nullopt;
  if (facts.makes_deliverable && !visual) return std::nullopt;
  if (!(request_needs_tools(core_request, read) || visual || facts.names_its_outputs)) return std::nullopt;

  const std::string request(text::trim(core_request));
  const std::string bare = text::ascii_lower(request);
  const bool makes_something =
      (!read.makes.empty() && read.makes != "words" && read.makes != "drive_this_computer") ||
      !is_tri_no(read.changes_files);
  const bool clarify = !request.empty() && makes_something && count_words(request) < 7 &&
                       !mentions_path(bare) && !mentions_extension(bare, kSourceExtensions) &&
                       !mentions_extension(bare, kWebExtensions) &&
                       !mentions_extension(bare, kDataExtensions);
  json questions = json::array();
  json assumptions = json::array();
  std::string mode = "clear goal";
  if (clarify && has_conversation) {
    questions = {"What exact target should I change or build?",
                 "What is in scope, and what should I avoid changing?",
                 "What objective result would count as done?"};
    assumptions = {"Proceeding with the most likely local workspace target unless the user corrects it."};
    mode = "clarifying questions surfaced";
  } else if (clarify) {
    assumptions = {
        "No interactive user is available, so infer the target from attached project context, nearby "
        "files, and existing operator memory.",
        "Prefer the smallest useful implementation over broad redesign unless evidence demands more."};
    mode = "inferred spec";
  }
  json scope = json::array();
  if (read.makes == "web_page" || read.makes == "game")
    scope.push_back("Build or update the requested user-facing surface and verify it behaves visibly.");
  else if (read.makes == "program" || read.makes == "service")
    scope.push_back("Modify only the relevant code/docs/config needed to satisfy the requested behavior.");
  else
    scope.push_back("Complete the requested concrete work in the active workspace.");
  if (!is_tri_no(read.changes_files))
    scope.push_back("Run the project's own build/test command and use its result as verification.");
  if (read.interactive == Tristate::yes)
    scope.push_back("Exercise the user-visible path with browser/Playwright-style verification.");

  json acceptance = json::array();
  bool in_subgoals = false;
  for (std::string_view line : text::split_lines(request)) {
    if (!in_subgoals) {
      in_subgoals = text::contains(line, "Sub-goals to verify:");
      continue;
    }
    if (line.empty() || !((line[0] >= '0' && line[0] <= '9') || line[0] == '*' || line[0] == '-')) break;
    size_t cut = 0;
    while (cut < line.size() && std::string_view("0123456789 )-*.").find(line[cut]) != std::string_view::npos)
      ++cut;
    const std::string item(text::trim(line.substr(cut)));
    if (!item.empty()) acceptance.push_back("Goal sub-goal verified: " + item);
  }
  if (read.how_much != "small") {
    if (read.real_time_3d == Tristate::yes)
      acceptance.push_back(
          "The artifact draws real 3D live (Three.js/WebGL or equivalent), not a flat picture of it.");
    if (read.interactive == Tristate::yes)
      acceptance.push_back(
          "A person can actually drive it: the controls the request asks for respond and change what is on "
          "screen.");
    if (read.keeps_moving_on_its_own == Tristate::yes)
      acceptance.push_back(
          "It keeps running on its own once started - the loop, animation or clock actually advances.");
    if (pictures.size() >= 2) {
      acceptance.push_back(std::to_string(pictures.size()) +
                           " separate pictures are produced, one per thing they asked to have pictured, and "
                           "each is used where it belongs.");
      for (const auto& picture : pictures)
        acceptance.push_back("A picture of its own for " + picture + ", not a copy of another.");
    }
  }
  if (clarify)
    acceptance.push_back("A concrete target and intended outcome are inferred or clarified and recorded.");
  acceptance.push_back("The requested change or artifact exists in the active project/workspace.");
  if (!is_tri_no(read.changes_files))
    acceptance.push_back(
        "Relevant build/test/static checks pass, or any remaining failure is reported honestly with "
        "evidence.");
  if (read.interactive == Tristate::yes)
    acceptance.push_back("A user-visible workflow is exercised with browser/Playwright-style verification.");
  acceptance.push_back("The final report states changed files, verification performed, and any assumptions.");

  return json{{"type", "op_spec"},
              {"mode", mode},
              {"goal", clarify ? "Clarify and complete the user goal: " + request : request},
              {"scope", scope},
              {"non_goals",
               {"Do not add approval gates or wait for human sign-off before proceeding.",
                "Do not broaden into unrelated refactors or redesigns."}},
              {"constraints",
               {"Keep the spec lightweight and revise through the existing incremental verify loop.",
                "State assumptions when details are missing, then proceed autonomously."}},
              {"acceptance", acceptance},
              {"questions", questions},
              {"assumptions", assumptions},
              {"non_blocking", true},
              {"flow", "spec->verify->environment"}};
}

HtmlDispatch classify_html_dispatch(const HtmlDispatchInputs& in) {
  HtmlDispatch d{.complexity = "complex"};
  const RequestRead& r = in.read;
  auto extension_of = [](const std::string& name) {
    const std::string ext = fs::path(name).extension().string();
    return ext.empty() ? ext : text::ascii_lower(ext.substr(1));
  };
  if (in.clean_build_loop)
    d.reason = "universal kernel handles all builds";
  else if (in.edits_existing_output)
    d.reason = "existing output edit";
  else if (in.studio_or_desktop)
    d.reason = "requires external/studio/desktop route";
  else if (in.named_outputs.size() >= 2)
    d.reason = "multiple named output files";
  else if (in.named_outputs.size() == 1 && extension_of(in.named_outputs[0]) != "html" &&
           extension_of(in.named_outputs[0]) != "htm")
    d.reason = "not an HTML-only output";
  else if (r.makes.empty() || r.makes == "words" || r.makes == "drive_this_computer")
    d.reason = "no build intent";
  else if (r.makes == "game" || (r.makes == "web_page" && r.real_time_3d == Tristate::yes))
    d.reason = "game or 3D artifact";
  else if (!(r.how_much == "small" && r.makes == "web_page" && is_tri_no(r.real_time_3d) &&
             is_tri_no(r.keeps_moving_on_its_own) && is_tri_no(r.needs_a_server)))
    d.reason = "not clearly trivial";
  else {
    d.complexity = "trivial";
    d.reason = r.interactive == Tristate::yes ? "single light-control HTML file" : "single static HTML file";
  }
  if (in.code_task)
    d.builder_path = "code_task_lean_loop";
  else if (d.complexity == "trivial")
    d.builder_path = "trivial_html_fast_path";
  else if (in.interactive_web_builder)
    d.builder_path = "interactive_web_builder";
  else if (in.studio_route && !in.edits_existing_output)
    d.builder_path = "studio_route";
  else
    d.builder_path = "isolated_worktree_or_generic_loop";
  return d;
}

std::string spec_debug_line(const json& spec) {
  auto cut = [](std::string_view raw, size_t limit) {
    const std::string collapsed = text::collapse_white_space(raw);
    if (text::char_count(collapsed) <= limit) return collapsed;
    return text::utf8_prefix_chars(collapsed, limit - 3) + "...";
  };
  std::string line =
      "Auto-SPEC (" + spec.value("mode", "") + "): " + cut(spec.value("goal", ""), 110) + " Acceptance: ";
  const json& acceptance = spec.contains("acceptance") ? spec["acceptance"] : json::array();
  for (size_t i = 0; i < acceptance.size(); ++i)
    line += (i ? "; " : "") + cut(acceptance[i].is_string() ? acceptance[i].get<std::string>() : "", 80);
  return line;
}

json html_dispatch_event(const HtmlDispatch& d, const std::vector<std::string>& named_outputs,
                         bool edits_existing_output) {
  return {{"type", "op_thinking"},
          {"stage", "html_dispatch_classification"},
          {"label", "reading the request and choosing a build route"},
          {"complexity", d.complexity},
          {"reason", d.reason},
          {"expected_named_paths", named_outputs},
          {"requires_existing_output_edit", edits_existing_output},
          {"builder_path", d.builder_path}};
}

std::string artifact_slug(std::string_view text) {
  std::string slug;
  for (char c : text) {
    if (slug.size() == 16) break;
    if (is_alnum(c)) slug.push_back(c);
  }
  if (!slug.empty()) return slug;
  for (char c : server::auth::uuid_v4()) {
    if (slug.size() == 16) break;
    if (is_alnum(c)) slug.push_back(c);
  }
  return slug;
}

Result<fs::path> reserve_artifact_dir(const fs::path& root, std::string_view task) {
  const fs::path base = root / "sivo-artifacts";
  std::error_code ec;
  fs::create_directories(base, ec);
  if (ec) return fail("could not create " + base.string() + ": " + ec.message());
  const std::string slug = artifact_slug(task);
  auto claim = [&](const std::string& name) -> std::optional<Result<fs::path>> {
    const fs::path candidate = base / name;
    std::error_code made;
    if (fs::create_directory(candidate, made)) return Result<fs::path>(candidate);
    // Anything already at that name (a plain file too) takes the name: the next one is tried.
    if (made && made != std::errc::file_exists) return Result<fs::path>(fail("could not create " + candidate.string() + ": " + made.message()));
    return std::nullopt;  // it exists: the next name
  };
  for (int n = 0; n < 100; ++n) {
    if (auto got = claim(n == 0 ? slug : fmt::format("{}-{}", slug, n))) return std::move(*got);
  }
  for (int n = 0; n < 8; ++n) {
    if (auto got = claim(slug + "-" + server::auth::uuid_v4_simple())) return std::move(*got);
  }
  return fail("could not reserve a unique standalone artifact directory");
}

std::optional<fs::path> claim_titled_folder(const fs::path& profile, std::string_view title) {
  constexpr int kNames = 50;
  std::error_code ec;
  const fs::path base = titled_builds_folder(profile);
  fs::create_directories(base, ec);
  if (ec) return std::nullopt;
  for (int n = 1; n <= kNames; ++n) {
    const fs::path candidate = base / (n == 1 ? std::string(title) : fmt::format("{} {}", title, n));
    // A name is free when nothing is there to list, or the folder there holds nothing.
    std::error_code listed;
    fs::directory_iterator entries(candidate, listed);
    if (!listed && entries != fs::directory_iterator()) continue;
    std::error_code made;
    fs::create_directories(candidate, made);
    if (made || !fs::is_directory(candidate, made)) return std::nullopt;
    return candidate;
  }
  return std::nullopt;
}

}  // namespace sivo::operator_
