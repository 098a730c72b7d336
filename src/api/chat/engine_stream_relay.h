// The streamed answer of the OpenAI-compatible endpoint: the request goes to the first local engine
// that accepts it (the Ollama-style engines on their fixed ports, then the main chat lane), and the
// engine's reply lines are relayed as chat.completion.chunk events closed by "[DONE]".
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/chat/chat_route_services.h"
#include "chat/turn/node_text_check.h"
#include "http/message.h"
#include "lanes/engine_client.h"

namespace sivo::api::chat {

// What every chunk of one streamed completion carries.
struct ChunkIdentity {
  std::string id;
  int64_t created = 0;
  std::string model;
};

// The OpenAI `usage` object of the engine's counts ({completion_tokens, prompt_tokens,
// total_tokens}; zeros when the engine gave none), and the finish reason they tell: "length" when
// the token allowance cut the answer, else "stop".
nlohmann::json usage_object(const lanes::EngineUsage& usage);
std::string finish_reason_of(const lanes::EngineUsage& usage);

// The chunk carrying a piece of the answer, the final one (empty delta and the finish reason), and
// the usage chunk (no choices, the counts) that a client asks for with
// `stream_options.include_usage`.
nlohmann::json content_chunk(const ChunkIdentity& identity, std::string_view content);
nlohmann::json final_chunk(const ChunkIdentity& identity, std::string_view finish_reason = "stop");
nlohmann::json usage_chunk(const ChunkIdentity& identity, const lanes::EngineUsage& usage);

// True when the request body's `stream_options.include_usage` is the JSON value true.
bool wants_usage_chunk(const nlohmann::json& body);

// Reads the reply lines of an engine. An Ollama-style line is a JSON object with
// "/message/content" and `done` (the done line carries the counts); the main lane (llama-server)
// answers in server-sent events of OpenAI chunks ("data: {...}" with "/choices/0/delta/content" and
// a `finish_reason`, then a chunk with its `usage`, then "data: [DONE]"). Both come out as the
// events to send, in order: the JSON text of each chunk, the final chunk with the finish reason the
// engine's counts tell, the usage chunk when `include_usage` (every other chunk then carries
// "usage": null), and "[DONE]". With `screened_messages` (the request the engine answers) the
// node's own texts are taken out of the answer as they are from a finished one: a sentence goes out
// once it is whole and is not one of them; and with `rewrites_denials` the answer's opening (up to
// its first sentence's end) is held until it is known whether it denies the context it was given, the one thing a finished
// answer would be rewritten for: a denial stops the reading (`denied`), nothing of it has gone out,
// and `resume` gives the events of the rewrite.
class EngineLineReader {
 public:
  explicit EngineLineReader(ChunkIdentity identity, bool include_usage = false,
                            const nlohmann::json* screened_messages = nullptr, bool rewrites_denials = false);
  // The events of one line (trimmed; empty and unreadable lines give none).
  std::vector<std::string> read_line(std::string_view line);
  // The closing events of a lane reply that ended after its finish reason but without "[DONE]";
  // of a reply cut short before it, what the screen still held.
  std::vector<std::string> finish();
  bool done() const { return done_; }
  // The opening denied the context: the answer as far as it was read, none of it sent.
  bool denied() const { return denied_; }
  const std::string& opening() const { return opening_; }
  // After a denial: the rewrite when there is one (else the denial as far as it was read), then
  // the closing events.
  std::vector<std::string> resume(std::optional<std::string> rewrite);
  const lanes::EngineUsage& usage() const { return usage_; }

 private:
  void close(std::vector<std::string>& events);
  void closing_events(std::vector<std::string>& events);
  // Sends what the screen let through, the opening once it is decided (`last`: the answer ended).
  void emit(std::vector<std::string>& events, std::string shown, bool last);
  std::string chunk_text(nlohmann::json chunk) const;
  // The text of a content chunk: what chunk_text writes for it, without making the chunk's value.
  std::string content_text(std::string_view content);

  ChunkIdentity identity_;
  bool include_usage_ = false;
  // A content chunk's text apart from its content, as chunk_text writes it: made at the first
  // content chunk; `content_frame_ok_` false when the content's place could not be told (every
  // chunk is then written whole).
  bool content_frame_made_ = false;
  bool content_frame_ok_ = false;
  std::string content_before_;
  std::string content_after_;
  lanes::EngineUsage usage_;
  std::optional<sivo::chat::NodeTextStreamScreen> screen_;
  bool finishing_ = false;  // the lane gave its finish reason; its usage and "[DONE]" may follow
  bool done_ = false;
  bool opening_held_ = false;  // the opening is not decided yet
  std::string opening_;
  std::string opening_raw_;  // the engine's text while the opening is held
  bool denied_ = false;
};

// One engine a streamed completion may use.
struct StreamEngine {
  uint16_t port = 0;
  // Ollama-style engines speak their own dialect, the main lane the OpenAI-compatible one (and
  // is asked with its per-launch key).
  lanes::EngineDialect dialect = lanes::EngineDialect::ollama;
};

// The engines in the order they are tried: the Ollama ports, then the main lane.
std::vector<StreamEngine> stream_engines(const server::AppState& state, const ChatRouteServices& services);

// The event-stream response relaying the first engine that accepted the request (a status from
// 200 to 299), or nothing when none did. Ollama-style engines get {"messages", "model", "stream"};
// the lane also gets the client's generation parameters (`max_tokens`, 4096 when not given). The
// answer, a local model's, goes out without the node's own texts of `messages`.
boost::asio::awaitable<std::optional<http::Response>> stream_completion_from_engines(
    server::AppState& state, const ChatRouteServices& services, const nlohmann::json& messages,
    const nlohmann::json& client_body, const ChunkIdentity& identity);

}  // namespace sivo::api::chat
