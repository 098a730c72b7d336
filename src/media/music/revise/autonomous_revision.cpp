#include "media/music/revise/autonomous_revision.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <set>

namespace sivo::media::music {
namespace {

using nlohmann::json;

std::optional<uint64_t> whole_number(const json& value) {
  if (value.is_number_unsigned()) return value.get<uint64_t>();
  if (value.is_number_integer() && value.get<int64_t>() >= 0) return static_cast<uint64_t>(value.get<int64_t>());
  return std::nullopt;
}

const json* array_at(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it != object.end() && it->is_array() ? &*it : nullptr;
}

bool is_true(const json& object, std::string_view key) {
  return object.is_object() && object.value(key, json()) == json(true);
}

// The first number of `keys` the shot holds (none for an entry that is no object).
std::optional<double> first_number(const json& shot, std::initializer_list<std::string_view> keys) {
  if (!shot.is_object()) return std::nullopt;
  for (std::string_view key : keys)
    if (auto it = shot.find(key); it != shot.end() && it->is_number()) return it->get<double>();
  return std::nullopt;
}

std::string shot_labels(const std::vector<uint32_t>& indices) {
  std::string labels;
  for (uint32_t index : indices) {
    if (!labels.empty()) labels += ", ";
    labels += fmt::format("shot_{:03}", static_cast<uint64_t>(index) + 1);
  }
  return labels;
}

}  // namespace

uint64_t autonomous_revision_pass(const json& request) {
  if (!request.is_object() || !request.contains("autonomous_revision_pass")) return 0;
  return whole_number(request["autonomous_revision_pass"]).value_or(0);
}

uint64_t autonomous_revision_limit(const json& request) {
  if (!request.is_object() || !request.contains("autonomous_revision_limit")) return 2;
  auto limit = whole_number(request["autonomous_revision_limit"]);
  if (!limit) return 2;
  return std::clamp<uint64_t>(*limit, 1, 3);
}

std::vector<uint32_t> rejected_review_shots(const json& receipt, const json& record) {
  const json* shots = nullptr;
  if (record.is_object())
    if (auto plan = record.find("plan"); plan != record.end() && plan->is_object()) shots = array_at(*plan, "shots");
  if (!shots || shots->empty()) return {};

  std::set<uint64_t> samples;
  if (const json* coherence = array_at(receipt, "coherence"))
    for (const json& entry : *coherence)
      if (entry.is_object() && !is_true(entry, "belongs") && entry.contains("sample"))
        if (auto s = whole_number(entry["sample"])) samples.insert(*s);
  if (const json* windows = array_at(receipt, "motion_windows"))
    for (size_t i = 0; i < windows->size(); ++i)
      if (is_true((*windows)[i], "frozen") || is_true((*windows)[i], "camera_only_still")) samples.insert(i);
  const json* pairs = receipt.is_object() && receipt.contains("near_duplicate_sample_pairs")
                          ? array_at(receipt, "near_duplicate_sample_pairs")
                          : array_at(receipt, "near_duplicate_pairs_detail");
  if (pairs)
    for (const json& pair : *pairs)
      if (pair.is_array())
        for (const json& member : pair)
          if (auto s = whole_number(member)) samples.insert(*s);

  std::set<uint32_t> chosen;
  const json* seconds = array_at(receipt, "sample_seconds");
  for (uint64_t s : samples) {
    if (!seconds || s >= seconds->size() || !(*seconds)[s].is_number()) continue;
    const double t = (*seconds)[s].get<double>();
    uint32_t found = static_cast<uint32_t>(shots->size() - 1);  // past every shot: the last one
    for (uint32_t i = 0; i < shots->size(); ++i) {
      const json& shot = (*shots)[i];
      const double start = first_number(shot, {"start", "start_seconds"}).value_or(0.0);
      const double end =
          first_number(shot, {"end", "end_seconds"}).value_or(std::numeric_limits<double>::infinity());
      if (start <= t && t < end) {
        found = i;
        break;
      }
    }
    chosen.insert(found);
  }
  std::vector<uint32_t> indices(chosen.begin(), chosen.end());
  if (indices.empty()) indices.push_back(static_cast<uint32_t>(shots->size() / 2));
  if (indices.size() > 6) indices.resize(6);
  return indices;
}

AutonomousRevision plan_autonomous_revision(const json& receipt, const json& record, const json& request) {
  AutonomousRevision made;
  if (const json* reasons = array_at(receipt, "reasons"))
    for (const json& reason : *reasons)
      if (reason.is_string()) {
        if (!made.reason.empty()) made.reason += " | ";
        made.reason += reason.get<std::string>();
      }
  if (made.reason.empty()) made.reason = "the whole edit did not meet Sivo' shipping bar";
  made.pass = autonomous_revision_pass(request);
  made.limit = autonomous_revision_limit(request);
  made.shot_indices = rejected_review_shots(receipt, record);
  made.revise = made.pass < made.limit && !made.shot_indices.empty();
  if (!made.revise) {
    made.message = fmt::format("Final master rejected after {}/{} autonomous revision passes: {}", made.pass,
                               made.limit, made.reason);
    return made;
  }
  const std::string labels = shot_labels(made.shot_indices);
  made.message = fmt::format("Sivo rejected the complete edit and is autonomously revising shots {} (pass {}/{}): {}",
                             labels, made.pass + 1, made.limit, made.reason);
  made.request = request.is_object() ? request : json::object();
  made.request["resume_existing"] = true;
  made.request["revision_shot_indices"] = made.shot_indices;
  made.request["revision_instruction"] = fmt::format(
      "Sivo' whole-work review rejected these exact spans: {}. Regenerate only them, preserve all approved "
      "surrounding footage, and re-review the complete edit.",
      labels);
  made.request["autonomous_revision_pass"] = made.pass + 1;
  return made;
}

json autonomous_revision_entry(const AutonomousRevision& revision) {
  return json{{"limit", revision.limit},
              {"pass", revision.pass + 1},
              {"reason", revision.reason},
              {"shot_indices", revision.shot_indices},
              {"source", "whole_video_review"}};
}

}  // namespace sivo::media::music
