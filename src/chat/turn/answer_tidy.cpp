// Tidying a finished local answer.
#include "chat/turn/answer_tidy.h"

#include "chat/reply/reasoning_split.h"
#include "chat/reply/repetition.h"
#include "chat/reply/tool_markup.h"
#include "core/text.h"

namespace sivo::chat {

TidiedAnswer tidy_finished_answer(std::string& answer, AnswerTidySteps steps) {
  TidiedAnswer out;
  if (steps == AnswerTidySteps::socket) {
    if (auto split = split_reasoning_from_answer(answer); split && !text::trim(split->answer).empty()) {
      out.reasoning = std::move(split->reasoning);
      answer = std::move(split->answer);
      out.changed = true;
    }
    if (answer.find("<search>") != std::string::npos) {
      std::string stripped = strip_search_markup(answer);
      if (stripped != answer && !text::trim(stripped).empty()) {
        answer = std::move(stripped);
        out.changed = true;
      }
    }
  }
  if (strip_unexecuted_tool_call(answer)) out.changed = true;
  return out;
}

bool streamed_answer_loops(const std::string& answer) { return answer.size() >= 401 && ends_in_loop(answer); }

}  // namespace sivo::chat
