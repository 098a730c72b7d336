// The kernel's transcript kit: reading a provider reply into content blocks and tool calls,
// appending a turn, clipping what goes back into history, and the pairing of every tool_use with
// exactly one tool_result. Pure functions of their inputs.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace sivo::operator_::kernel {

struct ReplyToolCall {
  std::string id;
  std::string name;
  nlohmann::json arguments = nlohmann::json::object();
};

// The reply's assistant content as a block list: "/message/content_blocks" when it is a non-empty
// array, else one text block of the trimmed "/message/content" ("[empty assistant response]" when
// that is empty or absent).
nlohmann::json reply_assistant_content(const nlohmann::json& reply);

// The reply's tool calls in order: the tool_use blocks of the content, else the calls the text
// parser finds in "/message/content" (ids "call_" + index), else "/message/tool_calls" with a
// function name (arguments parsed from their text, an empty object when that fails).
std::vector<ReplyToolCall> extract_reply_tool_calls(const nlohmann::json& reply);

// The assistant content with one tool_use block per call added (for replies whose calls came
// from the wire's tool_calls or the text parser), so the transcript pairs each with its result;
// a repeated call id keeps its first block only.
nlohmann::json content_with_tool_uses(nlohmann::json content, const std::vector<ReplyToolCall>& calls);

// Appends the assistant message and, when there are results, the user message holding them.
void append_turn_messages(nlohmann::json& transcript, nlohmann::json assistant_content,
                          nlohmann::json result_blocks);

// A text of at most `limit` bytes unchanged; else its head at a character boundary and the note
// "\n[..." + omitted bytes + " chars omitted from history - already acted on / written to disk]".
std::string clip_for_history(std::string_view text, size_t limit);
// The reply content as it goes into history: a text cut to 2000 bytes; in blocks, the content,
// new_string and old_string of tool_use inputs to 600 and text blocks to 2000.
nlohmann::json history_content(const nlohmann::json& content);

struct PairingReport {
  std::vector<std::string> missing_tool_result_ids;
  std::vector<std::string> duplicate_tool_use_ids;
  std::vector<std::string> orphan_tool_result_ids;
  nlohmann::json raw_tool_result_blocks = nlohmann::json::array();
  bool anomaly() const {
    return !missing_tool_result_ids.empty() || !duplicate_tool_use_ids.empty() ||
           !orphan_tool_result_ids.empty();
  }
};

struct PairedResults {
  nlohmann::json blocks = nlohmann::json::array();  // one per call, in call order
  PairingReport report;
};

// Exactly one result per call in call order, by the providers' one pairing
// (`normalize_tool_result_blocks`): a missing one gets the harness's error stub, a repeated call is
// answered once and listed as a duplicate, a second result for a call and a result for no call are
// dropped (the latter listed as orphans); the report names each repair.
PairedResults repair_tool_result_pairing(const std::vector<ReplyToolCall>& calls,
                                         const nlohmann::json& results);

// True when every tool_use of every assistant message is answered by exactly one tool_result in
// the message after it, and no result answers nothing.
bool transcript_is_paired(const nlohmann::json& transcript);

}  // namespace sivo::operator_::kernel
