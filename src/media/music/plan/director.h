// The director model: the chat lane asked, over its chat-completions interface, to write one
// concrete, filmable shot description per lyric line of one coherent film. Its answer counts only
// when it holds exactly one description per line; a failed or short answer is asked again, up to
// four times, and an unusable lane gives no cues (the plan then falls back to its own texts).
// `normalize_shot_text` turns static or shaky camera wording into stabilized moving wording.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lanes/engine_turn_gate.h"
#include "media/music/plan/song_intake.h"

namespace sivo {
class HttpClient;
}
namespace sivo::lanes {
struct LaneApiKeys;
}
namespace sivo::server {
struct AppState;
}

namespace sivo::media::music {

inline constexpr int kDirectorAttempts = 4;
inline constexpr std::chrono::seconds kDirectorCallLimit{180};

std::string normalize_shot_text(std::string_view text);
// A description of the answer's array: a string, or an object's first present member of "shot",
// "visual", "description", "text", "scene" when it is a string; trimmed and normalised; none when
// empty or of another form.
std::optional<std::string> shot_description_of(const nlohmann::json& element);
// The descriptions of the array between the first "[" and the last "]" of the answer text (a lone
// inner array stands for itself); none when no array parses.
std::optional<std::vector<std::string>> director_descriptions(std::string_view answer);
// The chat-completions body asked for the lines and the creative direction.
nlohmann::json director_request_body(const std::vector<TimedLyric>& lyrics,
                                     std::string_view creative_direction);

// The cue records {"time", "visual"}, one per lyric line, from the lane on `port` (blocking):
// empty when no line is given, the port is 0, or four attempts gave no complete answer. On a port
// `gated` guards, each attempt first waits its turn on the engine within `call_limit`; an attempt
// not given its turn in time fails.
nlohmann::json director_cues_from_lane(HttpClient& http, const lanes::LaneApiKeys* keys, uint16_t port,
                                       const std::vector<TimedLyric>& lyrics,
                                       std::string_view creative_direction,
                                       std::chrono::milliseconds call_limit = kDirectorCallLimit,
                                       const lanes::GatedPort& gated = {});
// The same from the node's chat lane, off the io threads.
boost::asio::awaitable<nlohmann::json> write_director_cues(server::AppState& state,
                                                           const std::vector<TimedLyric>& lyrics,
                                                           std::string creative_direction);

}  // namespace sivo::media::music
