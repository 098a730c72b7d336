// The texts the node writes into a prompt for itself (the system prompt, its private notes in
// <system-reminder> tags, the recall block) and the reading that finds them again in an answer: a
// small model often repeats them as its reply, and none of them may ever reach the page. An
// answer's sentence is the node's own text when it holds one of the fixed marks those texts carry,
// or when it shares a run of `kCopiedRunWords` words with one of them that the person's own
// message does not hold.
#pragma once

#include <cstddef>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace sivo::chat {

inline constexpr std::string_view kReminderOpen = "<system-reminder>";
inline constexpr std::string_view kReminderClose = "</system-reminder>";
// The head of the long-context plan note a long chat's last message carries.
inline constexpr std::string_view kContextPlanHead = "Agentic context plan:";
// The head of the memory list inside the recall block.
inline constexpr std::string_view kRelevantMemoryHead = "Relevant memory:";
// The head of the recalled facts at the end of a request's system text: the lines below it, to the
// next blank line, are what the node knows of the person, read by the model as its own context.
inline constexpr std::string_view kKnownFactsHead = "Facts the user told you earlier (use them to answer):";
// The head of the note that gives the arithmetic a message asks, worked out on the device: the
// result below it is the answer's to give.
inline constexpr std::string_view kWorkedArithmeticHead = "[Worked out on this device]";
// A run of this many words shared with a node text is a copy of it.
inline constexpr size_t kCopiedRunWords = 7;
// The tags the node frames a tool's result in when it hands it back to the model: a span between
// them in an answer is a tool result the model wrote itself (or copied), never the person's answer.
inline constexpr std::string_view kToolResultOpen = "<tool_response>";
inline constexpr std::string_view kToolResultClose = "</tool_response>";

// The fixed marks of the node's texts that no answer of the model's own carries.
std::vector<std::string_view> node_text_marks();

// The node's texts of one request: the content of every system message, and every
// <system-reminder> block in the other messages. Other shapes give nothing.
std::vector<std::string> node_texts_of_request(const nlohmann::json& messages);

// The person's own words of the request's newest user message (its reminder blocks left out).
std::string person_text_of_request(const nlohmann::json& messages);

// The recalled fact lines ("- ...") below kKnownFactsHead in the request's leading system message.
std::vector<std::string> known_fact_lines(const nlohmann::json& messages);

// The sentences of `answer` that are node text (a fixed mark, or a copied run of one of
// `node_texts` that `person_text` does not hold), in their order.
std::vector<std::string> node_texts_in_answer(std::string_view answer,
                                              const std::vector<std::string>& node_texts,
                                              std::string_view person_text = {});

struct NodeTextRemoval {
  std::string text;    // the answer without those sentences, trimmed
  size_t removed = 0;  // how many sentences went or lost the framing of a recalled fact
};
// `answer` without its node-text sentences, without every tool-result span (from its opening tag
// to its closing one, or to the end when it is not closed), and a recalled fact it repeats without
// the framing the node gave it ("- [facts] Remembered: ... (learned 2027-01-02)" keeps "..."); an
// answer that copied the recall block's head loses the recalled lines with it; a copied note of
// the node's in its tags that holds none of the person's data goes whole.
NodeTextRemoval remove_node_texts(std::string_view answer, const std::vector<std::string>& node_texts,
                                  std::string_view person_text = {});

// The request with the node's notes left out: the reminder blocks of the user messages and the
// system messages after the first.
nlohmann::json request_without_node_notes(const nlohmann::json& messages);

}  // namespace sivo::chat
