// One shot of a music-video plan as the shot loop renders it: the values derived from the shot's
// plan entry (texts, duration, camera, models, transition, frames to open and close on, how many
// takes), each take's seed, retry correction and prompt, the engine request a take sends to the
// video runner, the two-step motion-plate route of identity shots on another engine, and which of
// the passing takes is kept. Everything here is a pure function of its inputs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sivo::media::music {

// A JSON integer that is not negative (however it was written); nothing for anything else.
std::optional<uint64_t> json_unsigned(const nlohmann::json& value);

// A transition that makes a shot open on the last frame of the previous shot's clip: trimmed and
// ASCII-lower-cased, one of "continuous", "continuity_bridge", "match_cut", "match cut".
bool is_continuing_transition(std::string_view transition);

struct ShotSetup {
  size_t index = 0;
  std::string shot_id = "shot";
  bool identity_required = false;
  std::string prompt;
  std::string visual_direction;
  bool people_allowed = true;
  std::string negative_prompt;
  std::string people_clause;
  // Seconds the take renders: the plan's duration, raised to 1 s at least, never cut below it
  // (the edit trims every clip to its planned length, so a shorter clip would leave the song
  // uncovered); 5 when the plan gives no number.
  double duration = 5;
  std::string camera_directive;
  std::string native_model;
  std::string model_type;
  std::string transition;
  bool continues_previous = false;
  bool camera_moving = true;
  std::optional<std::filesystem::path> first_frame;
  std::optional<std::filesystem::path> last_frame;
  uint32_t candidate_target = 1;
  uint32_t takes = 1;
};

// Shot id of a plan entry ("shot" when it has no text one).
std::string plan_shot_id(const nlohmann::json& shot);

// The values of shot `index` of `shots` (the plan's list). `director_frame` finds a shot id's
// still frame; the continuity frame is filled in by the loop. `max_retries` is the run's retry
// limit (1 to 6).
struct DirectorFrameLookup {
  virtual ~DirectorFrameLookup() = default;
  virtual std::optional<std::filesystem::path> frame_of(const std::string& shot_id) const = 0;
};
ShotSetup derive_shot_setup(const nlohmann::json& shots, size_t index, uint32_t max_retries,
                            const DirectorFrameLookup& frames);

// The planned length of the shot before `index` for the continuity frame: its own `duration`
// when it is a number (unclamped), else the current shot's take duration.
double previous_planned_duration(const nlohmann::json& shots, size_t index, double current_duration);

// seed = base + shot index x 10007 + take x 104729; base is the request's integer `seed`, else
// 24071986.
int64_t take_seed(const nlohmann::json& request, size_t shot_index, uint32_t take);

// The correction a retry carries, chosen from what the gates said about the previous take.
std::string retry_correction(std::string_view previous_failure);
// Whether the previous take was turned down for a person in a shot that must be people-free.
bool needs_vacant_recovery(const ShotSetup& shot, uint32_t take, std::string_view previous_failure);
// " Retry N: ..." from the second take on; empty for the first.
std::string take_retry_note(const ShotSetup& shot, uint32_t take, std::string_view previous_failure);
// The prompt of take `take` (from 0), with the retry note and, for identity shots, the framing
// contract.
std::string take_prompt(const ShotSetup& shot, uint32_t take, std::string_view previous_failure);

inline constexpr std::string_view kIdentityFramingContract =
    " Identity framing contract: keep the one featured performer prominent in the foreground as a "
    "waist-up or three-quarter figure, with his complete unobstructed face at least one quarter of the "
    "frame height, both eyes readable, natural facial detail, and no edge crop throughout. Preserve the "
    "requested environment behind him with layered depth; do not turn this into a tight headshot, "
    "distant wide figure, group portrait, or moving source photograph.";

// The text after every take, a passing one included, when it passed.
inline constexpr std::string_view kPassedTakeNote =
    "The previous take passed infrastructure checks but needed a stronger creative result";

// The anchor a take of an identity shot uses: the takes rotate through them; empty when none.
std::string take_identity_reference(const std::vector<std::string>& anchors, uint32_t take);

// What the installed runtimes allow, read once per shot by the loop.
struct EngineReadiness {
  bool mobilewan_ready = false;
  bool ltx_distilled = false;      // the distilled LTX 2.3 LoRA is installed
  bool standin_distilled = false;  // the Stand-In root holds the distilled high-noise expert
};

enum class TakeRoute { StandIn, MotionPlate, MobileWan, NativeNeural };
TakeRoute choose_take_route(const nlohmann::json& plan_shot, const ShotSetup& shot,
                            const EngineReadiness& ready);

struct TakeInputs {
  uint32_t take = 0;
  std::string prompt;
  std::string retry_note;
  int64_t seed = 0;
  std::string identity_reference;
  std::vector<std::string> anchors;
  nlohmann::json performer_name;  // the request's performer_name, else artist_name, else null
  std::string job_id;
};
nlohmann::json request_performer_name(const nlohmann::json& request);

// The one request of a Stand-In, MobileWan or native neural take.
nlohmann::json take_generation_request(TakeRoute route, const ShotSetup& shot, const TakeInputs& take,
                                       const EngineReadiness& ready);

// LTX frames for a duration: 24 frames a second rounded up, onto the 8k+1 grid, 9 to 57.
int64_t ltx_frame_count(double seconds);
// 0.62, or for a continuing shot 0.42 less 0.08 a take, never below 0.26.
double take_reference_strength(const ShotSetup& shot, uint32_t take);

// The motion plate of an identity shot on another engine: a generic performer's clip that the
// character replacement then re-casts.
std::string motion_plate_prompt(const ShotSetup& shot, std::string_view retry_note);
nlohmann::json motion_plate_request(const ShotSetup& shot, const TakeInputs& take);
// The take's error when the plate gave none usable; nothing when `plate_file` names its clip.
std::optional<nlohmann::json> motion_plate_failure(const nlohmann::json& plate_result,
                                                   const std::optional<std::filesystem::path>& plate_file);
nlohmann::json character_replacement_request(const ShotSetup& shot, const TakeInputs& take,
                                             const std::filesystem::path& plate_file);
// The character replacement's answer with the plate attached as `motion_driver`.
nlohmann::json attach_motion_driver(nlohmann::json replacement_result, const nlohmann::json& plate_result);

// Of the passing takes' scores (in take order), the position of the one kept: the highest score,
// the latest of equal ones; none for an empty list.
std::optional<size_t> pick_accepted_candidate(const std::vector<double>& scores);

}  // namespace sivo::media::music
