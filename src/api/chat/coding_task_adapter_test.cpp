// The coding-task adapter's text operations: recognition, instructions, fenced blocks, code
// clean-up and the shaping of answers.
#include "api/chat/coding_task_adapter.h"

#include <gtest/gtest.h>

namespace sivo::api::chat {
namespace {

const std::string kHead =
    "### Instructions: You are an expert Python programmer. You will be given a question and will generate a "
    "correct Python program that matches the specification and Passes all tests.\n";

std::string full_program_prompt(const std::string& question = "Add two numbers.") {
  return kHead + "### Question:\n" + question +
         "\n### Format: You will use the following starter code to write the solution.\n"
         "```python\nclass Solution:\n    def add(self, a, b):\n```\n### Answer: (use the provided format)\n";
}

std::string completion_prompt(const std::string& starter) {
  return kHead + "Write the remaining lines of the program, directly appending your code.\n```python\n" +
         starter + "```\n### Answer:\n";
}

TEST(CodingTaskAdapter, ClassifiesPromptsAndPicksInstructions) {
  struct Case {
    std::string text;
    CodingTaskKind kind;
    bool interactive;
  };
  const Case cases[] = {
      {full_program_prompt(), CodingTaskKind::kFullProgram, false},
      {full_program_prompt("This is an INTERACTIVE PROBLEM."), CodingTaskKind::kFullProgram, true},
      {completion_prompt("def f():\n"), CodingTaskKind::kCompletion, false},
      {completion_prompt("def f():\n") + " an interactive problem", CodingTaskKind::kCompletion, false},
      {"### Instructions: You are an expert Python programmer.\n### Answer\ngenerate a correct python "
       "program",
       CodingTaskKind::kNotCoding, false},
      {kHead + "no answer marker", CodingTaskKind::kNotCoding, false},
      {"hello there", CodingTaskKind::kNotCoding, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(classify_coding_task(c.text), c.kind) << c.text;
    EXPECT_EQ(is_interactive_coding_task(c.text), c.interactive) << c.text;
    const std::string instructions = coding_task_instructions(c.text);
    switch (c.kind) {
      case CodingTaskKind::kNotCoding:
        EXPECT_EQ(instructions, "");
        break;
      case CodingTaskKind::kCompletion:
        EXPECT_TRUE(
            instructions.starts_with("You are answering an automated Python coding-completion task."));
        break;
      case CodingTaskKind::kFullProgram:
        EXPECT_TRUE(instructions.starts_with("You are answering an automated Python coding task."));
        EXPECT_EQ(instructions.find(" If the problem statement says it is interactive") != std::string::npos,
                  c.interactive);
        break;
    }
    EXPECT_EQ(interactive_judge_note(c.text).empty(), !c.interactive);
  }
}

TEST(CodingTaskAdapter, ParsesAndExtractsFencedBlocks) {
  const auto blocks = parse_fenced_blocks("a\n``` text \nprose\n```\nb\n```py\ncode\n```\n```python\nopen");
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0].lang, "text");
  EXPECT_EQ(blocks[0].body, "prose\n");
  EXPECT_EQ(blocks[1].lang, "py");
  EXPECT_EQ(blocks[1].body, "code\n");

  struct Case {
    std::string text;
    std::optional<std::string> code;
  };
  const Case cases[] = {
      {"```text\nprose\n```\n```py\nx = 1\n```", "x = 1\n"},
      {"```text\nprose\n```", "prose\n"},
      {"```PYTHON\ny = 2\n```", "y = 2\n"},
      {"```python\nz = 3\n", std::nullopt},
      {"no fences", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(extract_code_block(c.text), c.code) << c.text;
}

TEST(CodingTaskAdapter, CleansCodeText) {
  const std::pair<std::string, std::string> cases[] = {
      {"\n```python\n```py\nx = 1\n\n", "x = 1"},
      {"```\ncode\n", "code"},
      {"python", ""},
      {"PY", ""},
      {"python\nimport os\n", "import os"},
      {"py\nprint(1)", "print(1)"},
      {"pythonic = 1", "pythonic = 1"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(clean_code_text(in), out) << in;
}

TEST(CodingTaskAdapter, FindsTheLastStarterBlockBeforeTheAnswer) {
  const std::string text =
      "```python\ndef first():\n```\n```text\ndef not_python():\n```\n```python\nx = 1\n```\n"
      "### ANSWER\n```python\ndef after():\n```";
  EXPECT_EQ(starter_code_from_prompt(text), "def first():\n");
  EXPECT_EQ(starter_code_from_prompt("```python\nx = 1\n```"), std::nullopt);
}

TEST(CodingTaskAdapter, ShapesAnswersIntoOnePythonBlock) {
  const std::string full = full_program_prompt();
  const std::string interactive = full_program_prompt("An interactive problem.");
  const std::string docstring_starter = "class Solution:\n    def f(self):\n        \"\"\"\n        Doc.\n";
  struct Case {
    std::string name;
    std::string user;
    std::string answer;
    std::string shaped;
  };
  const Case cases[] = {
      {"doubled fences after a preface", full, "Here it is:\n```python\n```python\nprint(1)\n```",
       "```python\nprint(1)\n```"},
      {"unclosed fence", full, "```python\nprint(2)\n", "```python\nprint(2)\n```"},
      {"bare language word", full, "python\nx = 1\nprint(x)", "```python\nx = 1\nprint(x)\n```"},
      {"reasoning removed", full, "<think>plan</think>```py\nprint(3)\n```", "```python\nprint(3)\n```"},
      {"interactive guard, spaced", interactive, "```python\nif resp[i] == '1':\n    pass\n```",
       "```python\nif i < len(resp) and resp[i] == '1':\n    pass\n```"},
      {"interactive guard, tight", interactive, "```python\nif resp[i]==\"1\":\n    pass\n```",
       "```python\nif i < len(resp) and resp[i] == \"1\":\n    pass\n```"},
      {"no guard outside interactive tasks", full, "```python\nif resp[i] == '1':\n    pass\n```",
       "```python\nif resp[i] == '1':\n    pass\n```"},
      {"docstring closed", completion_prompt(docstring_starter), "```python\n        return 1\n```",
       "```python\n        \"\"\"\n        return 1\n```"},
      {"repeated starter dropped", completion_prompt("def f(x):\n"),
       "```python\ndef f(x):\n    return x + 1\n```", "```python\n    return x + 1\n```"},
      {"not a coding task", "hello", "<think>a</think>\n```python\n```python\nx\n",
       "<think>a</think>\n```python\n```python\nx\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(shape_coding_answer(c.user, c.answer), c.shaped) << c.name;
}

}  // namespace
}  // namespace sivo::api::chat
