// The coding-task adapter: recognising the fixed prompt form of automated Python coding tasks, the
// instruction texts that steer a model towards a bare program, fenced-block parsing and code
// extraction, and the shaping of any answer into exactly one fenced Python block with the usual
// faults repaired (doubled fences, a stray language word, a repeated starter, an open docstring,
// unguarded indexing in interactive problems). Pure text operations.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sivo::api::chat {

enum class CodingTaskKind { kNotCoding, kCompletion, kFullProgram };

struct FencedBlock {
  std::string lang;  // the trimmed info string after the opening fence, possibly empty
  std::string body;  // between the newline ending the opening fence line and the closing fence
};

CodingTaskKind classify_coding_task(std::string_view text);
bool is_interactive_coding_task(std::string_view text);
// The instruction text for the latest user message of a coding task (empty for other texts).
std::string coding_task_instructions(std::string_view text);
// The note added to repair prompts of interactive tasks, or the empty text.
std::string interactive_judge_note(std::string_view text);
std::vector<FencedBlock> parse_fenced_blocks(std::string_view text);
std::optional<std::string> extract_code_block(std::string_view text);
std::string clean_code_text(std::string_view code);
std::optional<std::string> starter_code_from_prompt(std::string_view text);
// The answer unchanged for other requests; else "```python\n{code}\n```" around the repaired code.
std::string shape_coding_answer(std::string_view user_text, std::string_view answer);

// Newlines ("\n" and "\r") trimmed from both ends.
std::string_view trim_newlines(std::string_view text);

}  // namespace sivo::api::chat
