// The one client of the local engines: llama-server lanes speak the OpenAI-compatible dialect
// (POST /v1/chat/completions, answers in "/choices/0/...", streams as server-sent events ended by
// "data: [DONE]"), Ollama speaks its own (POST /api/chat, answers in "/message/...", streams as
// newline-delimited JSON ended by `"done": true`). This file builds the requests of both (path,
// JSON body, headers with the lane's key), reads a plain answer's text and reads a streamed answer
// into records and deltas, so the callers keep only what they ask and what they do with the reply.
#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/http_client.h"
#include "core/stream_decoder.h"
#include "lanes/lane_api_keys.h"

namespace sivo::lanes {

enum class EngineDialect { openai, ollama };

// "/v1/chat/completions" or "/api/chat".
std::string_view engine_chat_path(EngineDialect dialect);
// `base_url` followed by the dialect's chat path.
std::string engine_chat_url(EngineDialect dialect, std::string_view base_url);
// llama-server's own prompt completion (a raw prompt in, "content" out).
inline constexpr std::string_view kEngineCompletionPath = "/completion";

// POST `base_url` + the dialect's chat path with the body as it is; Content-Type JSON, and for the
// OpenAI-compatible dialect the lane's key for `port` when `keys` holds one.
HttpRequest engine_chat_request(EngineDialect dialect, std::string_view base_url, const LaneApiKeys* keys,
                                uint16_t port, std::string body,
                                std::optional<Clock::Duration> total_timeout);

// GET http://127.0.0.1:`port` + `path` with the lane's key for `port` when `keys` holds one;
// `limit` bounds both the connection and the whole exchange.
HttpRequest lane_get_request(const LaneApiKeys* keys, uint16_t port, std::string_view path,
                             std::chrono::milliseconds limit);
// POST of a JSON `body` to http://127.0.0.1:`port` + `path` (a completion, a template, a slot
// action), with the lane's key as lane_get_request puts it and the same bounds; never through a
// proxy.
HttpRequest lane_post_request(const LaneApiKeys* keys, uint16_t port, std::string_view path, std::string body,
                              std::chrono::milliseconds limit);
// The speech lane's transcription: POST http://127.0.0.1:`port`/v1/audio/transcriptions, a
// multipart form with the part "file" (the WAV bytes, named "audio.wav") and the part
// "response_format" "json", with the lane's key and the given bound; never through a proxy.
inline constexpr std::string_view kEngineTranscriptionPath = "/v1/audio/transcriptions";
HttpRequest lane_transcription_request(const LaneApiKeys* keys, uint16_t port, std::string_view wav,
                                       std::chrono::milliseconds limit);
// The lane's key headers for a request to `url` when it names a loopback port that `keys` holds a
// key for; none for any other address (an Ollama server, a configured base elsewhere).
HttpHeaders lane_auth_headers_for_url(const LaneApiKeys* keys, std::string_view url);
// GET of `path` from the lane on the port (blocking): the parsed JSON of a 2xx answer; none on a
// failed call, another status or a body that is not JSON.
std::optional<nlohmann::json> fetch_lane_json(HttpClient& http, const LaneApiKeys* keys, uint16_t port,
                                              std::string_view path, std::chrono::seconds limit);

// The answer text of a plain (not streamed) reply: "/choices/0/message/content" or
// "/message/content"; empty when it is missing or not a text.
std::string engine_reply_content(EngineDialect dialect, const nlohmann::json& reply);

// One streamed record: the "[DONE]" end of an event stream, or a parsed JSON object.
struct EngineStreamRecord {
  bool end = false;
  nlohmann::json record;
};

// What a streamed record says: its content and reasoning pieces, and whether it is the last one
// ("finish_reason" a text, or Ollama's `"done": true`).
struct EngineDelta {
  std::string content;
  std::string reasoning;
  bool finished = false;
};
EngineDelta engine_delta(const nlohmann::json& record);

// What an engine counted for one answer: the prompt tokens it read (cached ones included), the
// tokens it wrote, and whether the token allowance cut the answer.
struct EngineUsage {
  int64_t prompt_tokens = 0;
  int64_t completion_tokens = 0;
  bool cut_by_limit = false;
  bool counted = false;  // some record carried the counts
};
// Takes the counts a reply or a streamed record carries into `usage`, keeping what it lacks: the
// OpenAI form (`usage`, else llama-server's `timings` with cache_n + prompt_n and predicted_n;
// "/choices/0/finish_reason" "length") and Ollama's (prompt_eval_count, eval_count, done_reason
// "length").
void read_engine_usage(const nlohmann::json& record, EngineUsage& usage);

// Which line forms a streamed reply may use.
enum class EngineFraming {
  sse,     // "data: ..." lines only; other lines are skipped
  ndjson,  // bare JSON lines only
  either,  // both (a caller that does not know which engine answers)
};

// The streamed reader. A line is trimmed; a "data:" line holds one JSON record (or "[DONE]"),
// since the engines send each record on one data line; blank and unreadable lines and records
// that are not objects give nothing. Lines are cut by the core line splitter, so a character or a
// record split across network chunks comes out whole.
class EngineStreamReader {
 public:
  explicit EngineStreamReader(EngineFraming framing) : framing_(framing) {}

  std::optional<EngineStreamRecord> read_line(std::string_view line) const;

  // Calls `on_record(EngineStreamRecord&&)` for each record completed by the bytes.
  template <class OnRecord>
  void feed(std::string_view bytes, OnRecord&& on_record) {
    lines_.feed_each(bytes, [&](std::string_view line) {
      if (auto r = read_line(line)) on_record(std::move(*r));
    });
  }
  // The last line when the stream did not end it with a line break.
  template <class OnRecord>
  void finish(OnRecord&& on_record) {
    if (auto rest = lines_.finish())
      if (auto r = read_line(*rest)) on_record(std::move(*r));
  }

 private:
  EngineFraming framing_;
  LineSplitter lines_;
};

}  // namespace sivo::lanes
