// Decoding an Anthropic messages stream: the decoder state of one stream, how each event changes
// it, and the assistant message built from it at the end (text, thinking with signatures, tool
// use, stop reason).
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sivo::providers {

struct StreamContentBlock {
  std::string type;
  std::string id;
  std::string name;
  std::string text;
  std::string thinking;
  std::optional<std::string> signature;
  std::string partial_json;
  std::optional<nlohmann::json> start;  // the "content_block" object of its start event
};

struct AnthropicStreamState {
  std::optional<std::string> role;
  std::optional<nlohmann::json> stop_reason;
  std::optional<nlohmann::json> usage;
  bool message_stop = false;
  std::map<uint64_t, StreamContentBlock> blocks;
};

enum class StreamFailureKind { idle_watchdog, transport, parse, provider };

struct AnthropicStreamFailure {
  StreamFailureKind kind = StreamFailureKind::transport;
  std::string phase;     // idle_watchdog, transport
  uint64_t seconds = 0;  // idle_watchdog: the limit
  uint64_t since_last_byte_ms = 0;
  std::string message;  // transport, parse, provider

  std::string display() const;
};

// Changes the state by one event; a failure for invalid JSON data or an "error" event. The bool
// out-parameter tells whether the event was a content delta (text or tool input).
std::optional<AnthropicStreamFailure> apply_anthropic_event(std::string_view name, std::string_view data,
                                                            AnthropicStreamState& state,
                                                            bool* content_delta = nullptr);

// The final blocks in index order, as JSON. Broken tool input JSON becomes {} with a log line.
nlohmann::json final_content_blocks(const AnthropicStreamState& state);
// The run's reply message of the blocks (reply_message_from_blocks) with "model" and "stop_reason".
nlohmann::json anthropic_stream_result(const AnthropicStreamState& state, std::string_view label);

}  // namespace sivo::providers
