#include "media/music/shots/revisions.h"

#include "media/music/shots/shot_takes.h"

namespace sivo::media::music {

namespace {

// Keeps the entries of `list` whose `shot_index` is an unsigned integer outside `redo`; true when
// an entry of the redo set was among them.
bool drop_redone_entries(nlohmann::json& list, const std::set<uint32_t>& redo) {
  if (!list.is_array()) return false;
  bool matched = false;
  nlohmann::json kept = nlohmann::json::array();
  for (auto& entry : list) {
    const auto it = entry.is_object() ? entry.find("shot_index") : entry.end();
    const auto index = entry.is_object() && it != entry.end() ? json_unsigned(*it) : std::nullopt;
    const bool numeric = index.has_value();
    if (numeric && *index <= UINT32_MAX && redo.contains(static_cast<uint32_t>(*index))) {
      matched = true;
      continue;
    }
    if (numeric) kept.push_back(std::move(entry));
  }
  list = std::move(kept);
  return matched;
}

}  // namespace

std::set<uint32_t> widen_revision_set(const nlohmann::json& shots, const std::set<uint32_t>& requested) {
  std::set<uint32_t> redo = requested;
  if (!shots.is_array()) return redo;
  for (const uint32_t i : requested) {
    for (uint64_t j = uint64_t{i} + 1; j < shots.size(); ++j) {
      const nlohmann::json& shot = shots[j];
      const auto it = shot.is_object() ? shot.find("transition") : shot.end();
      if (!shot.is_object() || it == shot.end() || !it->is_string() ||
          !is_continuing_transition(it->get<std::string>()))
        break;
      redo.insert(static_cast<uint32_t>(j));
    }
  }
  return redo;
}

std::set<uint32_t> apply_run_revisions(nlohmann::json& record, const nlohmann::json& request, bool resume,
                                       const std::set<uint32_t>& requested) {
  if (!record.is_object()) record = nlohmann::json::object();
  if (request.is_object() && request.contains("revision_instruction") &&
      request["revision_instruction"].is_string()) {
    if (!record.contains("review_log") || !record["review_log"].is_array())
      record["review_log"] = nlohmann::json::array();
    record["review_log"].push_back({{"role", "operator"},
                                    {"decision", "revise"},
                                    {"instruction", request["revision_instruction"]},
                                    {"shot_indices", requested}});
  }
  if (!resume || requested.empty()) return {};
  static const nlohmann::json kNoShots = nlohmann::json::array();
  const nlohmann::json* shots = &kNoShots;
  if (record.contains("plan") && record["plan"].is_object() && record["plan"].contains("shots"))
    shots = &record["plan"]["shots"];
  const std::set<uint32_t> redo = widen_revision_set(*shots, requested);
  if (record.contains("director_frames")) drop_redone_entries(record["director_frames"], redo);
  if (record.contains("accepted_clips") && drop_redone_entries(record["accepted_clips"], redo))
    record["live_preview"] = nullptr;
  return redo;
}

}  // namespace sivo::media::music
