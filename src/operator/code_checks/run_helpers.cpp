#include "operator/code_checks/run_helpers.h"

#include <algorithm>
#include <array>
#include <set>

#include "core/text.h"
#include "db/memory/memory_search.h"
#include "db/memory/memory_sections.h"
#include "operator/code_checks/file_readers.h"
#include "operator/run/outcome_memory.h"
#include "operator/text/path_forms.h"
#include "operator/text/request/aims.h"
#include "operator/text/request/shapes.h"
#include "operator/text/small_text.h"

namespace sivo::operator_::code_checks {

namespace fs = std::filesystem;

namespace {

std::vector<RunPlanItem> numbered_items(const std::vector<std::string>& texts, std::string_view prefix,
                                        std::string_view lead, bool checks,
                                        std::optional<std::string> notes) {
  std::vector<RunPlanItem> items;
  for (size_t i = 0; i < texts.size(); ++i) {
    const auto trimmed = text::trim(texts[i]);
    if (trimmed.empty()) continue;
    RunPlanItem item{.id = slug_with_prefix(prefix, i, trimmed),
                     .desc = std::string(lead) + std::string(trimmed)};
    if (checks) item.checks.emplace_back(trimmed);
    item.notes = notes;
    items.push_back(std::move(item));
  }
  return items;
}

}  // namespace

std::vector<std::string> deliverable_problems(std::string_view request, const std::vector<std::string>& paths,
                                              std::string_view home) {
  std::vector<std::string> problems;
  for (const auto& listed : paths) {
    const fs::path path = expand_home_path(listed, home);
    std::error_code ec;
    const auto status = fs::status(path, ec);
    if (ec || !fs::exists(status)) continue;
    if (!fs::is_regular_file(status)) {
      problems.push_back(listed + " is not a file");
    } else if (fs::file_size(path, ec) == 0 && !ec && !asks_for_empty_file(request)) {
      problems.push_back(listed + " is empty");
    }
  }
  return problems;
}

void collect_recent_files(const fs::path& folder, const RecentFileFilter& filter, size_t depth,
                          std::vector<std::string>& found) {
  std::error_code ec;
  if (depth > filter.max_depth || !fs::is_directory(folder, ec)) return;
  const std::string own = folder.filename().string();
  if (own == "target" || own == "node_modules" || own == ".git") return;
  // Link status: a link is neither walked nor taken, so nothing outside the roots is reached.
  for_each_folder_entry(folder, [&](const fs::directory_entry& entry, fs::file_status status) {
    std::error_code e;
    if (fs::is_directory(status)) {
      if (!filter.always_enter) {
        const auto time = fs::last_write_time(entry.path(), e);
        if (!e && time < filter.since) return;  // a time that cannot be read counts as recent
      }
      collect_recent_files(entry.path(), filter, depth + 1, found);
    } else if (fs::is_regular_file(status) && has_extension_in(entry.path(), filter.extensions)) {
      const auto time = fs::last_write_time(entry.path(), e);
      if (!e && time >= filter.since) found.push_back(entry.path().string());
    }
  });
}

std::vector<std::string> search_common_user_folders(const std::vector<std::string>& extensions,
                                                    fs::file_time_type since, std::string_view home,
                                                    std::string_view shared_tmp) {
  struct Root {
    fs::path folder;
    size_t limit;
    bool always_enter;
  };
  // The shared temporary folder is /tmp unless the node names another (a test node names its own,
  // so runs side by side never take each other's exports for their own).
  const fs::path shared = shared_tmp.empty() ? fs::path("/tmp") : fs::path(shared_tmp);
  std::vector<Root> roots = {{shared, 8, true}};
  std::error_code ec;
  const fs::path temp = fs::temp_directory_path(ec);
  if (!ec && temp != shared && temp != fs::path("/tmp") && temp != fs::path("/tmp/"))
    roots.push_back({temp, 2, false});
  if (!home.empty()) {
    for (const char* sub : {"sivora", "Downloads", "Desktop", "Documents"})
      roots.push_back({fs::path(home) / sub, 8, true});
  }
  std::vector<std::string> hits;
  for (const auto& root : roots)
    collect_recent_files(root.folder, RecentFileFilter{extensions, since, root.limit, root.always_enter}, 0, hits);
  std::ranges::sort(hits);
  hits.erase(std::unique(hits.begin(), hits.end()), hits.end());
  return hits;
}

bool has_extension_in(const fs::path& path, const std::vector<std::string>& extensions) {
  const std::string name = path.filename().string();
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || name == "..") return false;
  const std::string ext = name.substr(dot + 1);
  return std::ranges::any_of(extensions, [&](const std::string& e) { return text::ascii_iequals(e, ext); });
}

std::vector<RunPlanItem> plan_steps_to_nodes(const std::vector<std::string>& steps) {
  if (steps.size() < 2) return {};
  return numbered_items(steps, "plan", "", false, std::nullopt);
}

std::vector<RunPlanItem> spec_acceptance_items(const std::vector<std::string>& criteria) {
  return numbered_items(criteria, "spec", "Verify acceptance: ", true, "auto_spec_acceptance");
}

bool is_test_file_path(std::string_view path) {
  const size_t cut = path.find_last_of("/\\");
  const std::string name = text::ascii_lower(cut == std::string_view::npos ? path : path.substr(cut + 1));
  if (name.find(".test.") != std::string::npos || name.find(".spec.") != std::string::npos) return true;
  const std::string stem = name.substr(0, name.find('.'));
  return stem.starts_with("test_") || stem.ends_with("_test") || stem == "test" || stem == "tests" ||
         stem == "conftest";
}

void push_unique(std::vector<std::string>& list, std::string item) {
  if (std::ranges::find(list, item) == list.end()) list.push_back(std::move(item));
}

std::string collapse_whitespace_prefix(std::string_view text, size_t count) {
  return text::utf8_prefix_chars(text::collapse_white_space(text), count);
}

std::string skill_name_from_path(const fs::path& path) {
  const std::string folder = path.parent_path().filename().string();
  if (!folder.empty()) return folder;
  const std::string stem = path.stem().string();
  return stem.empty() ? "skill" : stem;
}

void collect_skill_files(const fs::path& folder, std::vector<fs::path>& out) {
  for_each_folder_entry(folder, [&](const fs::directory_entry& entry, fs::file_status status) {
    if (fs::is_directory(status)) {
      collect_skill_files(entry.path(), out);
    } else if (text::ascii_iequals(entry.path().filename().string(), "SKILL.md")) {
      out.push_back(entry.path());
    }
  });
}

std::vector<std::string> recall_user_preferences(const db::MemoryAccess& memory) {
  constexpr size_t kMaxLines = 6;
  std::vector<std::string> lines;
  const auto facts = db::list_account_memories(memory, std::string("facts"));
  if (!facts) return lines;
  auto member = [](const nlohmann::json& fact, const char* name) {
    const auto it = fact.find(name);
    return it != fact.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  for (const auto& fact : *facts) {
    if (lines.size() >= kMaxLines) break;
    if (!fact.is_object()) continue;
    const std::string key = text::ascii_lower(member(fact, "key"));
    const bool counts =
        key.starts_with("preference") ||
        std::ranges::any_of(
            std::array<std::string_view, 4>{"communication_style", "response_style", "coding_style", "_pref"},
            [&key](std::string_view cue) { return key.find(cue) != std::string::npos; });
    if (!counts) continue;
    const std::string value = member(fact, "value");
    if (text::trim(value).empty()) continue;
    lines.push_back("- " + collapse_whitespace_truncated(value, 200));
  }
  return lines;
}

std::optional<std::string> build_rating_preferences_note(const db::MemoryAccess& memory) {
  const auto hits = db::recall_operator_memories(memory, "sivo", "User rated this response feedback");
  if (!hits) return std::nullopt;
  std::vector<std::string> negative, positive;
  std::set<std::string> seen;
  for (const auto& hit : *hits) {
    if (negative.size() >= 3 && positive.size() >= 2) break;
    if (!hit.is_object()) continue;
    // The store's hits carry the area as "type" and the text as "value".
    auto member = [&hit](const char* key, const char* other) -> std::optional<std::string> {
      for (const char* k : {key, other})
        if (hit.contains(k) && hit[k].is_string()) return hit[k].get<std::string>();
      return std::nullopt;
    };
    const std::string area = member("type", "area").value_or("lessons");
    const std::string raw = member("value", "text").value_or("");
    if (area != "lessons" || raw.find("User rated this response") == std::string::npos) continue;
    const std::string normal = collapse_whitespace_prefix(raw, 260);
    const std::string lowered = text::ascii_lower(normal);
    if (!seen.insert(lowered).second) continue;
    const std::string line = "- " + normal;
    if (raw.find("\xF0\x9F\x91\x8E") != std::string::npos ||
        lowered.find("rated this response bad") != std::string::npos) {
      if (negative.size() < 3) negative.push_back(line);
    } else if (raw.find("\xF0\x9F\x91\x8D") != std::string::npos ||
               lowered.find("rated this response good") != std::string::npos) {
      if (positive.size() < 2) positive.push_back(line);
    }
  }
  if (negative.empty() && positive.empty()) return std::nullopt;
  std::string note =
      "User response-rating preferences. Apply silently; do not mention ratings unless the user asks.";
  if (!negative.empty()) {
    note += "\nAvoid repeating disliked response patterns:";
    for (const auto& l : negative) note += "\n" + l;
  }
  if (!positive.empty()) {
    note += "\nPrefer patterns the user liked:";
    for (const auto& l : positive) note += "\n" + l;
  }
  return note;
}

}  // namespace sivo::operator_::code_checks
