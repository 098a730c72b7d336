// Reading a streamed reply of a local llama-server lane for an operator call: the server-sent
// events are folded into content, reasoning and tool calls while the output is watched for
// runaway generation (past the turn's character allowance, still going after a tool call closed,
// repeating itself); at the end, or at a cut, one non-streamed chat-completions body is assembled
// so that the caller reads streamed and whole answers the same way. The reader gives way at once
// when an interactive chat turn asks for the model.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/http_client.h"
#include "core/result.h"
#include "lanes/engine_client.h"
#include "tools/stream_tool_calls.h"

namespace sivo::operator_ {

// The failure of a stream given up for a waiting chat reply.
inline constexpr std::string_view kLaneStreamPaused = "model call paused for an interactive reply";

// The repetition test runs first at this much output and then every 512 characters more.
inline constexpr uint64_t kFirstRepeatCheck = 1200;
inline constexpr uint64_t kRepeatCheckEvery = 512;
// Output after a closed tool call that counts as running on.
inline constexpr uint64_t kAfterCloseLimit = 1501;

// The state of one streamed reply, fed with the body's bytes as they arrive.
class LaneStreamAssembly {
 public:
  // `allowance`: the prepared body's "_stream_output_char_budget", when it holds one.
  explicit LaneStreamAssembly(std::optional<uint64_t> allowance = std::nullopt) : allowance_(allowance) {}

  // Takes the bytes of one chunk; false once the stream has ended ("data: [DONE]") or was cut,
  // after which nothing more is read.
  bool feed(std::string_view bytes);
  // Takes one parsed event (as feed does for each "data: " line).
  void take_event(const nlohmann::json& event);

  bool finished() const { return done_ || cut_.has_value(); }
  // Some content or a tool call arrived.
  bool has_output() const { return !content_.empty() || !calls_.empty(); }
  // The reason of the cut, if the output was cut.
  const std::optional<tools::RunawayReason>& cut() const { return cut_; }
  // Output so far: content plus tool-call arguments, in bytes (reasoning does not count).
  uint64_t total() const { return total_; }

  // The chat-completions body of what arrived (logging the cut, when there was one). Call once.
  nlohmann::json assemble();

 private:
  void take_record(lanes::EngineStreamRecord&& record);
  void check_runaway();
  uint64_t arguments_length() const;

  std::optional<uint64_t> allowance_;
  lanes::EngineStreamReader reader_{lanes::EngineFraming::sse};
  std::string content_;
  std::string reasoning_;
  std::vector<tools::PartialToolCall> calls_;
  std::optional<std::string> finish_reason_;
  std::optional<nlohmann::json> usage_;
  uint64_t total_ = 0;
  std::optional<uint64_t> closed_at_;
  bool reopened_ = false;
  size_t close_end_ = 0;
  uint64_t next_repeat_check_ = kFirstRepeatCheck;
  std::optional<tools::RunawayReason> cut_;
  bool done_ = false;
};

// True when the last 600 characters are one block of 200 characters written three times and the
// block holds at least 40 characters that are not white space.
bool ends_with_tripled_block(std::string_view text);

// Reads the stream to its end or its cut and returns the assembled body as JSON text. Before each
// chunk it asks `chat_priority_requested` (may be empty) and gives up with kLaneStreamPaused; a
// transport error ends the stream when output has arrived and fails it otherwise; a cancelled
// request always fails. Blocking.
Result<std::string> read_lane_stream_reply(HttpStream& stream, std::optional<uint64_t> allowance,
                                           const std::function<bool()>& chat_priority_requested);

}  // namespace sivo::operator_
