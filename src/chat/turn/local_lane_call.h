// LocalLaneCall: the record one chat turn of a WebSocket session keeps while it asks a local model
// server for its answer, and the pure decisions behind it: which protocol (the chat lane's
// OpenAI-style endpoint or an Ollama server), which ports in which order, whether the model may
// think, the temperature, the per-request time limit, the "thinking_progress" line, and the
// streamed request body.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sivo::chat {

// The first candidate when the lane list is empty.
inline constexpr uint16_t kEmptyLaneListBest = 8080;
// A reply token limit below this turns thinking off.
inline constexpr uint32_t kThinkingMinReplyTokens = 385;
// Messages of at most this many characters make a short turn.
inline constexpr size_t kShortTurnChars = 600;

struct LocalLaneCall {
  std::string model;
  bool prefer_ollama = false;
  std::optional<uint16_t> preferred_port;
  std::vector<uint16_t> candidates;
  std::vector<uint16_t> alive;
  bool main_lane = false;
  bool is_ollama = false;
  bool phone_profile = false;
  bool guarded = false;
  bool interactive = true;
  bool short_turn = false;
  bool short_chat = false;
  bool thinking_allowed = true;
  bool family_has_switch = false;
  bool thinking_on = false;
  double temperature = 0.7;
  uint32_t max_tokens = 0;
  uint64_t time_limit_s = 300;
  std::string answer;
  std::string reasoning;
  bool thinking_open = false;
  std::optional<uint64_t> prompt_tokens;
  bool finished = false;
  bool finish_was_length = false;
  bool retried_after_overflow = false;
};

// Whether the turn's model is served by Ollama rather than by the chat lane: never for a ".gguf"
// file, always for the engine kind "ollama", never for a provider reference ("provider/model"),
// else exactly when the name holds ":" (an Ollama tag).
bool prefers_ollama(std::string_view model, std::string_view engine_kind, std::string_view model_reference);

// True for model families that take a thinking switch (qwen3, qwen2.5, phi4, deepseek-r1, nemotron).
bool family_has_thinking_switch(std::string_view model);

// The account setting `thinking_enabled`: anything but "0" and "false" (or no setting) allows it.
bool thinking_setting_allows(const std::optional<std::string>& setting);

// Thinking is on when allowed, asked for by the turn's triage, and the reply may run long enough.
bool thinking_switched_on(bool thinking_allowed, bool deep_think, uint32_t max_tokens);

// The lane list and the first candidate (`best`) of a turn, and the candidates it keeps.
struct LaneCandidates {
  std::vector<uint16_t> lanes;
  uint16_t best = kEmptyLaneListBest;
  std::vector<uint16_t> candidates;
};

struct CandidateInputs {
  bool prefer_ollama = false;
  std::optional<uint16_t> preferred_port;
  uint16_t main_lane_port = 18080;
  bool names_model = false;  // the turn's model reference is not empty
  std::string_view message;
  bool needs_deliberation = false;
  bool short_chat = false;
  bool short_turn = false;
};

LaneCandidates plan_lane_candidates(const CandidateInputs& in);

// "[PortTrace] prefer_ollama={} preferred={} best={} alive={}".
std::string port_trace_line(bool prefer_ollama, std::optional<uint16_t> preferred, uint16_t best,
                            const std::vector<uint16_t>& alive);

// The per-request time limit of local calls from the larger context size the plan weighs, held to
// 8..18 s for a short turn on Ollama.
uint64_t local_call_time_limit_secs(uint64_t larger_context_tokens, bool prefer_ollama, bool short_turn);

// One of four fixed lines, picked by the sum of the message's bytes modulo 4.
std::string_view thinking_progress_message(std::string_view message);

// A short turn: at most 600 characters, no web search wanted, not guarded, no research context.
bool is_short_turn(std::string_view message, bool web_wanted, bool guarded, bool has_research_context);

// The streamed request body in its fixed key order. `system_prompt` replaces the content of a
// leading system message; on the chat lane a system message is put first when there is none, and
// the body asks for progress, the prompt cache, the conversation's KV slot and the thinking switch.
struct StreamBodyInputs {
  const LocalLaneCall* call = nullptr;
  const std::vector<nlohmann::json>* messages = nullptr;
  std::string_view system_prompt;
  int64_t conversation_id = 0;
  uint32_t slot_count = 1;
  std::optional<uint32_t> thinking_budget;
};
nlohmann::ordered_json local_stream_body(const StreamBodyInputs& in);
// The message list of that body, as the lane receives it.
std::vector<nlohmann::json> local_stream_messages(const StreamBodyInputs& in);

}  // namespace sivo::chat
