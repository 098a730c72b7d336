// What a revision of a stored music-video project changes in its document before the run resumes:
// the request body read leniently, the windows of continuous shot groups evened out, the shots to
// redo, the performer flag a critique may set, each chosen shot's new direction and prompt, and the
// production request the resumed run is started with. All of it works on the in-memory document,
// so a refused revision leaves the stored project as it was.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sivo::media::music {

inline constexpr std::string_view kDefaultRevisionInstruction =
    "Revise the failed shot using the visible QC feedback while preserving lyric relevance, identity, and "
    "continuity.";

struct ReviseBody {
  std::string instruction;                // trimmed; the default when empty
  std::string accepted_visual_direction;  // trimmed
  std::string motion_direction;           // trimmed
  bool reuse_existing_frame = false;
  std::vector<uint32_t> shot_indices;  // the non-negative integers of `shot_indices`, in order
  std::optional<bool> identity_required;
  uint64_t max_retries_per_shot = 4;
};
ReviseBody read_revise_body(const nlohmann::json& body);

// In a project without accepted clips, each shot with the directly following "continuous" shots
// shares its group's span evenly (start, end and duration rewritten). True when some shot's window
// moved by more than a millisecond.
bool rebalance_shot_windows(nlohmann::json& project);

// The performer as the project names them; "the supplied performer" when it names nobody.
std::string revision_performer_name(const nlohmann::json& project);

// The shots a revision redoes, ascending without repeats: the body's, else the failed shot's;
// for a project whose run died (`stale`), else the lowest plan shot without an accepted clip.
std::vector<uint32_t> chosen_revision_shots(const ReviseBody& body, const nlohmann::json& project, bool stale);

// The performer flag a critique sets, read from its lower-cased words joined by single blanks;
// the phrases that take the performer out are tested first. None when it says neither.
std::optional<bool> performer_flag_from_instruction(std::string_view instruction);

// The shot at `index` of /plan/shots, or null when there is none.
nlohmann::json* plan_shot(nlohmann::json& project, uint32_t index);

// Why the chosen shots cannot be revised when some lie past the end of the plan: the refusal
// names each such shot (its index and its name, shot_001 for index 0) and the plan's shot count.
// None when every chosen shot is in the plan.
std::optional<std::string> shots_past_plan_refusal(const nlohmann::json& project,
                                                   const std::vector<uint32_t>& chosen);
// The creative direction the director model gets for a critique.
std::string director_revision_direction(std::string_view instruction);

// The visual direction a chosen shot receives from `visual`: a story-only shot has the phrases that
// deny the performer removed and the performer's name written out as an anonymous character; a
// performer shot that does not name the performer is opened with the sole-performer sentence.
std::string revised_shot_visual(const nlohmann::json& shot, std::string visual, const std::string& performer);
// Writes the revised visual direction, the moving clip's prompt (`shows_people`: the people test of
// the visual text), the motion direction and the instruction into the shot.
void apply_revised_shot(nlohmann::json& shot, const std::string& visual, const ReviseBody& body, bool shows_people);

// Why frames cannot simply be reused for the chosen shots; none when they can.
std::optional<std::string> reuse_existing_frames_refusal(const nlohmann::json& project,
                                                         const std::vector<uint32_t>& chosen);

// Drops what the last run was doing (attempts, failed shot, preview, candidate) and queues the
// project for the resumed run.
void queue_revised_project(nlohmann::json& project);

// The request the resumed run starts with: the stored song and references, resume mode, the shots
// to redo and the instruction, the autonomous revision passes counted afresh.
nlohmann::json revision_production_request(const nlohmann::json& project, const std::vector<uint32_t>& chosen,
                                           const std::string& instruction, uint64_t max_retries_per_shot);

}  // namespace sivo::media::music
