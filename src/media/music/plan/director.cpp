#include "media/music/plan/director.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/http_client.h"
#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "lanes/engine_body.h"
#include "lanes/engine_client.h"
#include "lanes/lane_runtime_state.h"
#include "server/app_state.h"
#include "server/blocking_work.h"

namespace sivo::media::music {
namespace {

using nlohmann::json;

// Every occurrence, left to right, of `phrase` as written.
void replace_exact(std::string& s, std::string_view phrase, std::string_view by) {
  for (size_t at = 0; (at = s.find(phrase, at)) != std::string::npos; at += by.size())
    s.replace(at, phrase.size(), by);
}

// Every occurrence of `phrase` found ignoring ASCII case, in one pass over the text.
void replace_ignoring_case(std::string& s, std::string_view phrase, std::string_view by) {
  const std::string lower_phrase = text::ascii_lower(phrase);
  std::string out;
  const std::string lower = text::ascii_lower(s);
  size_t from = 0;
  for (size_t at; (at = lower.find(lower_phrase, from)) != std::string::npos; from = at + phrase.size()) {
    out.append(s, from, at - from);
    out.append(by);
  }
  if (from == 0) return;
  out.append(s, from);
  s = std::move(out);
}

std::string upper_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

constexpr std::string_view kSystemPrompt =
    "You are an award-winning music-video director. You turn lyrics into a single, coherent, cinematic shot "
    "list. "
    "Reply with ONLY a JSON array of strings and nothing else.";

constexpr std::string_view kInstruction =
    "First think privately like a human director: define one visual world, one restrained colour "
    "progression, a "
    "beginning/middle/end, recurring performer coverage, and two or three recurring motifs. Then, for EACH "
    "numbered "
    "line, write ONE concise, vivid, CONCRETE, filmable shot description that advances that SAME film. Do "
    "not create "
    "an unrelated symbolic object for every line. Repeated choruses must return to recognisable "
    "locations/actions "
    "with meaningful escalation, not recycled pixels. Use performance, narrative action and environmental "
    "coverage; "
    "reserve abstract inserts for rare motivated transitions. Never request a montage, grid, contact sheet, "
    "diptych, "
    "triptych, split screen, multiple shots in one image, nudity, sexualised imagery, bedroom bodies, or "
    "anonymous "
    "stock-photo melodrama. Every scene must be clearly lit and fully visible. Describe only one camera view "
    "and "
    "what it sees; avoid abstract words like 'emotion', 'symbolic' or 'metaphor'. The complete ordered list "
    "must "
    "feel unmistakably like one authored music video, not a gallery of AI pictures. Return ONLY a JSON array "
    "of "
    "exactly {} strings.";

}  // namespace

std::string normalize_shot_text(std::string_view input) {
  std::string s(input);
  static constexpr std::pair<std::string_view, std::string_view> kCamera[] = {
      {"shaky handheld", "smooth stabilized gimbal"},    {"shaky camera", "smooth stabilized camera"},
      {"handheld camera", "stabilized tracking camera"}, {"handheld", "stabilized"},
      {"camera shake", "controlled camera movement"},    {"shaking", "moving deliberately"},
  };
  for (const auto& [phrase, by] : kCamera) {
    replace_exact(s, phrase, by);
    replace_exact(s, upper_ascii(phrase), by);
  }
  static constexpr std::pair<std::string_view, std::string_view> kMotion[] = {
      {"wide, static", "wide, dynamically staged"},
      {"static wide", "dynamically staged wide"},
      {"camera holds perfectly still", "camera advances smoothly through the space"},
      {"camera remains perfectly still", "camera advances smoothly through the space"},
      {"camera remains perfectly stable on a heavy tripod",
       "camera glides smoothly forward on a stabilized dolly"},
      {"perfectly static", "in continuous deliberate motion"},
      {"completely static", "in continuous deliberate motion"},
      {"heavy tripod", "stabilized dolly"},
      {"camera remains stable on a tripod", "camera glides smoothly on a stabilized dolly"},
      {"camera is fixed on a tripod", "camera moves on a stabilized deliberate dolly path"},
      {"camera is locked on a tripod", "camera moves on a stabilized deliberate dolly path"},
      {"locked on a tripod", "moving on a stabilized dolly"},
      {"camera is locked off", "camera moves on a stabilized deliberate path"},
      {"locked-off camera", "stabilized moving camera"},
      {"single, unbroken frame", "single, unbroken moving take"},
      {"single unbroken frame", "single unbroken moving take"},
  };
  for (const auto& [phrase, by] : kMotion) replace_ignoring_case(s, phrase, by);
  constexpr std::string_view kLight =
      "a radiant, non-denominational column of soft warm light surrounds a central pedestal";
  for (std::string_view phrase : {"the word 'GOOD GOD' glows in soft, warm light above a central pedestal",
                                  "the words 'GOOD GOD' glow in soft, warm light above a central pedestal",
                                  "the word \"GOOD GOD\" glows in soft, warm light above a central pedestal"})
    replace_exact(s, phrase, kLight);
  return s;
}

std::optional<std::string> shot_description_of(const json& element) {
  std::string said;
  if (element.is_string()) {
    said = element.get<std::string>();
  } else if (element.is_object()) {
    const json* member = nullptr;
    for (const char* key : {"shot", "visual", "description", "text", "scene"})
      if (auto it = element.find(key); it != element.end()) {
        member = &*it;
        break;
      }
    if (member == nullptr || !member->is_string()) return std::nullopt;
    said = member->get<std::string>();
  } else {
    return std::nullopt;
  }
  std::string normalised = normalize_shot_text(text::trim(said));
  if (normalised.empty()) return std::nullopt;
  return normalised;
}

std::optional<std::vector<std::string>> director_descriptions(std::string_view answer) {
  const size_t open = answer.find('[');
  const size_t close = answer.rfind(']');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
  auto parsed = parse_json(answer.substr(open, close - open + 1));
  if (!parsed || !parsed->is_array()) return std::nullopt;
  json list = std::move(*parsed);
  if (list.size() == 1 && list[0].is_array()) list = json(list[0]);
  std::vector<std::string> descriptions;
  for (const json& element : list)
    if (auto d = shot_description_of(element)) descriptions.push_back(std::move(*d));
  return descriptions;
}

json director_request_body(const std::vector<TimedLyric>& lyrics, std::string_view creative_direction) {
  std::string numbered;
  for (size_t i = 0; i < lyrics.size(); ++i) {
    if (i > 0) numbered += '\n';
    numbered += fmt::format("{}. {}", i + 1, lyrics[i].text);
  }
  const std::string user =
      fmt::format("Overall creative direction for the whole video: {}\n\nLyric lines in order:\n{}\n\n{}",
                  creative_direction, numbered, fmt::format(fmt::runtime(kInstruction), lyrics.size()));
  return lanes::engine_chat_body({.messages = json::array({json{{"role", "system"}, {"content", kSystemPrompt}},
                                                           json{{"role", "user"}, {"content", user}}}),
                                  .stream = false,
                                  .temperature = 0.35,
                                  .max_tokens = 2400,
                                  .cache_prompt = true});
}

json director_cues_from_lane(HttpClient& http, const lanes::LaneApiKeys* keys, uint16_t port,
                             const std::vector<TimedLyric>& lyrics, std::string_view creative_direction,
                             std::chrono::milliseconds call_limit, const lanes::GatedPort& gated) {
  if (lyrics.empty() || port == 0) return json::array();
  const std::string body = dump_json(director_request_body(lyrics, creative_direction));
  const std::string base = fmt::format("http://127.0.0.1:{}", port);
  const Clock& clock = http.clock();
  for (int attempt = 0; attempt < kDirectorAttempts; ++attempt) {
    // The engine takes one prompt per slot: the attempt waits for its turn within its own limit
    // and holds the turn until its answer is read.
    const std::chrono::steady_clock::time_point until = clock.steady_now() + call_limit;
    const std::optional<lanes::EngineTurn> turn =
        lanes::acquire_turn_for_body(gated, port, body, [&] { return clock.steady_now() >= until; });
    if (!turn) {
      log::out(fmt::format("[Director] the chat lane on port {} gave no turn within {} ms", port,
                           call_limit.count()));
      continue;
    }
    const auto left = std::max<Clock::Duration>(until - clock.steady_now(), std::chrono::milliseconds(1));
    HttpRequest post = lanes::engine_chat_request(lanes::EngineDialect::openai, base, keys, port, body, left);
    post.no_proxy = true;
    auto reply = http.fetch(std::move(post));
    std::string content;
    if (reply && reply->head.status >= 200 && reply->head.status <= 299)
      if (auto parsed = parse_json(reply->body))
        content = std::string(text::trim(lanes::engine_reply_content(lanes::EngineDialect::openai, *parsed)));
    auto descriptions = director_descriptions(content);
    if (!descriptions || descriptions->size() != lyrics.size()) continue;
    json cues = json::array();
    for (size_t i = 0; i < lyrics.size(); ++i)
      cues.push_back({{"time", lyrics[i].time}, {"visual", (*descriptions)[i]}});
    return cues;
  }
  return json::array();
}

boost::asio::awaitable<json> write_director_cues(server::AppState& state,
                                                 const std::vector<TimedLyric>& lyrics,
                                                 std::string creative_direction) {
  if (lyrics.empty() || !state.http_client || !state.lanes) co_return json::array();
  const uint16_t port = state.lanes->ports.main;
  co_return co_await server::run_blocking_work(state, [&] {
    return director_cues_from_lane(*state.http_client, &state.lanes->api_keys, port, lyrics,
                                   creative_direction, kDirectorCallLimit,
                                   lanes::GatedPort{&state.lanes->turn_gates, port});
  });
}

}  // namespace sivo::media::music
