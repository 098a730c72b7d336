// Tool calls and search tags in a finished socket answer. A local chat model has no native tool
// interface: it writes `<search>query</search>` for live results and sometimes a chat tool as a
// tag or a JSON object. After the answer streamed from the chat lane, the first call it holds is
// run, the `<search>` passes follow (at most twelve a turn), each result goes back to the model as
// untrusted data, and the model's continuation is appended to the answer. Only a tool-call tag or
// a chat tool's own name runs a tool, and a turn that already carries web or tool material may
// run read-only tools alone.
#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat/tools/chat_tool_executor.h"
#include "chat/turn/local_lane_stream.h"
#include "chat/turn/turn_answer.h"
#include "chat/web/web_search.h"
#include "core/env.h"

namespace sivo::chat {

inline constexpr std::array<std::string_view, 14> kChatToolNames = {
    "system_status",    "calculate",     "random_number",   "date_offset", "record_capability_gap",
    "recall_memory",    "remember_fact", "set_timer",       "web_search",  "generate_image",
    "read_self_source", "audit_live_ui", "operator_status", "watch_video"};
// The tools a turn carrying untrusted web or tool material may still run: none writes or reaches out.
inline constexpr std::array<std::string_view, 6> kReadOnlyChatTools = {
    "system_status", "recall_memory", "calculate", "random_number", "date_offset", "operator_status"};

inline constexpr uint32_t kMaxSearchPasses = 12;
inline constexpr size_t kSearchTailLimit = 41;    // characters after "</search>" that stop a pass
inline constexpr size_t kSearchQueryLimit = 201;  // characters of a query that stop a pass
inline constexpr size_t kToolResultChars = 4000;
inline constexpr std::string_view kRepeatStoppedNotice =
    "Stopped here: the answer had started repeating itself.";

bool is_chat_tool_name(std::string_view name);
bool is_read_only_chat_tool(std::string_view name);

// The calls an answer holds, in order: `<search>` pairs, `<web_search query="...">` and
// `<search_web ...>` tags, then JSON objects with a "name" (arguments from "arguments", a JSON
// string there parsed, else "parameters", else "input") that sit inside a `<tool_call>` tag or
// name a chat tool.
std::vector<tools::ChatToolCall> parse_reply_tool_calls(std::string_view answer);

// Text that looks like a tool call that did not parse.
bool is_tool_call_near_miss(std::string_view answer);

// The per-turn state of the `<search>` passes.
struct SearchPassState {
  uint32_t count = 0;
  size_t start = 0;  // only a tag at or after this byte starts a pass
  std::vector<std::string> searched;
};

// The query of the next search pass, or none; a query taken is added to the searched list.
std::optional<std::string> next_search_query(std::string_view answer, SearchPassState& state);

// Up to five "- title (url): snippet" lines, or "(no results...)"; a search error is noted.
std::string search_result_lines(const web::WebSearchOutcome& outcome);
// "<tool_response>\nsearch(...)\n...\n</tool_response>" with the search or the tool body.
std::string search_result_message(std::string_view query, std::string_view source, std::string_view lines);
std::string tool_result_message(std::string_view name, std::string_view result, bool ok);

// What the step calls; an absent service is a road this node does not have.
struct ReplyToolServices {
  // A non-streamed continuation from the chat lane (temperature 0.4); none when it failed or was
  // empty. Reasoning blocks are already stripped.
  std::function<boost::asio::awaitable<std::optional<std::string>>(nlohmann::json messages,
                                                                   uint32_t max_tokens)>
      continue_answer;
  std::function<boost::asio::awaitable<web::WebSearchOutcome>(std::string query)> search;
  // Runs one chat tool; escalations for the operator are appended to `operator_work`.
  std::function<boost::asio::awaitable<tools::ChatToolResult>(tools::ChatToolCall call,
                                                              std::vector<std::string>& operator_work)>
      run_tool;
  // Asks the tool gate to rewrite a near-miss call (the prompt of `near_miss_repair_prompt`); none
  // when there is no gate or it gave nothing. Absent: a near miss stays text.
  std::function<boost::asio::awaitable<std::optional<std::string>>(std::string prompt)> repair_call;
};

struct ReplyToolInputs {
  std::vector<nlohmann::json> request_messages;
  uint32_t reply_tokens = 0;                 // the turn's reply token limit
  uint32_t reply_reserve = 0;                // the window's reply reserve
  bool read_only_tools = false;              // the turn carries web research or tool output
  const Env* env = &ProcessEnv::instance();  // SIVO_TOOL_GATE_DISABLE leaves a near miss as text
};

// The first call of the answer; for an answer with none that is a near miss, the call the tool
// gate writes for it (logged as repaired), else none.
boost::asio::awaitable<std::optional<tools::ChatToolCall>> first_reply_tool_call(
    const ReplyToolServices& services, const std::string& answer, const Env& env);

// Runs the tool call and the search passes on `answer`, sending "token", "info", "action" and
// "replace" events as the text changes.
boost::asio::awaitable<void> run_reply_tools(const ReplyToolInputs& in, const ReplyToolServices& services,
                                             const TurnEventSend& send, TurnAnswer& answer);

}  // namespace sivo::chat
