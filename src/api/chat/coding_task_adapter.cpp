#include "api/chat/coding_task_adapter.h"

#include <algorithm>
#include <array>

#include "chat/reply/think_blocks.h"
#include "core/text.h"
#include "core/text_scan.h"

namespace sivo::api::chat {
namespace {

constexpr std::string_view kFence = "```";

constexpr std::string_view kFullProgramInstruction =
    "You are answering an automated Python coding task. Output only the requested Python program in one "
    "```python fenced block. Start directly with code. Do not include analysis, explanation, markdown "
    "outside "
    "the code block, examples, commentary, comments, or docstrings. Prefer the shortest complete accepted "
    "solution. Use the provided starter signature exactly and include any needed imports such as "
    "typing.List.";

constexpr std::string_view kCompletionInstruction =
    "You are answering an automated Python coding-completion task. Output only the missing Python suffix in "
    "one "
    "```python fenced block. Do not repeat the class, function signature, starter code, examples, analysis, "
    "explanation, comments, or docstrings. Prefer the shortest complete accepted code. Preserve the required "
    "indentation exactly. If the starter code ends inside an open triple-quoted docstring, the first output "
    "line "
    "must close that docstring at the same indentation.";

constexpr std::string_view kInteractiveInstruction =
    " If the problem statement says it is interactive, treat it as an offline stdin transcript: read all "
    "available stdin tokens exactly once at program start with sys.stdin.read().split(), use later tokens as "
    "the "
    "judge responses, print the required protocol outputs and final answer, do not use sys.stdin.buffer, and "
    "never call input(), readline(), stdin.read(), or flush again as if a live judge were present. For "
    "yes/no "
    "protocols that identify one item among N numbered candidates, use zero-based binary labels: encode "
    "candidate j as j - 1, decode response character S[i] as bit i in friend-output order, treat missing "
    "response characters as 0 with a bounds check or right-padding, and do not use int(S, 2) unless the "
    "statement explicitly says S is most-significant-bit first.";

constexpr std::string_view kInteractiveJudgeNote =
    " For interactive problem statements in offline stdin form, do not write a live interactive program: "
    "read "
    "every available stdin token exactly once at the top with sys.stdin.read().split(), keep those tokens in "
    "a "
    "list, treat later tokens as judge responses, print the protocol outputs and final answer, do not use "
    "sys.stdin.buffer, and never call input(), readline(), stdin.read(), or flush again as if a live judge "
    "were "
    "present. For yes/no protocols that identify one item among N numbered candidates, use zero-based binary "
    "labels: encode candidate j as j - 1, decode response character S[i] as bit i in friend-output order, "
    "treat "
    "missing response characters as 0 with a bounds check or right-padding, and do not use int(S, 2) unless "
    "the "
    "statement explicitly says S is most-significant-bit first.";

constexpr std::array<std::string_view, 4> kCompletionMarkers = {
    "second part of the program", "remaining lines of the program", "partial completion",
    "directly appending your code"};

constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kFenceRepairs = {{
    {"```python\n```python\n", "```python\n"},
    {"```py\n```py\n", "```py\n"},
    {"```Python\n```Python\n", "```Python\n"},
    {"```\n```\n", "```\n"},
}};

constexpr std::array<std::string_view, 4> kIndexedNames = {"s", "response", "resp", "ans"};

bool is_python_lang(std::string_view lang) {
  const std::string lower = text::ascii_lower(lang);
  return lower.empty() || lower == "py" || lower == "python";
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  size_t at = 0;
  while ((at = text.find(from, at)) != std::string::npos) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
}

// Repeats one replacement until the pattern is gone (each pass shortens the text).
void collapse_repeated(std::string& text, std::string_view from, std::string_view to) {
  size_t at;
  while ((at = text.find(from)) != std::string::npos) text.replace(at, from.size(), to);
}

std::string add_interactive_index_guards(std::string code) {
  for (std::string_view v : kIndexedNames) {
    for (std::string_view q : {std::string_view("'"), std::string_view("\"")}) {
      const std::string one = std::string(q) + "1" + std::string(q);
      const std::string guarded =
          "if i < len(" + std::string(v) + ") and " + std::string(v) + "[i] == " + one + ":";
      replace_all(code, "if " + std::string(v) + "[i] == " + one + ":", guarded);
      replace_all(code, "if " + std::string(v) + "[i]==" + one + ":", guarded);
    }
  }
  return code;
}

std::string_view drop_leading_newlines(std::string_view text) {
  while (!text.empty() && (text.front() == '\n' || text.front() == '\r')) text.remove_prefix(1);
  return text;
}

std::string_view drop_leading_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\n' ||
                           text.front() == '\r' || text.front() == '\f' || text.front() == '\v'))
    text.remove_prefix(1);
  return text;
}

// Closes a docstring that the starter leaves open: a line of the opening line's indentation and
// the triple quote goes before the code unless the code already opens with that quote.
std::string close_open_docstring(std::string_view starter, std::string code) {
  for (std::string_view quote : {std::string_view("\"\"\""), std::string_view("'''")}) {
    if (text::count_occurrences(starter, quote) % 2 == 0) continue;
    std::string_view indentation;
    for (std::string_view line : text::split_lines(starter)) {
      const size_t at = line.find(quote);
      if (at == std::string_view::npos) continue;
      const size_t text_at = line.find_first_not_of(" \t");
      indentation = line.substr(0, std::min(at, text_at == std::string_view::npos ? at : text_at));
    }
    if (!drop_leading_blanks(code).starts_with(quote))
      code = std::string(indentation) + std::string(quote) + "\n" + std::string(drop_leading_newlines(code));
    break;
  }
  return code;
}

}  // namespace

std::string_view trim_newlines(std::string_view text) {
  text = drop_leading_newlines(text);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

CodingTaskKind classify_coding_task(std::string_view text) {
  const std::string lower = text::ascii_lower(text);
  if (!text::contains(lower, "### instructions: you are an expert python programmer") ||
      !text::contains(lower, "### answer") || !text::contains(lower, "passes all tests"))
    return CodingTaskKind::kNotCoding;
  for (std::string_view marker : kCompletionMarkers)
    if (text::contains(lower, marker)) return CodingTaskKind::kCompletion;
  if (text::contains(lower, "generate a correct python program") ||
      text::contains(lower, "will use the following starter code"))
    return CodingTaskKind::kFullProgram;
  return CodingTaskKind::kNotCoding;
}

bool is_interactive_coding_task(std::string_view text) {
  return classify_coding_task(text) == CodingTaskKind::kFullProgram &&
         text::contains(text::ascii_lower(text), "interactive problem");
}

std::string coding_task_instructions(std::string_view text) {
  switch (classify_coding_task(text)) {
    case CodingTaskKind::kCompletion:
      return std::string(kCompletionInstruction);
    case CodingTaskKind::kFullProgram: {
      std::string out(kFullProgramInstruction);
      if (is_interactive_coding_task(text)) out += kInteractiveInstruction;
      return out;
    }
    case CodingTaskKind::kNotCoding:
      break;
  }
  return {};
}

std::string interactive_judge_note(std::string_view text) {
  return is_interactive_coding_task(text) ? std::string(kInteractiveJudgeNote) : std::string();
}

std::vector<FencedBlock> parse_fenced_blocks(std::string_view text) {
  std::vector<FencedBlock> blocks;
  size_t pos = 0;
  while (true) {
    const size_t open = text.find(kFence, pos);
    if (open == std::string_view::npos) break;
    const size_t info_start = open + kFence.size();
    const size_t newline = text.find('\n', info_start);
    if (newline == std::string_view::npos) break;
    const size_t body_start = newline + 1;
    const size_t close = text.find(kFence, body_start);
    if (close == std::string_view::npos) break;
    blocks.push_back(FencedBlock{std::string(text::trim(text.substr(info_start, newline - info_start))),
                                 std::string(text.substr(body_start, close - body_start))});
    pos = close + kFence.size();
  }
  return blocks;
}

std::optional<std::string> extract_code_block(std::string_view text) {
  std::vector<FencedBlock> blocks = parse_fenced_blocks(text);
  if (blocks.empty()) return std::nullopt;
  for (FencedBlock& block : blocks)
    if (is_python_lang(block.lang)) return std::move(block.body);
  return std::move(blocks.front().body);
}

std::string clean_code_text(std::string_view code) {
  code = trim_newlines(code);
  while (true) {
    const std::string lower = text::ascii_lower(code.substr(0, 10));
    size_t cut = 0;
    if (lower.starts_with("```python\n"))
      cut = 10;
    else if (lower.starts_with("```py\n"))
      cut = 6;
    else if (lower.starts_with("```\n"))
      cut = 4;
    if (cut == 0) break;
    code = trim_newlines(code.substr(cut));
  }
  const std::string lower = text::ascii_lower(code.substr(0, 7));
  if (code.size() <= 6 && (lower == "python" || lower == "py")) return {};
  if (lower.starts_with("python\n"))
    code = trim_newlines(code.substr(7));
  else if (lower.starts_with("py\n"))
    code = trim_newlines(code.substr(3));
  return std::string(code);
}

std::optional<std::string> starter_code_from_prompt(std::string_view text) {
  const size_t answer_at = text::ascii_lower(text).find("### answer");
  const std::string_view head = answer_at == std::string::npos ? text : text.substr(0, answer_at);
  const std::vector<FencedBlock> blocks = parse_fenced_blocks(head);
  for (auto it = blocks.rbegin(); it != blocks.rend(); ++it)
    if (is_python_lang(it->lang) && (text::contains(it->body, "class ") || text::contains(it->body, "def ")))
      return it->body;
  return std::nullopt;
}

std::string shape_coding_answer(std::string_view user_text, std::string_view answer) {
  const CodingTaskKind kind = classify_coding_task(user_text);
  if (kind == CodingTaskKind::kNotCoding) return std::string(answer);
  std::string text = sivo::chat::strip_think_blocks(answer);
  for (const auto& [from, to] : kFenceRepairs) collapse_repeated(text, from, to);
  std::string code = clean_code_text(extract_code_block(text).value_or(text));

  if (kind == CodingTaskKind::kFullProgram && is_interactive_coding_task(user_text))
    code = add_interactive_index_guards(std::move(code));
  if (kind == CodingTaskKind::kCompletion) {
    if (const std::optional<std::string> starter = starter_code_from_prompt(user_text)) {
      const std::string_view trimmed_starter = trim_newlines(*starter);
      const std::string_view trimmed_code = trim_newlines(code);
      code = trimmed_code.starts_with(trimmed_starter)
                 ? std::string(drop_leading_newlines(trimmed_code.substr(trimmed_starter.size())))
                 : std::string(trimmed_code);
      code = close_open_docstring(*starter, std::move(code));
    }
  }
  return "```python\n" + std::string(trim_newlines(code)) + "\n```";
}

}  // namespace sivo::api::chat
