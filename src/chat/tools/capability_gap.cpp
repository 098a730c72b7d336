#include "chat/tools/capability_gap.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <mutex>
#include <set>

#include "core/hash.h"
#include "core/json_depth.h"
#include "core/log.h"
#include "core/text.h"
#include "core/text_scan.h"
#include "core/whole_file.h"
#include "db/settings_store.h"
#include "db/stores/conversations.h"
#include "db/stores/incidents.h"
#include "db/stores/operator_events.h"
#include "skills/skill_files.h"

namespace sivo::chat::tools {

using nlohmann::json;

namespace {

constexpr std::string_view kTasksKey = "self_extension_tasks";
constexpr size_t kMaxSightings = 200;
constexpr size_t kMaxTasks = 50;
constexpr int64_t kDeviceOwner = 1;

std::vector<std::string> text_list(const json& doc, const char* key) {
  std::vector<std::string> out;
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_array()) return out;
  for (const json& v : *it)
    if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

std::string join_spaced(const std::vector<std::string>& parts) {
  return fmt::format("{}", fmt::join(parts, " "));
}

// Lower-cased, every character but ASCII letters and digits as "-" (runs kept as they are).
std::string dashed_lower(std::string_view s) {
  std::string out;
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    out += (u < 0x80 && std::isalnum(u)) ? static_cast<char>(std::tolower(u)) : '-';
  }
  return out;
}

std::string app_slug(std::string_view app) {
  std::string slug = dashed_lower(text::trim(app));
  const size_t first = slug.find_first_not_of('-');
  if (first == std::string::npos) return "";
  return slug.substr(first, slug.find_last_not_of('-') - first + 1);
}

constexpr std::string_view kStopWords[] = {
    "a",     "about", "all",   "an",     "and",   "any",    "are",   "as",    "at",    "be",    "but",
    "by",    "can",   "cannot", "could", "did",   "do",     "does",  "for",   "from",  "get",   "sivo",
    "give",  "has",   "have",  "he",     "her",   "here",   "his",   "how",   "i",     "if",    "in",
    "into",  "is",    "it",    "its",    "make",  "made",   "me",    "my",    "no",    "not",   "of",
    "on",    "one",   "or",    "our",    "out",   "please", "she",   "should", "so",   "some",  "stuff",
    "than",  "that",  "the",   "their",  "them",  "then",   "there", "these", "they",  "thing", "things",
    "this",  "those", "to",    "up",     "us",    "was",    "way",   "ways",  "we",    "were",  "what",
    "when",  "which", "why",   "will",   "with",  "would",  "you",   "your"};

bool is_stop_word(std::string_view word) {
  return std::ranges::find(kStopWords, word) != std::end(kStopWords);
}

// Plural and verb endings folded so "queries" meets "query" and "converting" meets "convert"; a
// stem shorter than three letters keeps the word whole.
std::string fold_suffix(const std::string& word) {
  auto stem_of = [&word](size_t cut) { return word.substr(0, word.size() - cut); };
  auto long_enough = [&word](size_t cut) { return word.size() >= cut + 3; };
  if (word.ends_with("ies") && long_enough(3)) return stem_of(3) + "y";
  if (word.ends_with("ing") && long_enough(3)) return stem_of(3);
  if (word.ends_with("es") && long_enough(2)) {
    const std::string stem = stem_of(2);
    if (stem.ends_with('s') || stem.ends_with('x') || stem.ends_with('z') || stem.ends_with("ch") ||
        stem.ends_with("sh"))
      return stem;
  }
  if (word.ends_with("ed") && long_enough(2)) return stem_of(2);
  if (word.ends_with('s') && long_enough(1) && !stem_of(1).ends_with('s')) return stem_of(1);
  return word;
}

std::string spaced_name(std::string_view name) {
  std::string out(name);
  std::replace(out.begin(), out.end(), '-', ' ');
  return out;
}

json load_tasks(db::Database& db) {
  const std::optional<std::string> stored = db::read_setting_row(db, kDeviceOwner, kTasksKey);
  json doc = stored ? parse_json_or_discarded(*stored) : json();
  return doc.is_array() ? doc : json::array();
}

void save_tasks(db::Database& db, const json& tasks) {
  const Status saved = db::upsert_setting(db, nullptr, kDeviceOwner, kTasksKey, tasks.dump());
  if (!saved)
    log::err(fmt::format("[self_extension] could not save the task queue: {}", saved.error().message));
}

// The repository root for the source hint: SIVO_REPO_ROOT when it is a folder, else the build's
// source checkout when it still exists.
std::optional<std::filesystem::path> repository_root(const Env& env) {
  std::error_code ec;
  if (auto root = env.get("SIVO_REPO_ROOT")) {
    const std::filesystem::path p(std::string(text::trim(*root)));
    if (!p.empty() && std::filesystem::is_directory(p, ec)) return p;
  }
#ifdef SIVO_BUILD_SOURCE_DIR
  const std::filesystem::path built(SIVO_BUILD_SOURCE_DIR);
  if (std::filesystem::is_directory(built, ec)) return built;
#endif
  return std::nullopt;
}

std::string source_hint(const Env& env, std::string_view app) {
  const std::string fallback = fmt::format(
      "search the repository for \"{}\" under the app's page sources (app/src/), the native side's sources "
      "(src/) "
      "and the web UI (server/ui/)",
      text::trim(app));
  const std::string slug = app_slug(app);
  const std::optional<std::filesystem::path> root = repository_root(env);
  if (slug.empty() || !root) return fallback;
  std::vector<std::string> candidates;
  for (const char* folder : {"app/src", "src", "server/ui"}) {
    std::error_code ec;
    std::filesystem::directory_iterator it(*root / folder, ec);
    if (ec) continue;
    size_t looked = 0;
    for (; it != std::filesystem::directory_iterator() && looked < 600 && candidates.size() < 4;
         it.increment(ec)) {
      if (ec) break;
      ++looked;
      const std::string name = it->path().filename().string();
      if (dashed_lower(name).find(slug) != std::string::npos)
        candidates.push_back(fmt::format("{}/{}", folder, name));
    }
    if (candidates.size() >= 4) break;
  }
  if (candidates.empty()) return fallback;
  return fmt::format("likely {}", fmt::join(candidates, ", "));
}

std::string task_instructions(std::string_view app, std::string_view missing, std::string_view goal,
                              std::string_view hint) {
  return fmt::format(
      "You are extending Sivo' own app \"{0}\", because it is not capable enough yet.\n"
      "WHAT SIVO WAS TRYING TO DO: {2}\n"
      "WHAT IT COULD NOT DO: {1}\n"
      "WHERE THE SOURCE LIVES: {3}\n"
      "Do not work around this and do not fake it. Add \"{1}\" to the app's real source, wire it up to the "
      "rest "
      "of the app, and then use the upgraded app to do the thing above.\n"
      "Done means all three:\n"
      "1. The capability is in the app's source and connected to the rest of it, not stubbed.\n"
      "2. Driving the app really exercises it, and it works when checked live.\n"
      "3. The original goal can be reached with the upgraded app.\n"
      "This is the loop: notice the wall, extend the system, then do the thing.",
      app, missing, goal, hint);
}

void note_self_extension_choice(db::Database& db, std::string_view sentence) {
  if (text::trim(sentence).empty()) return;
  log::err(fmt::format("[self_extension] {}", sentence));
  auto newest = db::list_recent_chat_conversations(db, nullptr, 1);
  if (!newest || !newest->is_array() || newest->empty()) return;
  const json& first = (*newest)[0];
  if (!first.contains("id") || !first["id"].is_number_integer() || first["id"].get<int64_t>() < 1) return;
  const json payload = {
      {"type", "op_thinking"}, {"session_id", "self-extension"}, {"label", std::string(sentence)}};
  (void)db::save_operator_event(db, first["id"].get<int64_t>(), "self-extension", payload);
}

std::string tool_runs(const std::vector<BuiltTool>& tools) {
  std::vector<std::string> parts;
  for (const BuiltTool& t : tools) parts.push_back(fmt::format("{} ({})", t.name, join_spaced(t.run)));
  return fmt::format("{}", fmt::join(parts, ", "));
}

}  // namespace


std::string clean_gap_text(std::string_view input, size_t limit) {
  std::string cleaned(input);
  for (char& c : cleaned) {
    if (c == '\t' || c == '\n' || c == '\r') c = ' ';
    if (c == '|') c = '/';
  }
  return std::string(text::trim(text::utf8_prefix_chars(cleaned, limit)));
}

std::string capability_gap_fingerprint(std::string_view app, std::string_view missing) {
  return fmt::format("capgap:{}:{}", app, missing);
}

std::vector<BuiltTool> list_built_tools(const std::filesystem::path& folder) {
  std::vector<BuiltTool> tools;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return tools;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (!it->is_directory(ec)) continue;
    const std::optional<std::string> text = read_whole_file(it->path() / "tool.json");
    if (!text) continue;
    const json doc = parse_json_or_discarded(*text);
    if (!doc.is_object() || !doc.contains("name") || !doc["name"].is_string() ||
        doc["name"].get<std::string>().empty())
      continue;
    BuiltTool tool;
    tool.name = doc["name"].get<std::string>();
    tool.folder = it->path();
    if (doc.contains("summary") && doc["summary"].is_string())
      tool.summary = doc["summary"].get<std::string>();
    tool.also_called = text_list(doc, "also_called");
    tool.run = text_list(doc, "run");
    tool.selftest = text_list(doc, "selftest");
    tools.push_back(std::move(tool));
  }
  std::sort(tools.begin(), tools.end(),
            [](const BuiltTool& a, const BuiltTool& b) { return a.name < b.name; });
  return tools;
}

std::filesystem::path built_tools_folder(const Env& env) {
  if (auto root = skills::resolve_repo_root(env)) return *root / ".sivo" / "tools";
  return std::filesystem::path(".sivo") / "tools";
}

uint64_t capability_gap_threshold(const Env& env) {
  const std::optional<std::string> raw = env.get("SIVO_CAPABILITY_GAP_OCCURRENCES");
  if (!raw) return 2;
  std::string_view t = text::trim(*raw);
  // A signed 64-bit number, a leading "+" allowed; anything else, or a value below 1, is 2.
  if (t.starts_with('+') && t.size() > 1 && t[1] != '-') t.remove_prefix(1);
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
  if (t.empty() || ec != std::errc() || end != t.data() + t.size() || value < 1) return 2;
  return static_cast<uint64_t>(value);
}

std::vector<std::string> gap_words(std::string_view text) {
  std::vector<std::string> words;
  std::string run;
  auto finish = [&] {
    if (run.size() >= 2 && !is_stop_word(run)) {
      std::string folded = fold_suffix(run);
      if (!is_stop_word(folded) && std::ranges::find(words, folded) == words.end())
        words.push_back(std::move(folded));
    }
    run.clear();
  };
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x80 && std::isalnum(u))
      run += static_cast<char>(std::tolower(u));
    else
      finish();
  }
  finish();
  return words;
}

std::string tool_match_text(const BuiltTool& tool) {
  std::string out = spaced_name(tool.name) + " " + tool.summary;
  for (const std::string& alias : tool.also_called) out += " " + alias;
  return out;
}

float gap_coverage_score(std::string_view missing, const BuiltTool& tool) {
  const std::vector<std::string> wanted = gap_words(missing);
  if (wanted.empty()) return 0.0F;
  const std::vector<std::string> offered = gap_words(tool_match_text(tool));
  const auto met = std::ranges::count_if(
      wanted, [&offered](const std::string& w) { return std::ranges::find(offered, w) != offered.end(); });
  return static_cast<float>(met) / static_cast<float>(wanted.size());
}

GapChoice choose_tool_for_gap(std::string_view missing, const std::vector<BuiltTool>& tools,
                                       uint64_t occasions, uint64_t threshold) {
  const std::vector<std::string> wanted = gap_words(missing);
  struct Scored {
    const BuiltTool* tool;
    float score;
    bool has_first_word;
  };
  std::vector<Scored> candidates;
  for (const BuiltTool& tool : tools) {
    const float score = gap_coverage_score(missing, tool);
    if (score < 0.3F) continue;
    const std::vector<std::string> offered = gap_words(tool_match_text(tool));
    const bool first = !wanted.empty() && std::ranges::find(offered, wanted.front()) != offered.end();
    candidates.push_back({&tool, score, first});
  }
  std::ranges::stable_sort(candidates, [](const Scored& a, const Scored& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.tool->name < b.tool->name;
  });
  std::vector<BuiltTool> covering, nearest;
  for (const Scored& c : candidates) {
    // A tool covers the gap only when it also names what the gap is mostly about (its first word).
    if (covering.size() < 3 && c.score >= 0.6F && c.has_first_word) covering.push_back(*c.tool);
    if (nearest.size() < 3) nearest.push_back(*c.tool);
  }
  const bool below = occasions < threshold;
  GapChoice choice;
  if (!covering.empty()) {
    choice.action = below ? GapAction::reuse : GapAction::improve;
    if (!below) covering.resize(1);
    choice.tools = std::move(covering);
  } else {
    choice.action = below ? GapAction::first_time : GapAction::build;
    choice.tools = std::move(nearest);
  }
  return choice;
}

std::string_view gap_action_name(GapAction action) {
  switch (action) {
    case GapAction::reuse:
      return "reuse";
    case GapAction::improve:
      return "upgrade";
    case GapAction::build:
      return "build";
    case GapAction::first_time:
      return "do it once";
  }
  return "do it once";
}

std::string describe_capability_gap_choice(std::string_view missing, const GapChoice& choice) {
  switch (choice.action) {
    case GapAction::reuse:
      if (choice.tools.size() == 1)
        return fmt::format("I already have a tool for {}: {} - {}. Using that instead of building another one.",
                           missing, choice.tools.front().name, choice.tools.front().summary);
      return fmt::format(
          "I already have tools for this, so I am not making another one. Using {}, each doing its own part.",
          tool_runs(choice.tools));
    case GapAction::improve:
      return fmt::format(
          "I have {} and it still was not enough for {}, so I am going to improve that tool rather than make a "
          "second one beside it.",
          choice.tools.empty() ? std::string("my tool") : choice.tools.front().name, missing);
    case GapAction::first_time: {
      std::string out = fmt::format(
          "First time {} has come up, so I am doing it by hand this time rather than building a tool. If it "
          "comes back I will make one.",
          missing);
      if (!choice.tools.empty()) out += fmt::format(" Worth a look first: {}.", tool_runs(choice.tools));
      return out;
    }
    case GapAction::build: {
      std::string out = fmt::format(
          "I have needed {} on more than one separate occasion now and I have nothing that does it, so it is "
          "worth a tool of its own. I am going to build one.",
          missing);
      if (!choice.tools.empty())
        out += fmt::format(" The nearest thing I have is {} ({}), which does not cover it.",
                           choice.tools.front().name, join_spaced(choice.tools.front().run));
      return out;
    }
  }
  return "";
}

void note_gap_sighting(std::map<std::string, GapSighting>& sightings, const std::string& fingerprint,
                       int64_t now_ms, int64_t same_occasion_ms) {
  GapSighting& entry = sightings[fingerprint];
  if (entry.occasions == 0 || now_ms - entry.last_ms >= same_occasion_ms) ++entry.occasions;
  entry.last_ms = now_ms;
  // The gap just seen stays even when its time is not the newest (a clock set back).
  while (sightings.size() > kMaxSightings) {
    auto oldest = sightings.end();
    for (auto it = sightings.begin(); it != sightings.end(); ++it)
      if (it->first != fingerprint && (oldest == sightings.end() || it->second.last_ms < oldest->second.last_ms))
        oldest = it;
    if (oldest == sightings.end()) break;
    sightings.erase(oldest);
  }
}

std::optional<json> queue_self_extension_task(db::Database& db, const Env& env, std::string_view fingerprint,
                                              std::string_view incident_id, std::string_view app,
                                              std::string_view missing, std::string_view goal,
                                              std::string_view upgrade_of, int64_t now_ms) {
  const std::string hint = source_hint(env, app);
  const std::string task_id = fmt::format("selfext:{}", fingerprint);
  const std::string task_hash = fmt::format("{:016x}", hash::siphash13_zero_key(task_id + '\xff'));
  const std::string cleaned_goal = clean_gap_text(goal, 300);
  json task = json::object();
  task["fingerprint"] = std::string(fingerprint);
  task["incident_id"] = std::string(incident_id);
  task["task_hash"] = task_hash;
  task["app"] = std::string(app);
  task["missing_capability"] = std::string(missing);
  task["goal"] = cleaned_goal;
  task["source_hint"] = hint;
  task["instructions"] = task_instructions(app, missing, cleaned_goal, hint);
  task["created_at"] = now_ms;
  task["state"] = "queued";
  task["attempts"] = nullptr;
  task["last_reason"] = nullptr;
  task["built_at"] = nullptr;
  task["upgrade_of"] = std::string(upgrade_of);

  std::lock_guard lock(db.self_extension_rows_mutex());
  json tasks = load_tasks(db);
  json kept = json::array();
  for (const json& existing : tasks) {
    const bool same = existing.is_object() && existing.value("fingerprint", "") == fingerprint;
    if (!same) {
      kept.push_back(existing);
      continue;
    }
    if (existing.value("state", "") != "built") return std::nullopt;
  }
  json updated = json::array({task});
  for (const json& existing : kept) {
    if (updated.size() >= kMaxTasks) break;
    updated.push_back(existing);
  }
  save_tasks(db, updated);
  return task;
}

ChatToolResult record_capability_gap(db::Database& db, const Env& env, int64_t now_ms,
                                     std::string_view app_arg, std::string_view missing_arg,
                                     std::string_view goal_arg, std::string_view evidence_arg) {
  const auto failed = [] {
    return ChatToolResult{.text = std::string(kCapabilityGapArgsFailure), .display = {}, .ok = false};
  };
  if (text::trim(app_arg).empty() || text::trim(missing_arg).empty()) return failed();
  const std::string app = clean_gap_text(app_arg, 80);
  const std::string missing = clean_gap_text(missing_arg, 160);
  const std::string fingerprint = capability_gap_fingerprint(app, missing);
  const std::string title = fmt::format("Capability gap: {} cannot do \"{}\"", app, missing);
  const std::string detail = fmt::format("app={} | missing={} | goal={} | evidence={}", app, missing,
                                         clean_gap_text(goal_arg, 300), clean_gap_text(evidence_arg, 300));
  const std::string suggestion =
      fmt::format("Extend the {} app's own source so it can do \"{}\", then prove it works.", app, missing);
  std::optional<std::string> project_dir;
  if (auto dir = env.get("SIVO_PROJECT_DIR"); dir && !dir->empty()) project_dir = *dir;
  const std::optional<std::string> incident =
      db::record_incident(db, "operator.capability_gap_recognition", "info", "capability_gap." + app,
                          fingerprint, title, detail, project_dir, suggestion, now_ms);
  if (!incident) return failed();

  uint64_t occasions = 0;
  {
    std::lock_guard lock(db.self_extension_rows_mutex());
    std::map<std::string, GapSighting> sightings = load_capability_gap_sightings(db);
    note_gap_sighting(sightings, fingerprint, now_ms,
                      env::clamped_int(env, "SIVO_CAPABILITY_GAP_SAME_OCCASION_SECS", 600, 0, 86400) * 1000);
    occasions = sightings[fingerprint].occasions;
    db::save_capability_gap_sightings(db, sightings);
  }

  const std::vector<BuiltTool> tools = list_built_tools(built_tools_folder(env));
  const GapChoice choice =
      choose_tool_for_gap(missing, tools, occasions, capability_gap_threshold(env));
  note_self_extension_choice(db, describe_capability_gap_choice(missing, choice));

  std::string queued;
  if (choice.action == GapAction::improve || choice.action == GapAction::build) {
    const std::string upgrade_of =
        choice.action == GapAction::improve ? choice.tools.front().name : std::string();
    const std::optional<json> task = queue_self_extension_task(db, env, fingerprint, *incident, app, missing,
                                                               goal_arg, upgrade_of, now_ms);
    if (!task)
      queued = "That job was already written down, so nothing new was queued.";
    else if (!upgrade_of.empty())
      queued =
          fmt::format("The job of improving {} so it also covers \"{}\" is queued.", upgrade_of, missing);
    else
      queued = fmt::format("The job is to extend {} so it can do \"{}\". Source to start from: {}.", app,
                           missing, (*task)["source_hint"].get<std::string>());
  }

  std::string answer;
  switch (choice.action) {
    case GapAction::reuse: {
      std::vector<std::string> lines;
      for (const BuiltTool& t : choice.tools)
        lines.push_back(fmt::format("- {}: {} Run it from {} with: {}", t.name,
                                    text::trim(t.summary).empty() ? std::string("no summary.") : t.summary,
                                    t.folder.string(), join_spaced(t.run)));
      answer = fmt::format(
          "You already have a tool for this. Use it, do not build another and do not say you cannot do "
          "it.\n{}\nIf "
          "more than one is listed they can be used together, each doing its own part.",
          fmt::join(lines, "\n"));
      break;
    }
    case GapAction::improve: {
      const BuiltTool& t = choice.tools.front();
      answer = fmt::format(
          "You already have {} for this and it was still not enough, so the job of improving it is written "
          "down: {} "
          "In the meantime use {} for the part it does cover, by running: {}",
          t.name, queued, t.name, join_spaced(t.run));
      break;
    }
    case GapAction::build:
      answer = fmt::format(
          "This has now come up on more than one separate occasion and nothing you have does it, so the job "
          "of "
          "building a tool for it is written down. {} Tell the person you cannot do this part yet and that "
          "the tool "
          "is queued.",
          queued);
      break;
    case GapAction::first_time:
      answer = fmt::format(
          "This is the first time {} has come up, so do it by hand now rather than waiting for a tool - a "
          "tool is "
          "only worth making for something that comes back. If it comes up again a tool will be built.",
          missing);
      if (!choice.tools.empty())
        answer += fmt::format(" These may already help: {}.", tool_runs(choice.tools));
      break;
  }
  return ChatToolResult{.text = "\nRecorded. " + answer, .display = std::nullopt, .ok = true};
}

}  // namespace sivo::chat::tools
