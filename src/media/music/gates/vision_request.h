// Asking the local vision lane about pictures of a music video (a storyboard still, sampled clip
// frames): one chat-completions request to the lane on 127.0.0.1 with the prompt and the pictures
// as PNG data URLs, and the reading of its JSON answer, including the repair of an answer the
// lane cut off inside its closing "reason".
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/http_client.h"
#include "core/result.h"
#include "lanes/lane_api_keys.h"
#include "server/blocking_work.h"

namespace sivo::server {
struct AppState;
}

namespace sivo::media::music {

// What a check needs of the node to reach its vision lane.
struct VisionLane {
  HttpClient* http = nullptr;
  std::shared_ptr<const lanes::LaneApiKeys> api_keys;
  // The lane's port once it answers, after starting it when needed; none when it cannot run.
  // Blocking.
  std::function<std::optional<uint16_t>()> ensure;
  // The same, or a sentence for the person saying why the lane cannot answer now. Blocking.
  std::function<Result<uint16_t>()> start;
  // The pool blocking steps run on; none: inline.
  const std::atomic<http::BlockingPool*>* pool = nullptr;
};

// fn() on the lane's blocking pool, or inline without one.
template <class F>
auto run_off_io(const VisionLane& lane, F fn) -> boost::asio::awaitable<std::decay_t<std::invoke_result_t<F&>>> {
  if (lane.pool != nullptr) co_return co_await server::run_blocking_work(*lane.pool, std::move(fn));
  co_return fn();
}

// The node's vision lane (its supervisor's, with the lanes' keys and the node's blocking pool).
VisionLane node_vision_lane(server::AppState& state);

// How one vision request ended.
struct VisionReply {
  enum class Outcome { answered, transport_failed, invalid_reply };
  Outcome outcome = Outcome::answered;
  std::string content;  // the trimmed answer text when answered
  std::string error;    // why otherwise
};

// The request body: {"model": "vl", "temperature": 0, "max_tokens": N, "messages": [one user
// message with the prompt, then each picture as a PNG data URL]}.
nlohmann::json vision_request_body(std::string_view prompt, const std::vector<std::string>& pictures,
                                   uint32_t max_tokens);

// One POST of the body to the lane's port, at most 120 s.
boost::asio::awaitable<VisionReply> ask_vision_lane(const VisionLane& lane, uint16_t port, std::string_view prompt,
                                                    const std::vector<std::string>& pictures, uint32_t max_tokens);

// The JSON object between the content's first "{" and last "}"; none when it does not parse.
std::optional<nlohmann::json> braced_json_object(std::string_view content);

// The kinds a repaired answer must hold, by key.
enum class FieldKind { number, boolean };
struct RequiredField {
  const char* key;
  FieldKind kind;
};

// The answer in the content: the braced object when it parses; else, for an answer cut off inside
// its "reason", the text from the first "{" up to the quoted key "reason", trailing blanks and
// commas dropped, with `closing` appended, when that parses and holds every required field with
// its kind. `repaired` says which of the two it was.
struct VisionAnswer {
  nlohmann::json answer;
  bool repaired = false;
};
std::optional<VisionAnswer> extract_vision_answer(std::string_view content, std::string_view closing,
                                                  const std::vector<RequiredField>& required);

// The closing text of a repaired answer: `,"reason":"<reason>"}`.
std::string repair_closing(std::string_view reason);

// A member as a number: 0 when it is absent or not a number.
double json_score(const nlohmann::json& object, std::string_view key);
// A member is JSON true.
bool json_true(const nlohmann::json& object, std::string_view key);

}  // namespace sivo::media::music
