#include "media/music/revise/revise_shots.h"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>
#include <limits>
#include <set>

#include "core/json_member.h"
#include "core/text.h"
#include "core/text_scan.h"

namespace sivo::media::music {
namespace {

using nlohmann::json;

std::string trimmed_text(const json& object, std::string_view key) {
  if (!object.is_object()) return "";
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return "";
  return std::string(text::trim(it->get_ref<const std::string&>()));
}

// A JSON value that is a whole number of at least 0 (a float such as 1.0 is not one).
std::optional<uint64_t> whole_number(const json& value) {
  if (value.is_number_unsigned()) return value.get<uint64_t>();
  if (value.is_number_integer() && value.get<int64_t>() >= 0) return static_cast<uint64_t>(value.get<int64_t>());
  return std::nullopt;
}

std::optional<uint32_t> shot_index_of(const json& value) {
  auto n = whole_number(value);
  if (!n || *n > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  return static_cast<uint32_t>(*n);
}

std::optional<double> number_at(const json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

const json* shots_of(const json& project) {
  if (!project.is_object()) return nullptr;
  auto plan = project.find("plan");
  if (plan == project.end() || !plan->is_object()) return nullptr;
  auto shots = plan->find("shots");
  if (shots == plan->end() || !shots->is_array()) return nullptr;
  return &*shots;
}

bool accepted_clips_empty(const json& project) {
  auto it = project.find("accepted_clips");
  return it == project.end() || !it->is_array() || it->empty();
}

// Every occurrence of `needle` in `text` deleted, exactly as written.
void erase_all(std::string& text, std::string_view needle) {
  if (needle.empty()) return;
  text = text::replace_all(text, needle, "");
}

}  // namespace

ReviseBody read_revise_body(const json& body) {
  ReviseBody read;
  read.instruction = trimmed_text(body, "instruction");
  if (read.instruction.empty()) read.instruction = std::string(kDefaultRevisionInstruction);
  read.accepted_visual_direction = trimmed_text(body, "accepted_visual_direction");
  read.motion_direction = trimmed_text(body, "motion_direction");
  if (!body.is_object()) return read;
  if (auto it = body.find("reuse_existing_frame"); it != body.end() && it->is_boolean())
    read.reuse_existing_frame = it->get<bool>();
  if (auto it = body.find("shot_indices"); it != body.end() && it->is_array())
    for (const json& element : *it)
      if (auto index = shot_index_of(element)) read.shot_indices.push_back(*index);
  if (auto it = body.find("identity_required"); it != body.end() && it->is_boolean())
    read.identity_required = it->get<bool>();
  if (auto it = body.find("max_retries_per_shot"); it != body.end())
    if (auto n = whole_number(*it)) read.max_retries_per_shot = *n;
  return read;
}

bool rebalance_shot_windows(json& project) {
  if (!project.is_object() || !accepted_clips_empty(project)) return false;
  if (!shots_of(project) || shots_of(project)->empty()) return false;
  json& shots = project["plan"]["shots"];
  bool moved = false;
  auto differs = [](const json& shot, std::string_view key, double now) {
    auto stored = number_at(shot, key);
    return stored && std::abs(*stored - now) > 0.001;
  };
  size_t first = 0;
  while (first < shots.size()) {
    size_t last = first;
    while (last + 1 < shots.size() && shots[last + 1].is_object() &&
           shots[last + 1].value("transition", json()) == json("continuous"))
      ++last;
    const double start = number_at(shots[first], "start").value_or(0.0);
    const double end = number_at(shots[last], "end").value_or(start);
    if (start < end) {
      const size_t n = last - first + 1;
      const double step = (end - start) / static_cast<double>(n);
      for (size_t k = 0; k < n; ++k) {
        json& shot = shots[first + k];
        if (!shot.is_object()) continue;
        const double s = start + static_cast<double>(k) * step;
        const double e = k + 1 == n ? end : start + static_cast<double>(k + 1) * step;
        moved = moved || differs(shot, "start", s) || differs(shot, "end", e);
        shot["start"] = s;
        shot["end"] = e;
        shot["duration"] = e - s;
      }
    }
    first = last + 1;
  }
  return moved;
}

std::string revision_performer_name(const json& project) {
  const json* chosen = nullptr;
  if (project.is_object()) {
    if (project.contains("performer_name")) {
      chosen = &project["performer_name"];
    } else if (auto request = project.find("production_request"); request != project.end() && request->is_object()) {
      if (request->contains("performer_name"))
        chosen = &(*request)["performer_name"];
      else if (request->contains("artist_name"))
        chosen = &(*request)["artist_name"];
    }
  }
  if (chosen && chosen->is_string()) {
    std::string name(text::trim(chosen->get_ref<const std::string&>()));
    if (!name.empty()) return name;
  }
  return "the supplied performer";
}

std::vector<uint32_t> chosen_revision_shots(const ReviseBody& body, const json& project, bool stale) {
  std::set<uint32_t> chosen(body.shot_indices.begin(), body.shot_indices.end());
  if (chosen.empty() && project.is_object())
    if (auto failed = project.find("failed_shot"); failed != project.end() && failed->is_object())
      if (auto it = failed->find("shot_index"); it != failed->end())
        if (auto index = shot_index_of(*it)) chosen.insert(*index);
  if (chosen.empty() && stale) {
    // The run that died was on the first shot that has no accepted clip yet. Counting the clips
    // would name a covered shot whenever an earlier one was redone out of order.
    std::set<uint64_t> covered;
    if (auto clips = project.find("accepted_clips"); clips != project.end() && clips->is_array())
      for (const json& clip : *clips)
        if (clip.is_object() && clip.contains("shot_index"))
          if (auto index = whole_number(clip["shot_index"])) covered.insert(*index);
    if (const json* shots = shots_of(project))
      for (uint32_t i = 0; i < shots->size(); ++i)
        if (!covered.contains(i)) {
          chosen.insert(i);
          break;
        }
  }
  return {chosen.begin(), chosen.end()};
}

std::optional<bool> performer_flag_from_instruction(std::string_view instruction) {
  const std::string lower = text::ascii_lower(instruction);
  std::string words;
  for (std::string_view word : text::split_whitespace(lower)) {
    if (!words.empty()) words += ' ';
    words += word;
  }
  static constexpr std::string_view kWithout[] = {
      "identity_required false", "identity required false", "set identity to false", "story-only shot",
      "story only shot",         "without performer",       "no performer",          "performer must not appear"};
  static constexpr std::string_view kWith[] = {
      "identity_required true", "identity required true", "set identity to true", "performer shot",
      "show performer",         "include performer",      "show my dad",          "include my dad"};
  if (text::contains_any(words, kWithout)) return false;
  if (text::contains_any(words, kWith)) return true;
  return std::nullopt;
}

json* plan_shot(json& project, uint32_t index) {
  if (!shots_of(project)) return nullptr;
  json& shots = project["plan"]["shots"];
  return index < shots.size() ? &shots[index] : nullptr;
}

std::optional<std::string> shots_past_plan_refusal(const json& project, const std::vector<uint32_t>& chosen) {
  const json* shots = shots_of(project);
  const size_t count = shots ? shots->size() : 0;
  std::vector<std::string> past;
  for (uint32_t index : chosen)
    if (index >= count) past.push_back(fmt::format("{} (shot_{:03})", index, uint64_t{index} + 1));
  if (past.empty()) return std::nullopt;
  std::string named = past.front();
  for (size_t i = 1; i < past.size(); ++i) named += (i + 1 == past.size() ? " and " : ", ") + past[i];
  const std::string plan = count == 0 ? "which has no shots"
                           : count == 1
                               ? "which has 1 shot (index 0, shot_001)"
                               : fmt::format("which has {} shots (indices 0 to {}, shot_001 to shot_{:03})",
                                             count, count - 1, count);
  return fmt::format("{} past the end of this project's plan, {}; the project was left unchanged.",
                     past.size() == 1 ? "Shot index " + named + " is" : "Shot indices " + named + " are",
                     plan);
}

std::string director_revision_direction(std::string_view instruction) {
  return fmt::format(
      "Revise these shots inside the existing edit in response to this director critique: {}. Every "
      "replacement must be compositionally distinct from its neighbours, contain no visible words or "
      "pseudo-text, and show exactly one supplied performer only when the existing shot is marked as a "
      "performer shot.",
      instruction);
}

std::string revised_shot_visual(const json& shot, std::string visual, const std::string& performer) {
  const bool performer_shot = shot.is_object() && shot.value("identity_required", json()) == json(true);
  if (!performer_shot) {
    for (const std::string& phrase :
         {performer + " is absent", "without " + performer, "no " + performer, performer + " must not appear",
          std::string("the supplied performer is absent"), std::string("without the supplied performer"),
          std::string("no supplied performer"), std::string("the supplied performer must not appear")})
      erase_all(visual, phrase);
    visual = text::replace_all(visual, performer, "an anonymous story character");
  } else if (!text::contains(text::ascii_lower(visual), text::ascii_lower(performer))) {
    visual = "Exactly one recognisable supplied performer is the sole principal performer. " + visual;
  }
  return visual;
}

void apply_revised_shot(json& shot, const std::string& visual, const ReviseBody& body, bool shows_people) {
  // The body's motion text (trimmed, when given), else the shot's own texts as they stand.
  std::string motion = body.motion_direction;
  if (motion.empty()) motion = text_member_or(shot, "camera_directive", "stable deliberate camera movement");
  const std::string lyric = text_member_or(shot, "lyric", "instrumental");
  shot["visual_direction"] = visual;
  shot["prompt"] = fmt::format(
      "{}. Exact lyric context: {}. Camera execution for the moving clip: {}. Professional cinematic lighting "
      "and depth, {}, no visible text, no watermark, no duplicate subjects, no shaking.",
      visual, lyric, motion,
      shows_people ? "physically believable anatomy and stable subject geometry"
                   : "stable vacant architecture and coherent inanimate object geometry");
  shot["motion_direction"] = motion;
  shot["revision_instruction"] = body.instruction;
}

std::optional<std::string> reuse_existing_frames_refusal(const json& project, const std::vector<uint32_t>& chosen) {
  auto listed = [&](const json& entry) {
    if (!entry.is_object() || !entry.contains("shot_index")) return std::optional<uint32_t>();
    return shot_index_of(entry["shot_index"]);
  };
  const std::set<uint32_t> wanted(chosen.begin(), chosen.end());
  if (auto clips = project.find("accepted_clips"); clips != project.end() && clips->is_array())
    for (const json& clip : *clips)
      if (auto index = listed(clip); index && wanted.contains(*index))
        return "reuse_existing_frame is only for a selected shot whose moving clip is still missing; use a normal "
               "revision to replace an accepted clip.";
  std::set<uint32_t> framed;
  if (auto frames = project.find("director_frames"); frames != project.end() && frames->is_array())
    for (const json& frame : *frames)
      if (auto index = listed(frame)) framed.insert(*index);
  for (uint32_t index : chosen)
    if (!framed.contains(index))
      return "reuse_existing_frame was requested, but one or more selected shots do not have an approved "
             "director frame.";
  return std::nullopt;
}

void queue_revised_project(json& project) {
  project["current_clip_attempts"] = json::array();
  for (const char* key : {"failed_shot", "generation_preview", "active_clip_candidate", "active_attempt"})
    project[key] = nullptr;
  project["status"] = "queued";
  project["phase"] = "Sivo accepted the critique and queued selected-shot revisions";
}

json revision_production_request(const json& project, const std::vector<uint32_t>& chosen,
                                 const std::string& instruction, uint64_t max_retries_per_shot) {
  json song = "";
  json references = json::array();
  if (auto sources = project.find("sources"); sources != project.end() && sources->is_object()) {
    if (auto it = sources->find("song"); it != sources->end() && it->is_string()) song = *it;
    if (auto it = sources->find("identity_references"); it != sources->end() && it->is_array())
      for (const json& path : *it)
        if (path.is_string()) references.push_back(path);
  }
  // A revise the user asks for starts the autonomous revision passes afresh: without the key the
  // resumed run would take the count the project's last run stored and could have no pass left.
  return json{{"audio_path", song},
              {"autonomous_revision_pass", 0},
              {"enhance_clips", true},
              {"identity_reference_paths", references},
              {"max_retries_per_shot", max_retries_per_shot},
              {"restore_operator_after_media", true},
              {"resume_existing", true},
              {"revision_instruction", instruction},
              {"revision_shot_indices", chosen}};
}

}  // namespace sivo::media::music
