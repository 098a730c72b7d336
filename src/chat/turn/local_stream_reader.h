// LocalStreamReader: the records of one streamed local answer turned into the session's events and
// the call's collected text. The chat lane speaks server-sent events in the OpenAI shape (prompt
// progress, reasoning pieces, visible pieces, the finish reason, "[DONE]"); an Ollama server sends
// one JSON object per line and ends with "done": true. The lines are read by the engine client's
// stream reader: the chat lane's in either framing, an Ollama server's as bare JSON lines only. Visible text
// passes the stream filter (think blocks, tool-call blocks and end markers stay hidden) and, on Ollama, the
// special-tag step. Tokens stop at the tag of the node's private notes: a small model repeats them,
// and the finished answer is shown without them. Once a repeated note closes, what the answer says
// after it goes out sentence by sentence as the node-text check finds each one clean (given the
// request the answer is to), instead of all at once when the answer ends.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <vector>

#include "chat/reply/stream_filter.h"
#include "chat/turn/node_text_check.h"
#include "chat/turn/local_lane_call.h"
#include "chat/turn/ollama_tag_filter.h"
#include "chat/turn/turn_usage.h"
#include "lanes/engine_client.h"

namespace sivo::chat {

class LocalStreamReader {
 public:
  // Reads into `call` (answer, reasoning, prompt_tokens, finished, finish_was_length,
  // thinking_open); the protocol comes from `call.is_ollama`.
  explicit LocalStreamReader(LocalLaneCall& call, const std::vector<nlohmann::json>* request = nullptr)
      : call_(call), request_(request) {}

  // The events one line gives, in the order they are to be sent.
  std::vector<nlohmann::ordered_json> on_line(std::string_view line);
  // The events one record of the engine's stream reader gives (lanes/engine_client.h).
  std::vector<nlohmann::ordered_json> on_record(const lanes::EngineStreamRecord& record);
  // At the end of the stream: the held-back visible tail and the closing thinking_end.
  std::vector<nlohmann::ordered_json> on_end();
  // The stream said it is complete ("[DONE]", or "done": true on Ollama).
  bool done() const { return done_; }

 private:
  void on_lane_record(const nlohmann::json& chunk, std::vector<nlohmann::ordered_json>& out);
  void on_ollama_record(const nlohmann::json& object, std::vector<nlohmann::ordered_json>& out);
  // A content piece after the protocol's own steps.
  void on_content(std::string_view piece, std::vector<nlohmann::ordered_json>& out);
  void show(std::string text, std::vector<nlohmann::ordered_json>& out);
  // A repeated note of the node's that has closed: the check over what follows it starts.
  void screen_after_note(std::vector<nlohmann::ordered_json>& out);
  void show_after_note(std::string clean, std::vector<nlohmann::ordered_json>& out);

  LocalLaneCall& call_;
  const std::vector<nlohmann::json>* request_;
  // The check of what the answer says after a repeated note of the node's, once it closed.
  std::optional<NodeTextStreamScreen> after_note_;
  bool shown_after_note_ = false;
  StreamFilterState filter_;
  OllamaTagFilter tags_;
  PromptProgress progress_;
  bool in_skipped_think_ = false;  // Ollama, thinking allowed: inside a "<think>" block of content
  bool done_ = false;
  // Bytes of the answer sent as tokens: the node's note tag and what follows it are held back, for
  // the finished answer loses them before it is shown.
  size_t sent_ = 0;
};

}  // namespace sivo::chat
