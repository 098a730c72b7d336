#include "operator/entry/operator_continuity.h"

#include <fmt/format.h>

#include <array>
#include <nlohmann/json.hpp>
#include <set>

#include "core/request_context.h"
#include "core/text.h"
#include "core/whole_file.h"
#include "db/database.h"
#include "db/memory/memory_access.h"
#include "db/memory/memory_search.h"
#include "db/settings_store.h"
#include "db/stores/autonomy_projects.h"
#include "db/stores/skill_store.h"
#include "operator/code_checks/run_helpers.h"
#include "operator/run/outcome_memory.h"
#include "operator/run/run_doors.h"
#include "operator/run/service_ports.h"
#include "operator/text/internal_systems.h"
#include "operator/text/path_forms.h"
#include "operator/text/small_text.h"
#include "skills/skill_files.h"

namespace sivo::operator_ {

using nlohmann::json;

namespace {

constexpr std::string_view kSeedMarker = "operator_insight_seed_v1";
constexpr std::array<std::string_view, 25> kStopWords = {
    "the",  "and",  "with",   "from", "that",  "this",  "into", "about", "then",
    "what", "when", "where",  "have", "just",  "your",  "need", "does",  "work",
    "make", "sure", "please", "open", "write", "build", "test"};

std::string member_text(const json& object, std::initializer_list<const char*> names) {
  if (!object.is_object()) return {};
  for (const char* name : names)
    if (auto it = object.find(name); it != object.end() && it->is_string()) return it->get<std::string>();
  return {};
}

std::string cut(std::string_view text, size_t limit) { return collapse_whitespace_truncated(text, limit); }

// The lines gathered so far, each under a key seen only once.
struct Lines {
  std::set<std::string> seen;
  std::vector<std::string> context;
  std::vector<std::string> preferences;
  bool add(std::vector<std::string>& list, std::string key, std::string line) {
    if (!seen.insert(std::move(key)).second) return false;
    list.push_back(std::move(line));
    return true;
  }
};

bool is_keyword_char(unsigned char c) {
  // Bytes of multi-byte UTF-8 sequences count as letters: words of other scripts stay whole.
  return c >= 0x80 || std::isalnum(c) != 0 || c == '-' || c == '.' || c == '/' || c == '_';
}

std::vector<std::string> recall_keywords(std::string_view request) {
  std::vector<std::string> words;
  std::string word;
  auto flush = [&] {
    std::string lowered = text::ascii_lower(text::trim(word));
    word.clear();
    if (lowered.size() < 3) return;
    if (std::ranges::find(kStopWords, lowered) != kStopWords.end()) return;
    if (!words.empty() && words.back() == lowered) return;
    words.push_back(std::move(lowered));
  };
  for (const char c : request) {
    if (is_keyword_char(static_cast<unsigned char>(c)))
      word += c;
    else
      flush();
  }
  flush();
  return words;
}

// A memory that names an absolute path outside the run's project folder belongs to other work.
bool names_other_folder(std::string_view text, const std::string& folder) {
  constexpr std::string_view kTrim = "\"'(),:;[]`";
  for (std::string_view token : blank_separated_words(text)) {
    while (!token.empty() && kTrim.find(token.front()) != std::string_view::npos) token.remove_prefix(1);
    while (!token.empty() && kTrim.find(token.back()) != std::string_view::npos) token.remove_suffix(1);
    if (token.starts_with("/") && !token.starts_with(folder)) return true;
  }
  return false;
}

void seed_insights_once(const ContinuityInputs& in) {
  if (db::read_setting_row(in.db, kOwnerAccountId, kSeedMarker) == std::optional<std::string>("1")) return;
  for (const std::string& insight : operator_seed_insights())
    store_operator_learning(in.db, "lessons", insight, in.clock);
  (void)db::upsert_setting(in.db, nullptr, kOwnerAccountId, kSeedMarker, "1");
}

void add_memory_lines(const db::MemoryAccess& memory, std::string_view request,
                      const std::optional<std::string>& folder, Lines& lines) {
  if (auto hits = db::recall_operator_memories(memory, "operator", "Operator insight")) {
    for (size_t i = 0; i < hits->size() && i < 4; ++i) {
      const std::string text = member_text((*hits)[i], {"text", "value"});
      if (text.find("Operator insight") == std::string::npos) continue;
      lines.add(lines.context, "insight:" + text::ascii_lower(text), "- [insight] " + cut(text, 240));
    }
  }
  for (const std::string& query : continuity_recall_queries(request)) {
    auto hits = db::recall_operator_memories(memory, "operator", query);
    if (!hits) continue;
    for (const json& hit : *hits) {
      std::string area = member_text(hit, {"area", "type"});
      if (area.empty()) area = "facts";
      const std::string text = member_text(hit, {"text", "value"});
      if ((area != "lessons" && area != "solutions" && area != "episodes") || text.empty()) continue;
      if (folder && names_other_folder(text, *folder)) continue;
      if (lines.add(lines.context, area + ":" + text::ascii_lower(text),
                    "- [" + area + "] " + cut(text, 220)) &&
          lines.context.size() > 5)
        return;
    }
    if (lines.context.size() > 5) return;
  }
}

std::string json_text(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

void add_mission_lines(const ContinuityInputs& in, const RequestContext& scope, Lines& lines) {
  const auto projects = db::list_autonomy_projects(in.db, &scope);
  if (!projects || !projects->is_array() || projects->empty()) return;
  const json* project = &(*projects)[0];
  for (const json& p : *projects)
    if (member_text(p, {"status"}) == "active") {
      project = &p;
      break;
    }
  const std::string id = member_text(*project, {"id"});
  std::string name = member_text(*project, {"name"});
  if (!project->contains("name") || !(*project)["name"].is_string()) name = "Long-horizon mission";
  uint64_t progress = 0;
  if (auto it = project->find("progress_pct"); it != project->end() && it->is_number_integer() && *it >= 0)
    progress = it->get<uint64_t>();
  const json data =
      project->contains("data") && (*project)["data"].is_object() ? (*project)["data"] : json::object();
  const std::string mission = fmt::format(
      "{}: {} Current phase: {}. Progress: {}%. Next: {}", name, member_text(*project, {"mission"}),
      member_text(*project, {"current_phase"}), progress, member_text(data, {"next_action"}));
  lines.add(lines.context, "autonomy-project:" + id, "- [mission] " + cut(mission, 360));

  if (auto gates = data.find("quality_gates"); gates != data.end() && gates->is_array()) {
    std::vector<std::string> rendered;
    // Up to five gate lines; a gate is named by its title, or by its id when it has no title, and
    // one whose name is no text yields no line.
    for (size_t i = 0; i < gates->size() && rendered.size() < 5; ++i) {
      const json& gate = (*gates)[i];
      const bool titled = gate.is_object() && gate.contains("title");
      const json* name = !gate.is_object() ? nullptr
                         : titled         ? &gate["title"]
                         : gate.contains("id") ? &gate["id"]
                                               : nullptr;
      if (name == nullptr || !name->is_string()) continue;
      const std::string title = name->get<std::string>();
      std::string status = member_text(gate, {"status"});
      const double score = gate.is_object() && gate.contains("score") && gate["score"].is_number()
                               ? gate["score"].get<double>()
                               : 0.0;
      rendered.push_back(fmt::format("{} ({}, {:.1f}/10)", title, status.empty() ? "open" : status, score));
    }
    const std::string joined = join_texts(rendered, "; ");
    if (!joined.empty())
      lines.add(lines.context, "autonomy-gates:" + id, "- [quality-gates] " + cut(joined, 420));
  }
  if (auto style = data.find("style_contract");
      style != data.end() && !style->is_null() && !(style->is_object() && style->empty()))
    lines.add(lines.context, "autonomy-style:" + id, "- [style-contract] " + cut(json_text(*style), 420));
  if (auto ledger = data.find("daemon_ledger"); ledger != data.end())
    lines.add(lines.context, "autonomy-ledger:" + id, "- [daemon-ledger] " + cut(json_text(*ledger), 320));

  if (auto tasks = db::list_autonomy_project_tasks(in.db, &scope, id, 5); tasks && tasks->is_array()) {
    std::vector<std::string> rendered;
    for (const json& task : *tasks) {
      const std::string title = member_text(task, {"title"});
      if (title.empty()) continue;
      std::string status = member_text(task, {"status"});
      std::string first_gate;
      if (auto acceptance = task.find("acceptance");
          acceptance != task.end() && acceptance->is_array() && !acceptance->empty())
        if ((*acceptance)[0].is_string()) first_gate = (*acceptance)[0].get<std::string>();
      rendered.push_back(fmt::format("{} ({}, phase {}; first gate: {})", title,
                                     status.empty() ? "pending" : status, member_text(task, {"phase_id"}),
                                     first_gate));
    }
    const std::string joined = join_texts(rendered, "; ");
    if (!joined.empty())
      lines.add(lines.context, "autonomy-tasks:" + id, "- [project-tasks] " + cut(joined, 520));
  }
}

void add_episode_lines(const ContinuityInputs& in, const RequestContext& scope, Lines& lines) {
  const auto episodes = db::list_autonomy_project_episodes(in.db, &scope, "", 4);
  if (!episodes || !episodes->is_array()) return;
  for (const json& episode : *episodes) {
    const std::string summary = member_text(episode, {"summary"});
    if (text::trim(summary).empty()) continue;
    std::string kind = member_text(episode, {"kind"});
    if (!episode.contains("kind") || !episode["kind"].is_string()) kind = "checkpoint";
    if (lines.add(
            lines.context, "autonomy-episode:" + member_text(episode, {"id"}) + ":" + summary,
            "- [episode:" + member_text(episode, {"project_id"}) + ":" + kind + "] " + cut(summary, 320)) &&
        lines.context.size() > 9)
      return;
  }
}

constexpr std::array<std::string_view, 13> kUiWords = {
    "ui",  "frontend", "website",    "site",       "page",   "dashboard", "rarerorid",
    "app", "browser",  "playwright", "screenshot", "mobile", "responsive"};

// The runs of ASCII letters and digits of the text.
std::vector<std::string_view> alnum_runs(std::string_view text) {
  std::vector<std::string_view> runs;
  size_t start = std::string_view::npos;
  for (size_t i = 0; i <= text.size(); ++i) {
    const bool in = i < text.size() && std::isalnum(static_cast<unsigned char>(text[i])) != 0;
    if (in && start == std::string_view::npos) start = i;
    if (!in && start != std::string_view::npos) {
      runs.push_back(text.substr(start, i - start));
      start = std::string_view::npos;
    }
  }
  return runs;
}

// The request's distinct words of letters, digits, "-" and "_", lower-cased, of four bytes or
// more, in sorted order.
std::vector<std::string> sorted_request_keywords(std::string_view request) {
  std::set<std::string> words;
  std::string word;
  auto flush = [&] {
    if (word.size() >= 4) words.insert(text::ascii_lower(word));
    word.clear();
  };
  for (const char c : request) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x80 || std::isalnum(u) != 0 || c == '-' || c == '_')
      word += c;
    else
      flush();
  }
  flush();
  return {words.begin(), words.end()};
}

std::optional<std::string> read_skill_text(const std::filesystem::path& path) {
  std::error_code ec;
  if (std::filesystem::file_size(path, ec) > skills::kSkillFileMaxBytes || ec) return std::nullopt;
  return read_whole_file(path);
}

void add_package_skill_lines(const ContinuityInputs& in, std::string_view request, Lines& lines) {
  std::vector<std::filesystem::path> files;
  std::set<std::filesystem::path> visited;
  for (const std::filesystem::path& dir : skills::list_skill_search_dirs(*in.env)) {
    std::error_code ec;
    if (!std::filesystem::is_directory(dir, ec) || !visited.insert(dir).second) continue;
    code_checks::collect_skill_files(dir, files);
  }
  std::ranges::sort(files);
  for (const std::filesystem::path& file : files) {
    if (lines.context.size() > 9) return;
    const std::optional<std::string> text = read_skill_text(file);
    if (!text) continue;
    const std::string name = code_checks::skill_name_from_path(file);
    if (!package_skill_applies(request, in.changes_files, name, *text)) continue;
    if (!lines.seen.insert("package-skill:" + text::ascii_lower(name)).second) continue;
    (void)db::record_skill_view(in.db, name);
    lines.context.push_back("- [skill:" + name + "] " + cut(*text, 360));
  }
}

void add_learned_skill_lines(const ContinuityInputs& in, std::string_view request, Lines& lines) {
  const std::string lowered_request = text::ascii_lower(request);
  std::vector<std::string_view> words;
  for (const std::string_view w : blank_separated_words(lowered_request))
    if (w.size() >= 4) words.push_back(w);
  for (const std::filesystem::path& dir : skills::collect_skill_search_dirs(*in.env)) {
    std::error_code ec;
    if (!std::filesystem::is_directory(dir, ec)) continue;
    std::vector<std::filesystem::path> entries;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) entries.push_back(entry.path());
    std::ranges::sort(entries);
    for (const std::filesystem::path& entry : entries) {
      if (lines.context.size() > 9) return;
      const std::string name = text::ascii_lower(entry.filename().string());
      std::filesystem::path candidate = name.ends_with(".md") ? entry : entry / "SKILL.md";
      if (!std::filesystem::is_regular_file(candidate, ec)) continue;
      if (std::ranges::none_of(words, [&](std::string_view w) { return name.find(w) != std::string::npos; }))
        continue;
      const std::optional<std::string> text = read_skill_text(candidate);
      if (!text) continue;
      lines.add(lines.context, "skill:" + name, "- [skill] " + cut(*text, 300));
    }
    if (lines.context.size() >= 10) return;
  }
}

}  // namespace

bool package_skill_applies(std::string_view request, Tristate changes_files, std::string_view name,
                           std::string_view text) {
  const std::string lower = text::ascii_lower(request);
  auto code_words = [&] {
    return contains_any(
        lower, {"code", "coding", "bug", "debug", "refactor", "review", "api", "frontend", "backend", "rust",
                "javascript", "typescript", "python", "html", "css", "test"});
  };
  bool style_rule = false;
  if (changes_files != Tristate::no) {
    style_rule = true;
  } else if (contains_any(lower, {"largest", "biggest", "top "}) && contains_any(lower, {"file", "files"}) &&
             lower.find('/') != std::string::npos) {
    style_rule = code_words();
  } else if (contains_any(lower, {"media studio", "user flow", "like a user", "real user"})) {
    style_rule = true;
  } else if (std::ranges::any_of(alnum_runs(lower), [](std::string_view run) {
               return std::ranges::find(kUiWords, run) != kUiWords.end();
             })) {
    style_rule = true;
  } else {
    style_rule = code_words();
  }
  if (style_rule && name.find("google_coding_standards") != std::string_view::npos) return true;
  if (name.find("app_builder") != std::string_view::npos &&
      contains_any(lower,
                   {"build", "create", "website", "site", "page", "app", "frontend", "backend", "api"}))
    return true;
  if (name.find("code_reviewer") != std::string_view::npos &&
      contains_any(lower, {"review", "audit", "bug", "debug", "test", "security", "vulnerability"}))
    return true;
  const std::string haystack =
      text::ascii_lower(std::string(name) + "\n" + text::utf8_prefix_chars(text, 1200));
  const std::vector<std::string> keywords = sorted_request_keywords(request);
  for (size_t i = 0; i < keywords.size() && i < 10; ++i)
    if (haystack.find(keywords[i]) != std::string::npos) return true;
  return false;
}

const std::vector<std::string>& operator_seed_insights() {
  static const std::vector<std::string> seeds = {
      "Operator insight [principle]: Always go the extra mile for artifacts: complete, polished, multiple "
      "meaningful sections/states when appropriate, and every visible control works. Dead buttons, fake "
      "forms, "
      "and placeholder sections are defects.",
      "Operator insight [web]: For interactive HTML, expose genre-specific window.__sivoState and "
      "window.__sivoActions hooks wired to live state. Do not expose fighter/combat actions unless the "
      "artifact "
      "is actually a fighter/combat game.",
      "Operator insight [game-state]: For game-like interactive artifacts, define one canonical live state "
      "object early and wire gameplay, UI, render loop, and behavior hooks to that same object.",
      "Operator insight [three-js]: Use ESM/import maps for three and addons; bare three/addons imports or "
      "THREE.OrbitControls globals are brittle and should be repaired to official addon imports.",
      "Operator insight [assets]: Generated local assets must be referenced by real relative paths such as "
      "assets/name.png, and the exit gate must fail broken local asset references.",
  };
  return seeds;
}

std::optional<std::string> continuity_project_folder(std::string_view request, std::string_view home) {
  const std::optional<std::string> mention = extract_path_mentions(request);
  if (!mention) return std::nullopt;
  std::string folder = expand_home_path(*mention, home);
  const size_t slash = folder.find_last_of('/');
  const std::string_view last =
      slash == std::string::npos ? std::string_view(folder) : std::string_view(folder).substr(slash + 1);
  if (last.find('.') != std::string_view::npos && slash != std::string::npos && slash > 0)
    folder.resize(slash);
  return folder;
}

std::vector<std::string> continuity_recall_queries(std::string_view request) {
  const std::vector<std::string> keywords = recall_keywords(request);
  std::vector<std::string> candidates = {std::string(text::trim(request)), join_texts(keywords, " ")};
  for (size_t i = 0; i < keywords.size() && i < 6; ++i) candidates.push_back(keywords[i]);
  std::vector<std::string> queries;
  for (std::string& query : candidates) {
    if (text::trim(query).empty()) continue;
    if (!queries.empty() && queries.back() == query) continue;
    queries.push_back(std::move(query));
  }
  return queries;
}

std::optional<std::string> build_operator_continuity(const ContinuityInputs& in, std::string_view request) {
  seed_insights_once(in);
  const std::optional<std::string> folder = continuity_project_folder(request, in.home);
  RequestContext scope;
  scope.account_id = in.account;
  // The run's environment steers the memory search too (whether it embeds the question).
  const db::MemoryAccess memory{
      .db = in.db, .ctx = &scope, .env = in.env != nullptr ? in.env : &ProcessEnv::instance(), .clock = &in.clock};
  Lines lines;
  // A recalled insight that is one of these seeds is not quoted twice: both go under one key.
  for (size_t i = 0; i < 3; ++i) {
    const std::string& insight = operator_seed_insights()[i];
    lines.add(lines.context, "insight:" + text::ascii_lower(insight), "- [insight] " + cut(insight, 240));
  }
  add_memory_lines(memory, request, folder, lines);
  for (const std::string& line : code_checks::recall_user_preferences(memory)) {
    if (lines.preferences.size() >= 6) break;
    lines.add(lines.preferences, "preference:" + text::ascii_lower(line), line);
  }
  add_mission_lines(in, scope, lines);
  add_episode_lines(in, scope, lines);
  if (const std::optional<std::string> ratings = code_checks::build_rating_preferences_note(memory))
    lines.add(lines.context, "sivo-response-ratings", "- [user-ratings] " + cut(*ratings, 520));
  if (in.env) {
    add_package_skill_lines(in, request, lines);
    add_learned_skill_lines(in, request, lines);
  }

  if (lines.context.empty() && lines.preferences.empty()) return std::nullopt;
  std::string block = "## Operator Continuity\n";
  if (!lines.preferences.empty())
    block += "\n### Your learned preferences (apply them by default)\n" +
             join_texts(lines.preferences, "\n") + "\n";
  if (!lines.context.empty())
    block +=
        "\n### Prior lessons, solutions & mission checkpoints\n" + join_texts(lines.context, "\n") +
        "\nUse these only when they still match the current repo state. If a prior [solutions] entry matches "
        "this task, REUSE that proven approach/tool-chain directly instead of re-exploring \xE2\x80\x94 that "
        "is how you get faster and more reliable each time you do something. Heed [lessons] to avoid "
        "repeating past mistakes.";
  return block;
}

std::string failure_lesson_issues(const std::vector<std::string>& issues) {
  std::string joined;
  for (size_t i = 0; i < issues.size() && i < 3; ++i)
    joined += (i ? " | " : "") + collapsed_within(issues[i], 160);
  return joined;
}

std::string failure_lesson_text(std::string_view task, const std::vector<std::string>& issues) {
  return "Task '" + collapsed_within(task, 96) + "' hit these issues: " + failure_lesson_issues(issues) +
         ". Verify assumptions earlier and pick a different path before repeating the same attempt.";
}

void record_failure_lesson(const NodeReach& node, RunStores& stores, int64_t account, std::string_view task,
                           const std::vector<std::string>& issues) {
  if (issues.empty()) return;
  // An issue can quote a command or its output, and so a secret: both are kept redacted.
  const std::string shown_task = redact_for_record(task);
  std::vector<std::string> shown_issues;
  for (const std::string& issue : issues) shown_issues.push_back(redact_for_record(issue));
  stores.store_learning(node, account, "lessons", failure_lesson_text(shown_task, shown_issues));
  stores.store_procedural_lessons(node, account, shown_task, "failure", {}, 0, 0,
                                  failure_lesson_issues(shown_issues));
}

}  // namespace sivo::operator_
