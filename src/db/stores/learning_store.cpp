#include "db/stores/learning_store.h"

#include <nlohmann/json.hpp>

#include "core/request_context.h"
#include "core/text.h"
#include "db/settings_document.h"

namespace sivo::db {
namespace {

std::string text_field(const nlohmann::json& entry, const char* name) {
  auto it = entry.find(name);
  return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string();
}

uint32_t count_field(const nlohmann::json& entry, const char* name) {
  auto it = entry.find(name);
  if (it == entry.end() || !it->is_number_unsigned()) return 0;
  const uint64_t n = it->get<uint64_t>();
  return n > 0xFFFFFFFFULL ? 0xFFFFFFFFU : static_cast<uint32_t>(n);
}

}  // namespace

std::vector<SessionLearning> load_learning_store(Database& db) {
  std::vector<SessionLearning> entries;
  const nlohmann::json store = read_setting_document(db, kOwnerAccountId, kLearningStoreSettingKey);
  if (!store.is_object()) return entries;
  auto learnings = store.find("learnings");
  if (learnings == store.end() || !learnings->is_array()) return entries;
  for (const auto& l : *learnings) {
    if (!l.is_object()) continue;
    SessionLearning e;
    e.id = text_field(l, "id");
    e.task_description = text_field(l, "task_description");
    e.learned_pattern = text_field(l, "learned_pattern");
    e.status = text_field(l, "status");
    e.wins = count_field(l, "wins");
    e.losses = count_field(l, "losses");
    e.guard_kills = count_field(l, "guard_kills");
    if (auto at = l.find("last_outcome_at"); at != l.end() && at->is_number_integer())
      e.last_outcome_at = at->get<int64_t>();
    entries.push_back(std::move(e));
  }
  return entries;
}

bool learned_pattern_is_portable(std::string_view pattern) {
  if (pattern.find("/tmp/") != std::string_view::npos ||
      pattern.find("/private/tmp/") != std::string_view::npos)
    return false;
  static constexpr std::string_view kRunStops[] = {
      "loop detected",      "guard_kill",        "guard kill",       "blocked_calls_loop",
      "blocked-calls loop", "runaway iteration", "iteration budget", "operator(final status)"};
  for (std::string_view line : text::split_lines(pattern)) {
    const std::string lowered = text::to_lower(text::trim(line));
    for (std::string_view stop : kRunStops)
      if (lowered.find(stop) != std::string::npos) return false;
    if (lowered.starts_with("operator run terminated")) return false;
  }
  return true;
}

const SessionLearning* LearningCandidates::next() {
  while (at_ < entries_.size()) {
    const SessionLearning& e = entries_[at_++];
    if (!e.id.empty() && e.status.empty() && learned_pattern_is_portable(e.learned_pattern) && e.wins >= min_wins_ &&
        e.losses <= max_losses_ && e.guard_kills <= max_guard_kills_)
      return &e;
  }
  return nullptr;
}

}  // namespace sivo::db
