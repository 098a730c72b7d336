// The clean-up of a finished local answer that both chat transports run before they show it as
// final: tool-call markup that nothing executed is removed, and for the socket turn also the
// reasoning prose at its start (handed back for the thinking view) and search tags. One function,
// so the two transports can never drift apart on what a user is shown.
#pragma once

#include <string>

namespace sivo::chat {

enum class AnswerTidySteps {
  tool_calls,  // the server-sent-events turn
  socket,      // the socket turn: tool calls, reasoning prose and search markup
};

struct TidiedAnswer {
  bool changed = false;   // the answer text changed: a client that saw it needs the new text
  std::string reasoning;  // reasoning prose split off the start (socket steps only)
};

TidiedAnswer tidy_finished_answer(std::string& answer, AnswerTidySteps steps);

// The streamed answer ends in a runaway loop (checked once it has 401 bytes or more).
bool streamed_answer_loops(const std::string& answer);

}  // namespace sivo::chat
